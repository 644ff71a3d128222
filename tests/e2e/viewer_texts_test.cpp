// The viewer's words for what it shows, checked on the screens a user sees in tmux at
// 80x24 with the shipped language file: the state of a unit with good data, the rating
// labels beside the fields they stand for, and the password refusal of a remote daemon.
// The expected words are written here, never read from the language file they check.
// Ports 33400..33499.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/viewer_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 33400;
constexpr int kPorts = 100;

// A daemon with a TORVA unit in slot 0 and a single-phase QUELM unit in slot 1 on one
// simulated line, and the viewer beside it.
struct TwoUnits {
    ViewerRun v{kFirstPort, kPorts};
    void start() {
        ASSERT_TRUE(v.d.ok());
        ASSERT_TRUE(v.sim.start(v.d.dir().path(), {"--unit", "0:torva", "--unit", "1:quelm21:phases=1"}));
        const std::string port = v.sim.pty();
        v.d.dir().write_kovmar(basic_kovmar(v.d.port(), true,
                                            "[System]\nOEMMode=0\n[Serial_00]\nCheckRate=1\n"
                                            "[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" + port +
                                            "\nAddress=0\n[UPS_01]\nName=ups-q\nType=QUELM-2-6000\nConnection=0\nPort=" +
                                            port + "\nAddress=1\n"));
        v.d.dir().write_lang(project_lang());
        ASSERT_TRUE(v.d.start());
        ASSERT_TRUE(v.d.wait_main_loop());
        ASSERT_TRUE(wait_unit_answers(v.d, 20s, 0));
        ASSERT_TRUE(wait_unit_answers(v.d, 20s, 1));
        // The QUELM unit's identification and nominal values have arrived.
        ASSERT_TRUE(wait_until([&] { return data_u8(1, 658) == '1' && data_u16(1, 552) != 0; }, 20s));
        v.start_viewer();
    }
    // Main menu -> Select UPS -> Local -> slot `row` (1-based) -> status screens.
    void open_screens(int row) {
        ASSERT_TRUE(v.tm.key("Enter"));
        ASSERT_TRUE(v.tm.wait_for("1 - Local UPS")) << v.tm.last();
        ASSERT_TRUE(v.tm.key("Enter"));
        ASSERT_TRUE(v.tm.wait_for("ups-q")) << v.tm.last();
        for (int i = 1; i < row; ++i) ASSERT_TRUE(v.tm.key("Down"));
        ASSERT_TRUE(v.tm.key("Enter"));
        ASSERT_TRUE(v.tm.wait_for("Select UPS:     [Yes]")) << v.tm.last();
        ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
        ASSERT_TRUE(v.tm.wait_for("1 - Show Basic")) << v.tm.last();
    }
    // From the first-set screen at menu row `from` to the ratings (second set, row 3).
    void open_ratings(int from) {
        for (int i = from; i < 4; ++i) ASSERT_TRUE(v.tm.key("Down"));
        ASSERT_TRUE(v.tm.key("Enter"));
        ASSERT_TRUE(v.tm.wait_for("4 - Show Basic, standard and detail")) << v.tm.last();
        ASSERT_TRUE(v.tm.keys({"Down", "Down", "Enter"}));
        ASSERT_TRUE(v.tm.wait_for("Phases (input//output):")) << v.tm.last();
    }
    unsigned data_u8(std::size_t slot, std::size_t off) {
        auto s = v.d.segment();
        return s ? s->u8(seg::record_offset(slot) + off) : 0xFFFFFFFFu;
    }
    unsigned data_u16(std::size_t slot, std::size_t off) {
        auto s = v.d.segment();
        return s ? s->u16(seg::record_offset(slot) + off) : 0xFFFFFFFFu;
    }
};

}  // namespace

// A healthy unit's state says its data are good, in green, on the basic screen and in
// the header line of every other screen; nothing there speaks of a shutdown.
TEST(ViewerTexts, AUnitWithGoodDataReadsDataOkAndTheRatingsNameTheirFields) {
    TwoUnits t;
    t.start();
    t.open_screens(1);
    ASSERT_TRUE(t.v.tm.wait_for("State: [0000] Data OK")) << t.v.tm.last();
    EXPECT_NE(t.v.tm.screen(true).find("State:\x1b[32m [0000] Data OK"), std::string::npos) << t.v.tm.screen(true);
    EXPECT_EQ(t.v.tm.last().find("hutdown"), std::string::npos) << t.v.tm.last();
    ASSERT_TRUE(t.v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(t.v.tm.wait_for("ups-a (Serial line) Data OK")) << t.v.tm.last();

    // TORVA ratings: byte 336 is the battery capacity in ampere-hours.
    t.open_ratings(2);
    const unsigned ah = t.data_u16(0, 336);
    EXPECT_TRUE(t.v.tm.wait_for("Battery capacity [Ah]: " + std::to_string(ah))) << t.v.tm.last();
    EXPECT_NE(t.v.tm.last().find("Apparent power [kVA]: "), std::string::npos) << t.v.tm.last();
    EXPECT_NE(t.v.tm.last().find("ups-a (Serial line) Data OK"), std::string::npos) << t.v.tm.last();
    EXPECT_EQ(t.v.tm.last().find("Nominal voltage"), std::string::npos) << t.v.tm.last();
}

TEST(ViewerTexts, QuelmRatingsLabelEachValueOfTheNominalValuesAnswer) {
    TwoUnits t;
    t.start();
    t.open_screens(2);
    ASSERT_TRUE(t.v.tm.wait_for("State: [0000] Data OK")) << t.v.tm.last();
    t.open_ratings(1);
    const std::string s = t.v.tm.last();
    struct Row { const char* label; std::string value; } rows[] = {
        {"Battery capacity [Ah]: ", std::to_string(t.data_u16(1, 336))},
        {"Nominal battery voltage [V]: ", std::to_string(t.data_u16(1, 552))},
        {"Rating value: ", std::to_string(t.data_u16(1, 622))},
        {"Rating value (0.1 steps): ", std::to_string(t.data_u16(1, 670) / 10) + "." + std::to_string(t.data_u16(1, 670) % 10)},
        {"Phases (input//output): ", "1 phase//1 phase"},
        {"Identification 1: ", "Q"},
        {"Identification 2: ", "U"},
        {"Firmware: ", "Q"},
    };
    for (const Row& r : rows) EXPECT_NE(s.find(r.label + r.value), std::string::npos) << r.label << r.value << "\n" << s;
    for (const char* gone : {"Battery count", "Nominal voltage", "Manufacturer", "Model name"})
        EXPECT_EQ(s.find(gone), std::string::npos) << gone << "\n" << s;
}

// A remote daemon that marks its replies with a password word the viewer does not hold
// refuses it: the link-error screen says the password was refused, whole within the
// 30-character message field.
TEST(ViewerTexts, ARemoteDaemonsPasswordRefusalIsShownWhole) {
    ViewerRun v(kFirstPort, kPorts);
    ASSERT_TRUE(v.d.ok());
    agent::FakeAgent agent(static_cast<std::uint16_t>(v.d.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const agent::Bytes& rq) {
        const unsigned ident = agent::rd16(rq, agent::off::Ident), dev = agent::rd16(rq, agent::off::Dev);
        return agent::reply(static_cast<std::uint16_t>(ident), static_cast<std::uint16_t>(dev),
                            agent::password_word("other"), agent::Bytes(ident == agent::kGetDevData ? 676 : 79, 0));
    });
    v.config_without_daemon();
    v.start_viewer("127.0.0.1 1");
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for("Password refused", 20s)) << v.tm.last();
    EXPECT_EQ(v.tm.last().find("remote daemon refuses"), std::string::npos) << v.tm.last();
}
