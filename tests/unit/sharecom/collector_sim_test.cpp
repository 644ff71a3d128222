// The byte collector fed the simulator's own answers over pseudo-terminals: the test sits
// between the line the collector reads (a pty of its own) and the simulator's pty, passes
// each request to the simulator and its answer back, and can add noise, split the answer
// or hold it back on the way. The simulator is written from the wire formats alone, so a
// disagreement between the two sides shows up here.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "serial_pty.h"
#include "serial_test_env.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"
#include "sharecom/serial_line.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/upssim.h"

using serial_test::Bytes;

namespace {

using serial_test::cat;
using serial_test::noise;

struct Decoded {
    int unit;
    Bytes frame;
};
std::vector<Decoded> decoded;

void record(int unit, const std::uint8_t* frame, int length) { decoded.push_back({unit, Bytes(frame, frame + length)}); }

// What the test asks for and what comes back for it.
enum class Kind { TorvaStatus, TorvaExt, Quelm };

struct Request {
    int slot;    // record slot of the addressed unit
    Bytes bytes; // as the engine would send them
    Kind kind;
};

class SimCollector : public ::testing::Test {
protected:
    serial_test::Pty line;  // the collector's side
    serial_test::PrivateBlock block;
    e2e::ProgDir dir{"trv_collector_sim"};
    e2e::Upssim sim;
    int sim_fd = -1;  // the simulator's terminal, opened by the test
    TorvaAnswerHandler saved = nullptr;

    void SetUp() override {
        ASSERT_TRUE(line.ok());
        frames_reset();
        decoded.clear();
        saved = set_torva_answer_handler(&record);
        // The simulator's units: TORVA variants 0, 1 and the extended poll away from address
        // 0, a QUELM UPS in byte-sum mode and a transfer switch in CRC mode.
        ASSERT_TRUE(sim.start(dir.path(), {"--unit", "0:torva:addr=3:variant=0", "--unit", "1:torva:addr=5:variant=1",
                                           "--unit", "2:torva:addr=7:variant=2", "--unit", "3:quelm21:addr=1",
                                           "--unit", "4:quelm30:addr=2:crc"}))
            << sim.errors();
        sim_fd = ::open(sim.pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(sim_fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(sim_fd, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(sim_fd, TCSANOW, &t), 0);

        block.unit(0, FRAME_TORVA, 3, 0);
        block.unit(1, FRAME_TORVA, 5, 1);
        block.unit(2, FRAME_TORVA, 7, 2);
        block.unit(3, FRAME_QUELM, 1);
        block.unit(4, FRAME_QUELM_TS, 2);
        serial_test::configure_line(line.slave, 2400);
        serial_dev = 5;
        ASSERT_EQ(open_serial_port(), 0);
        block.header.serial_rq.polled_slot = 16;
    }
    void TearDown() override {
        close_serial_port();
        if (sim_fd >= 0) ::close(sim_fd);
        sim.stop();
        set_torva_answer_handler(saved);
        frames_reset();
        serial_dev = 0;
    }

    // A QUELM request "STX 0x20 (0x21 + A) cmd 00 check ETX" in the line's current mode.
    Bytes quelm_request(std::uint8_t address, const char* cmd) {
        Bytes f = {STX, 0x20, static_cast<std::uint8_t>(0x21 + address), static_cast<std::uint8_t>(cmd[0]),
                   static_cast<std::uint8_t>(cmd[1]), '0', '0', 0, 0, 0, 0, ETX};
        last_serial_packet = std::strcmp(cmd, "GI") == 0 ? QP_GI : QP_RS;
        vytvor_crc(FRAME_QUELM, f.data(), 7);
        return f;
    }
    Request torva(int slot) {
        const DeviceRecord& r = block.recs[slot];
        switch (r.torva_variant) {
            case 1: return {slot, {static_cast<std::uint8_t>(0xF0 + r.address)}, Kind::TorvaStatus};
            case 2: return {slot, {0xB0, 0x67, 0x01, 0x00, 0x18}, Kind::TorvaExt};
            default: return {slot, {static_cast<std::uint8_t>(0xC0 + r.address)}, Kind::TorvaStatus};
        }
    }
    Request quelm(int slot, const char* cmd) {
        // The transfer switch runs in CRC mode; GI is always summed.
        quelm_error_control = block.recs[slot].family == FRAME_QUELM_TS ? 1 : 0;
        return {slot, quelm_request(block.recs[slot].address, cmd), Kind::Quelm};
    }

    // The engine's side of a send: the line's check mode and the kind of QUELM exchange,
    // current unit, family and address, then the bytes.
    void send(const Request& rq) {
        const DeviceRecord& r = block.recs[rq.slot];
        if (rq.kind == Kind::Quelm) {
            quelm_error_control = r.family == FRAME_QUELM_TS ? 1 : 0;
            last_serial_packet = rq.bytes[3] == 'G' && rq.bytes[4] == 'I' ? QP_GI : QP_RS;
        }
        block.header.serial_rq.polled_slot = static_cast<std::uint16_t>(rq.slot);
        actual_type = r.family;
        actual_address = r.address;
        await_answer();
        posli_paket(r.family, rq.bytes.data(), static_cast<int>(rq.bytes.size()));
    }
    // Passes what the collector sent on to the simulator and returns the simulator's whole
    // answer (bytes until the line has been quiet for a while).
    Bytes relay_request(std::size_t n) {
        const Bytes out = line.read_sent(n);
        EXPECT_EQ(out.size(), n);
        write_to(sim_fd, out);
        return answer_from_sim(kind_of(out));
    }
    static Kind kind_of(const Bytes& request) {
        if (!request.empty() && request[0] == STX) return Kind::Quelm;
        return request.size() == 5 ? Kind::TorvaExt : Kind::TorvaStatus;
    }
    // One whole answer of the simulator: a TORVA answer by its length, a QUELM frame up to
    // its ETX (no data character can be one).
    Bytes answer_from_sim(Kind kind) {
        Bytes in;
        const std::size_t want = kind == Kind::TorvaExt ? TORVA_EXT_LEN : TORVA_STATUS_LEN;
        auto complete = [&] { return kind == Kind::Quelm ? (!in.empty() && in.back() == ETX) : in.size() >= want; };
        while (!complete()) {
            pollfd p{sim_fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            std::uint8_t buf[512];
            const std::size_t room = kind == Kind::Quelm ? 1 : std::min(sizeof buf, want - in.size());
            const ssize_t r = ::read(sim_fd, buf, room);
            if (r <= 0) break;
            in.insert(in.end(), buf, buf + r);
        }
        return in;
    }
    // Sends the request, gets the simulator's answer, and returns it undelivered.
    Bytes ask(const Request& rq) {
        send(rq);
        return relay_request(rq.bytes.size());
    }
    static void write_to(int fd, const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t w = ::write(fd, b.data() + done, b.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
    // Hands `stream` to the collector the way the serial reader does.
    void deliver(const Bytes& stream, std::size_t chunk = 4096) {
        ASSERT_EQ(serial_test::feed_collector(line, stream, chunk), stream.size()) << "bytes never arrived";
    }
    bool sim_ok(const std::string& cmd) { return sim.command_ok(cmd); }

    // The answer was taken as the awaited one, checked good and not refused.
    void expect_good(const Request& rq, const Bytes& answer) {
        EXPECT_EQ(cakaj_data.load(), 0);
        EXPECT_EQ(bolo_badcrc.load(), 0);
        EXPECT_EQ(bolo_nak.load(), 0);
        EXPECT_EQ(port_lock.load(), 0);
        EXPECT_EQ(block.recs[rq.slot].data_valid, 1);
        if (rq.kind == Kind::Quelm) {
            // Left in the buffer for the engine to decode.
            EXPECT_TRUE(decoded.empty());
            EXPECT_EQ(Bytes(buffer, buffer + buf_ptr.load()), answer);
        } else {
            ASSERT_EQ(decoded.size(), 1u);
            EXPECT_EQ(decoded[0].unit, rq.slot);
            EXPECT_EQ(decoded[0].frame, answer);
        }
    }
};

}  // namespace

TEST_F(SimCollector, EveryKindOfAnswerArrivesWholeInPiecesAndBehindNoise) {
    const struct {
        const char* what;
        Request rq;
        std::size_t length;
    } cases[] = {
        {"TORVA status, variant 0", torva(0), TORVA_STATUS_LEN},
        {"TORVA status, variant 1 at 0xF5", torva(1), TORVA_STATUS_LEN},
        {"TORVA extended", torva(2), TORVA_EXT_LEN},
        {"QUELM GI", quelm(3, "GI"), 0},
        {"QUELM GN", quelm(3, "GN"), 0},
        {"QUELM RS", quelm(3, "RS"), 0},
        {"QUELM RE", quelm(3, "RE"), 0},
        {"QUELM RC", quelm(3, "RC"), 0},
        {"transfer switch GI (summed in CRC mode)", quelm(4, "GI"), 0},
        {"transfer switch RS in CRC mode", quelm(4, "RS"), 0},
        {"transfer switch RE in CRC mode", quelm(4, "RE"), 0},
    };
    const std::size_t chunks[] = {4096, 1, 3, 29};
    unsigned seed = 1;
    for (const auto& c : cases) {
        for (std::size_t chunk : chunks) {
            for (bool noisy : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.what << ", chunks of " << chunk << (noisy ? ", behind noise" : ""));
                decoded.clear();
                block.recs[c.rq.slot].data_valid = 0;
                const Bytes answer = ask(c.rq);
                ASSERT_FALSE(answer.empty()) << "the simulator did not answer";
                if (c.length) {
                    ASSERT_EQ(answer.size(), c.length);
                } else {
                    ASSERT_GE(answer.size(), static_cast<std::size_t>(QUELM_MIN_FRAME));
                    EXPECT_EQ(answer.front(), STX);
                    EXPECT_EQ(answer.back(), ETX);
                }
                deliver(noisy ? cat(noise(40 + seed % 50, seed), answer) : answer, chunk);
                ++seed;
                expect_good(c.rq, answer);
            }
        }
    }
}

TEST_F(SimCollector, BadCheckCodesOfEitherProtocolAreHeldUndecoded) {
    for (int id : {0, 2, 3, 4}) ASSERT_TRUE(sim_ok("badcheck " + std::to_string(id) + " on"));
    const struct {
        const char* what;
        Request rq;
    } cases[] = {
        {"TORVA status", torva(0)},
        {"TORVA extended", torva(2)},
        {"QUELM RS, byte sum", quelm(3, "RS")},
        {"QUELM GI", quelm(3, "GI")},
        {"transfer switch RS, CRC", quelm(4, "RS")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        decoded.clear();
        block.recs[c.rq.slot].data_valid = 0;
        const Bytes answer = ask(c.rq);
        ASSERT_FALSE(answer.empty());
        deliver(answer, 5);
        EXPECT_EQ(cakaj_data.load(), 0) << "the engine sees an answer ...";
        EXPECT_EQ(bolo_badcrc.load(), 1) << "... that failed its check";
        EXPECT_EQ(port_lock.load(), 1) << "held until the engine has counted it";
        EXPECT_TRUE(decoded.empty());
        EXPECT_EQ(block.recs[c.rq.slot].data_valid, 0);
        port_lock = 0;  // counted
    }
}

TEST_F(SimCollector, RefusalsOfBothQuelmFamiliesAreFlaggedAndStillMatched) {
    ASSERT_TRUE(sim_ok("nak 3 on"));
    ASSERT_TRUE(sim_ok("nak 4 on"));
    for (const Request& rq : {quelm(3, "RS"), quelm(3, "GI"), quelm(4, "RE")}) {
        SCOPED_TRACE(testing::Message() << "slot " << rq.slot << " " << rq.bytes[3] << rq.bytes[4]);
        block.recs[rq.slot].data_valid = 0;
        const Bytes answer = ask(rq);
        ASSERT_EQ(answer.size(), static_cast<std::size_t>(QUELM_MIN_FRAME));
        EXPECT_EQ(answer[2], NAK);
        deliver(answer, 2);
        EXPECT_EQ(cakaj_data.load(), 0);
        EXPECT_EQ(bolo_nak.load(), 1);
        EXPECT_EQ(bolo_badcrc.load(), 0) << "the refusal carries a good check in the line's mode";
        EXPECT_EQ(port_lock.load(), 0);
        EXPECT_EQ(block.recs[rq.slot].data_valid, 1);
    }
    // The next send starts without the flag.
    ASSERT_TRUE(sim_ok("nak 3 off"));
    const Request rq = quelm(3, "RS");
    const Bytes answer = ask(rq);
    deliver(answer);
    expect_good(rq, answer);
}

TEST_F(SimCollector, AnOverlongFrameIsDroppedAndTheRealAnswerBehindItTaken) {
    const Request rq = quelm(3, "RC");
    const Bytes answer = ask(rq);
    Bytes junk = {STX, 0x22};
    junk.insert(junk.end(), COLLECT_BUF_SIZE + 100, '7');
    deliver(cat(junk, answer), 512);
    expect_good(rq, answer);
}

TEST_F(SimCollector, BytesArrivingWhileAFrameIsHeldAreLost) {
    ASSERT_TRUE(sim_ok("badcheck 0 on"));
    const Request rq = torva(0);
    const Bytes bad = ask(rq);
    ASSERT_TRUE(sim_ok("badcheck 0 off"));
    // A good answer right behind the held one (the unit answered twice): not taken.
    write_to(sim_fd, rq.bytes);
    const Bytes good = answer_from_sim(Kind::TorvaStatus);
    ASSERT_EQ(good.size(), static_cast<std::size_t>(TORVA_STATUS_LEN));
    deliver(cat(bad, good), 64);
    EXPECT_EQ(port_lock.load(), 1);
    EXPECT_EQ(bolo_badcrc.load(), 1);
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(Bytes(buffer, buffer + TORVA_STATUS_LEN), bad) << "the held frame stays as it was";
}

TEST_F(SimCollector, AnswersBeforeTheFirstRequestAreIgnored) {
    // The simulator is asked directly: the collector has sent nothing yet.
    block.header.serial_rq.polled_slot = 0;
    write_to(sim_fd, torva(0).bytes);
    const Bytes early = answer_from_sim(Kind::TorvaStatus);
    ASSERT_EQ(early.size(), static_cast<std::size_t>(TORVA_STATUS_LEN));
    deliver(early);
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(block.recs[0].data_valid, 0);
    EXPECT_EQ(buf_ptr.load(), 0);
    EXPECT_EQ(zapisuj.load(), 0);

    // Once a request has gone out, its answer is taken.
    const Request rq = torva(0);
    const Bytes answer = ask(rq);
    deliver(answer);
    expect_good(rq, answer);
}
