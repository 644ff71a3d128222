// Build identity shared by every program's diagnostics.
#include "foundation/build_info.h"

const char* trv_build_stamp() { return __DATE__ " " __TIME__; }
