// libFuzzer target over the WAP datagram handling: any datagram, on the WTP/WSP port or
// a connectionless one, must be answered or dropped without a crash or an out-of-bounds
// read, and every reply must keep to its datagram and start as a WTP Ack, a WTP Result
// or the request's TID. Sixteen units with full text fields feed the pages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"
#include "trelvane/wap_pages.h"
#include "trelvane/wap_transport.h"

namespace {

SharedHeader g_header;
DeviceRecord g_recs[SM_UNITS];

void check(bool ok) {
    if (!ok) std::abort();
}

void setup() {
    SM = &g_header;
    unit_conf_reset();
    for (int u = 0; u < SM_UNITS; ++u) {
        DeviceRecord& r = g_recs[u];
        std::memset(&r, 'x', sizeof r);  // every text field full, no terminator anywhere
        r.family = static_cast<std::uint8_t>(u % 2 ? 21 : 14);
        r.link_kind = static_cast<std::uint8_t>(u % 7);
        SM_DEV[u] = &r;
        UnitConf c;
        c.named = u != 5;
        std::snprintf(c.name, sizeof c.name, "Unit-%02d-ABCDEFGHIJK", u);
        c.family = r.family;
        c.link_kind = r.link_kind;
        std::memset(c.host, 'h', sizeof c.host - 1);
        unit_conf_set(u, c);
    }
    wap_set_random([] { return 12345; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    if (size == 0) return 0;
    const bool wtp = data[0] & 1;
    // The rest goes in a buffer of exactly its size, so any read past it is caught.
    std::uint8_t* d = static_cast<std::uint8_t*>(std::malloc(size - 1 ? size - 1 : 1));
    if (size > 1) std::memcpy(d, data + 1, size - 1);
    WapOutput out;
    if (wtp) process_wtpwsp_datagram(d, size - 1, out);
    else process_wsp_datagram(d, size - 1, out);
    check(out.count >= 0 && out.count <= 2);
    for (int i = 0; i < out.count; ++i) {
        const WapOutput::Datagram& g = out.out[i];
        check(g.len >= 1 && g.len <= WAP_SEND_MAX);
        if (wtp) check(g.bytes[0] == 0x16 || g.bytes[0] == 0x1C);
        else check(g.bytes[0] == d[0] && g.len > 1 && g.bytes[1] == 0x04);
    }
    std::free(d);
    return 0;
}
