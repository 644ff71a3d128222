// HTML status pages over the test's clock with fixture templates whose every "$" is
// numbered, so each value is read back at its place: the unit, main and parameter value
// lists (escaping, lamps, bars, phase markers, unknown readings), surplus places, the
// refresh rule (first refresh, 5 s, changed units only, a clock set back), pages retried
// after a failed write, never written through a planted link, the output directory, and
// the shipped templates' places against the lists.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "engine_fixture.h"
#include "foundation/record_copy.h"
#include "trelvane/html_pages.h"

using namespace engine_test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A template of `count` numbered places, several to a line: "<n>={$}".
std::string numbered(int count) {
    std::string t;
    for (int n = 0; n < count; ++n) t += "<" + std::to_string(n) + ">={$}" + (n % 3 == 2 ? "\n" : " ");
    return t;
}
std::map<int, std::string> places(const std::string& page) {
    std::map<int, std::string> out;
    static const std::regex re(R"(<(\d+)>=\{([^}]*)\})");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it)
        out[std::stoi((*it)[1])] = (*it)[2];
    return out;
}

class Html : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        HtmlReset();
        html_ = dir_ + "html/";
        fs::create_directories(html_);
        write(html_ + "upsdef.htm", numbered(HtmlUnitValues + 2));
        write(html_ + "maindef.htm", numbered(HtmlMainValues + 1));
        write(html_ + "paramdef.htm", numbered(HtmlParamValues + 1));
        write(html_ + "kovmdef.htm", "overview <0>={$}\n");
        write(html_ + "undef.htm", "undefined\n");
        write(html_ + "pointg.gif", "GIF");
        write(html_ + "log2_02.png", "PNG");
        INI.Network.HTTP = 1;
    }
    static void write(const std::string& path, const std::string& body) { std::ofstream(path) << body; }
    std::string page(const std::string& name) const { return slurp(dir_ + name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ + name); }
    // Two units: a serial TORVA unit of 10 kVA three-phase output, a QUELM unit behind an
    // agent, a name that needs escaping.
    void two_units() {
        UpsRecord& a = unit(0, "Rack <A> & \"B\"", kTorva, 0);
        bytes::text_put(a.Port, sizeof a.Port, "/dev/ttyS0");
        bytes::text_put(a.Serial, sizeof a.Serial, "SN-0001");
        UpsRecord& b = unit(2, "beta", kQuelm, 5);
        bytes::text_put(b.IPAddress, sizeof b.IPAddress, "10.0.0.7");
        b.Device = 3;
        setup();
        DeviceRecord& r = *SM_DEV[0];
        r.dd.in_volt[0] = 230;
        r.dd.in_volt[1] = 231;
        r.dd.in_volt[2] = 400;
        r.dd.out_load[0] = 50;
        r.dd.out_load[1] = 0;
        r.dd.out_load[2] = 0xFFFF;
        r.dd.model_code = 3100;
        r.dd.out_freq = 500;
        r.dd.bypass_freq = 499;
        r.dd.out_volt[0] = 229;
        r.dd.bypass_volt[2] = 232;
        r.status_word = 0x1001;
        r.capacity_pct = 255;
        r.runtime_min = 0xFFFF;
        r.comm_code = 0xFE;
        bytes::text_put(r.comm_code_text, sizeof r.comm_code_text, "! TIMEOUT !");
        bytes::text_put(r.last_answer_text, sizeof r.last_answer_text, "Sat Dec 26 21:00:00 2026");
        bytes::text_put(r.link_message, sizeof r.link_message, "On Line <ok>");
        DeviceRecord& q = *SM_DEV[2];
        q.dd.proto_chars[0] = '1';  // single-phase QUELM
        q.capacity_pct = 87;
        q.runtime_min = 31;
    }
    std::string html_;
};

TEST(HtmlBars, PercentOfTheSpanBetweenOneAndAHundred) {
    struct Case {
        int v, base, span, want;
    } const cases[] = {{230, 150, 150, 53}, {50, 0, 110, 45}, {150, 150, 150, 1}, {100, 150, 150, 1},
                       {400, 150, 150, 100}, {65535, 0, 110, 100}, {87, 0, 100, 87}, {1, 0, 0, 1}};
    for (const Case& c : cases) EXPECT_EQ(HTMLPercValue(c.v, c.base, c.span), c.want) << c.v << " " << c.base;
}

// Every value of the unit page at its place, for a three-phase TORVA unit and a
// single-phase QUELM unit; surplus places get "?".
TEST_F(Html, UnitPagesCarryEveryValueAtItsPlace) {
    two_units();
    ASSERT_EQ(HtmlDataAt(T0), 0);
    auto a = places(page("ups_01.htm"));
    ASSERT_EQ(a.size(), static_cast<std::size_t>(HtmlUnitValues + 2));
    const std::map<int, std::string> want_a = {
        {0, "Rack &lt;A&gt; &amp; &quot;B&quot;"}, {1, "SN-0001"}, {2, kTorva}, {3, "L,/dev/ttyS0"},
        {4, "On Line &lt;ok&gt;"},
        {5, HtmlRed}, {6, HtmlGrey}, {15, HtmlGrey}, {16, HtmlGreen}, {17, HtmlGrey}, {19, HtmlGrey},
        {20, "230"}, {21, "pointg.gif"}, {22, "53"}, {23, ""}, {24, "231"}, {26, "54"}, {27, "400"}, {29, "100"},
        {30, ""}, {31, "50"}, {33, "45"}, {34, ""}, {35, "0"}, {37, "1"}, {38, "65535"}, {40, "100"}, {41, ""},
        {42, "?"}, {43, "pointg.gif"}, {44, "0"}, {45, HtmlGreen}, {46, "?"}, {47, "50.0"}, {48, "49.9"},
        {49, "229"}, {50, "0"}, {51, ""}, {55, "232"}, {56, ""}, {57, "[FE] ! TIMEOUT ! [Sat Dec 26 21:00:00 2026]"},
        {58, "?"}, {59, "?"}};
    for (const auto& [n, v] : want_a) EXPECT_EQ(a[n], v) << "value " << n;

    auto q = places(page("ups_03.htm"));
    const std::map<int, std::string> want_q = {
        {0, "beta"}, {3, "T,10.0.0.7,3"}, {23, "<!--"}, {30, "-->"}, {34, "<!--"}, {41, "-->"}, {51, "<!--"},
        {56, "-->"}, {42, "87"}, {44, "87"}, {45, HtmlYellow}, {46, "31"}, {5, HtmlGrey}};
    for (const auto& [n, v] : want_q) EXPECT_EQ(q[n], v) << "value " << n;
    EXPECT_FALSE(exists("ups_02.htm")) << "a slot without a name gets no page";
}

TEST_F(Html, MainAndParameterPagesListEverySlot) {
    two_units();
    std::snprintf(local_version, sizeof local_version, "5.3.0");
    ASSERT_EQ(HtmlDataAt(T0), 0);
    auto m = places(page("main.htm"));
    ASSERT_EQ(m.size(), static_cast<std::size_t>(HtmlMainValues + 1));
    EXPECT_EQ(m[0], "<!--");
    EXPECT_EQ(m[1], "");
    EXPECT_EQ(m[2], "log2_02.png");
    EXPECT_EQ(m[3], "-->");
    EXPECT_EQ(m[4], "ups_01.htm");
    EXPECT_EQ(m[5], "Rack &lt;A&gt; &amp; &quot;B&quot;");
    EXPECT_EQ(m[6], "undef.htm");
    EXPECT_EQ(m[7], "Undefined");
    EXPECT_EQ(m[8], "ups_03.htm");
    EXPECT_EQ(m[9], "beta");
    EXPECT_EQ(m[35], "Undefined");
    EXPECT_EQ(m[36], "<!--");
    EXPECT_EQ(m[38], "-->");
    EXPECT_EQ(m[39], "?");

    auto p = places(page("param.htm"));
    EXPECT_EQ(p[0], "5.3.0");
    EXPECT_EQ(p[2], "Rack &lt;A&gt; &amp; &quot;B&quot;");
    EXPECT_EQ(p[3], "L,/dev/ttyS0");
    EXPECT_EQ(p[4], "On Line &lt;ok&gt;");
    EXPECT_EQ(p[5], "Undefined");
    EXPECT_EQ(p[6], "");
    EXPECT_EQ(p[7], "");
    EXPECT_EQ(p[9], "T,10.0.0.7,3");
    EXPECT_EQ(p[50], "?");
    EXPECT_EQ(page("kovmar.htm"), "overview <0>={?}\n");
    // The resources were copied once into the output directory.
    EXPECT_EQ(page("pointg.gif"), "GIF");
    EXPECT_EQ(page("undef.htm"), "undefined\n");
    EXPECT_EQ(page("log2_02.png"), "PNG");
}

// Which files each refresh writes: all at first; nothing within 5 s; nothing while the data
// stay; a changed unit's page and the common pages; a clock set back refreshes at once.
TEST_F(Html, RefreshWritesOnlyWhatChanged) {
    two_units();
    const char* all[] = {"ups_01.htm", "ups_03.htm", "main.htm", "param.htm", "kovmar.htm"};
    auto clear = [&] {
        for (const char* f : all) fs::remove(dir_ + f);
    };
    auto present = [&] {
        std::string s;
        for (const char* f : all)
            if (exists(f)) s += std::string(s.empty() ? "" : " ") + f;
        return s;
    };
    INI.Network.HTTP = 0;
    EXPECT_EQ(HtmlDataAt(T0), 1);
    EXPECT_EQ(present(), "");
    INI.Network.HTTP = 1;
    EXPECT_EQ(HtmlDataAt(T0), 0);
    EXPECT_EQ(present(), "ups_01.htm ups_03.htm main.htm param.htm kovmar.htm");
    clear();
    SM_DEV[2]->dd.in_volt[0] = 222;
    EXPECT_EQ(HtmlDataAt(T0 + 4), 0);
    EXPECT_EQ(present(), "") << "within 5 s";
    SM_DEV[0]->status_word = 0x0004;  // beyond the device data: not by itself a change
    SM_DEV[2]->dd.in_volt[0] = 0;
    EXPECT_EQ(HtmlDataAt(T0 + 5), 0);
    EXPECT_EQ(present(), "") << "the data are as they were on the pages";
    SM_DEV[2]->dd.in_volt[0] = 224;
    EXPECT_EQ(HtmlDataAt(T0 + 10), 0);
    EXPECT_EQ(present(), "ups_03.htm main.htm param.htm kovmar.htm");
    EXPECT_EQ(places(page("ups_03.htm"))[20], "224");
    clear();
    SM_DEV[0]->dd.in_volt[0] = 225;
    EXPECT_EQ(HtmlDataAt(T0 - 3600), 0) << "a clock set back";
    EXPECT_EQ(present(), "ups_01.htm main.htm param.htm kovmar.htm");
}

// A page that could not be written is written at the next refresh although nothing changed.
TEST_F(Html, AFailedWriteIsRetried) {
    two_units();
    const std::string out = dir_ + "www";
    bytes::text_put(INI.Network.HTTPPath, sizeof INI.Network.HTTPPath, out.c_str());  // no slash, not there yet
    EXPECT_EQ(HtmlDataAt(T0), 0);
    EXPECT_FALSE(fs::exists(out));
    fs::create_directories(out);
    EXPECT_EQ(HtmlDataAt(T0 + 5), 0);
    for (const char* f : {"/ups_01.htm", "/ups_03.htm", "/main.htm", "/param.htm", "/kovmar.htm", "/pointg.gif"})
        EXPECT_TRUE(fs::exists(out + f)) << f;
    EXPECT_FALSE(exists("main.htm"));
    // With the slash given, the same directory.
    fs::remove(out + "/main.htm");
    bytes::text_put(INI.Network.HTTPPath, sizeof INI.Network.HTTPPath, (out + "/").c_str());
    SM_DEV[0]->dd.in_volt[0] = 1;
    EXPECT_EQ(HtmlDataAt(T0 + 10), 0);
    EXPECT_TRUE(fs::exists(out + "/main.htm"));
}

// A directory that cannot take the pages is logged once with the page's path and the
// system's reason, not at every refresh; after a refresh that wrote its pages, the next
// failure is logged again.
TEST_F(Html, AFailedWriteIsLoggedOncePerRun) {
    two_units();
    const std::string out = dir_ + "www/";
    bytes::text_put(INI.Network.HTTPPath, sizeof INI.Network.HTTPPath, out.c_str());
    const std::string line = "HTML page " + out + "ups_01.htm cannot be written: No such file or directory";
    auto logged = [&] {
        int n = 0;
        std::istringstream in(event_log());
        for (std::string l; std::getline(in, l);) n += l.find(line) != std::string::npos;
        return n;
    };
    for (int k = 0; k < 3; ++k) EXPECT_EQ(HtmlDataAt(T0 + 5 * k), 0);
    EXPECT_EQ(logged(), 1) << event_log();
    EXPECT_EQ(event_log().find("cannot be written", event_log().find(line) + line.size()), std::string::npos)
        << "one line for the whole run of failures";
    fs::create_directories(out);
    EXPECT_EQ(HtmlDataAt(T0 + 15), 0);
    EXPECT_TRUE(fs::exists(out + "main.htm"));
    fs::remove_all(out);
    SM_DEV[0]->dd.in_volt[0] = 1;
    EXPECT_EQ(HtmlDataAt(T0 + 20), 0);
    EXPECT_EQ(logged(), 2) << event_log();
}

// Links planted at a page's name or a resource's name are never written through: the page
// replaces the link, the resource is left alone; no temporary file stays behind.
TEST_F(Html, PlantedLinksAreNeverWrittenThrough) {
    two_units();
    const std::string victim = dir_ + "victim.txt";
    write(victim, "precious\n");
    fs::create_symlink(victim, dir_ + "main.htm");
    fs::create_symlink(victim, dir_ + "pointg.gif");
    EXPECT_EQ(HtmlDataAt(T0), 0);
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(dir_ + "main.htm"));
    EXPECT_EQ(places(page("main.htm"))[9], "beta");
    EXPECT_TRUE(fs::is_symlink(dir_ + "pointg.gif"));
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".XXXXXX"), std::string::npos);
    int temps = 0;
    for (const auto& e : fs::directory_iterator(dir_)) temps += e.path().filename().string().find(".htm.") != std::string::npos;
    EXPECT_EQ(temps, 0);
}

// The shipped templates: each has exactly one place per value of its list.
TEST(HtmlTemplates, ShippedTemplatesHaveAPlaceForEveryValue) {
    const std::string dir = std::string(TRV_SOURCE_DIR) + "/site/html/";
    const std::pair<const char*, int> files[] = {
        {"upsdef.htm", HtmlUnitValues}, {"maindef.htm", HtmlMainValues}, {"paramdef.htm", HtmlParamValues},
        {"kovmdef.htm", 0}, {"undef.htm", 0}};
    for (const auto& [f, n] : files) {
        const std::string t = slurp(dir + f);
        ASSERT_FALSE(t.empty()) << f;
        EXPECT_EQ(std::count(t.begin(), t.end(), '$'), n) << f;
    }
    for (const char* f : {"pointg.gif", "log2_02.png"}) EXPECT_TRUE(fs::exists(dir + f)) << f;
}

}  // namespace
