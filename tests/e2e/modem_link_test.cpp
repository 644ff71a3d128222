// The dial-up modem link end to end against tools/modemsim (a modem with a supervision
// station behind it) on a pseudo-terminal whose carrier line the preloaded test shim
// answers from the simulator's control file: an alarm call fetched five times (twice the
// alarm-time data, then live data, then hang-up and no further dial), also when the
// station drops the line right after its fifth fetch; an incoming call answered with the
// invitation, bad frames answered with nothing, acting requests refused without the
// password, and SIGTERM while connected hanging up and closing the port. Ports 29350..29399.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/pty_peer.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 29350;
constexpr int kPorts = 50;
constexpr const char* kSerial = "SN-4711-ABCDEFGH";  // all 16 characters
constexpr std::size_t kCapacityAt = 16 + 292;        // reply header, then DeviceData

struct Line {
    std::string kind, rest;
};
std::vector<Line> sim_log(const std::string& path) {
    std::vector<Line> out;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) {
        const auto sp = l.find(' ');
        out.push_back({l.substr(0, sp), sp == std::string::npos ? "" : l.substr(sp + 1)});
    }
    return out;
}
std::size_t count(const std::string& path, const std::string& kind, const std::string& rest_prefix = "") {
    std::size_t n = 0;
    for (const Line& l : sim_log(path)) n += l.kind == kind && l.rest.rfind(rest_prefix, 0) == 0;
    return n;
}
// The packets of the replies with this ident (hex decoded).
std::vector<std::vector<std::uint8_t>> replies(const std::string& path, unsigned ident, unsigned dev) {
    std::vector<std::vector<std::uint8_t>> out;
    const std::string head = std::to_string(ident) + " " + std::to_string(dev) + " ";
    for (const Line& l : sim_log(path)) {
        if (l.kind != "REPLY" || l.rest.rfind(head, 0) != 0) continue;
        const std::string hex = l.rest.substr(head.size());
        std::vector<std::uint8_t> p;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) p.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(p);
    }
    return out;
}
unsigned capacity_of(const std::vector<std::uint8_t>& p) {
    return p.size() > kCapacityAt + 1 ? p[kCapacityAt] | (p[kCapacityAt + 1] << 8) : 0xFFFFu;
}

struct Rig {
    Upssim ups;
    PtyPeer modem;
    DaemonRun d{"trelvane", kFirstPort, kPorts};
    std::string log, carrier;

    bool start(const std::vector<std::string>& sim_args, const std::string& modem_cfg, const std::string& extra = "") {
        if (!d.ok() || !ups.start(d.dir().path(), {"--unit", "0:torva"})) return false;
        log = d.dir().file("modem.log");
        carrier = d.dir().file("carrier");
        std::vector<std::string> args{"--log", log, "--carrier", carrier};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        if (!modem.start("modemsim", d.dir().path(), args)) return false;
        d.dir().write_kovmar(basic_kovmar(
            d.port(), true,
            "[System]\nDelayOfAlarm=0\n" + extra + "[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\n"
            "Connection=0\nPort=" + ups.pty() + "\nAddress=0\nSerial=" + kSerial + "\n[ModemConfig]\nAllowed=1\nPort=" +
                modem.pty() + "\r\n" + modem_cfg));
        d.dir().write("jobs.ini", "[Job_02]\nCall=1\n");
        d.dir().write_lang(make_lang(kDaemonTexts));
        d.set_env(carrier_env(modem.pty(), carrier));
        return ups.command_ok("set 0 capacity 87") && d.start({"-debug"}) && wait_unit_answers(d, 15s);
    }
    bool wait_log(const std::string& kind, std::size_t n = 1, std::chrono::milliseconds t = 20s,
                  const std::string& rest = "") {
        return wait_until([&] { return count(log, kind, rest) >= n; }, t, 50ms);
    }
    std::string dump() const { return read_file(log) + "\n---- daemon ----\n" + d.output(); }
};

// The alarm-time data twice, live data after; the fifth fetch accepts the alarm.
void alarm_call(bool station_drops) {
    Rig r;
    std::vector<std::string> sim{"--answer", "5551", "--answer-delay", "4000"};
    for (const char* q : {"devdata:1", "identif:1", "devdata:1", "devdata:2", "devdata:1", "status:1", "devdata:1",
                          "devdata:1"})
        sim.insert(sim.end(), {"--request", q});
    if (station_drops) sim.insert(sim.end(), {"--request", "drop"});
    ASSERT_TRUE(r.start(sim, "IncommingAllowed=0\nNumber1=5551\nNumber2=5552\nRepeat=0\nDelay=0\n")) << r.dump();
    ASSERT_TRUE(r.wait_log("CMD", 1, 20s, "ATS0=0")) << r.dump();
    ASSERT_TRUE(r.ups.command_ok("set 0 battery 1"));
    ASSERT_TRUE(r.wait_log("DIAL", 1, 20s, "5551")) << r.dump();
    // The unit's data changes while the call is being set up.
    ASSERT_TRUE(r.ups.command_ok("set 0 capacity 50"));
    ASSERT_TRUE(wait_until([&] { auto s = r.d.segment(); return s && s->u16(seg::record_offset(0) + 292) == 50; }, 10s));
    ASSERT_TRUE(r.wait_log("MESHAR", 1, 20s, kSerial)) << r.dump();
    ASSERT_TRUE(r.wait_log(station_drops ? "DROP" : "HANGUP", 1, 40s)) << r.dump();
    // The end of the alarm: its last hang-up and the reset after it.
    ASSERT_TRUE(wait_for_text(r.d.dir().file("stdout.txt"), "Modem - alarm status accepted", 30s)) << r.dump();
    ASSERT_TRUE(wait_until([&] { return count(r.log, "CMD", "ATS0=0") >= 2; }, 30s)) << r.dump();

    const auto data = replies(r.log, 4, 1);
    ASSERT_EQ(data.size(), 5u) << r.dump();
    for (std::size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(data[i].size(), 16u + 676u);
        EXPECT_EQ(capacity_of(data[i]), i < 2 ? 87u : 50u) << "fetches 1-2 the alarm-time data, then live";
    }
    EXPECT_EQ(replies(r.log, 1, 1).size(), 1u) << "other requests are answered";
    EXPECT_EQ(replies(r.log, 250, 2).size(), 1u) << "an unknown device gets the error reply";
    EXPECT_EQ(count(r.log, "TIMEOUT"), 0u) << r.dump();
    EXPECT_EQ(count(r.log, "DIAL"), 1u) << "an accepted alarm is not dialled again";
    EXPECT_EQ(r.d.output().find("alarm status NOT accepted"), std::string::npos);
}

}  // namespace

TEST(ModemLink, AlarmCallFetchedFiveTimesIsAccepted) { alarm_call(false); }
TEST(ModemLink, AlarmAcceptedWhenTheStationHangsUpRightAfterItsFifthFetch) { alarm_call(true); }

// An incoming call: the invitation with unit 0's serial number; broken frames get no
// answer and the next good frame is served (also with "+++" after it); a UPS-off without
// the password word gets the error reply. SIGTERM while connected hangs up and closes.
TEST(ModemLink, IncomingCallBadFramesPasswordAndStopWhileConnected) {
    Rig r;
    std::vector<std::string> sim{"--ring-after", "300", "--password", "1"};
    for (const char* q : {"identif:1", "bad:flip", "bad:random", "bad:empty", "bad:long", "identif:1", "plus:1",
                          "off:1", "status:1"})
        sim.insert(sim.end(), {"--request", q});
    ASSERT_TRUE(r.start(sim, "IncommingAllowed=1\n", "PasswordProtection=400\n")) << r.dump();
    ASSERT_TRUE(r.wait_log("INCOMING", 1, 30s)) << r.dump();
    ASSERT_TRUE(r.wait_log("MESHAR", 1, 10s, kSerial)) << r.dump();
    ASSERT_TRUE(r.wait_log("DONE", 1, 30s)) << r.dump();
    ASSERT_TRUE(wait_until([&] { return count(r.log, "REPLY", "3 1 ") == 1; }, 6s)) << r.dump();

    EXPECT_EQ(replies(r.log, 1, 1).size(), 3u) << r.dump();
    for (const char* bad : {"bad:flip", "bad:random", "bad:empty", "bad:long"}) EXPECT_EQ(count(r.log, "NOREPLY", bad), 1u) << bad;
    EXPECT_EQ(count(r.log, "UNEXPECTED"), 0u) << r.dump();
    const auto refused = replies(r.log, 250, 1);
    ASSERT_EQ(refused.size(), 1u) << "the UPS-off without the password word is refused";
    ASSERT_EQ(refused[0].size(), 19u);
    EXPECT_EQ(refused[0][16], 14) << "the refused request type";
    EXPECT_EQ(refused[0][17] | (refused[0][18] << 8), 4) << "code 4: wrong password";
    EXPECT_EQ(r.ups.command("status")->find("off=1"), std::string::npos);

    ASSERT_TRUE(r.d.proc().signal(SIGTERM));
    const auto st = r.d.proc().wait(40s);
    ASSERT_TRUE(st.has_value()) << r.dump();
    EXPECT_EQ(*st, 90);
    EXPECT_EQ(count(r.log, "HANGUP"), 1u) << r.dump();
    EXPECT_TRUE(r.wait_log("CLOSE", 1, 5s)) << r.dump();
    EXPECT_EQ(read_file(r.carrier), "0\n");
}
