// The serial port of a channel modem (GSM modem, dial-up modem): opened non-blocking and
// close-on-exec without becoming the controlling terminal, 9600 8N1 raw, modem lines
// ignored for opening. Never reports a half-done write as done.
#pragma once
#include <cstddef>

// Opens `path` and applies the line settings: the descriptor, or -1 (errno set).
int channel_port_open(const char* path);
// Writes all n bytes to the non-blocking port, waiting while its output queue is full;
// false on an error or when the port takes nothing for about 2 s.
bool channel_port_write(int fd, const void* data, std::size_t n);
