// Agent-protocol peer for end-to-end tests (see agent_client.h): bytes from the packet
// tables, a client, and a recording fake agent. Loopback only.
#include "tests/e2e/harness/agent_client.h"

#include <cstring>

namespace e2e::agent {

// Low byte first: bytes 34 12 read as 0x1234. A field that runs past the end gives 0, so check the
// length before trusting a zero.
unsigned rd16(const Bytes& b, std::size_t at) { return at + 2 <= b.size() ? (b[at] | (b[at + 1] << 8)) : 0u; }

unsigned long rd32(const Bytes& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    unsigned long v = 0;
    // Starts at the highest byte, since the value is stored low byte first.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Grows a short buffer with zeros up to the field and keeps only the low 16 bits of v.
void put16(Bytes& b, std::size_t at, unsigned v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

namespace {
void put32(Bytes& b, std::size_t at, unsigned long v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Size is passed in because the two directions count differently: a 279-byte payload gives 295 in
// a request(), while reply() states 676 for a 676-byte payload.
Bytes header(std::uint16_t ident, std::uint16_t dev, unsigned long size, std::uint16_t password, unsigned rr) {
    Bytes b(kHeader, 0);
    put16(b, off::Ident, ident);
    put16(b, off::Dev, dev);
    put16(b, 4, 0);  // ActualPacket
    put16(b, 6, 1);  // TotalPackets
    put32(b, off::Size, size);
    put16(b, off::Password, password);
    put16(b, off::RR, rr);
    return b;
}
}  // namespace

std::string text(const Bytes& b, std::size_t at, std::size_t width) {
    std::string s;
    for (std::size_t i = at; i < at + width && i < b.size() && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
    return s;
}

Bytes request(std::uint16_t ident, std::uint16_t dev, std::uint16_t password, const Bytes& payload) {
    Bytes b = header(ident, dev, kHeader + payload.size(), password, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes reply(std::uint16_t ident, std::uint16_t dev, std::uint16_t password, const Bytes& payload) {
    Bytes b = header(ident, dev, payload.size(), password, 1);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes version_text() { return Bytes{'*', '*', '0', '2', '0', '0'}; }

Bytes rq_payload(unsigned unit, unsigned family, unsigned code, const Bytes& frame) {
    // 7 leading bytes, 270 for the frame and 2 for its length make 279. Frame bytes not filled
    // stay 0.
    Bytes p(279, 0);
    p[0] = 0;
    p[1] = static_cast<std::uint8_t>(unit);
    p[2] = static_cast<std::uint8_t>(family);
    put16(p, 3, code);
    p[5] = 0;
    p[6] = 0;
    for (std::size_t i = 0; i < frame.size() && i < 270; ++i) p[7 + i] = frame[i];
    put16(p, 277, static_cast<unsigned>(frame.size()));
    return p;
}

Bytes rq_answer(const Bytes& answer, unsigned status) {
    // The answer length sits at 270 and the status at 272, which are off::RqAnswerLen and
    // off::RqStatus less the 16-byte header.
    Bytes p(273, 0);
    for (std::size_t i = 0; i < answer.size() && i < 270; ++i) p[i] = answer[i];
    put16(p, 270, static_cast<unsigned>(answer.size()));
    p[272] = static_cast<std::uint8_t>(status);
    return p;
}

Bytes ups_off_payload(unsigned delay, unsigned restart) {
    Bytes p(4, 0);
    put16(p, 0, delay);
    put16(p, 2, restart);
    return p;
}

Bytes ups_command_payload(unsigned command, unsigned value) {
    Bytes p(4, 0);
    p[0] = static_cast<std::uint8_t>(command);
    p[1] = 0;
    put16(p, 2, value);
    return p;
}

Bytes error_payload(unsigned ident, unsigned code) {
    Bytes p(3, 0);
    p[0] = static_cast<std::uint8_t>(ident);
    put16(p, 1, code);
    return p;
}

std::uint16_t password_word(const std::string& password) {
    unsigned v = 0;
    // The signed char cast gives the same sum whether plain char is signed or not: "AB" gives 131,
    // while a lone byte 0xE9 counts as -23 and gives 0xFFE9.
    for (char c : password) v += static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c)));
    return static_cast<std::uint16_t>(v);
}

// Takes the next datagram on the socket as the answer without matching it to req, so a late reply
// to an earlier request would be returned here.
std::optional<Bytes> Client::ask(const Bytes& req, std::chrono::milliseconds timeout) {
    if (!udp_.send_to(port_, req)) return std::nullopt;
    return udp_.receive(timeout);
}

std::vector<Bytes> Client::collect(std::chrono::milliseconds first, std::chrono::milliseconds quiet) {
    std::vector<Bytes> all;
    auto b = udp_.receive(first);
    while (b) {
        all.push_back(*b);
        // Each arrival restarts the quiet period, so the total wait has no upper limit while
        // datagrams keep coming.
        b = udp_.receive(quiet);
    }
    return all;
}

FakeAgent::FakeAgent(std::uint16_t port) : udp_(port) {
    // The thread uses the other members at once; thread_ is declared last so that they are all
    // built by then.
    if (udp_.ok()) thread_ = std::thread([this] { run(); });
}

FakeAgent::~FakeAgent() {
    // The flag must be set before the join, or run() would never leave its loop. No thread exists
    // if the socket failed to open.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void FakeAgent::set_responder(Responder r) {
    std::lock_guard<std::mutex> g(mx_);
    responder_ = std::move(r);
}

std::vector<FakeAgent::Received> FakeAgent::received() const {
    std::lock_guard<std::mutex> g(mx_);
    return got_;
}

// Counts everything since construction, not since the call. The count is checked before the
// deadline, so a zero timeout still looks once.
bool FakeAgent::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mx_);
            if (got_.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        // Sleeps with the lock released so that run() can record.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void FakeAgent::run() {
    while (!stop_.load()) {
        std::uint16_t from = 0;
        Arrival arrived;
        // The short timeout lets the loop see stop_ even when nothing arrives.
        auto b = udp_.receive(std::chrono::milliseconds(50), &from, &arrived);
        if (!b) continue;
        Responder r;
        {
            std::lock_guard<std::mutex> g(mx_);
            // Recorded before the answer goes out, so a test that holds the reply will also find
            // its request in received().
            got_.push_back({*b, arrived.steady, from, arrived.wall});
            // Copied under the lock but called outside it, so a responder may itself call
            // received() or set_responder() without deadlock.
            r = responder_;
        }
        if (r) {
            Bytes out = r(*b);
            if (!out.empty()) udp_.send_to(from, out);
        }
    }
}

DevDataServer::DevDataServer(std::uint16_t password) : s_(std::make_shared<State>()) { s_->password = password; }

void DevDataServer::set(unsigned dev, Bytes dd) {
    // Also cuts longer data: every stored block is 692 - 16 = 676 bytes.
    dd.resize(kDevDataLen - kHeader, 0);
    std::lock_guard<std::mutex> g(s_->mx);
    for (auto& [d, b] : s_->data)
        if (d == dev) {
            b = std::move(dd);
            return;
        }
    s_->data.emplace_back(dev, std::move(dd));
}

void DevDataServer::edit(unsigned dev, const std::function<void(Bytes&)>& change) {
    std::lock_guard<std::mutex> g(s_->mx);
    for (auto& [d, b] : s_->data)
        if (d == dev) {
            // Runs under the lock, so the callback must not call this server's own methods. The
            // resize afterwards restores the length if it changed.
            change(b);
            b.resize(kDevDataLen - kHeader, 0);
            return;
        }
    Bytes b = healthy_devdata();
    change(b);
    b.resize(kDevDataLen - kHeader, 0);
    s_->data.emplace_back(dev, std::move(b));
}

// Returns a copy, empty for a device not held.
Bytes DevDataServer::get(unsigned dev) const {
    std::lock_guard<std::mutex> g(s_->mx);
    for (const auto& [d, b] : s_->data)
        if (d == dev) return b;
    return {};
}

std::size_t DevDataServer::served(unsigned dev) const {
    std::lock_guard<std::mutex> g(s_->mx);
    for (const auto& [d, n] : s_->served)
        if (d == dev) return n;
    return 0;
}

FakeAgent::Responder DevDataServer::responder() {
    // Captures the shared state, not this, so the responder may outlive the server.
    return [s = s_](const Bytes& req) -> Bytes {
        if (req.size() < kHeader || rd16(req, off::Ident) != kGetDevData) return {};
        const unsigned dev = rd16(req, off::Dev);
        std::lock_guard<std::mutex> g(s->mx);
        for (const auto& [d, b] : s->data) {
            if (d != dev) continue;
            bool counted = false;
            for (auto& [sd, n] : s->served)
                if (sd == dev) {
                    // Counted while the reply is built, so served() can rise just before the
                    // datagram is sent.
                    ++n;
                    counted = true;
                }
            if (!counted) s->served.emplace_back(dev, 1);
            return reply(kGetDevData, static_cast<std::uint16_t>(dev), s->password, b);
        }
        return {};
    };
}

Bytes healthy_devdata() {
    Bytes b(kDevDataLen - kHeader, 0);
    b[rec::DdCommText] = 'O';
    b[rec::DdCommText + 1] = 'K';
    // Entries are 4 bytes apart, from 624 to 644; 0xFF in the state byte marks one absent.
    for (int n = 1; n <= 6; ++n) b[dd::Sensors + 4 * (n - 1)] = 0xFF;
    return b;
}

void put_sensor(Bytes& devdata, int n, std::uint8_t state, std::uint8_t aux, int tenths) {
    // An entry number out of range or a short block leaves the data untouched.
    if (n < 1 || n > 6 || devdata.size() < dd::Sensors + 24) return;
    const std::size_t at = dd::Sensors + 4 * static_cast<std::size_t>(n - 1);
    // Negative values keep their two's complement form: -15 becomes 0xFFF1, stored as FF then F1,
    // the reverse of put16's order.
    const auto t = static_cast<std::uint16_t>(static_cast<std::int16_t>(tenths));
    devdata[at] = state;
    devdata[at + 1] = aux;
    devdata[at + 2] = static_cast<std::uint8_t>(t >> 8);
    devdata[at + 3] = static_cast<std::uint8_t>(t);
}

}  // namespace e2e::agent
