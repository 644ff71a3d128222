// Placeholder of the schedule runs until their module replaces this file: no schedule
// runs. It must never send a UPS command or start a shutdown.
#include "trelvane/engine_seams.h"

void SheduleAction() {}
