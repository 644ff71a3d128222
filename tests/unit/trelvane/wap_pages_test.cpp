// The WAP pages built from a fixed view of the units, decoded by kannel's decompile (an
// independent WBXML reader): the card each URI selects, every value line of the four unit
// pages by family and phases, the alarm messages, the form parser, and the bound of the
// reply with sixteen full units behind an error card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/status_word.h"
#include "tests/e2e/harness/wap_client.h"
#include "trelvane/device_setup.h"
#include "trelvane/wap_pages.h"

namespace {

using Lines = std::vector<std::string>;

// Overwrites a process-wide table. snprintf cuts a long text to the row size and terminates it,
// and the "%s" keeps a percent sign in the text from being read as a format.
void text(int n, const char* t) { std::snprintf(LangText[n], sizeof LangText[n], "%s", t); }

// A test describes its units through unit(), which fills view_, then asks get() for a URI and
// compares the decoded lines. INI, the random source, the message source and DevSetup[3] live
// outside the fixture, so TearDown puts them back; a test that changes other global state has to
// restore it itself.
class WapPages : public ::testing::Test {
protected:
    // Runs once for the suite, and the texts stay in LangText afterwards. The expected lines are
    // built from these labels: entry 134, "Load", is the start of "Load: 51 %". Changing a text
    // here breaks the comparisons in the tests.
    static void SetUpTestSuite() {
        const struct {
            int n;
            const char* t;
        } texts[] = {{77, "time to shutdown"}, {83, "min."},      {117, "Status"},   {118, "System"},
                     {119, "Refresh"},          {120, "Home"},      {121, "Info"},     {122, "Link"},
                     {123, "Power"},            {124, "Alarms now"}, {125, "Battery"}, {129, "Ratings"},
                     {130, "Values"},           {131, "Alarms"},    {132, "Name"},     {133, "Back"},
                     {134, "Load"},             {135, "Runtime"},   {136, "Capacity"}, {137, "Temp"},
                     {138, "C"}};
        for (const auto& t : texts) text(t.n, t.t);
    }
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's
        // directory. Tests of one process reuse the same path, which is why TearDown removes it
        // with its contents.
        dir_ = std::filesystem::temp_directory_path() / ("wap_pages_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        view_ = std::make_unique<WapView>();
        // These three strings must come back unchanged as lines of the info card. No time to
        // shutdown is set in the view, and the card is expected to show "?" for it.
        view_->version = "Version 5.3.0";
        view_->platform = "Unix S: test";
        view_->ipaddr = "10.1.2.3";
        // A fixed number makes the refresh links predictable: page 0 of slot 2 must carry exactly
        // "wapups?ups20?x=4242".
        wap_set_random([] { return 4242; });
        wap_set_message_source(nullptr);
        INI = IniRecord{};
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        wap_set_random(nullptr);
        wap_set_message_source(nullptr);
        INI = IniRecord{};
        // Slot 3 is the one entry a test here writes, for the alarm page.
        DevSetup[3] = UnitSetup{};
    }

    // Marks slot u present and gives it a blank record with a name and the link message "OK". The
    // reference points into view_, so it lasts until the test ends; a second call for the same
    // slot wipes what was set through the first.
    DeviceRecord& unit(int u, const char* name, std::uint8_t family = 14) {
        view_->present[u] = true;
        DeviceRecord& r = view_->unit[u];
        // The ratings test calls this for slot 0 once per case, and without the wipe a value from
        // one family would carry over into the next.
        std::memset(&r, 0, sizeof r);
        bytes::text_put(r.name, sizeof r.name, name);
        bytes::text_put(r.link_message, sizeof r.link_message, "OK");
        r.family = family;
        return r;
    }

    // The reply for `uri`: its bytes, and the deck decoded into trimmed lines.
    Lines get(const std::string& uri, wap::Bytes* raw = nullptr) {
        // The 64 spare bytes are offered to the builder as usable room. A reply that outgrows
        // WAP_REPLY_MAX then shows up as too large in the check below, where a buffer of the exact
        // size could hide it.
        std::uint8_t buf[WAP_REPLY_MAX + 64];
        const std::size_t n = wap_build_reply(uri.data(), uri.size(), *view_, buf, sizeof buf);
        wap::Bytes b(buf, buf + n);
        // Copied before the checks, so the caller has the bytes even when the reply can't be
        // decoded.
        if (raw) *raw = b;
        EXPECT_LE(n, WAP_REPLY_MAX);
        auto reply = wap::parse_reply(b);
        // A function that returns a value can't use the ASSERT macros, so a failure is recorded
        // and an empty list returned. The caller goes on: its checks for present lines fail too,
        // but those for absent lines pass.
        if (!reply) {
            ADD_FAILURE() << "no Reply PDU for " << uri;
            return {};
        }
        EXPECT_EQ(reply->status, 0x20);
        EXPECT_EQ(reply->content_type, "wmlc");
        auto xml = wap::decompile(reply->body, dir_.string());
        if (!xml) {
            ADD_FAILURE() << "decompile failed for " << uri;
            return {};
        }
        return wap::lines_of(*xml);
    }
    // Compares whole lines, not parts of them. "Vin: 231 V" is therefore not found in "Vin1: 231
    // V", and the lists of absent lines depend on that.
    static bool has(const Lines& l, const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); }
    static std::string joined(const Lines& l) {
        std::string s;
        for (const auto& x : l) s += x + "\n";
        return s;
    }

    std::filesystem::path dir_;
    std::unique_ptr<WapView> view_;
};

TEST_F(WapPages, ReplyHeaderAndDeckStartAreExact) {
    unit(0, "A");
    wap::Bytes raw;
    get("wapups", &raw);
    const wap::Bytes head{0x04, 0x20, 0x03, 0x94, 0x88, 0x80, 0x01, 0x04, 0x04, 0x00, 0x7F, 0xE7, 0x55, 0x03};
    // Must stop the test on a short reply, because the next line builds a range of head.size()
    // bytes from raw.
    ASSERT_GE(raw.size(), head.size());
    EXPECT_EQ(wap::Bytes(raw.begin(), raw.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(raw.back(), 0x01);
}

TEST_F(WapPages, TheUriSelectsTheCard) {
    // The URI names a slot by one hex digit counted from 0, while the page counts from 1: slot 3
    // is ups3 and "04", slot 15 is upsF and "16". The card id is the 1-based number in hex, so
    // slot 15 gets id 10.
    unit(3, "Server");
    unit(15, "Last", 21);
    // The cases cover the fallbacks as well. A host in front and a query behind are ignored, and
    // page digit 7 still opens the unit's card. G is no hex digit and slot 5 is empty, so both
    // give the error card with the home card behind it. "ups3" without a page digit is simply
    // home, with no error.
    struct Case {
        const char* uri;
        std::vector<std::string> want;    // lines that must be there
        std::vector<std::string> absent;  // and must not
    } const cases[] = {
        {"wapups", {"<card id=\"welcome\" title=\"KOVMAR\">", "<a href=\"wapups?ups30\">", "04- Server", "- OK",
                    "<a href=\"wapups?upsF0\">", "16- Last"},
         {"<card id=\"error\" title=\"Error\">"}},
        {"http://h/wapups?ups30?x=77", {"<card id=\"4\" title=\"04 Server\">", "Name: Server"}, {}},
        {"wapups?upsF2", {"<card id=\"10\" title=\"16 Last\">", "Fin: 0.0 Hz"}, {}},
        {"wapups?ups37", {"<card id=\"4\" title=\"04 Server\">", "<a href=\"wapups?ups31\">"}, {}},
        {"wapups?upsG0", {"<card id=\"error\" title=\"Error\">", "Ignored request wapups?upsG0", "04- Server"}, {}},
        {"wapups?ups50", {"<card id=\"error\" title=\"Error\">", "<card id=\"welcome\" title=\"KOVMAR\">"}, {}},
        {"wapups?info", {"<card id=\"info\" title=\"KOVMAR system info\">", "Version 5.3.0", "System time to shutdown:",
                         "?", "Unix S: test", "10.1.2.3", "<a href=\"wapups?info?x=4242\">"},
         {}},
        {"wapups?myinfo=1", {"<card id=\"info\" title=\"KOVMAR system info\">"}, {}},
        {"wapups?ups3", {"<card id=\"welcome\" title=\"KOVMAR\">"}, {"<card id=\"error\" title=\"Error\">"}},
        {"wapups?", {"<card id=\"welcome\" title=\"KOVMAR\">"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Lines l = get(c.uri);
        for (const std::string& w : c.want) EXPECT_TRUE(has(l, w)) << w << "\n" << joined(l);
        for (const std::string& a : c.absent) EXPECT_FALSE(has(l, a)) << a;
    }
}

TEST_F(WapPages, OverviewShowsTheUnitsSettingsAndLinks) {
    DeviceRecord& r = unit(2, "Rack");
    bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, status_word), 0x0004);
    bytes::text_put(r.link_message, sizeof r.link_message, "On battery");
    bytes::text_put(r.model_text, sizeof r.model_text, "TORVA-2-3000");
    bytes::text_put(r.serial, sizeof r.serial, "ABCDEFGHIJKLMNOP");  // full: no terminator
    bytes::text_put(r.host, sizeof r.host, "10.0.0.9");
    bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, remote_device), 3);
    view_->port[2] = "/dev/ttyS0";
    // Kind 0 shows the port, taken from the view; kinds 2 and 4 show the host and the remote
    // device number 3 from the record; kind 9 stands for an unknown kind and shows "?".
    struct Case {
        std::uint8_t kind;
        const char* line;
    } const kinds[] = {{0, "Link: [0] L,/dev/ttyS0"}, {2, "Link: [2] S,10.0.0.9,3"}, {4, "Link: [4] T,10.0.0.9,3"},
                       {9, "Link: [9] ?"}};
    for (const Case& k : kinds) {
        // Only the link kind changes between rounds, so the other lines must come out the same
        // each time.
        r.link_kind = k.kind;
        const Lines l = get("wapups?ups20");
        EXPECT_TRUE(has(l, k.line)) << joined(l);
        EXPECT_TRUE(has(l, "Status: [4] On battery"));
        EXPECT_TRUE(has(l, "PRTK: TORVA-2-3000"));
        EXPECT_TRUE(has(l, "SN: ABCDEFGHIJKLMNOP"));
        for (const char* a : {"<a href=\"wapups?ups21\">", "<a href=\"wapups?ups22\">", "<a href=\"wapups?ups23\">",
                              "<a href=\"wapups?ups20?x=4242\">", "<a href=\"wapups#welcome\">"})
            EXPECT_TRUE(has(l, a)) << a;
    }
}

TEST_F(WapPages, RatingsAndMeasurementsFollowFamilyAndPhases) {
    // p1 holds lines wanted on the ratings page, p2 those wanted on the measurements page. The
    // phase layout follows proto0 within a family: for QUELM '1' is 1/1, '3' is 3/1 and '2' is
    // 1/3. Scaling follows it too, as the same nominal 100 reads "100 VA" on 1/1 and "10 kVA" on
    // 3/1.
    struct Case {
        const char* what;
        std::uint8_t family;
        char proto0;
        std::uint16_t model_code;
        std::vector<std::string> p1, p2;
        std::vector<std::string> p2_absent;
    } const cases[] = {
        {"TORVA, three-phase out", 14, '4', 3100, {"Power: 100 kVA", "Battery: 40 Ah"},
         {"Vin1: 231 V", "Vin3: 233 V", "Vout2: 222 V", "Load3: 53 %", "Vbyp2: 242 V", "Battery: 220 V, -1.5 A"},
         {"Vin: 231 V", "Vout: 221 V"}},
        {"TORVA, single out", 14, '3', 100, {}, {"Vin1: 231 V", "Vout: 221 V", "Load: 51 %", "Vbyp3: 243 V"},
         {"Vout1: 221 V"}},
        {"QUELM 1/1", 21, '1', 0, {"Power: 100 VA", "Power: 90 W", "Battery: 24 V, 40 Ah"},
         {"Vin: 231 V", "Vout: 221 V", "Vbyp: 241 V", "Battery: 22.0 V, 15.0 A"}, {"Vin1: 231 V"}},
        {"QUELM 3/1", 21, '3', 0, {"Power: 10 kVA", "Power: 9 kW"}, {"Vin2: 232 V", "Vout: 221 V", "Vbyp3: 243 V"}, {}},
        {"QUELM 1/3", 21, '2', 0, {}, {"Vin: 231 V", "Vout3: 223 V", "Load2: 52 %"}, {}},
        {"not identified", 255, 0, 0, {}, {"Vin: 231 V", "Fout: 50.1 Hz", "Temp: 25 C"}, {"Battery: 220 V, -1.5 A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord& r = unit(0, "U", c.family);
        DeviceData& d = r.dd;
        d.proto_chars[0] = c.proto0;
        d.model_code = c.model_code;
        d.nominal_va = 100;
        d.nominal_w = 90;
        d.nominal_batt_volt = 24;
        d.batt_ah = 40;
        // Each quantity and phase gets its own number, such as 232 for the second input and 242
        // for the second bypass, so a line that reads the wrong array or phase shows a wrong
        // value.
        for (int i = 0; i < 3; ++i) {
            d.in_volt[i] = static_cast<std::uint16_t>(231 + i);
            d.out_volt[i] = static_cast<std::uint16_t>(221 + i);
            d.out_load[i] = static_cast<std::uint16_t>(51 + i);
            d.bypass_volt[i] = static_cast<std::uint16_t>(241 + i);
        }
        // Frequencies are in tenths of a hertz: 500, 501 and 499 must read 50.0, 50.1 and 49.9 Hz.
        d.in_freq = 500;
        d.out_freq = 501;
        d.bypass_freq = 499;
        d.batt_volt = 220;
        d.batt_curr = 150;
        d.temperature = 25;
        bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, runtime_min), 17);
        bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, capacity_pct), 88);
        const Lines p1 = get("wapups?ups01");
        for (const std::string& w : c.p1) EXPECT_TRUE(has(p1, w)) << w << "\n" << joined(p1);
        // An unidentified unit has no ratings to show. The test looks for the start of a line,
        // rfind at position 0, so that a Power or Battery line with whatever number is caught.
        if (c.family == 255) EXPECT_FALSE(std::any_of(p1.begin(), p1.end(), [](const std::string& s) {
            return s.rfind("Power", 0) == 0 || s.rfind("Battery", 0) == 0;
        }));
        const Lines p2 = get("wapups?ups02");
        for (const std::string& w : c.p2) EXPECT_TRUE(has(p2, w)) << w << "\n" << joined(p2);
        for (const std::string& a : c.p2_absent) EXPECT_FALSE(has(p2, a)) << a;
        EXPECT_TRUE(has(p2, "Runtime: 17 min.")) << joined(p2);
        EXPECT_TRUE(has(p2, "Capacity: 88 %"));
        EXPECT_TRUE(has(p2, "Fin: 50.0 Hz"));
        EXPECT_TRUE(has(p2, "Fbyp: 49.9 Hz"));
        EXPECT_TRUE(has(p2, "<a href=\"wapups?ups02?x=4242\">"));
        EXPECT_TRUE(has(p2, "<a href=\"wapups?ups00\">"));
    }
}

TEST_F(WapPages, UnknownRuntimeCapacityAndChargingCurrent) {
    DeviceRecord& r = unit(0, "U", 14);
    // 0xFFFF for the runtime and 255 for the capacity mean "not known" and must appear as "?", not
    // as numbers.
    bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, runtime_min), 0xFFFF);
    bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, capacity_pct), 255);
    r.dd.batt_volt = 220;
    r.dd.batt_curr = 150;
    r.dd.batt_curr_dir = 1;
    const Lines l = get("wapups?ups02");
    EXPECT_TRUE(has(l, "Runtime: ? min.")) << joined(l);
    EXPECT_TRUE(has(l, "Capacity: ? %"));
    EXPECT_TRUE(has(l, "Battery: 220 V,  15.0 A"));
}

TEST_F(WapPages, AlarmPageCountsTheAlarmEventsWithTheirMessages) {
    DeviceRecord& r = unit(3, "Server");
    // The alarm page needs the unit's setup in DevSetup besides its record in the view.
    DevSetup[3].named = true;
    DevSetup[3].family = 14;
    bytes::text_put(INI.Jobs[2].Message, sizeof INI.Jobs[2].Message, "Mains failed at $NAME");
    bytes::text_put(INI.Jobs[6].Message, sizeof INI.Jobs[6].Message, "Overload on $NAME");
    // Bit 0x0004 brings the message of Jobs[2] and bit 0x0001 that of Jobs[6], so 0x0005 counts
    // two alarms. $NAME must be replaced by the unit's name.
    struct Case {
        std::uint16_t word;
        const char* count;
        std::vector<std::string> lines;
    } const cases[] = {
        {0x0004, "Alarms now: 1", {"Mains failed at Server"}},
        {0x0005, "Alarms now: 2", {"Mains failed at Server", "Overload on Server"}},
        {0x0000, "Alarms now: 0", {}},
        {0x1000, "Alarms now: 0", {}},  // line-interactive is no alarm
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        bytes::put<std::uint16_t>(&r, offsetof(DeviceRecord, status_word), c.word);
        const Lines l = get("wapups?ups33");
        EXPECT_TRUE(has(l, c.count)) << joined(l);
        for (const std::string& m : c.lines) EXPECT_TRUE(has(l, m)) << m << "\n" << joined(l);
        // The card has two fixed paragraphs and one per message, four for 0x0005. Counting them
        // catches a surplus message, which the search for wanted lines would miss.
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s == "<p>"; }),
                  static_cast<long>(2 + c.lines.size()));
    }
}

TEST_F(WapPages, FormParserDecodesAndSplits) {
    // A plain '+' becomes a space but one decoded from %2B stays a '+', and the carriage return
    // from %0D is dropped. A field without '=' gets an empty value.
    const HttpForm f = buildhttpformparser("a%2Bb+c%0D&x");
    ASSERT_EQ(f.count(), 2u);
    EXPECT_EQ(f.names[0], "a+b c");
    EXPECT_EQ(f.values[0], "");
    EXPECT_EQ(f.names[1], "x");
    // Only the first '=' splits name from value, so the value keeps "=w". The bad escape %zz
    // yields the byte 0xFF, which is -1 cut to a byte.
    const HttpForm g = buildhttpformparser("n=v=w&%zz=1&tail%4");
    ASSERT_EQ(g.count(), 3u);
    EXPECT_EQ(g.names[0], "n");
    EXPECT_EQ(g.values[0], "v=w");
    EXPECT_EQ(g.names[1], "\xFF");
    EXPECT_EQ(g.names[2], "tail");  // a '%' without two characters ends the text
    char dest[16];
    // The result is the number of fields, the empty one included. Each '&' turns into a NUL and
    // one more ends the text, so six characters fill seven bytes; the comparison needs the
    // explicit length because of the NULs inside.
    EXPECT_EQ(read_form("a&b&&c", 6, dest, sizeof dest), 4);
    EXPECT_EQ(std::string(dest, 7), std::string("a\0b\0\0c\0", 7));
    // Three characters need four bytes with the terminator.
    EXPECT_EQ(read_form("abc", 3, dest, 3), 0);  // no room: nothing written
    // The length 10 carries the text past its embedded NUL. The bytes 1b, 00, 9b and 7f each turn
    // into '?', while e9 is kept as printable.
    EXPECT_EQ(wap_trace_text(std::string("a\x1b[2Jb\x00\x9b\x7f\xe9", 10)), "a?[2Jb???\xe9");
    EXPECT_EQ(hextoint("1aF"), 0x1AF);
    EXPECT_EQ(hextoint("1g"), -1);
    EXPECT_EQ(hextoint(""), -1);
}

// Sixteen units with full names and messages behind the error card of a 255-character
// URI: the reply keeps to its buffer, still decodes, and drops only trailing home lines.
TEST_F(WapPages, FullHomeCardBehindAnErrorCardStaysInTheBuffer) {
    for (int u = 0; u < 16; ++u) {
        char name[21];
        // Four letters, two digits, a dash and 13 letters make 20 characters, which with the
        // terminator fill name exactly.
        std::snprintf(name, sizeof name, "Unit%02d-ABCDEFGHIJKLM", u);
        DeviceRecord& r = unit(u, name);
        std::memset(r.link_message, 'm', sizeof r.link_message);  // full, no terminator
    }
    std::string uri = "wapups?upsZ0?";
    // The start is 13 characters long, so 242 are added. Z is no hex digit, which brings up the
    // error card.
    uri += std::string(255 - uri.size(), 'q');
    wap::Bytes raw;
    const Lines l = get(uri, &raw);
    EXPECT_LE(raw.size(), WAP_REPLY_MAX);
    // The lower bound shows that the home card was filled until little room was left, not cut
    // early.
    EXPECT_GT(raw.size(), WAP_REPLY_MAX - 100);
    EXPECT_TRUE(has(l, "<card id=\"error\" title=\"Error\">"));
    EXPECT_TRUE(has(l, "Ignored request " + uri.substr(0, WAP_URI_ECHO_MAX))) << joined(l);
    EXPECT_TRUE(has(l, "01- Unit00-ABCDEFGHIJKLM")) << joined(l);
    EXPECT_TRUE(has(l, "- " + std::string(30, 'm')));
    // Proves that lines were in fact dropped; otherwise the limit would not have been put to the
    // test.
    EXPECT_FALSE(has(l, "16- Unit15-ABCDEFGHIJKLM"));
    // Without the error card all sixteen fit? Each line is whole or absent.
    const Lines home = get("wapups");
    int shown = 0;
    for (int u = 0; u < 16; ++u) {
        char want[32];
        std::snprintf(want, sizeof want, "%02d- Unit%02d-ABCDEFGHIJKLM", u + 1, u);
        if (has(home, want)) {
            ++shown;
            // shown counts the lines found so far. If unit 5 were missing and unit 6 present,
            // shown would be 6 where u + 1 is 7, so a gap in the middle fails.
            EXPECT_EQ(shown, u + 1) << "lines are dropped only at the end";
        }
    }
    EXPECT_GE(shown, 14);
}

TEST_F(WapPages, TextsNeverCarryControlCharactersOrNuls) {
    // The literal is split because a hex escape takes in every hex digit after it: "\x01b" would
    // be a single character. Both control characters must come out as spaces.
    DeviceRecord& r = unit(0, "a\x01" "b\x7F" "c");
    (void)r;
    wap::Bytes raw;
    const Lines l = get("wapups?x=%0A%00", &raw);
    EXPECT_TRUE(has(l, "01- a b c")) << joined(l);
}

}  // namespace
