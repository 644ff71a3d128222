// SMS through the GSM modem end to end: an event's Sms action reaches the simulated GSM
// modem (tools/gsmsim) as one PDU per named recipient, each decoded by an independent
// decoder (python3-gammu under /usr/bin/python3); a failed initialisation closes the port
// and the next SMS starts again with AT; a missing prompt is cancelled with ESC and the
// next recipient is still served; trelone sends in its main thread with its heartbeat
// kept fresh; a shutdown waits for a slow modem's SMS before its UPS-off; every SMS lost
// at the stop is logged with its recipient. Ports 29300..29349.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/pty_peer.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 29300;
constexpr int kPorts = 50;
constexpr const char* kUnitName = "UPS-ROOM-12-NORTH-01";  // 20 characters

std::vector<std::string> log_lines(const std::string& path, const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (line == kind || line.rfind(kind + " ", 0) == 0) out.push_back(line.size() > kind.size() ? line.substr(kind.size() + 1) : "");
    return out;
}

// What gammu makes of one PDU: number, centre, text, each on its line (text hex-coded, so
// any character survives the trip). With escape pairs in the text the binding pads its
// Text to the septet count with NULs and stale bytes; '@' decodes as '@', so the text
// ends at the first NUL.
struct Decoded {
    bool ok = false;
    std::string number, centre, text;
};
Decoded gammu_decode(const std::string& hex) {
    Decoded d;
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys,gammu; m=gammu.DecodePDU(bytes.fromhex(sys.argv[1]), SMSC=True); "
        "print(m[\"Number\"]); print(m[\"SMSC\"][\"Number\"]); print(m[\"Text\"].split(chr(0))[0].encode(\"utf-8\").hex())' " +
        hex + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return d;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    d.ok = ::pclose(p) == 0;
    std::istringstream in(out);
    std::string text_hex;
    std::getline(in, d.number);
    std::getline(in, d.centre);
    std::getline(in, text_hex);
    for (std::size_t i = 0; i + 1 < text_hex.size(); i += 2)
        d.text += static_cast<char>(std::stoi(text_hex.substr(i, 2), nullptr, 16));
    if (!d.ok) d.text = out;
    return d;
}

bool gammu_available() { return std::system("/usr/bin/python3 -c 'import gammu' >/dev/null 2>&1") == 0; }

// The announced AT+CMGS length must be the PDU's octets without the centre part.
std::size_t tpdu_octets(const std::string& hex) {
    const std::size_t sca = std::stoul(hex.substr(0, 2), nullptr, 16);
    return hex.size() / 2 - 1 - sca;
}

// The text the phone must show: the extension characters take two of the 160 septets.
std::string cut_to_sms(const std::string& s) {
    std::string out;
    std::size_t septets = 0;
    for (char c : s) {
        const std::size_t w = std::string("^{}\\[~]|").find(c) != std::string::npos ? 2 : 1;
        if (septets + w > 160) break;
        septets += w;
        out += c;
    }
    return out;
}

struct Rig {
    Upssim ups;
    PtyPeer gsm;
    explicit Rig(const char* program = "trelvane") : d(program, kFirstPort, kPorts) {}
    DaemonRun d;
    std::string gsm_log;

    bool start(const std::vector<std::string>& gsm_args, const std::string& recipients, const std::string& jobs,
               const std::string& unit_extra = "") {
        if (!d.ok() || !ups.start(d.dir().path(), {"--unit", "0:torva"})) return false;
        gsm_log = d.dir().file("gsm.log");
        std::vector<std::string> args{"--log", gsm_log};
        args.insert(args.end(), gsm_args.begin(), gsm_args.end());
        if (!gsm.start("gsmsim", d.dir().path(), args)) return false;
        d.dir().write_kovmar(basic_kovmar(d.port(), true,
                                          "[System]\nDelayOfAlarm=0\n[Serial_00]\nCheckRate=1\n[UPS_00]\nName=" +
                                              std::string(kUnitName) +
                                              "\nType=TORVA-2-3000\nConnection=0\nPort=" + ups.pty() +
                                              "\nAddress=0\n" + unit_extra + "[SMSConfig]\nAllowed=1\nPort=" + gsm.pty() +
                                              "\nSMSCentre=+391\n" + recipients));
        d.dir().write("jobs.ini", jobs);
        d.dir().write_lang(make_lang(kDaemonTexts));
        return d.start() && wait_unit_answers(d, 15s);
    }
    bool on_battery(bool on) { return ups.command_ok(std::string("set 0 battery ") + (on ? "1" : "0")); }
    std::size_t pdus() const { return log_lines(gsm_log, "PDU").size(); }
    std::size_t confirmed() const { return log_lines(gsm_log, "SENT").size(); }
    std::size_t ups_offs() {
        const std::string rec = ups.command("records").value_or("");
        std::size_t n = 0;
        for (auto p = rec.find(" upsoff "); p != std::string::npos; p = rec.find(" upsoff ", p + 1)) ++n;
        return n;
    }
};

}  // namespace

// Three named recipients (international, national typed with blanks, international typed
// with dashes), an unnamed slot, an unusable and an empty number: three PDUs, each decoded
// by gammu to its recipient's digits, the centre and the unit's name with the message,
// mapped characters intact and cut to 160 septets. The two named recipients who get no
// SMS are in the start-up report and logged once, not at every SMS.
TEST(GsmSms, OnePduPerNamedRecipientDecodedIndependently) {
    ASSERT_TRUE(gammu_available()) << "python3-gammu is missing (scripts/test installs it)";
    Rig r;
    const std::string message = "Mains lost @ $5 [room_b] {x} ~|^\\ $NAME $NAME $NAME $NAME $NAME $NAME";
    ASSERT_TRUE(r.start({},
                        "[SMS_00]\nName=Alice\nTelNumber=\" +447700900123 \"\n"
                        "[SMS_01]\nName=\nTelNumber=+15550001\n"
                        "[SMS_02]\nName=Bob\nTelNumber=\"0903 123 456\"\n"
                        "[SMS_03]\nName=Carl\nTelNumber=12-3a\n"
                        "[SMS_04]\nName=Dana\nTelNumber=+421-903-123-456\n"
                        "[SMS_05]\nName=Eve\nTelNumber=\n",
                        "[Job_02]\nSMS=1\nMessage=\"" + message + "\"\n[Job_03]\nSMS=1\nMessage=back\n"))
        << r.d.output();
    const std::string report = r.d.output();
    EXPECT_NE(report.find("[SMS_03] \"Carl\": TelNumber \"12-3a\" is not a phone number"), std::string::npos)
        << report;
    EXPECT_NE(report.find("[SMS_05] \"Eve\": TelNumber \"\" is empty"), std::string::npos) << report;
    ASSERT_TRUE(r.on_battery(true));
    ASSERT_TRUE(wait_until([&] { return r.pdus() >= 3; }, 30s)) << read_file(r.gsm_log) << r.d.output();

    std::string expanded = "Mains lost @ $5 [room_b] {x} ~|^\\";
    for (int i = 0; i < 6; ++i) expanded += std::string(" ") + kUnitName;
    const std::string want_text = cut_to_sms(std::string(kUnitName) + ": " + expanded);
    ASSERT_LT(want_text.size(), std::string(kUnitName).size() + 2 + expanded.size()) << "the text must be cut";

    const auto pdus = log_lines(r.gsm_log, "PDU");
    const auto lines = log_lines(r.gsm_log, "LINE");
    std::vector<std::string> cmgs;
    for (const auto& l : lines)
        if (l.rfind("AT+CMGS=", 0) == 0) cmgs.push_back(l.substr(8));
    ASSERT_EQ(pdus.size(), 3u) << read_file(r.gsm_log);
    ASSERT_EQ(cmgs.size(), 3u) << "the unnamed slot and the unusable numbers get no AT+CMGS";
    const char* want_numbers[] = {"+447700900123", "0903123456", "+421903123456"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want_numbers[i]);
        const Decoded m = gammu_decode(pdus[i]);
        ASSERT_TRUE(m.ok) << m.text;
        EXPECT_EQ(m.number, want_numbers[i]);
        EXPECT_EQ(m.centre, "+391");
        EXPECT_EQ(m.text, want_text);
        EXPECT_EQ(std::stoul(cmgs[i]), tpdu_octets(pdus[i]));
    }
    // A second SMS: still three PDUs more, and the unusable numbers still logged once.
    ASSERT_TRUE(r.on_battery(false));
    ASSERT_TRUE(wait_until([&] { return r.pdus() >= 6; }, 30s)) << read_file(r.gsm_log);
    EXPECT_EQ(count_event(r.d.event_log(), "SMS recipient Carl [12-3a] is not a phone number: gets no SMS"), 1);
    EXPECT_EQ(count_event(r.d.event_log(), "SMS recipient Eve [] has no number: gets no SMS"), 1);
    // The dialogue before the first SMS, in order; the port stays open afterwards.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "AT");
    EXPECT_EQ(lines[1], "ATZ");
    EXPECT_EQ(lines[2], "AT+CSCA=\"+391\"");
    EXPECT_EQ(lines[3], "AT+CMGF=0");
    EXPECT_TRUE(log_lines(r.gsm_log, "CLOSE").empty());
    // The daemon's stop closes it.
    ASSERT_TRUE(r.d.proc().stop(10s).has_value());
    EXPECT_TRUE(wait_until([&] { return !log_lines(r.gsm_log, "CLOSE").empty(); }, 5s));
}

// ERROR to AT+CMGF: the port is closed and the failure logged; the next Sms action starts
// again with AT (the mains-back event's SMS). A missing prompt for the first recipient: ESC, the failure logged, and the
// second recipient still gets the SMS.
TEST(GsmSms, FailedInitStartsAgainAndMissingPromptIsCancelled) {
    Rig r;
    ASSERT_TRUE(r.start({"--error-once", "AT+CMGF", "--no-prompt-once"},
                        "[SMS_00]\nName=Alice\nTelNumber=+447700900123\n[SMS_01]\nName=Bob\nTelNumber=+447700900456\n",
                        "[Job_02]\nSMS=1\nMessage=\"on battery\"\n[Job_03]\nSMS=1\nMessage=\"mains back\"\n"))
        << r.d.output();
    ASSERT_TRUE(r.on_battery(true));
    ASSERT_TRUE(wait_for_text(r.d.event_log(), "GSM modem initialisation failed [5]", 20s)) << read_file(r.gsm_log);
    ASSERT_TRUE(wait_until([&] { return !log_lines(r.gsm_log, "CLOSE").empty(); }, 10s)) << read_file(r.gsm_log);
    EXPECT_EQ(r.pdus(), 0u);

    ASSERT_TRUE(r.on_battery(false));
    ASSERT_TRUE(wait_until([&] { return r.pdus() >= 1; }, 30s)) << read_file(r.gsm_log) << r.d.output();
    ASSERT_TRUE(wait_for_text(r.d.event_log(), "SMS to Alice [+447700900123] not sent", 10s));

    const auto lines = log_lines(r.gsm_log, "LINE");
    std::vector<std::string> after_close;
    bool closed = false;
    std::istringstream in(read_file(r.gsm_log));
    for (std::string l; std::getline(in, l);) {
        if (l == "CLOSE") closed = true;
        else if (closed && l.rfind("LINE ", 0) == 0) after_close.push_back(l.substr(5));
    }
    ASSERT_FALSE(after_close.empty());
    EXPECT_EQ(after_close[0], "AT") << "a new dialogue after the failed one";
    EXPECT_FALSE(log_lines(r.gsm_log, "ESC").empty()) << read_file(r.gsm_log);
    const Decoded m = gammu_decode(log_lines(r.gsm_log, "PDU").at(0));
    EXPECT_EQ(m.number, "+447700900456");
    EXPECT_EQ(m.text, std::string(kUnitName) + ": mains back");
}

// trelone has no GSM worker: it sends in its main thread, and its heartbeat stays fresh
// through the waits (three recipients without a prompt hold it for more than 6 s; their
// PDUs are 38 octets, the fourth one 39).
TEST(GsmSms, TreloneSendsWithItsHeartbeatFresh) {
    ASSERT_TRUE(gammu_available());
    Rig r("trelone");
    ASSERT_TRUE(r.start({"--silent", "AT+CMGS=38"},
                        "[SMS_00]\nName=A\nTelNumber=+4471\n[SMS_01]\nName=B\nTelNumber=+4472\n"
                        "[SMS_02]\nName=C\nTelNumber=+4473\n[SMS_03]\nName=D\nTelNumber=+44712\n",
                        "[Job_02]\nSMS=1\nMessage=\"on battery\"\n"))
        << r.d.output();
    ASSERT_TRUE(r.on_battery(true));
    std::uint32_t worst = 0;
    const bool sent = wait_until(
        [&] {
            if (auto s = r.d.segment()) {
                const std::uint32_t now = unix_now(), hb = s->heartbeat();
                if (now > hb) worst = std::max(worst, now - hb);
            }
            return r.pdus() >= 1;
        },
        40s, 100ms);
    ASSERT_TRUE(sent) << read_file(r.gsm_log) << r.d.output();
    EXPECT_EQ(log_lines(r.gsm_log, "ESC").size(), 3u) << read_file(r.gsm_log);
    EXPECT_LE(worst, 3u) << "heartbeat stale during the send";
    EXPECT_EQ(gammu_decode(log_lines(r.gsm_log, "PDU").at(0)).number, "+44712");
}

// A modem that takes 2 s to confirm each SMS, at a battery-low shutdown whose event also
// sends an SMS (typed in UTF-8) to two recipients: the procedure waits for both before
// the UPS-off and the shutdown script, and each reaches the phone as typed where the GSM
// alphabet has the letter ('?' for the others). trelone sends in the Sms action itself,
// before the shutdown starts.
class SlowModem : public ::testing::TestWithParam<const char*> {};

TEST_P(SlowModem, SmsLeavesBeforeTheUpsOffAndTheShutdownScript) {
    ASSERT_TRUE(gammu_available());
    Rig r(GetParam());
    const std::string typed = "Batt\xC3\xA9rie faible \xC3\x84\xC3\xB6\xC3\xBC\xC3\x9F \xC3\x91 5\xE2\x82\xAC "
                              "\xCE\x94\xCE\xA9 \xC5\xA1\xC4\x8D";  // ... s-caron, c-caron: not in the alphabet
    const std::string want = "Batt\xC3\xA9rie faible \xC3\x84\xC3\xB6\xC3\xBC\xC3\x9F \xC3\x91 5\xE2\x82\xAC "
                             "\xCE\x94\xCE\xA9 ??";
    r.d.dir().write("ups_shut.scr", "#!/bin/sh\ndate +%s >> \"$(dirname \"$0\")/shut_runs.txt\"\n", 0755);
    ASSERT_TRUE(r.start({"--confirm-delay", "2000"},
                        "[SMS_00]\nName=Alice\nTelNumber=+447700900123\n[SMS_01]\nName=Bob\nTelNumber=\"0903 123 456\"\n",
                        "[Job_04]\nSMS=1\nMessage=\"" + typed + "\"\n",
                        "SystemShutdown=1\nUPSShutdown=1\nUPSShutdownDelay=120\n"))
        << r.d.output();
    ASSERT_TRUE(r.ups.command_ok("set 0 battery 1"));
    ASSERT_TRUE(r.ups.command_ok("set 0 low 1"));
    // Whenever the UPS-off is seen, both SMS were confirmed before it.
    ASSERT_TRUE(wait_until([&] { return r.ups_offs() >= 1; }, 40s, 20ms)) << read_file(r.gsm_log) << r.d.output();
    EXPECT_EQ(r.confirmed(), 2u) << "UPS-off sent before the SMS left\n" << read_file(r.gsm_log);
    ASSERT_TRUE(wait_until([&] { return !r.d.dir().read("shut_runs.txt").empty(); }, 15s)) << r.d.output();
    EXPECT_EQ(r.confirmed(), 2u);
    const auto sent = log_lines(r.gsm_log, "SENT");
    ASSERT_EQ(sent.size(), 2u);
    const char* numbers[] = {"+447700900123", "0903123456"};
    for (std::size_t i = 0; i < 2; ++i) {
        const Decoded m = gammu_decode(sent[i]);
        ASSERT_TRUE(m.ok) << m.text;
        EXPECT_EQ(m.number, numbers[i]);
        EXPECT_EQ(m.text, std::string(kUnitName) + ": " + want);
    }
    EXPECT_EQ(r.d.proc().stop(10s), 90);
    EXPECT_EQ(count_event(r.d.event_log(), "SMS to Alice [+447700900123] not sent: still queued at the stop"), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadedAndSingle, SlowModem, ::testing::Values("trelvane", "trelone"));

// Every SMS that does not leave is logged once with its recipient: a modem that never
// prompts fails each recipient after 2 s, so the stop finds the first message half sent
// (each recipient logged as refused, cut by the stop, or not tried) and the second one
// still queued (each recipient logged so).
TEST(GsmSms, SmsNotSentAtTheStopAreLoggedWithTheirRecipients) {
    Rig r;
    const char* names[] = {"Ann", "Ben", "Cid", "Dan", "Eva", "Fay"};
    std::string recipients;
    for (int i = 0; i < 6; ++i)
        recipients += "[SMS_0" + std::to_string(i) + "]\nName=" + names[i] + "\nTelNumber=+4470" + std::to_string(i) + "\n";
    ASSERT_TRUE(r.start({"--no-prompt"}, recipients,
                        "[Job_02]\nSMS=1\nMessage=\"on battery\"\n[Job_03]\nLog=1\nSMS=1\nMessage=\"mains back\"\n"))
        << r.d.output();
    ASSERT_TRUE(r.on_battery(true));
    ASSERT_TRUE(wait_for_text(r.d.event_log(), "not sent: no prompt from the modem", 20s)) << read_file(r.gsm_log);
    ASSERT_TRUE(r.on_battery(false));
    // The Log action runs before the Sms action of the same event: once its line is there,
    // the second message is queued.
    ASSERT_TRUE(wait_until([&] { return count_event(r.d.event_log(), "mains back") == 1; }, 10s));
    ASSERT_TRUE(r.d.proc().stop(10s).has_value());
    const std::string log = r.d.event_log();
    const auto texts = event_texts(log);
    int cut = 0, untried = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string head = std::string("SMS to ") + names[i] + " [+4470" + std::to_string(i) + "] not sent: ";
        int first = 0, queued = 0;
        for (const std::string& t : texts) {
            if (t == head + "still queued at the stop") ++queued;
            else if (t == head + "no prompt from the modem") ++first;
            else if (t == head + "stopped before the modem confirmed it") ++first, ++cut;
            else if (t == head + "stopped during the send") ++first, ++untried;
        }
        EXPECT_EQ(first, 1) << "the first message: one line per recipient\n" << read_file(log);
        EXPECT_EQ(queued, 1) << "the queued message: one line per recipient";
    }
    EXPECT_EQ(cut, 1) << read_file(log);
    EXPECT_GE(untried, 1) << "the stop came too late for this test\n" << read_file(log);
    EXPECT_TRUE(log_lines(r.gsm_log, "PDU").empty());
}
