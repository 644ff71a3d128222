// The simulated line: which request frames it recognises, who answers, what it records
// (UPS off with delay and restart, UPS commands) and the silent, badcheck and NAK modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/upssim/line.h"

using namespace upssim;

namespace {

// Drives one simulated line in memory, with no port or real clock. Units are added from spec
// strings, request bytes go in through feed, and the callback set in SetUp collects what the line
// would send, with the baud rate. The tests then compare these answers with the line's records and
// with its per-unit and line counters. Time is a plain number that a test moves by hand. Collected
// answers and records pile up until a test clears them, so counts are running totals.
struct Sent {
    Bytes bytes;
    int baud;
};

class LineTest : public ::testing::Test {
protected:
    // parse_unit_spec and add_unit return an empty string for success and a message otherwise, so
    // the message shows up in the failure output. A failed ASSERT leaves only this helper, not the
    // calling test.
    void add(const std::string& desc) {
        Unit u;
        ASSERT_EQ(parse_unit_spec(desc, u), "") << desc;
        ASSERT_EQ(line.add_unit(u), "") << desc;
    }
    void SetUp() override {
        line.send = [this](const Bytes& b, int baud) { sent.push_back({b, baud}); };
        // A constant, zeroed time keeps the answers independent of the day the test runs.
        line.clock = [] { return std::tm{}; };
    }
    void feed(const Bytes& b) { line.feed(b.data(), b.size(), now_ms); }
    // A QUELM request: STX 0x20 (0x21+addr) command length data check ETX.
    static Bytes quelm_req(int addr, const std::string& cmd_and_data, QuelmMode mode) {
        // The address travels as one printable character: address 0 is 0x21, address 1 is 0x22.
        std::string body = std::string(" ") + static_cast<char>(0x21 + addr) + cmd_and_data;
        Bytes f{0x02};
        f.insert(f.end(), body.begin(), body.end());
        // The check covers everything after STX up to the end of the data, so it must be computed
        // before ETX is added. A request is 8 bytes longer than its text: GI00 makes 12.
        std::string c = nibbles(4, quelm_check(mode, f.data() + 1, f.size() - 1));
        f.insert(f.end(), c.begin(), c.end());
        f.push_back(0x03);
        return f;
    }
    Line line;
    std::vector<Sent> sent;
    int64_t now_ms = 1000;
};

}  // namespace

TEST_F(LineTest, TorvaPollIsAnsweredByTheAddressedUnitInItsForm) {
    add("0:torva:addr=3");
    add("1:torva:addr=5:baud=9600");
    // The low four bits of a poll byte are the address and the high four the form: 0xC3 asks
    // address 3 in form C, 0xF5 asks address 5 in form F. The answer starts with the same byte.
    feed({0xC3});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 103u);
    EXPECT_EQ(sent[0].bytes[0], 0xC3);
    EXPECT_EQ(sent[0].baud, 2400);
    feed({0xF5});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes[0], 0xF5);
    EXPECT_EQ(sent[1].baud, 9600);
    EXPECT_EQ(line.unit(1)->counters.polls_f0, 1u);
    feed({0xC7});  // nobody has address 7
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(line.counters.unaddressed, 1u);
}

TEST_F(LineTest, ExtendedPollGoesToTheFirstVariant2Unit) {
    add("0:torva:variant=0");
    add("1:torva:variant=2");
    add("2:torva:variant=2");
    // The last byte is the low byte of the sum of the others: 0xB0 + 0x67 + 0x01 + 0x00 = 0x118,
    // so 0x18. Unit 1 answers although the address bits are 0, because the variant decides here.
    feed({0xB0, 0x67, 0x01, 0x00, 0x18});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 164u);
    EXPECT_EQ(sent[0].bytes[0], 0xB0);
    EXPECT_EQ(line.unit(1)->counters.ext_polls, 1u);
    EXPECT_EQ(line.unit(2)->counters.ext_polls, 0u);
}

TEST_F(LineTest, TorvaUpsOffAndCommandsAreRecordedAndAcknowledged) {
    add("0:torva:addr=1");
    // The value sits in the third and fourth bytes, low byte first: 0x78 0x00 is 120. The sum 0xB1
    // + 0x06 + 0x78 = 0x12F leaves 0x2F as the check.
    feed({0xB1, 0x06, 0x78, 0x00, 0x2F});  // off in 120 s, no restart
    // This frame is acknowledged but makes no record of its own: its 10 minutes are held and join
    // the off frame that follows, so six frames give five records.
    feed({0xB1, 0x02, 0x0A, 0x00, 0xBD});  // restart after 10 min ...
    feed({0xB1, 0x01, 0x3C, 0x00, 0xEE});  // ... off in 60 s
    feed({0xB1, 0x04, 0x00, 0x00, 0xB5});
    feed({0xB1, 0x05, 0x00, 0x00, 0xB6});
    feed({0xB1, 0x03, 0x00, 0x00, 0xB4});
    ASSERT_EQ(line.records.size(), 5u);
    const Record& a = line.records[0];
    EXPECT_EQ(a.kind, RecordKind::UpsOff);
    EXPECT_EQ(a.unit, 0);
    EXPECT_EQ(a.delay, 120);
    EXPECT_EQ(a.restart, -1);
    const Record& b = line.records[1];
    EXPECT_EQ(b.delay, 60);
    EXPECT_EQ(b.restart, 10);
    // The record holds a command number, not the frame's own code: codes 4, 5 and 3 become 4, 6
    // and 11.
    EXPECT_EQ(line.records[2].command, 4);
    EXPECT_EQ(line.records[3].command, 6);
    EXPECT_EQ(line.records[4].command, 11);
    EXPECT_EQ(line.unit(0)->counters.command_frames, 6u);
    ASSERT_EQ(sent.size(), 6u);
    for (const Sent& s : sent) EXPECT_EQ(s.bytes, Bytes{kTorvaAck});
    EXPECT_EQ(line.records[0].seq + 4, line.records[4].seq);
}

TEST_F(LineTest, TorvaFrameWithWrongSumIsNotRecorded) {
    add("0:torva:addr=1");
    // The right sum is 0x2F. A TORVA unit stays quiet on a bad check, where a QUELM unit sends a
    // NAK.
    feed({0xB1, 0x06, 0x78, 0x00, 0x30});
    EXPECT_TRUE(line.records.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(line.unit(0)->counters.bad_check_rx, 1u);
}

TEST_F(LineTest, QuelmPollsAnsweredInTheUnitsMode) {
    // Without addr= the address equals the id, so unit 1 is reached at address 1 below.
    add("0:quelm21:crc");
    add("1:quelm30");
    struct Case { int addr; const char* req; QuelmMode req_mode; const char* cmd; size_t data_len; QuelmMode ans_mode; };
    const Case cases[] = {
        {0, "GI00", QuelmMode::Sum, "GI", 56, QuelmMode::Sum},  // GI: byte sum both ways
        {0, "GN00", QuelmMode::Crc, "GN", 22, QuelmMode::Crc},
        {0, "RS00", QuelmMode::Crc, "RS", 36, QuelmMode::Crc},
        {0, "RE00", QuelmMode::Crc, "RE", 28, QuelmMode::Crc},
        {0, "RC00", QuelmMode::Crc, "RC", 44, QuelmMode::Crc},
        {1, "GI00", QuelmMode::Sum, "GI", 56, QuelmMode::Sum},
        {1, "RS00", QuelmMode::Sum, "RS", 36, QuelmMode::Sum},
        {1, "RE00", QuelmMode::Sum, "RE", 24, QuelmMode::Sum},
    };
    for (const Case& c : cases) {
        sent.clear();
        feed(quelm_req(c.addr, c.req, c.req_mode));
        ASSERT_EQ(sent.size(), 1u) << c.req;
        const Bytes& f = sent[0].bytes;
        // The 12 bytes around the data are STX, two header bytes, two command and two length
        // characters, four check characters and ETX.
        ASSERT_EQ(f.size(), 12 + c.data_len) << c.req;
        EXPECT_EQ(f[1], 0x21 + c.addr);
        EXPECT_EQ(f[2], 0x20);
        EXPECT_EQ(std::string(f.begin() + 3, f.begin() + 5), c.cmd);
        uint32_t got = 0;
        // For RS with 36 data characters the answer has 48 bytes: the check characters are at
        // index 43 to 46 and ETX at 47. The check covers the 42 bytes from index 1 to 42, hence
        // size minus 6.
        ASSERT_TRUE(read_nibbles(&f[f.size() - 5], 4, got));
        EXPECT_EQ(got, quelm_check(c.ans_mode, &f[1], f.size() - 6)) << c.req;
    }
    EXPECT_EQ(line.unit(0)->counters.gi, 1u);
    EXPECT_EQ(line.unit(0)->counters.rc, 1u);
    EXPECT_EQ(line.unit(1)->counters.rs, 1u);
}

TEST_F(LineTest, QuelmRequestInTheWrongModeGetsNak) {
    add("0:quelm21:crc");
    feed(quelm_req(0, "RS00", QuelmMode::Sum));
    ASSERT_EQ(sent.size(), 1u);
    // Byte 2 of an answer tells the outcome: 0x20 for accepted, 0x15 for refused.
    EXPECT_EQ(sent[0].bytes[2], 0x15);
    EXPECT_EQ(line.unit(0)->counters.bad_check_rx, 1u);
    EXPECT_EQ(line.unit(0)->counters.rs, 0u);
    // A raw GI may come with the CRC of a CRC unit: accepted too.
    sent.clear();
    feed(quelm_req(0, "GI00", QuelmMode::Crc));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[2], 0x20);
}

TEST_F(LineTest, QuelmUpsOffAndCommandsAreRecognised) {
    // Id and address differ here, so the test can tell that the record names the unit by its id.
    add("2:quelm21:addr=0");
    // Numbers are hex digits written as 0x30 plus the digit, so '<' is 12 and ':' is 10. CS04012<
    // announces 4 data characters, 0x012C = 300 seconds; CR08003<000: announces 8, 0x003C = 60
    // seconds and 0x000A = 10 minutes. A -1 marks a value the record does not have.
    struct Case { const char* text; RecordKind kind; int delay, restart, command; size_t len; };
    const Case cases[] = {
        {"CS04012<", RecordKind::UpsOff, 300, -1, -1, 16},
        {"CR08003<000:", RecordKind::UpsOff, 60, 10, -1, 20},
        {"TG00", RecordKind::Command, -1, -1, 3, 12},
        {"TB03005", RecordKind::Command, -1, -1, 4, 15},
        {"TP00", RecordKind::Command, -1, -1, 5, 12},
        {"CD00", RecordKind::Command, -1, -1, 6, 12},
        {"CA011", RecordKind::Command, -1, -1, 7, 13},
        {"CA010", RecordKind::Command, -1, -1, 8, 13},
        {"CB01E", RecordKind::Command, -1, -1, 9, 13},
        {"CB01D", RecordKind::Command, -1, -1, 10, 13},
        {"CB01B", RecordKind::Command, -1, -1, 11, 13},
        {"CB01I", RecordKind::Command, -1, -1, 12, 13},
    };
    for (const Case& c : cases) {
        sent.clear();
        line.records.clear();
        Bytes req = quelm_req(0, c.text, QuelmMode::Sum);
        ASSERT_EQ(req.size(), c.len) << c.text;
        feed(req);
        ASSERT_EQ(line.records.size(), 1u) << c.text;
        const Record& r = line.records[0];
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.unit, 2);
        EXPECT_EQ(r.family, Family::Quelm21);
        EXPECT_EQ(r.delay, c.delay) << c.text;
        EXPECT_EQ(r.restart, c.restart) << c.text;
        EXPECT_EQ(r.command, c.command) << c.text;
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.frame, req);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes[2], 0x20) << "acknowledged";
    }
    // Unknown texts are refused and not recorded.
    sent.clear();
    line.records.clear();
    // The frame and its check are correct; only the text is unknown.
    feed(quelm_req(0, "CB01Z", QuelmMode::Sum));
    EXPECT_TRUE(line.records.empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[2], 0x15);
}

TEST_F(LineTest, SilentUnitHearsButDoesNotAnswer) {
    add("0:torva");
    add("1:quelm21");
    line.unit(0)->silent = true;
    line.unit(1)->silent = true;
    feed({0xC0});
    feed(quelm_req(1, "GI00", QuelmMode::Sum));
    // A valid off frame, as 0xB0 + 0x06 + 0x0A = 0xC0. It is the second drop for unit 0, after the
    // poll.
    feed({0xB0, 0x06, 0x0A, 0x00, 0xC0});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(line.unit(0)->counters.polls, 1u);
    EXPECT_EQ(line.unit(0)->counters.silent_drops, 2u);
    EXPECT_EQ(line.unit(1)->counters.silent_drops, 1u);
    ASSERT_EQ(line.records.size(), 1u) << "what reached the line is still recorded";
    line.unit(0)->silent = false;
    feed({0xC0});
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(LineTest, NakModeRefusesEveryRequest) {
    add("0:quelm21");
    line.unit(0)->nak = true;
    feed(quelm_req(0, "GI00", QuelmMode::Sum));
    feed(quelm_req(0, "RS00", QuelmMode::Sum));
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent& s : sent) EXPECT_EQ(s.bytes[2], 0x15);
    EXPECT_EQ(line.unit(0)->counters.naks, 2u);
}

TEST_F(LineTest, FramesSplitAcrossReadsAndPartialFramesAfterAPause) {
    add("0:torva:addr=2");
    add("1:quelm21");
    Bytes req = quelm_req(1, "RS00", QuelmMode::Sum);
    // No time passes between the single bytes, so they still form one frame and get one answer.
    for (uint8_t b : req) line.feed(&b, 1, now_ms);
    EXPECT_EQ(sent.size(), 1u);
    // Half a TORVA command frame, then a pause: the rest cannot complete it.
    feed({0xB2, 0x06});
    // The pause makes the line give up the two waiting bytes and count them as junk. Otherwise
    // 0xC2 would be taken as the third byte of the command frame and the poll would go unanswered.
    now_ms += 1500;
    feed({0xC2});
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes.size(), 103u) << "the poll after the pause is seen as a poll";
    EXPECT_EQ(line.counters.junk_bytes, 2u);
    EXPECT_TRUE(line.records.empty());
    // Stray bytes before a frame do not hide it.
    feed({0x41, 0x00, 0xC2});
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(LineTest, MalformedQuelmFrames) {
    add("0:quelm21");
    Bytes req = quelm_req(0, "RS00", QuelmMode::Sum);
    // Index 5 and 6 hold the length characters. The address can still be read, so the unit answers
    // with a NAK, unlike the short frame below.
    req[6] = '1';  // claims one data character that is not there
    feed(req);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[2], 0x15);
    EXPECT_EQ(line.counters.malformed, 1u);
    feed({0x02, 0x20, 0x21, 0x03});  // too short to address anything
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(line.counters.malformed, 2u);
}

TEST(LineUnits, DuplicateIdsAndAddressesAreRefused) {
    Line line;
    Unit a, b, c, d;
    ASSERT_EQ(parse_unit_spec("0:torva:addr=3", a), "");
    ASSERT_EQ(parse_unit_spec("1:torva:addr=3", b), "");
    ASSERT_EQ(parse_unit_spec("2:quelm21:addr=3", c), "");
    ASSERT_EQ(parse_unit_spec("0:quelm30:addr=4", d), "");
    EXPECT_EQ(line.add_unit(a), "");
    EXPECT_NE(line.add_unit(b), "");
    EXPECT_EQ(line.add_unit(c), "") << "a QUELM address does not collide with a TORVA one";
    // Address 4 is free, so the refusal comes from id 0, which the first TORVA unit already has.
    EXPECT_NE(line.add_unit(d), "");
}

TEST(UnitSpec, OptionsAndErrors) {
    Unit u;
    ASSERT_EQ(parse_unit_spec("7:quelm30:addr=40:crc:phases=3:baud=4800:fw=QDF117:silent", u), "");
    EXPECT_EQ(u.id, 7);
    EXPECT_EQ(u.addr, 40);
    EXPECT_EQ(u.family, Family::Quelm30);
    EXPECT_EQ(u.mode, QuelmMode::Crc);
    EXPECT_EQ(u.phases, 3);
    EXPECT_EQ(u.baud, 4800);
    EXPECT_TRUE(u.silent);
    EXPECT_EQ(model_text(u), "QUELM34-UPSSIM");
    // Limits and options depend on the family: addr=40 passes for QUELM above while 16 fails for
    // TORVA, crc is refused for TORVA and variant for QUELM. The fw text may be neither 13
    // characters long nor hold a control character.
    for (const char* bad : {"", "16:torva", "x:torva", "0:zorve", "0:torva:addr=16", "0:torva:crc",
                            "0:quelm21:variant=1", "0:torva:baud=300", "0:quelm21:phases=5",
                            "0:quelm21:fw=ABCDEFGHIJKLM", "0:quelm21:fw=A\003B", "0:torva:variant=3"})
        EXPECT_NE(parse_unit_spec(bad, u), "") << bad;
    ASSERT_EQ(parse_unit_spec("0:torva:baud=1200", u), "");
    EXPECT_EQ(model_text(u), "TORVA-1-UPSSIM");
    EXPECT_GE(model_text(u).size(), 12u);
}
