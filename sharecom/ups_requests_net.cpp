// The network half of the UPS requests (ups_requests.cpp): their transport for units
// behind another agent (link kinds 3 to 5), the agent protocol's client socket; the
// defaults of ups_rq_net_send and ups_rq_net_receive, which tests replace. A datagram
// that could not be addressed or handed to the system is reported as not sent, never as
// delivered.
#include "sharecom/udp_transport.h"
#include "sharecom/ups_requests.h"

int UpsNetSend(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload,
               std::size_t len, std::uint8_t link_kind, std::uint16_t password) {
    return udp_send_unit_request(type, host, device, payload, len, link_kind, password);
}

void UpsNetReceiveStep() { udp_relay_receive_step(); }
