// Transfer-switch events: a family-30 unit's 22 events from its status bytes (416..426),
// in pairs as the status-word events of a UPS, plus the sensor events 22..29. Their
// actions come from jobsSTS.ini; a switch feeds no time to shutdown. Main thread only.
#pragma once

#include "trelvane/engine_calls.h"  // TestBasicEventSTS

// e = 0..21: 1 when any status bit of the event's pair row is set, else 0 (also for an
// e outside 0..21 or a unit the pass does not evaluate).
int TestBasicEventSTSRegroup(int e);
