// The daemon's side of the polling engine (comm_timer.cpp): the main loop's per-cycle
// call (alive stamps; in the single-threaded build also the network work, the request
// engine and one serial read pass), trelone's pause, and the engine's set-up by build.
#pragma once

void DaemonCommTimer();

// trelone's pause before each pass: waits until a byte waits on the serial line, a
// datagram on a UDP socket or a stop is requested, at most max_ms, one engine tick
// (250 ms) and up to the next whole second; no wait while datagrams are left from the
// last pass.
void DaemonCommPause(unsigned max_ms);

// True while the main loop itself runs the engine's whole round (request tick and
// read pass), as long as no worker thread does: device set-up then opens the serial
// line non-blocking and has CommTimer run the round.
bool main_loop_drives_serial();

// Sets the serial engine up for the way it is driven (read mode of the line, the
// single-round switch, -nocomm, the TORVA decoder) and hands the line and the mailbox
// the engine's start and wake-up; called before the line opens.
void PrepareSerialEngine();
