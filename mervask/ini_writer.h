// Configuration file writers: kovmar.ini, jobs.ini, jobsSTS.ini, group_00..09.ini
// and sensor.ini in the reader's format, through the same key tables.
// Never leaves a half-written file in place: every file goes to a temporary file
// first, and nothing is renamed unless every file was written whole.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ini_record.h"

// Closes the gaps of the used slots (UPS units, recipients, schedules, message
// records, groups, group members and events) the way the files number them, and
// maps every reference to a UPS slot (group members, schedule UPS indexes, sensor
// IndexUPS) to the unit's new number; a reference to a slot without a unit becomes
// "no unit" (member dropped, schedule index 0xFFFF, sensor IndexUPS 255). Applies
// the writers' defaults (Serial Device "AUTO", EmailConfig Port 25 and Timeout 5,
// QuorvixModemConfig DeviceNo 1, WapConfig Port 9200) and drops schedules without
// an action. The result is what a reload of the written files gives.
void CompactForSave(IniRecord& rec);

// The text of each file as the writers produce it from a compacted record.
std::string KovmarIniText(const IniRecord& rec);
std::string JobsIniText(const JobRecord (&jobs)[MaxJobs]);
std::string GroupIniText(const GroupRecord& g);
std::string SensorIniText(const IniRecord& rec);

// What a save did beyond its result: how many files it put in place, the files it
// could not put in place, and the old group files it could not remove (each with its
// error number), which a later load reads as live groups.
struct SaveReport {
    int replaced = 0;
    std::vector<std::pair<std::string, int>> not_replaced;
    std::vector<std::pair<std::string, int>> not_removed;
};

// Writes every configuration file of rec into dir (ending in '/'): compacts rec
// (CompactForSave), writes each file to a temporary file in its directory, and only
// when all were written and flushed renames them into place and removes the group
// files beyond the groups written. 0 when every file was put in place (an old group
// file that could not be removed is only reported); otherwise the error number of the
// first failure; when it came before any rename, every old file is left as it was.
int SaveINI(IniRecord& rec, std::string_view dir, SaveReport* report = nullptr);
// The same for INI in the program directory.
int SaveINI();

// A loaded group that holds settings, members or events but no name (its file lacks
// the Name line, or has it in another section) would be dropped, file and all, by the
// next save: it gets the name of its file ("group_03"). Returns the names given.
std::vector<std::string> NameNamelessGroups(IniRecord& rec);
