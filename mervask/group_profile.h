// Group event profiles: the used events of one group as 450-byte records with
// little-endian 16-bit fields and no header, saved from one group and loaded into any.
// Loads what the editor writes and what the daemon reads; a profile with a record the
// daemon cannot run (a condition type beyond 24) changes nothing.
#pragma once
#include <cstddef>
#include <string>

#include "foundation/ini_record.h"

inline constexpr std::size_t ProfileRecordSize = 450;

// The record image of one event (fields little-endian, texts NUL-padded).
void EncodeProfileRecord(const GroupEventRecord& e, unsigned char (&out)[ProfileRecordSize]);
void DecodeProfileRecord(const unsigned char (&in)[ProfileRecordSize], GroupEventRecord& e);

// Makes a loaded record hold only what the editor and the group file can: member rules
// and levels by their low byte (as the daemon reads them), action switches 0 or 1,
// control characters in the texts as blanks.
void CleanProfileRecord(GroupEventRecord& e);
// Why a cleaned record is no group event: "" when it is one (condition types 0..24).
std::string ProfileRecordFault(const GroupEventRecord& e);

// Writes the used events (Type1 not 0) in slot order to a temporary file beside path,
// then renames it into place. 0, or the error number (the old file is left whole).
int SaveGroupProfile(const std::string& path, const GroupEventRecord (&events)[MaxGroupEvents]);

// Reads up to 64 records (a trailing part-record is dropped), cleans each, and only when
// every record is a group event replaces all 64 events with them. 0; the error number
// when the file cannot be read (events unchanged); EINVAL when a record is refused
// (events unchanged; *fault says which record and why when given).
int LoadGroupProfile(const std::string& path, GroupEventRecord (&events)[MaxGroupEvents],
                     std::string* fault = nullptr);
