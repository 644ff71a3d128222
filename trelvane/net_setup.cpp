// The network share of device set-up: the client-port word, the two UDP sockets (each
// opened on its own, so one taken port costs only its own half), the network units
// marked failed when their socket is missing, and -nocomm for their polling.
// Never reports a socket as open that is not; a UDP failure never stops the daemon.
#include <cstdio>
#include <cstring>

#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_server.h"
#include "sharecom/udp_transport.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"
#include "trelvane/startup_report.h"
#include "trelvane/status_test.h"

namespace {
bool network_kind(unsigned kind) { return kind >= 3 && kind <= 5; }

// A socket that did not open: the event log's line carries the port and the system's
// reason after the usual text, and the start-up report says what is lost by it.
void report_failure(const UdpOpenFailure& f, const char* role, const char* consequence) {
    if (!f.failed) return;
    const char* reason = std::strerror(f.error);
    char line[LangTextLen + 96];
    std::snprintf(line, sizeof line, "%s: port %u: %s", LangText[26], f.port, reason);
    Log_event(line, 99);
    StartupProblem("%s: port %u (%s): %s: %s", LangText[26], f.port, role, reason, consequence);
}
}  // namespace

void FillSharedNetwork() {
    const unsigned client_port = INI.Network.Port + 2u;
    if (SM) SM->client_port = (tcpip_dev > 0 && client_port <= 0xFFFF) ? static_cast<std::uint16_t>(client_port) : 0;
    udp_nocomm = bDebugNoComm;
    // The request server answers in the network thread; the main thread publishes the time.
    agent_system_tts = PublishedTimeToShutdown;
    UdpOpenReport report;
    const int rc = open_tcpip_port(&report);
    // The network units' link is the client socket: without it they are not served.
    tcpip_error = udp_client_ready() ? 0 : 1;
    if (rc != 0) {
        printfc("\n\rTCP/IP error: Maybe different Trelvane running on machine! ");
        report_failure(report.client, "client socket of the network units", "the network units are not polled");
        report_failure(report.server, "server socket, [Network] Server",
                       "no request of another program reaches this daemon");
        if (tcpip_error)
            for (int d = 0; d < MaxUps; ++d)
                if (DevSetup[d].named && network_kind(DevSetup[d].link_kind)) MarkUnitFailed(d);
    }
}

void CloseCommNetwork() { close_tcpip_port(); }
