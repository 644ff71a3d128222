// Placeholder of the modem close until the modem link replaces this file: the modem
// is never opened in this build, so there is nothing to hang up.
#include "trelvane/engine_seams.h"

void ModemCloseComm() {}
