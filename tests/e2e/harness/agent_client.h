// Agent-protocol peer for end-to-end tests, written from the packet tables alone: request
// bytes, reply field offsets, a client that asks a daemon, and a fake agent that records
// what reaches it and answers as told. Loopback only; it shares no code with the programs.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/udp_client.h"

namespace e2e::agent {

using Bytes = std::vector<std::uint8_t>;

// Packet types and error codes.
constexpr std::uint16_t kGetIdentif = 1, kGetStatus = 3, kGetDevData = 4, kSetRq = 5, kSetUpsShutdown = 14,
                        kSetUpsCommand = 15, kGetBrowseData = 16, kErrorReply = 250;
constexpr std::uint16_t kDevNone = 0xFFFF;

// Header fields (offsets of the 16-byte header) and the packet lengths.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kIdentLen = 143, kStatusLen = 95, kDevDataLen = 692, kRqReplyLen = 289, kBrowseLen = 264,
                      kErrorLen = 19, kRqRequestLen = 295, kUpsRequestLen = 20, kDevDataRequestLen = 22;

// Payload offsets (from the start of the packet, header included).
namespace off {
constexpr std::size_t Ident = 0, Dev = 2, Size = 8, Password = 12, RR = 14;
// GET_IDENTIF reply
constexpr std::size_t IdName = 16, IdHost = 36, IdRemoteDev = 56, IdAddress = 58, IdConnText = 59, IdFamily = 89,
                      IdLinkKind = 90, IdTts = 107, IdModel = 123;
// GET_STATUS reply
constexpr std::size_t StValid = 16, StFlag = 17, StMessage = 18, StComm = 48, StCommText = 49, StTts = 79;
// browse datagram
constexpr std::size_t BrName = 16 + 124, BrFamily = 16 + 144, BrLinkKind = 16 + 145, BrDevice = 16 + 162,
                      BrModel = 16 + 164, BrCommText = 16 + 184;
// SET_RQ reply
constexpr std::size_t RqAnswer = 16, RqAnswerLen = 16 + 270, RqStatus = 16 + 272;
// error reply
constexpr std::size_t ErrIdent = 16, ErrCode = 17;
}  // namespace off

// Device record offsets in the shared block that these tests read (beyond seg::).
namespace rec {
constexpr std::size_t DdCommStatus = 0, DdFlag = 1, DdCommText = 2, DdStatusMsg = 66, DdRaw = 96;
constexpr std::size_t Password = 750, RemoteDev = 772, ErrorCount = 774, CommStatus = 775, CommText = 776,
                      LastRequest = 806, LastAnswer = 810, LinkMessage = 845;
}  // namespace rec

unsigned rd16(const Bytes& b, std::size_t at);
unsigned long rd32(const Bytes& b, std::size_t at);
void put16(Bytes& b, std::size_t at, unsigned v);
// A bounded text field of a packet (stops at NUL or at `width`).
std::string text(const Bytes& b, std::size_t at, std::size_t width);

// A request: Ident, Dev, 0, 1, Size = 16 + payload, Password, RR 0, payload.
Bytes request(std::uint16_t ident, std::uint16_t dev, std::uint16_t password = 0, const Bytes& payload = {});
// A reply as an agent sends it: Size = payload length, RR 1.
Bytes reply(std::uint16_t ident, std::uint16_t dev, std::uint16_t password, const Bytes& payload);
Bytes version_text();  // "**0200"
// SET_RQ payload (279 bytes): lock, unit, family, code, aux, status, 270 request bytes, length.
Bytes rq_payload(unsigned unit, unsigned family, unsigned code, const Bytes& frame);
// SET_RQ reply payload (273 bytes): answer bytes, their number, the final status.
Bytes rq_answer(const Bytes& answer, unsigned status);
Bytes ups_off_payload(unsigned delay, unsigned restart);
Bytes ups_command_payload(unsigned command, unsigned value);
// Error reply payload of the refused request type and code.
Bytes error_payload(unsigned ident, unsigned code);
// The password word of a password: the 16-bit sum of its characters as signed bytes.
std::uint16_t password_word(const std::string& password);

// Asks a daemon's port on 127.0.0.1.
class Client {
public:
    explicit Client(std::uint16_t agent_port) : port_(agent_port) {}
    bool ok() const { return udp_.ok(); }
    std::uint16_t local_port() const { return udp_.local_port(); }
    bool send(const Bytes& req) { return udp_.send_to(port_, req); }
    bool send_to(std::uint16_t port, const Bytes& req) { return udp_.send_to(port, req); }
    // One reply within `timeout`.
    std::optional<Bytes> ask(const Bytes& req, std::chrono::milliseconds timeout = std::chrono::seconds(3));
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) { return udp_.receive(timeout); }
    // Every datagram that comes within `quiet` of the previous one (the first within `first`).
    std::vector<Bytes> collect(std::chrono::milliseconds first, std::chrono::milliseconds quiet);

private:
    UdpClient udp_;
    std::uint16_t port_;
};

// A fake agent on 127.0.0.1:port: records every datagram with its arrival time and
// sender port; `answer` (when set) builds the reply to send back (empty: none).
class FakeAgent {
public:
    struct Received {
        Bytes bytes;
        std::chrono::steady_clock::time_point at;  // the kernel's arrival stamp
        std::uint16_t from_port;
        std::chrono::system_clock::time_point wall;  // the same stamp on the wall clock
    };
    using Responder = std::function<Bytes(const Bytes& request)>;

    explicit FakeAgent(std::uint16_t port);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;
    bool ok() const { return udp_.ok() && udp_.local_port() != 0; }
    std::uint16_t port() const { return udp_.local_port(); }

    void set_responder(Responder r);
    std::vector<Received> received() const;
    // Waits until `n` datagrams have arrived.
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void run();
    UdpClient udp_;
    mutable std::mutex mx_;
    std::vector<Received> got_;
    Responder responder_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// DeviceData a fake agent serves, one per device number: it answers GET_DEVDATA for a
// device it holds with that device's 676 bytes (reply password as set), and leaves every
// other request unanswered (the FakeAgent records them all). Tests change the data while
// the daemon polls: install it with agent.set_responder(server.responder()). The data is
// shared with every responder handed out, so an agent whose thread still answers after
// the server went out of scope (declared before it) answers from live data.
class DevDataServer {
public:
    explicit DevDataServer(std::uint16_t password = 0);
    DevDataServer(const DevDataServer&) = delete;
    DevDataServer& operator=(const DevDataServer&) = delete;
    // Device `dev` now reports `dd` (676 bytes; shorter is padded with 0).
    void set(unsigned dev, Bytes dd);
    // Changes device dev's data in place (a device not yet held starts from healthy()).
    void edit(unsigned dev, const std::function<void(Bytes&)>& change);
    Bytes get(unsigned dev) const;
    // The answers served so far to GET_DEVDATA for dev.
    std::size_t served(unsigned dev) const;
    FakeAgent::Responder responder();

private:
    struct State {
        std::mutex mx;
        std::uint16_t password = 0;
        std::vector<std::pair<unsigned, Bytes>> data;
        std::vector<std::pair<unsigned, std::size_t>> served;
    };
    std::shared_ptr<State> s_;
};

// DeviceData of a unit whose link is fine: status 0, text "OK", every sensor entry absent,
// every measurement 0.
Bytes healthy_devdata();
// DeviceData offsets the fake units set (beyond rec::).
namespace dd {
constexpr std::size_t ModelCode = 216, Loads = 276, Runtime = 290, Capacity = 292, AlarmWord = 398,
                      StatusBytes = 416, FwIdent = 524, Nominal = 548, ProtoChars = 658, Sensors = 624;
}  // namespace dd
// Sensor entry n (1..6): state, humidity or input byte, temperature in tenths (high byte
// first, as the record keeps it).
void put_sensor(Bytes& devdata, int n, std::uint8_t state, std::uint8_t aux, int tenths);

}  // namespace e2e::agent
