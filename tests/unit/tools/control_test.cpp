// Control commands: each named state change must land in the bytes the unit answers with,
// and the status reply must show counters and records in a form a script can read.
#include <gtest/gtest.h>

#include <string>

#include "tools/upssim/control.h"

using namespace upssim;

namespace {

// Drives the control commands against a line with one unit of each kind, then reads the effect
// back from freshly built answers rather than from the command's reply. Unit ids follow the order
// of adding, which here equals the addresses. gtest builds a new fixture for each test, so flags
// and counters never carry over.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* desc : {"0:torva", "1:quelm21", "2:quelm30"}) {
            Unit u;
            ASSERT_EQ(parse_unit_spec(desc, u), "");
            ASSERT_EQ(line.add_unit(u), "");
        }
    }
    std::string cmd(const std::string& c) { return run_command(line, st, c); }
    // The whole reply has to match, so a command that prints anything besides OK fails here.
    void ok(const std::string& c) { EXPECT_EQ(cmd(c), "OK\n") << c; }
    // rfind with position 0 can only match at the very start, so an ERR further into the reply
    // does not count.
    void err(const std::string& c) { EXPECT_EQ(cmd(c).rfind("ERR ", 0), 0u) << c; }
    Bytes torva() { return torva_status_answer(*line.unit(0), 0xC0, std::tm{}); }
    std::string rs(int id) { return quelm_rs_data(*line.unit(id)); }
    Line line;
    ControlState st;
};

}  // namespace

TEST_F(ControlTest, TorvaFlagsLandInTheAlarmWord) {
    struct Case { const char* key; size_t byte; uint8_t mask; };
    const Case cases[] = {{"battery", 31, 0x08}, {"low", 31, 0x10}, {"overload", 31, 0x80},
                          {"bypass", 31, 0x02}, {"standby", 34, 0x04}};
    for (const Case& c : cases) {
        // Switching on uses "1" and switching off uses "off", so both spellings are exercised.
        ok(std::string("set 0 ") + c.key + " 1");
        EXPECT_EQ(torva()[c.byte] & c.mask, c.mask) << c.key;
        ok(std::string("set 0 ") + c.key + " off");
        EXPECT_EQ(torva()[c.byte] & c.mask, 0) << c.key;
    }
    ok("set 0 battery on");
    EXPECT_EQ(torva()[47], 0) << "the battery discharges";
}

TEST_F(ControlTest, QuelmFlagsLandInTheStatusCharacters) {
    // The first character starts at 8, the inverter bit alone. The commands below build on each
    // other: 8 + 2 + 1 gives 0xB, and clearing the inverter bit leaves 3.
    EXPECT_EQ(rs(1).substr(0, 5), "80000");
    ok("set 1 battery 1");
    ok("set 1 low 1");
    EXPECT_EQ(rs(1)[0], ';');  // 0xB: inverter on, on battery, low
    ok("set 1 standby 1");
    EXPECT_EQ(rs(1)[0], '3');  // inverter bit cleared
    ok("set 1 bypass 1");
    ok("set 1 overload 1");
    // Bypass sets 8 in character 1 and overload sets 4 in character 4.
    EXPECT_EQ(rs(1).substr(1, 4), "8004");
    err("set 2 battery 1");  // a transfer switch has no battery
}

TEST_F(ControlTest, MeasurementsLandInTheAnswers) {
    ok("set 0 capacity 40");
    ok("set 0 runtime 300");
    ok("set 0 load 55");
    // Commands take volts and hertz, and the unit keeps tenths: 207 is stored as 2070 and 49.9 as
    // 499.
    ok("set 0 in_v 207");
    ok("set 0 out_freq 49.9");
    ok("set 0 temp 41");
    Bytes a = torva();
    EXPECT_EQ(a[8], 40);
    EXPECT_EQ(a[6] | (a[7] << 8), 300);
    EXPECT_EQ(a[62], 55);
    EXPECT_EQ(a[35], 90);  // 207 V is 90 % of 230 V
    EXPECT_EQ(a[68] | (a[69] << 8), 499);
    EXPECT_EQ(a[48], 41);
    ok("set 1 capacity 40");
    ok("set 1 runtime none");
    ok("set 1 batt_v 26.5");
    ok("set 1 load 10 20 30");
    std::string d = rs(1);
    EXPECT_EQ(d.substr(29, 2), "28");  // 40
    EXPECT_EQ(d.substr(31, 3), "???");
    EXPECT_EQ(d.substr(25, 4), "0109");  // 265 tenths
    // The third load is read from the unit itself, because a unit with the default phase setting
    // sends only the first load in its RS answer.
    EXPECT_EQ(line.unit(1)->load[2], 30);
}

TEST_F(ControlTest, RawStatusBitsAndTransferSwitchState) {
    ok("set 2 status 0123456789AB");
    EXPECT_EQ(rs(2).substr(0, 12), "0123456789:;");
    ok("set 2 status 000000000000");
    // The number before the dot is the status character, counted from 0, and the one after it is
    // the bit, so bit 2 adds 4 to character 5.
    ok("set 2 bit 5.2 1");  // byte 421 bit 2
    EXPECT_EQ(rs(2).substr(0, 12), "000004000000");
    ok("set 2 field 332 66");
    EXPECT_EQ(rs(2).substr(32, 2), "42");
    ok("set 0 status 0102030405060708090A0B0C");
    ok("set 0 alarm 11223344");
    // For this family the number before the dot is the byte offset in the answer. Byte 20 held
    // 0x02 from the status command, and bit 3 makes it 0x0A.
    ok("set 0 bit 20.3 1");
    Bytes a = torva();
    EXPECT_EQ(a[19], 0x01);
    EXPECT_EQ(a[20], 0x0A);
    EXPECT_EQ(a[30], 0x0C);
    EXPECT_EQ(a[31], 0x11);
    EXPECT_EQ(a[34], 0x44);
    ok("set 0 raw 49 1E2F");
    a = torva();
    EXPECT_EQ(a[49], 0x1E);
    EXPECT_EQ(a[50], 0x2F);
    // Two bytes from offset 100 would reach 101, where the sum begins.
    err("set 0 raw 100 0102");  // would cover the check bytes
    ok("set 0 raw clear");
    EXPECT_EQ(torva()[49], 0);
    err("set 2 bit 12.0 1");
    err("set 1 bit 5.0 1");  // family 21 has five status characters
    // The status bytes of this answer start at 19, so 18 is just below the range.
    err("set 0 bit 18.0 1");
}

TEST_F(ControlTest, VariantChangeMovesCodeAndByte100) {
    ok("set 0 variant 2");
    EXPECT_EQ(torva_variant(*line.unit(0)), 2);
    Bytes a = torva();
    EXPECT_EQ(a[2] | (a[3] << 8), 104);
    EXPECT_EQ(a[100] & 1, 1);
    // Going back has to undo both the code and bit 0 of byte 100, since the variant is derived
    // from the two together.
    ok("set 0 variant 0");
    EXPECT_EQ(torva_variant(*line.unit(0)), 0);
}

TEST_F(ControlTest, ModesAndErrors) {
    ok("silent 1 on");
    EXPECT_TRUE(line.unit(1)->silent);
    ok("badcheck 0 on");
    EXPECT_TRUE(line.unit(0)->badcheck);
    ok("nak 1 on");
    // Unit 0 is of the torva family, which has no NAK answer to switch on.
    err("nak 0 on");
    ok("pace on");
    EXPECT_TRUE(st.pace);
    for (const char* bad : {"", "frobnicate", "set", "set 9 battery 1", "set 0 battery", "set 0 battery 2",
                            "set 0 capacity 300", "set 0 nosuchkey 1", "silent 0 maybe", "status 9",
                            "set 1 rc 12", "set 0 load 1 2 3 4", "set 0 in_v abc"})
        err(bad);
    EXPECT_FALSE(st.quit);
    ok("quit");
    EXPECT_TRUE(st.quit);
}

TEST_F(ControlTest, StatusShowsCountersAndRecords) {
    // A UPS-off frame for address 0: 0x0078 is a delay of 120, low byte first, and 0xB0 + 0x06 +
    // 0x78 + 0x00 = 0x12E, of which 0x2E is sent.
    Bytes off{0xB0, 0x06, 0x78, 0x00, 0x2E};
    line.feed(off.data(), off.size(), 0);
    uint8_t poll = 0xC0;
    line.feed(&poll, 1, 0);
    std::string s = cmd("status");
    // The space after the number is part of the search, so polls=10 would not pass for polls=1.
    EXPECT_NE(s.find("unit 0 counters polls=1 "), std::string::npos) << s;
    EXPECT_NE(s.find("command_frames=1 "), std::string::npos);
    EXPECT_NE(s.find("record 1 upsoff unit=0 family=torva delay=120 restart=none"), std::string::npos) << s;
    EXPECT_NE(s.find("frame=B006780" "02E"), std::string::npos);
    EXPECT_NE(s.find("unit 1 family=quelm21 addr=1 model=QUELM-2-UPSSIM"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 3), "OK\n");
    std::string one = cmd("status 1");
    EXPECT_EQ(one.find("unit 0 "), std::string::npos);
    EXPECT_EQ(cmd("records").rfind("record 1 upsoff", 0), 0u);
    ok("clear");
    EXPECT_EQ(cmd("records"), "OK\n");
    // Clearing drops the records and zeroes the counters, but the units stay on the line.
    EXPECT_NE(cmd("status").find("unit 0 counters polls=0 "), std::string::npos);
}
