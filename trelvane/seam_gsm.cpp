// Placeholder of the GSM modem close until the GSM module replaces this file: the GSM
// modem is never opened in this build, so there is nothing to close.
#include "trelvane/engine_seams.h"

void GsmCloseComm() {}
