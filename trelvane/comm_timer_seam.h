// The per-cycle call into the polling engine (alive stamps; in the single-threaded
// build also the network work, the request engine and one serial read pass).
#pragma once

void DaemonCommTimer();

// True while the main loop itself runs the engine's whole round (request tick and
// read pass), as long as no worker thread does: device set-up then opens the serial
// line non-blocking and has CommTimer run the round.
bool main_loop_drives_serial();

// Sets the serial engine up for the way it is driven (read mode of the line, the
// single-round switch, -nocomm, the TORVA decoder); called before the line opens.
void PrepareSerialEngine();
