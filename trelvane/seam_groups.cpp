// Placeholder of the groups and redundancy until their module replaces this file: no
// group event, no group timer. It must never start a shutdown or claim a group result.
#include "foundation/console.h"
#include "trelvane/engine_seams.h"

std::uint16_t actual_ctrl_group_event = 0xFFFF;

void TestGroupEvent() {
    static bool told = false;
    if (!told) {
        told = true;
        printfc("\n\rGroups are not evaluated in this build");
    }
}

void GroupStateInit() {}
