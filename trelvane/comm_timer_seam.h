// The per-cycle call into the polling engine (alive stamps; in the single-threaded
// build also the network work, the request engine and one serial read pass).
#pragma once

void DaemonCommTimer();
