// Build identity shared by every program's diagnostics.
#pragma once

const char* trv_build_stamp();
