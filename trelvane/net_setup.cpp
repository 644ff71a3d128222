// The network share of device set-up: the client-port word, the two UDP sockets (each
// opened on its own, so one taken port costs only its own half), the network units
// marked failed when their socket is missing, and -nocomm for their polling.
// Never reports a socket as open that is not; a UDP failure never stops the daemon.
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_server.h"
#include "sharecom/udp_transport.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"
#include "trelvane/status_test.h"

namespace {
bool network_kind(unsigned kind) { return kind >= 3 && kind <= 5; }
}  // namespace

void FillSharedNetwork() {
    const unsigned client_port = INI.Network.Port + 2u;
    if (SM) SM->client_port = (tcpip_dev > 0 && client_port <= 0xFFFF) ? static_cast<std::uint16_t>(client_port) : 0;
    udp_nocomm = bDebugNoComm;
    // The request server answers in the network thread; the main thread publishes the time.
    agent_system_tts = PublishedTimeToShutdown;
    const int rc = open_tcpip_port();
    // The network units' link is the client socket: without it they are not served.
    tcpip_error = udp_client_ready() ? 0 : 1;
    if (rc != 0) {
        printfc("\n\rTCP/IP error: Maybe different Trelvane running on machine! ");
        Log_event(LangText[26], 99);
        if (tcpip_error)
            for (int d = 0; d < MaxUps; ++d)
                if (DevSetup[d].named && network_kind(DevSetup[d].link_kind)) MarkUnitFailed(d);
    }
}

void CloseCommNetwork() { close_tcpip_port(); }
