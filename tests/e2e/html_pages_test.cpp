// HTML status pages end to end, units behind a fake agent: the first refresh writes every
// page, constant data rewrite nothing for 20 s, one unit's change rewrites that unit's page
// and the common pages only. The pages made from the shipped templates are read by headless
// Chromium (the unit's name, status text and input voltage are there; a single-phase unit's
// phase rows are not shown) and pass tidy without errors. Ports 27500..27599.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/agent_unit_e2e.h"
#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Feeds made-up unit data through a fake agent to a real daemon and judges the HTML files it
// writes. The first test uses templates with numbered places, so a value can be read back by its
// number, and compares file stamps to see which pages were rewritten. The second uses the shipped
// templates and passes the pages to tidy and Chromium. In both, the responder, templates and
// configuration are in place before the daemon starts, and file checks begin only after a wait has
// seen the expected values.
constexpr int kFirstPort = 27500;
constexpr int kPorts = 100;
const char* const kPages[] = {"ups_01.htm", "ups_02.htm", "main.htm", "param.htm", "kovmar.htm"};

// Both parts are needed: a page replaced by a new file changes its inode, one rewritten in place
// changes its time.
struct Stamp {
    ino_t ino = 0;
    long long mtime_ns = 0;
    bool operator==(const Stamp& o) const { return ino == o.ino && mtime_ns == o.mtime_ns; }
};
Stamp stamp_of(const std::string& path) {
    struct stat st {};
    // A missing file gets the zero stamp, so a page that vanishes differs from its earlier stamp,
    // while two missing ones compare equal.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}
std::map<std::string, Stamp> stamps(const std::string& dir) {
    std::map<std::string, Stamp> out;
    for (const char* p : kPages) out[p] = stamp_of(dir + p);
    return out;
}

// A template whose places are numbered: "<n>={$}".
std::string numbered(int count) {
    std::string t;
    // For a count of 2 this gives the lines "<0>={$}" and "<1>={$}"; the finished page has a value
    // where the $ was.
    for (int n = 0; n < count; ++n) t += "<" + std::to_string(n) + ">={$}\n";
    return t;
}
// Reads a value back from such a page: "<20>={220}" gives "220" for n = 20. The opening "<" in the
// key keeps 5 from matching 15, and "(none)" tells a missing place from an empty value. Without a
// closing brace the rest of the page is returned.
std::string place(const std::string& page, int n) {
    const std::string key = "<" + std::to_string(n) + ">={";
    const auto p = page.find(key);
    if (p == std::string::npos) return "(none)";
    return page.substr(p + key.size(), page.find('}', p) - p - key.size());
}

// Fills one device's image. The three voltages differ by 1, so a mixed-up phase would show, and
// only the first character of proto0 is stored.
void unit_data(AgentData& data, unsigned dev, unsigned volts, const char* proto0) {
    data.set(dev, [&](AgentData::Image& img) {
        AgentData::put_text(img, 66, 30, "On Line");
        AgentData::put16(img, 250, volts);
        AgentData::put16(img, 252, volts + 1);
        AgentData::put16(img, 254, volts + 2);
        AgentData::put16(img, 276, 42);
        AgentData::put16(img, 290, 95);
        AgentData::put16(img, 292, 100);
        AgentData::put16(img, 288, 500);
        AgentData::put16(img, 264, 230);
        img[658] = static_cast<std::uint8_t>(proto0[0]);
    });
}

// Runs a program to its end (output to `out`); its exit status, -1 when it did not end.
int run(const std::vector<std::string>& argv, const std::string& out, std::chrono::seconds limit) {
    Process p;
    StartOptions o;
    o.stdout_path = out;
    // A failed start and a time-out both give -1, so callers check for a negative status before
    // reading it as the program's own.
    if (!p.start(argv, o)) return -1;
    auto st = p.wait(limit);
    return st ? *st : -1;
}

std::string find_program(const std::vector<std::string>& names) {
    // Names are the outer loop, so the first name is looked for in all three directories before
    // the second is tried.
    for (const auto& n : names)
        for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
            if (::access((std::string(dir) + n).c_str(), X_OK) == 0) return std::string(dir) + n;
    return {};
}

// Removes what the browser does not show, so that searches see only live markup. In "a<!--b-->c" p
// is 1 and e is 6, so 8 characters go and "ac" is left. An unclosed comment takes the rest of the
// text with it.
std::string without_comments(std::string s) {
    for (std::size_t p; (p = s.find("<!--")) != std::string::npos;) {
        const std::size_t e = s.find("-->", p);
        s.erase(p, e == std::string::npos ? std::string::npos : e + 3 - p);
    }
    return s;
}

}  // namespace

TEST(HtmlPages, RefreshRewritesOnlyTheChangedUnitAndTheCommonPages) {
    AgentDaemon d = lease_agent_daemon("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d);
    AgentData data;
    unit_data(data, 1, 230, "4");
    unit_data(data, 2, 220, "4");
    d.agent->set_responder(data.responder());
    const std::string www = d->dir().path() + "www/";
    fs::create_directories(d->dir().path() + "html");
    fs::create_directories(www);
    d->dir().write("html/upsdef.htm", numbered(58));
    d->dir().write("html/maindef.htm", numbered(39));
    d->dir().write("html/paramdef.htm", numbered(50));
    // This template has no numbered places, so a rewrite of its page can be seen only by its
    // stamp.
    d->dir().write("html/kovmdef.htm", "overview\n");
    d->dir().write("html/pointg.gif", "GIF");
    d->write_config(true, "[Network]\nCheckRate=1\nHTTP=1\nHTTPPath=" + www + "\n" + agent_unit(0, "alpha", 1) +
                              agent_unit(1, "beta", 2));
    ASSERT_TRUE(d->start());
    // The two units have different voltages, so this also shows that each page got its own unit's
    // data.
    ASSERT_TRUE(wait_until(
        [&] { return place(read_file(www + "ups_02.htm"), 20) == "220" && place(read_file(www + "ups_01.htm"), 20) == "230"; },
        20s))
        << d->output();
    ASSERT_TRUE(wait_until([&] { return fs::exists(www + "kovmar.htm") && fs::exists(www + "pointg.gif"); }, 10s));
    EXPECT_EQ(place(read_file(www + "main.htm"), 5), "alpha");
    EXPECT_EQ(place(read_file(www + "param.htm"), 4), "On Line");

    // Taken only after the waits above, since a page first written later would look like a
    // rewrite.
    const auto before = stamps(www);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(1s);
        // Compared with the first stamps and not with the previous round's, so a rewrite between
        // two looks stays visible.
        ASSERT_EQ(stamps(www), before) << "rewritten after " << i + 1 << " s of constant data";
    }
    // One field of one unit changes, from 220 to 221; all else the agent serves stays as it was.
    data.set(2, [](AgentData::Image& img) { AgentData::put16(img, 250, 221); });
    ASSERT_TRUE(wait_until([&] { return place(read_file(www + "ups_02.htm"), 20) == "221"; }, 15s));
    // The stamps below are taken once, so the pages expected to change must be written by the time
    // this one is.
    ASSERT_TRUE(wait_until([&] { return !(stamp_of(www + "kovmar.htm") == before.at("kovmar.htm")); }, 5s));
    const auto after = stamps(www);
    EXPECT_EQ(after.at("ups_01.htm"), before.at("ups_01.htm"));
    for (const char* p : {"ups_02.htm", "main.htm", "param.htm", "kovmar.htm"})
        EXPECT_FALSE(after.at(p) == before.at(p)) << p;
    // 90 is the daemon's own exit status; dying of an unhandled SIGTERM would give a negative one.
    EXPECT_EQ(d->proc().stop(10s), 90);
}

TEST(HtmlPages, ShippedTemplatesGiveValidPagesThatChromiumShows) {
    const std::string chromium = find_program({"chromium", "chromium-browser"});
    const std::string tidy = find_program({"tidy"});
    // A missing tool fails the test instead of skipping it.
    ASSERT_FALSE(chromium.empty()) << "chromium is needed (scripts/test installs it)";
    ASSERT_FALSE(tidy.empty()) << "tidy is needed (scripts/test installs it)";
    AgentDaemon d = lease_agent_daemon("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d);
    AgentData data;
    unit_data(data, 1, 231, "4");  // three-phase both sides
    unit_data(data, 2, 228, "1");  // single-phase
    // Overrides part of what unit_data set: a status text with characters special in HTML, the
    // battery flag, and 25 in place of 95 for the runtime.
    data.set(2, [](AgentData::Image& img) {
        AgentData::put_text(img, 66, 30, "AC fail <5 min>");
        img[1] = 0x04;  // QUELM flag byte: on battery
        AgentData::put16(img, 290, 25);
    });
    d.agent->set_responder(data.responder());
    fs::copy(source_dir() + "/site/html", d->dir().path() + "html", fs::copy_options::recursive);
    // No HTTPPath is given here, and the pages are then looked for in the program directory
    // itself.
    d->write_config(true, "[Network]\nCheckRate=1\nHTTP=1\n" + agent_unit(0, "Server room", 1) +
                              agent_unit(1, "Lab & test", 2, "", "QUELM-9-0001"));
    ASSERT_TRUE(d->start());
    const std::string dir = d->dir().path();
    ASSERT_TRUE(wait_until(
        [&] {
            // The brackets around the value make it the whole text of an element, so a longer
            // number ending in 231 cannot match.
            return read_file(dir + "ups_01.htm").find(">231 V<") != std::string::npos &&
                   read_file(dir + "ups_02.htm").find("AC fail") != std::string::npos &&
                   fs::exists(dir + "kovmar.htm");
        },
        20s))
        << d->output();

    for (const char* p : {"ups_01.htm", "ups_02.htm", "main.htm", "param.htm", "kovmar.htm", "undef.htm"}) {
        SCOPED_TRACE(p);
        const std::string report = dir + std::string(p) + ".tidy";
        const int st = run({tidy, "-errors", "-q", "-f", report, dir + p}, "/dev/null", 30s);
        EXPECT_GE(st, 0);
        // tidy exits with 1 for warnings and 2 for errors, so warnings pass. The check for a
        // negative status above catches a run that never finished.
        EXPECT_LT(st, 2) << read_file(report);
    }

    // A profile inside the test's directory keeps the runs away from the user's own; they can
    // share it because each run ends before the next starts.
    const std::string profile = dir + "chromium-profile";
    auto dom = [&](const std::string& page) {
        const std::string out = dir + page + ".dom";
        // The dump is the parsed page written out again, so & and < in its text come back as
        // entities, and the searches below are spelled that way.
        const int st = run({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + profile, "--dump-dom", "file://" + dir + page},
                           out, 60s);
        EXPECT_EQ(st, 0) << page;
        return without_comments(read_file(out));
    };
    const std::string u1 = dom("ups_01.htm");
    EXPECT_NE(u1.find("<h1>Server room</h1>"), std::string::npos) << u1;
    EXPECT_NE(u1.find("On Line"), std::string::npos);
    EXPECT_NE(u1.find(">231 V<"), std::string::npos);
    EXPECT_NE(u1.find("Input voltage L3"), std::string::npos) << "three-phase rows shown";
    const std::string u2 = dom("ups_02.htm");
    EXPECT_NE(u2.find("<h1>Lab &amp; test</h1>"), std::string::npos) << u2;
    EXPECT_NE(u2.find("AC fail &lt;5 min&gt;"), std::string::npos) << "a unit's text is escaped";
    EXPECT_NE(u2.find(">228 V<"), std::string::npos);
    EXPECT_EQ(u2.find("Input voltage L2"), std::string::npos) << "single-phase: phase rows hidden";
    EXPECT_EQ(u2.find("Load L3"), std::string::npos);
    EXPECT_NE(u2.find("background:#FF000F\">&nbsp;</span> On battery"), std::string::npos) << "its lamp is red";
    // Only the battery flag was set, so the overload lamp has to stay grey while the battery lamp
    // is red.
    EXPECT_NE(u2.find("background:#808080\">&nbsp;</span> Overload"), std::string::npos);
    EXPECT_NE(u2.find("background:#FF000F\">&nbsp;</span> 25 min"), std::string::npos) << "a short runtime is red";
    const std::string m = dom("main.htm");
    EXPECT_NE(m.find("href=\"ups_02.htm\">Lab &amp; test</a>"), std::string::npos) << m;
    EXPECT_EQ(d->proc().stop(10s), 90);
}
