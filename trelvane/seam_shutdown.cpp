// Placeholder of the system shutdown until its module replaces this file: it only
// traces that the procedure is missing. It must never run a script or send UPS-off.
#include "foundation/console.h"
#include "trelvane/engine_seams.h"

int System_shutdown(int mode) {
    printfc("\n\rSystem shutdown (mode %d) requested, but the procedure is not available in this build", mode);
    return 0;
}
