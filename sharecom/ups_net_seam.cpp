// Network transport of the UPS requests for units behind another agent (link kinds 3
// to 5). Until the agent protocol's UDP client is wired in here, nothing is sent and
// every call reports "no transport": it must never pretend a datagram went out.
#include "foundation/console.h"
#include "sharecom/ups_requests.h"

int UpsNetSend(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload,
               std::size_t len, std::uint8_t link_kind, std::uint16_t password) {
    (void)payload;
    (void)len;
    (void)password;
    if (k_monitor1 > 0 || k_errorlog)
        printfc("\n\rUPS request type %u to [%s] device %u (link %u): no network transport ", type,
                host ? host : "", device, link_kind);
    return UPSRQ_NO_TRANSPORT;
}

void UpsNetReceiveStep() {}
