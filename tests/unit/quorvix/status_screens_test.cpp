// The status screens drawn from a crafted record: which layout, indicator and value each
// family and protocol character gives, lost data, and the list pages. Texts read "Text NNN".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "quorvix/viewer.h"

using namespace qv;

namespace {
void put16(std::size_t off, std::uint16_t v) { bytes::put<std::uint16_t>(&S.rec.dd, off, v); }
void put8(std::size_t off, std::uint8_t v) { bytes::put<std::uint8_t>(&S.rec.dd, off, v); }

// A valid local unit of `family` on screen `screen`.
void unit(int family, int screen, std::uint16_t status_word = 0) {
    S = State{};
    S.sel = 0;
    S.screen = screen;
    S.rec.family = static_cast<std::uint8_t>(family);
    S.rec.data_valid = 1;
    S.rec.status_word = status_word;
    S.rec.runtime_min = 75;
    S.rec.capacity_pct = 90;
    std::strcpy(S.rec.name, "ups-a");
    put16(250, 231);
    put16(252, 232);
    put16(254, 233);
    put16(292, 90);
}
std::string draw() {
    tui::Screen sc(-1);
    draw_screen(sc);
    return sc.str();
}
bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }
}  // namespace

TEST(StatusScreens, BasicScreenStateAndIndicators) {
    unit(14, 1, 0x0004);
    std::string s = draw();
    EXPECT_TRUE(has(s, "[0004]"));
    EXPECT_TRUE(has(s, "\x1b[1;33m[Text 016]"));  // on battery, yellow
    EXPECT_TRUE(has(s, "TORVA"));
    unit(30, 1);
    s = draw();
    EXPECT_TRUE(has(s, "Text 502: \x1b[1;36mText 476"));  // transfer switch: no family name
    EXPECT_TRUE(has(s, "\x1b[1;31m [0000] Text 476"));     // and its state in red
}

TEST(StatusScreens, StandardScreenLayoutByFamilyAndProtocolCharacters) {
    struct Case { int family; char c0, c1; bool three_phase_in; const char* lamp; const char* no_lamp; } cases[] = {
        {14, 0, 0, true, "[Text 018]", "[Text 023]"},       // TORVA: layout 2, three phases
        {21, '1', '2', false, "[Text 023]", "[Text 018]"},  // QUELM '1','2': layout 0
        {21, '1', '3', false, "[Text 018]", "[Text 023]"},  // '3' with single phase: layout 1
        {21, '4', '4', true, "[Text 044]", "[Text 023]"},   // '4','4': layout 2, line interactive lamp
    };
    for (const auto& c : cases) {
        unit(c.family, 2);
        put8(658, static_cast<std::uint8_t>(c.c0));
        put8(659, static_cast<std::uint8_t>(c.c1));
        std::string s = draw();
        EXPECT_TRUE(has(s, c.lamp)) << c.family << c.c0 << c.c1;
        EXPECT_FALSE(has(s, c.no_lamp)) << c.family << c.c0 << c.c1;
        EXPECT_TRUE(has(s, "231 V")) << c.family << c.c0 << c.c1;
        EXPECT_EQ(has(s, "232 V"), c.three_phase_in) << c.family << c.c0 << c.c1;
        EXPECT_TRUE(has(s, "Text 024:\x1b[1;36m 1:15")) << c.family;  // runtime 75 min
    }
}

TEST(StatusScreens, UnknownCapacityHidesCapacityAndRuntimeLostDataShowsQuestionMarks) {
    unit(14, 2);
    S.rec.capacity_pct = 0xFFFF;
    std::string s = draw();
    EXPECT_FALSE(has(s, "Text 027:"));
    EXPECT_FALSE(has(s, "Text 024:"));
    unit(14, 2);
    S.rec.data_valid = 0;
    std::strcpy(S.rec.link_message, "Text 448");
    s = draw();
    EXPECT_TRUE(has(s, "???"));
    EXPECT_FALSE(has(s, "231 V"));
    EXPECT_FALSE(has(s, "[Text 014]"));  // no indicators without data
    // The detail and list screens show the link error in place.
    unit(14, 3);
    S.comm_lost = true;
    std::strcpy(S.rec.link_message, "link gone\x1b[2J");
    s = draw();
    EXPECT_TRUE(has(s, "link gone [2J"));
    EXPECT_EQ(S.screen, 99);
}

TEST(StatusScreens, DetailLayoutByProtocolCharacters) {
    unit(21, 3);
    put8(658, '1');
    put8(659, '2');
    EXPECT_TRUE(has(draw(), "Text 510"));  // layout 1: identification first
    unit(21, 3);
    put8(658, '4');
    put8(659, '4');
    std::string s = draw();
    EXPECT_FALSE(has(s, "Text 510"));
    EXPECT_TRUE(has(s, "Text 039:"));  // layout 2 with three phases
}

TEST(StatusScreens, StatusListPagesAndWrapsAround) {
    unit(14, 4);
    put16(216, 3004);  // variant 4: texts 207 + bit
    for (int k = 0; k < 10; ++k) put8(416 + k / 8, static_cast<std::uint8_t>(bytes::get<std::uint8_t>(&S.rec.dd, 416 + k / 8) | (1 << (k % 8))));
    std::string p1 = draw();
    EXPECT_TRUE(has(p1, "Text 207"));
    EXPECT_TRUE(has(p1, "Text 214"));
    EXPECT_FALSE(has(p1, "Text 215"));
    EXPECT_TRUE(has(p1, "Text 548 1"));
    std::string p2 = draw();
    EXPECT_TRUE(has(p2, "Text 216"));
    EXPECT_FALSE(has(p2, "Text 207"));
    EXPECT_TRUE(has(p2, "Text 548 2"));
    EXPECT_TRUE(has(draw(), "Text 548 1"));
    // The list shrank to 3 lines while the counter pointed at page 2: page 1, no number.
    draw();
    put8(416, 0x07);
    put8(417, 0);
    std::string small = draw();
    EXPECT_TRUE(has(small, "Text 209"));
    EXPECT_FALSE(has(small, "Text 548"));
    // An empty list says so.
    put8(416, 0);
    EXPECT_TRUE(has(draw(), "Text 519"));
}
