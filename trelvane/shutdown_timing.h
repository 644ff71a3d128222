// The pauses of the system shutdown procedure (milliseconds). The daemon keeps the
// values below; only tests shorten them. The procedure's waits always keep the
// heartbeat fresh and end early on a stop request, whatever their length.
#pragma once

struct ShutdownTiming {
    unsigned after_ups_off_ms = 500;    // after each UPS-off request
    unsigned before_script_ms = 3000;   // 2 s and 1 s before the shutdown script
    unsigned after_script_ms = 30000;   // for the script to shut the host down
    unsigned last_ms = 1000;            // before the procedure returns
};
extern ShutdownTiming ShutdownPauses;
