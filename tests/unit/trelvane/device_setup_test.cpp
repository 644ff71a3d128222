// Device set-up: records zeroed before they are filled (stale data raises nothing),
// every field of a unit's record, the engine's own clamped copies, the serial line's
// settings from the serial units, the failed-port marking and its first event, and
// the event state of device units and transfer switches.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "foundation/status_word.h"
#include "sharecom/serial_line.h"

using namespace engine_test;

// Runs the daemon's set-up against a configuration built in INI and checks what lands in the
// shared records, the DevSetup copies and the event tables. A test fills INI first, mostly through
// unit() or battery_unit(), and then calls setup(), since later changes to INI would come too late
// for it. Where reactions matter, pass() follows and runs one status test at a chosen second, with
// g_calls and g_shutdowns recording what it raised. The two message texts are written after the
// base SetUp, which calls AllocText, and before any setup() that may need them.
class Setup : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        std::snprintf(LangText[25], sizeof LangText[25], "%s", "Serial port cannot be opened");
        std::snprintf(sys_mess[11], sizeof sys_mess[11], "%s", "Comm lost");
    }
    // Looks at raw bytes, so padding inside a record counts as well: a record cleared field by
    // field could fail here although every field reads 0.
    static bool all_zero(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i)
            if (b[i]) return false;
        return true;
    }
};

TEST_F(Setup, StaleRecordsAreZeroedAndRaiseNothing) {
    // An earlier run left a unit on battery with battery low, and junk everywhere.
    for (DeviceRecord* r : SM_DEV) {
        // The fill covers every record, including those no unit is configured for, so a zero found
        // later must come from the set-up and not from a fresh block.
        std::memset(static_cast<void*>(r), 0xAB, sizeof *r);
        r->status_word = 0x0006;
        r->runtime_min = 1;
    }
    // This unit has both shutdown rules allowed, and Log is on for events 2 and 4. Without enabled
    // reactions, the empty g_calls and g_shutdowns below would prove nothing about the stale
    // status.
    UpsRecord& u = battery_unit(2, "ups-c", 5);
    u.SystemShutLeadAllow = 1;
    INI.Jobs[2].Log = 1;
    INI.Jobs[4].Log = 1;
    setup();
    for (int d = 0; d < MaxUps; ++d) {
        // Record 2 belongs to the configured unit and is filled again after zeroing, so it is
        // checked field by field below instead.
        if (d != 2) {
            EXPECT_TRUE(all_zero(SM_DEV[d], sizeof(DeviceRecord))) << "unused record " << d;
        }
    }
    const DeviceRecord& r = *SM_DEV[2];
    EXPECT_EQ(r.status_word, 0);
    EXPECT_EQ(r.data_valid, 0);
    EXPECT_EQ(r.ups_off_request, 0);
    EXPECT_EQ(r.comm_code, 0);
    EXPECT_TRUE(all_zero(r.dd.raw_answer, sizeof r.dd.raw_answer));
    EXPECT_EQ(pass(T0), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_shutdowns.empty());
    // 0xFFFF is the value for no countdown running; a surviving runtime of 1 minute must not have
    // started one.
    EXPECT_EQ(SM->time_to_shutdown, 0xFFFF);
}

TEST_F(Setup, EveryFieldOfAUnitRecord) {
    // Seeded with a value other than 0xFFFF, so the check near the end shows that the set-up
    // resets it.
    SM->time_to_shutdown = 7;
    INI.System.SaveFiles = 3;
    INI.System.EventLog = 2;
    INI.Network.CheckRate = 9;
    INI.Network.Port = 0;
    UpsRecord& u = unit(3, "a-name-of-20-chars!!", kQuelm, 0x0102);  // link kind: low byte 2
    bytes::text_put(u.IPAddress, sizeof u.IPAddress, "192.0.2.7");
    bytes::text_put(u.Serial, sizeof u.Serial, "SN-0123456789ABC");
    u.Device = 4;
    u.Password = 0x1234;
    u.Address = 7;
    u.SystemShutdown = 1;
    u.SystemShutDelayAllow = 1;
    u.SystemShutLeadAllow = 1;
    // 2000 minutes are 2000 * 60 = 120000 seconds. Wrapped to 16 bits that would be 54464, a
    // plausible but far too short limit; the expected value is 65535.
    u.SystemShutdownDelay = 2000;   // 120000 s does not fit: clamped, not wrapped
    u.SystemShutdownLead = 6;
    u.UPSShutdown = 1;
    // Stored unchanged in a signed 16-bit field, 40000 would read as -25536, and a negative value
    // would look like the -1 of a unit without UPS shutdown. The expected value is 32767.
    u.UPSShutdownDelay = 40000;     // beyond the signed field: kept at its top
    u.UPSReboot = 1;
    u.PXNConnTime = 11;
    u.PXNTimeout = 12;
    // A unit with no shutdown options, for the defaults. Slot 4 between the two stays
    // unconfigured, which the check of its named flag relies on.
    unit(5, "plain");
    setup();

    const DeviceRecord& r = *SM_DEV[3];
    EXPECT_EQ(bytes::text_view(r.name, sizeof r.name), "a-name-of-20-chars!!");
    EXPECT_EQ(bytes::text_view(r.host, sizeof r.host), "192.0.2.7");
    EXPECT_EQ(bytes::text_view(r.model_text, sizeof r.model_text), kQuelm);
    EXPECT_EQ(bytes::text_view(r.serial, sizeof r.serial), "SN-0123456789ABC");
    EXPECT_EQ(r.link_kind, 2);
    EXPECT_EQ(r.remote_device, 4);
    EXPECT_EQ(r.password, 0x1234);
    EXPECT_EQ(r.address, 7);
    EXPECT_EQ(r.torva_variant, 0);
    EXPECT_EQ(r.port_index, 0);
    EXPECT_EQ(r.family, 21);
    EXPECT_EQ(r.dd.setup_marker, 1);
    EXPECT_EQ(r.dd.status_bytes[0], 8);
    EXPECT_EQ(r.batt_time_limit, 65535);
    // The lead keeps the configured number, 6, while the battery time above is converted to
    // seconds.
    EXPECT_EQ(r.runtime_lead, 6);
    EXPECT_EQ(r.reserved1064, 0);
    EXPECT_EQ(r.pxn_conn_time, 11);
    EXPECT_EQ(r.pxn_timeout, 12);
    // Both rules allowed give 3; unit 5 below, with neither, gives 0.
    EXPECT_EQ(r.shutdown_rules, 3);
    EXPECT_EQ(r.time_to_shutdown, 0xFFFF);
    EXPECT_EQ(r.ups_off_delay, 32767);
    EXPECT_EQ(r.restart_minutes, 1);
    EXPECT_EQ(r.alive_stamp, T0);
    for (const SensorEntry& s : r.dd.sensors) EXPECT_EQ(s.state, SENSOR_ABSENT);

    // The engine's own copy must carry the same clamped numbers as the shared record, not the raw
    // configuration.
    const UnitSetup& s = DevSetup[3];
    EXPECT_TRUE(s.named);
    EXPECT_STREQ(s.name, "a-name-of-20-chars!!");
    EXPECT_EQ(s.family, 21);
    EXPECT_EQ(s.batt_time, 65535);
    EXPECT_EQ(s.ups_off_delay, 32767);

    const DeviceRecord& p = *SM_DEV[5];
    EXPECT_EQ(p.family, 14);
    EXPECT_EQ(p.dd.status_bytes[0], 0) << "only family 21 gets the set-up status character";
    EXPECT_EQ(p.ups_off_delay, -1);
    EXPECT_EQ(p.restart_minutes, -1);
    EXPECT_EQ(p.shutdown_rules, 0);
    EXPECT_FALSE(DevSetup[4].named);

    EXPECT_EQ(SM->time_to_shutdown, 0xFFFF);
    // One unit with SystemShutdown is enough to set this: unit 3 has it, unit 5 does not.
    EXPECT_EQ(SM->any_system_shutdown, 1);
    EXPECT_EQ(SM->save_files, 3);
    EXPECT_EQ(SM->event_log, 2);
    EXPECT_EQ(SM->net_check_rate, 9);
    EXPECT_EQ(SM->base_port, 0);
    EXPECT_EQ(SM->client_port, 0) << "no client socket is opened by this set-up";
    // Units 3 and 5 are both counted, so the count also goes by the low byte of the link kind:
    // 0x0102 counts as 2.
    EXPECT_EQ(snmp_dev, 2);
    EXPECT_EQ(FilledShared.load(), 1);
}

TEST_F(Setup, AnUnknownModelKeepsFamilyNone) {
    // Each name breaks one rule only: this one has the full 12 characters but a wrong digit, the
    // next a valid digit but one character too few.
    unit(0, "odd", "TORVA-5-3000");  // '5' is no baud rate
    unit(1, "short", "TORVA-2-300");   // 11 characters
    setup();
    EXPECT_EQ(SM_DEV[0]->family, 255);
    EXPECT_EQ(SM_DEV[1]->family, 255);
    EXPECT_EQ(DevSetup[0].family, 255);
}

TEST_F(Setup, AnUnopenablePortMarksItsUnitsFailedAndRaisesEventZero) {
    UpsRecord& a = unit(0, "serial-a", kTorva, 0);
    bytes::text_put(a.Port, sizeof a.Port, "/nonexistent/ttyA");
    UpsRecord& b = unit(1, "modem-b", kQuelm, 1);
    bytes::text_put(b.Port, sizeof b.Port, "/nonexistent/ttyB");
    unit(2, "snmp-c");
    INI.Serial.CheckRate = 5;
    INI.Jobs[0].Log = 1;
    setup();

    // One line: the last serial unit's port and model rate.
    EXPECT_EQ(bytes::text_view(INI.Serial.Device, sizeof INI.Serial.Device), "/nonexistent/ttyB");
    // 9600 is the rate of unit 1's model; unit 0's model would give 2400, so this shows which unit
    // decides.
    EXPECT_EQ(INI.Serial.Baudrate, 9600);
    EXPECT_EQ(INI.Serial.Bits, 8);
    EXPECT_EQ(INI.Serial.Stop, 0);
    EXPECT_EQ(INI.Serial.Parity, 0);
    // Comes from the configuration and must survive while the other line settings are filled in
    // from the unit.
    EXPECT_EQ(INI.Serial.CheckRate, 5);
    // Link kinds 0 and 1 both count as serial; the unit of kind 2 does not.
    EXPECT_EQ(serial_dev, 2);
    EXPECT_NE(serial_error, 0);
    EXPECT_NE(event_log().find("Serial port cannot be opened"), std::string::npos);

    for (int d : {0, 1}) {
        const DeviceRecord& r = *SM_DEV[d];
        EXPECT_EQ(r.comm_code, 255);
        EXPECT_EQ(bytes::text_view(r.comm_code_text, sizeof r.comm_code_text), "! General error !");
        EXPECT_EQ(bytes::text_view(r.link_message, sizeof r.link_message), "Comm lost");
        EXPECT_EQ(r.dd.comm_status, 255);
        EXPECT_EQ(bytes::text_view(r.dd.comm_text, sizeof r.dd.comm_text), "! General error !");
        EXPECT_EQ(bytes::text_view(r.dd.status_msg, sizeof r.dd.status_msg), "Comm lost");
        EXPECT_EQ(r.status_word & SW_COMM_LOST, SW_COMM_LOST);
    }
    EXPECT_EQ(SM_DEV[2]->comm_code, 0) << "a unit of another link is not the serial line's";

    pass(T0);
    // Job 0 applies to unit 2 as well, but its link has not failed, so exactly two calls are
    // expected, in unit order. The comparison is of whole vectors, so an extra call or another
    // order fails.
    EXPECT_EQ(calls_at(T0), (std::vector<Call>{{T0, 0, 0, ActLog}, {T0, 1, 0, ActLog}}));
}

TEST_F(Setup, ThePortFailureIsLoggedOnlyWithTheEventLogOn) {
    INI.System.EventLog = 0;
    UpsRecord& a = unit(0, "serial-a", kTorva, 0);
    bytes::text_put(a.Port, sizeof a.Port, "/nonexistent/ttyA");
    setup();
    // The unit is marked failed even though nothing is logged. A log file that does not exist also
    // reads as an empty string here.
    EXPECT_EQ(SM_DEV[0]->comm_code, 255);
    EXPECT_EQ(event_log(), "");
}

TEST_F(Setup, TheLogActionOfEventZeroNamesTheLink) {
    SetActionRunner(nullptr);  // the daemon's own Log action
    std::snprintf(LangText[15], sizeof LangText[15], "%s", "Communication lost");
    UpsRecord& a = unit(0, "serial-a", kTorva, 0);
    bytes::text_put(a.Port, sizeof a.Port, "/nonexistent/ttyA");
    INI.Jobs[0].Log = 1;
    setup();
    pass(T0);
    // The port failure itself is logged with LangText[25], which differs from this text, so the
    // match can only come from the action run by the pass.
    EXPECT_NE(event_log().find(" 00 Communication lost [S]"), std::string::npos) << event_log();
}

TEST_F(Setup, EventStateOfUnitsAndTransferSwitches) {
    unit(0, "ups");
    unit(1, "sts", kSwitch);
    INI.Jobs[5].Log = 0x0101;  // an enable word keeps its low byte
    INI.Jobs[5].LogDelay = 7;
    INI.Jobs[5].Execute = 1;
    INI.Jobs[5].ExecuteDelay = 3;
    INI.Jobs[5].ExecuteInterval = 30;
    INI.Jobs[5].LocalMessageInterval = 40;
    INI.Jobs[5].NetMessageInterval = 50;
    INI.Jobs[5].Voice = 1;
    INI.Jobs[5].VoiceDelay = 9;
    // Event 5 gets different actions in the two job tables, so a unit reading the wrong table
    // shows up on either side.
    INI.StsJobs[5].Email = 1;
    INI.StsJobs[5].EmailDelay = 11;
    setup();

    for (int e = 0; e < DeviceEventCount; ++e) {
        const EventState& ev = UpsEvents[0][e];
        // Odd events below 22 are expected to start with polarity and not_armed set: event 5 has
        // both, while events 4 and 23 have neither.
        const bool back = e < 22 && (e % 2);
        EXPECT_EQ(ev.polarity, back) << e;
        EXPECT_EQ(ev.not_armed, back) << e;
        EXPECT_EQ(ev.active, 0);
        EXPECT_EQ(ev.since, 0u);
    }
    // Indexed by event number, with 30 entries: 15 to 22 for events 0 to 7, 30 to 43 for events 8
    // to 21, 155 to 162 for the rest. It has to grow with DeviceEventCount, or the loop reads past
    // its end.
    const std::uint16_t ups_texts[] = {15, 16, 17, 18, 19, 20, 21, 22, 30, 31, 32, 33, 34, 35, 36,
                                       37, 38, 39, 40, 41, 42, 43, 155, 156, 157, 158, 159, 160, 161, 162};
    for (int e = 0; e < DeviceEventCount; ++e) {
        EXPECT_EQ(UpsEvents[0][e].text, ups_texts[e]) << e;
        // A transfer switch has its own texts for the first 22 events, so event 21 uses 184; from
        // event 22 on it shares those of the units, starting again at 155.
        EXPECT_EQ(UpsEvents[1][e].text, e < 22 ? 163 + e : 155 + (e - 22)) << e;
    }
    const ActionState* a = UpsEvents[0][5].action;
    EXPECT_EQ(a[ActLog].enabled, 1);
    EXPECT_EQ(a[ActLog].delay, 7);
    EXPECT_EQ(a[ActLog].interval, 0);
    EXPECT_EQ(a[ActCommand].enabled, 1);
    EXPECT_EQ(a[ActCommand].delay, 3);
    EXPECT_EQ(a[ActCommand].interval, 30);
    EXPECT_EQ(a[ActLocal].enabled, 0);
    // The interval is copied even though the action is disabled.
    EXPECT_EQ(a[ActLocal].interval, 40);
    EXPECT_EQ(a[ActBroadcast].interval, 50);
    EXPECT_EQ(a[ActVoice].enabled, 1);
    EXPECT_EQ(a[ActVoice].delay, 9);
    EXPECT_EQ(a[ActVoice].interval, 0);
    // The transfer switch takes jobsSTS.ini.
    EXPECT_EQ(UpsEvents[1][5].action[ActLog].enabled, 0);
    EXPECT_EQ(UpsEvents[1][5].action[ActEmail].enabled, 1);
    EXPECT_EQ(UpsEvents[1][5].action[ActEmail].delay, 11);
}

TEST_F(Setup, CloseMarksEveryRecordInvalid) {
    unit(0, "ups");
    setup();
    // Set by hand in all records, used or not, because the set-up leaves the flag at 0 and the
    // check after CloseComm would otherwise pass without it doing anything.
    for (DeviceRecord* r : SM_DEV) r->data_valid = 1;
    CloseComm();
    for (DeviceRecord* r : SM_DEV) EXPECT_EQ(r->data_valid, 0);
}
