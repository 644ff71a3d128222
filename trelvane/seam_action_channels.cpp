// Placeholder of the SMS and alarm-call hand-overs of the actions until the GSM modem and
// the modem link replace this file: each only traces that its channel is missing. They
// must never pretend that an SMS went out or that a call was posted.
#include "foundation/console.h"
#include "trelvane/actions.h"

int SmsMessage(const char* text) {
    printfc("\nSMS channel not available in this build - not sent: %s\n", text ? text : "");
    return 1;
}

int ModemPostAlarm(int d) {
    printfc("\nModem channel not available in this build - no alarm call for device %d\n", d);
    return 1;
}
