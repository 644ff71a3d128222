// Message delivery through the site's scripts: the text goes into ups.msg in the
// program directory and the channel's script runs with that file as argument.
// Never hands the shell an unquoted path; never follows a symlink at ups.msg.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Length of the file in bytes; 0 when it is missing, unreadable, not a regular
// file or empty (so an empty script counts as absent).
unsigned long file_exist(const char* path);

// Replaces ProgramDir + "ups.msg" with the text and a newline; 0 written, 1 the
// file could not be written (the previous message file is then left as it was).
int PrepareMsgFile(const char* text);

// Writes the text (when not empty) to ups.msg, then runs ProgramDir + name +
// ".scr" with ProgramDir + "ups.msg" as its only argument and waits for it.
// 0 when the script is absent, else the shell's wait status; -1 when it could not
// run, also when a new text could not be written (the script never delivers the
// previous message in place of this one).
int start_script(const char* script_name, const char* text);

int Local_message(const char* text);      // ups_loc.scr
int Broadcast_message(const char* text);  // ups_mess.scr
int Email_message(const char* text);      // ups_eml.scr

// Appends s to out[len..] single-quoted for the shell, so that nothing inside is
// expanded, and keeps out terminated. False (out and len unchanged) when it does
// not fit in cap bytes.
bool shell_quote(char* out, std::size_t cap, std::size_t& len, std::string_view s);
// The same appended to a string (never fails).
void shell_quote(std::string& out, std::string_view s);
