// Placeholder of the transfer-switch events until their module replaces this file:
// a transfer switch raises no event and runs no action. It must never pretend to
// evaluate one.
#include "foundation/console.h"
#include "trelvane/engine_seams.h"

int TestBasicEventSTS() {
    static bool told = false;
    if (!told) {
        told = true;
        printfc("\n\rTransfer-switch events are not evaluated in this build");
    }
    return 0;
}
