// Placeholder of the status test until its own module replaces this file: does
// nothing. It must never pretend to evaluate units.
#include "trelvane/status_test_seam.h"

int MainUPSStatusTest(std::uint32_t now) {
    (void)now;
    return 0;
}
