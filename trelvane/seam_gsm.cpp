// Placeholder of the GSM modem set-up and close until the GSM module replaces this file:
// the GSM modem is never opened in this build, so its initialisation always fails and
// there is nothing to close. It must never report a modem as ready.
#include "foundation/console.h"
#include "trelvane/engine_seams.h"

std::atomic<std::uint8_t> GSM_Init{0};

int GSM_InitApplication() {
    static bool told = false;
    if (!told) {
        told = true;
        printfc("\n\rThe GSM modem is not available in this build");
    }
    return 99;
}

void GsmCloseComm() {}
