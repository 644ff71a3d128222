// The network share of device set-up: UDP sockets, the client-port word and the units
// of link kinds 3..5. Not built yet: it opens nothing, publishes no client port and
// says so in the trace. The agent-protocol set-up replaces this file; until then it
// must never report a socket as open or a network unit as served.
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "trelvane/device_setup.h"

void FillSharedNetwork() {
    if (SM) SM->client_port = 0;  // no client socket exists
    tcpip_error = 1;              // nothing is open
    if (tcpip_dev > 0 || INI.Network.Server)
        printfc("\n\rNetwork set-up is not available in this build: %d network unit(s) not polled, no agent server",
                tcpip_dev);
}

void CloseCommNetwork() {}
