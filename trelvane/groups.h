// Groups and redundancy: the two group shutdown rules (battery runtime at the redundancy
// level, all members on battery for a delay) and the group events, each an AND of up to
// six conditions over the members. Main thread only, after the units of the pass. A
// member number, condition type or redundancy level out of range from a group file is
// refused at set-up and never used as an index.
#pragma once
#include <cstdint>

#include "trelvane/engine_calls.h"  // TestGroupEvent, GroupStateInit, actual_ctrl_group_event
#include "trelvane/status_test.h"

inline constexpr std::uint8_t ReasonGroupRuntime = 201;
inline constexpr std::uint8_t ReasonGroupAllOnBattery = 202;
inline constexpr std::uint16_t NoGroupRuntime = 0xFFFF;

// One group event.
struct GroupEventState {
    std::uint32_t since;  // when all its conditions began to hold; 0 while not true
    ActionState action[ActionKindCount];
    std::uint8_t true_now;
    // The last counted condition: members, members with the event, members with lost
    // communication.
    std::uint8_t members, with, lost;
};
const GroupEventState& GroupEventStateOf(int g, int ge);
// Since when every member of group g is on battery (0: not all, or no members).
std::uint32_t GroupAllOnBatterySince(int g);
// The usable members of group g: named group, numbers 1..16.
int GroupMemberCount(int g);

// Group g's battery runtime in minutes at its redundancy level: the level-th shortest
// runtime of the members on battery (level 0 the shortest); 0xFFFF when fewer than level
// + 1 members on battery report one.
std::uint16_t CalculateGroupBatteryRuntime(int g);
// 1 when a phase load of group g's members exceeds what the group carries after losing
// `level` of its largest members (90 % of the rest), else 0; also 0 when a member is of a
// family without load data or reports no nominal power. ge and c only name the caller
// in the traces; the level is condition c's Priority.
int IsRedundancyOverload(int g, int ge, int c);
