// Configuration file writers. Each file is built as text from the key tables the
// reader uses, so a key's place and spelling can never differ between the two.
// Never writes a control character into a file and never renames a file into place
// before every file of the save was written whole.
#include "mervask/ini_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_keys.h"
#include "foundation/schedule.h"

namespace {

constexpr const char* kFileHead =
    "; This is file with configuration parameters for KOVMAR \n"
    "; Do not change any line !\n"
    "\n";

constexpr std::uint16_t kNoScheduleUnit = 0xFFFF;
constexpr std::uint8_t kNoSensorUnit = 255;

// A text value as the reader gives it back: it takes a value that starts with a
// double quote as quoted up to the next one, and an unquoted value up to the line
// end. So a text with a quote in it is written unquoted; a leading quote cannot be
// carried at all and is dropped; line ends and other control bytes become blanks.
void put_text(std::string& out, std::string_view key, std::string_view v) {
    std::string t;
    t.reserve(v.size());
    for (char c : v) t += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    std::size_t lead = t.find_first_not_of('"');
    t.erase(0, lead == std::string::npos ? t.size() : lead);
    out += key;
    if (t.find('"') == std::string::npos) {
        out += "=\"";
        out += t;
        out += "\"\n";
    } else {
        out += '=';
        out += t;
        out += '\n';
    }
}

void put_number(std::string& out, std::string_view key, unsigned v) {
    out += key;
    out += '=';
    out += std::to_string(v);
    out += '\n';
}

// One section: its header, every key of its key group in key-index order, an empty
// line. `text_of` may replace a text value as written (the e-mail subject default).
template <typename TextOf>
void put_section(std::string& out, int kind, int section, const void* part, TextOf text_of) {
    out += '[';
    out += SectionNames[kind][section];
    out += "]\n";
    const IniKeyGroup& g = LineNames[kind][IniSectionGroup(kind, section)];
    for (int i = 0; i < g.count; ++i) {
        const IniKey& k = g.keys[i];
        if (k.type == IniText)
            put_text(out, k.name, text_of(k, IniFieldText(part, k)));
        else
            put_number(out, k.name, IniFieldNumber(part, k));
    }
    out += '\n';
}
void put_section(std::string& out, int kind, int section, const void* part) {
    put_section(out, kind, section, part, [](const IniKey&, std::string_view v) { return v; });
}

bool named(const char* field, std::size_t n) { return bytes::text_len(field, n) != 0; }

// Moves the used entries of a list to its front in their order, zeroing the rest.
template <typename T, std::size_t N, typename Used>
void compact(T (&list)[N], Used used) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < N; ++from) {
        if (!used(list[from])) continue;
        if (to != from) list[to] = list[from];
        ++to;
    }
    for (; to < N; ++to) std::memset(&list[to], 0, sizeof list[to]);
}

// ---- temporary files and the all-or-nothing rename -------------------------

struct PendingFile {
    std::string target;  // where the file goes (a symlink's target)
    std::string temp;    // written copy, renamed onto target at the end
};

mode_t current_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The place a file is written to: a symlinked file stays a symlink to its target.
std::string resolve(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        if (::realpath(path.c_str(), buf)) return buf;
    }
    return path;
}

int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Gives the new file the old one's owner and group, so that a daemon or viewer under a
// service account (or reading through a group) can still read it. As non-root only the
// group can be kept; the owner is then ours already or the save would steal the file.
// Clears `group_kept` when the group could not be kept. 0 or an error number.
int keep_owner(int fd, const struct stat& old, bool& group_kept) {
    group_kept = true;
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return 0;
    if (errno != EPERM) return errno;
    if (old.st_uid != ::geteuid()) return EPERM;
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return 0;
    group_kept = false;
    return 0;
}

// Writes text to a new temporary file beside path. A replaced file keeps its owner,
// group and mode; a new one gets the usual default, owner_only then 0600. private_:
// never readable by others (the file holds a secret or command lines).
int write_temp(const std::string& path, const std::string& text, bool owner_only, bool private_,
               PendingFile& out) {
    out.target = resolve(path);
    std::string dir = ".";
    std::string base = out.target;
    if (std::size_t slash = out.target.rfind('/'); slash != std::string::npos) {
        dir = out.target.substr(0, slash + 1);
        base = out.target.substr(slash + 1);
    }
    std::string tmpl = dir + "." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    out.temp = name.data();

    int err = 0;
    mode_t mode = 0;
    struct stat st{};
    if (::stat(out.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        bool group_kept = true;
        err = keep_owner(fd, st, group_kept);
        if (err) printfc("\n\rSaveINI: the owner of %s cannot be kept ", out.target.c_str());
        mode = st.st_mode & 0777;
        // Our own group is not the one the old mode was meant for.
        if (!group_kept) mode &= ~static_cast<mode_t>(0070);
    } else {
        mode = owner_only ? 0600 : (0666 & ~current_umask());
    }
    if (private_) mode &= ~static_cast<mode_t>(0007);
    if (!err && ::fchmod(fd, mode) != 0) err = errno;
    if (!err) err = write_all(fd, text);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(out.temp.c_str());
        out.temp.clear();
    }
    return err;
}

void drop_temps(std::vector<PendingFile>& files) {
    for (PendingFile& f : files)
        if (!f.temp.empty()) ::unlink(f.temp.c_str());
    files.clear();
}

void sync_dir(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// ---- the record as the files number it -------------------------------------

void CompactForSave(IniRecord& rec) {
    // New number of every UPS slot, -1 for a slot without a unit.
    int unit_of[MaxUps];
    int used = 0;
    for (int s = 0; s < MaxUps; ++s)
        unit_of[s] = named(rec.Ups[s].Name, sizeof rec.Ups[s].Name) ? used++ : -1;
    auto map_slot = [&](unsigned slot) { return slot < MaxUps ? unit_of[slot] : -1; };

    for (ScheduleRecord& s : rec.Schedules) {
        if (s.Action == 0) continue;
        int n = map_slot(s.UpsIndex);
        s.UpsIndex = n < 0 ? kNoScheduleUnit : static_cast<std::uint16_t>(n);
    }
    EncodeSchedules(rec);  // Data texts with the new indexes; action 0 clears the slot
    for (SensorRecord& s : rec.Sensors) {
        if (!named(s.Name, sizeof s.Name)) continue;
        int n = map_slot(s.IndexUPS);
        s.IndexUPS = n < 0 ? kNoSensorUnit : static_cast<std::uint8_t>(n);
    }
    for (GroupRecord& g : rec.Groups) {
        std::uint16_t members[MaxGroupMembers] = {};
        int k = 0;
        for (int m = 0; m < MaxGroupMembers; ++m) {
            unsigned word = GroupMember(g, m);
            int n = word == 0 ? -1 : map_slot(word - 1);
            if (n >= 0) members[k++] = static_cast<std::uint16_t>(n + 1);
        }
        for (int m = 0; m < MaxGroupMembers; ++m) *GroupMemberPtr(g, m) = members[m];
        compact(g.Events, [](const GroupEventRecord& e) { return e.Type1 != 0; });
    }

    compact(rec.Ups, [](const UpsRecord& u) { return named(u.Name, sizeof u.Name); });
    compact(rec.Email, [](const EmailRecipient& e) { return named(e.Name, sizeof e.Name); });
    compact(rec.Sms, [](const SmsRecipient& e) { return named(e.Name, sizeof e.Name); });
    compact(rec.Mess, [](const MessRecord& e) { return named(e.Name, sizeof e.Name); });
    compact(rec.Schedules, [](const ScheduleRecord& e) { return named(e.Data, sizeof e.Data); });
    compact(rec.Groups, [](const GroupRecord& g) { return named(g.Name, sizeof g.Name); });

    if (!named(rec.Serial.Device, sizeof rec.Serial.Device))
        bytes::text_put(rec.Serial.Device, sizeof rec.Serial.Device, "AUTO");
    if (rec.EmailCfg.Port == 0) rec.EmailCfg.Port = 25;
    if (rec.EmailCfg.Timeout == 0) rec.EmailCfg.Timeout = 5;
    if (rec.QuorvixModemCfg.DeviceNo == 0) rec.QuorvixModemCfg.DeviceNo = 1;
    if (rec.WapCfg.Port == 0) rec.WapCfg.Port = 9200;
}

// ---- file texts --------------------------------------------------------------

std::string KovmarIniText(const IniRecord& rec) {
    std::string out = kFileHead;
    const int k = IniKindKovmar;
    put_section(out, k, 0, &rec.System);
    put_section(out, k, 1, &rec.Serial);
    put_section(out, k, 9, &rec.Network);
    put_section(out, k, 10, &rec.EmailCfg, [](const IniKey& key, std::string_view v) {
        return (v.empty() && std::strcmp(key.name, "Subject") == 0) ? std::string_view("Kovmar")
                                                                     : v;
    });
    put_section(out, k, 11, &rec.SmsCfg);
    put_section(out, k, 12, &rec.ModemCfg);
    // Used slots only, numbered from 00 in slot order.
    auto list = [&](int first, const auto& items, auto used) {
        int n = 0;
        for (const auto& item : items)
            if (used(item)) put_section(out, k, first + n++, &item);
    };
    list(13, rec.Email, [](const EmailRecipient& e) { return named(e.Name, sizeof e.Name); });
    list(23, rec.Sms, [](const SmsRecipient& e) { return named(e.Name, sizeof e.Name); });
    list(33, rec.Schedules, [](const ScheduleRecord& e) { return named(e.Data, sizeof e.Data); });
    list(53, rec.Mess, [](const MessRecord& e) { return named(e.Name, sizeof e.Name); });
    list(63, rec.Ups, [](const UpsRecord& e) { return named(e.Name, sizeof e.Name); });
    put_section(out, k, 95, &rec.MessCfg);
    put_section(out, k, 96, &rec.QuorvixModemCfg);
    put_section(out, k, 97, &rec.WapCfg);
    put_section(out, k, 98, &rec.FaxCfg);
    put_section(out, k, 99, &rec.VoiceCfg);
    return out;
}

std::string JobsIniText(const JobRecord (&jobs)[MaxJobs]) {
    std::string out = kFileHead;
    for (int j = 0; j < MaxJobs; ++j) put_section(out, IniKindJobs, j, &jobs[j]);
    return out;
}

std::string GroupIniText(const GroupRecord& g) {
    std::string out = kFileHead;
    put_section(out, IniKindGroup, 0, &g);
    // Members by their new position; free member words are left out.
    out += "[UPS]\n";
    const IniKeyGroup& members = LineNames[IniKindGroup][1];
    int n = 0;
    for (int m = 0; m < MaxGroupMembers; ++m)
        if (unsigned w = GroupMember(g, m); w != 0) put_number(out, members.keys[n++].name, w);
    out += '\n';
    int e = 0;
    for (const GroupEventRecord& ev : g.Events)
        if (ev.Type1 != 0) put_section(out, IniKindGroup, 2 + e++, &ev);
    return out;
}

std::string SensorIniText(const IniRecord& rec) {
    std::string out = kFileHead;
    for (int s = 0; s < MaxSensors; ++s) put_section(out, IniKindSensor, s, &rec.Sensors[s]);
    return out;
}

// ---- saving --------------------------------------------------------------------

std::vector<std::string> NameNamelessGroups(IniRecord& rec) {
    std::vector<std::string> given;
    for (int g = 0; g < MaxGroups; ++g) {
        GroupRecord& grp = rec.Groups[g];
        if (named(grp.Name, sizeof grp.Name)) continue;
        const auto* b = reinterpret_cast<const unsigned char*>(&grp);
        bool holds = false;
        for (std::size_t i = 0; i < sizeof grp && !holds; ++i) holds = b[i] != 0;
        if (!holds) continue;
        char name[16];
        std::snprintf(name, sizeof name, "group_%02d", g);
        bytes::text_put(grp.Name, sizeof grp.Name, name);
        given.emplace_back(name);
    }
    return given;
}

int SaveINI(IniRecord& rec, std::string_view dir_view, SaveReport* report) {
    SaveReport scratch;
    SaveReport& rep = report ? *report : scratch;
    rep = SaveReport{};
    CompactForSave(rec);
    const std::string dir(dir_view);

    struct Planned {
        std::string name;
        std::string text;
        bool owner_only;  // a new file: 0600
        bool private_;    // never readable by others: a secret or command lines
        const char* trace;
    };
    std::vector<Planned> plan;
    plan.push_back({"kovmar.ini", KovmarIniText(rec), true, true, "\n\rSaveKovmarINI fail "});
    plan.push_back({"jobs.ini", JobsIniText(rec.Jobs), false, true, "\n\rSaveJobsINI fail "});
    plan.push_back({"jobsSTS.ini", JobsIniText(rec.StsJobs), false, true, "\n\rSaveJobsSTSINI fail "});
    int groups = 0;
    for (const GroupRecord& g : rec.Groups) {
        if (!named(g.Name, sizeof g.Name)) continue;
        char name[24];
        std::snprintf(name, sizeof name, "group_%02d.ini", groups++);
        plan.push_back({name, GroupIniText(g), false, true, "\n\rSaveGroupsINI fail "});
    }
    plan.push_back({"sensor.ini", SensorIniText(rec), false, false, "\n\rSaveSensorINI fail "});

    std::vector<PendingFile> pending;
    for (const Planned& p : plan) {
        PendingFile f;
        if (int err = write_temp(dir + p.name, p.text, p.owner_only, p.private_, f); err != 0) {
            printfc("%s", p.trace);
            drop_temps(pending);
            return err;
        }
        pending.push_back(f);
    }

    // A rename that must fail (a directory in a file's place) fails before any file
    // is replaced.
    for (const PendingFile& f : pending) {
        struct stat st{};
        if (::stat(f.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            printfc("\n\rSaveINI: %s is a directory ", f.target.c_str());
            drop_temps(pending);
            return EISDIR;
        }
    }

    int result = 0;
    for (PendingFile& f : pending) {
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
            const int e = errno;
            if (result == 0) result = e;
            rep.not_replaced.emplace_back(f.target, e);
            ::unlink(f.temp.c_str());
        } else {
            ++rep.replaced;
        }
        f.temp.clear();
    }
    // Group files beyond the ones written would be loaded as live groups.
    for (int g = groups; g < MaxGroups; ++g) {
        char name[24];
        std::snprintf(name, sizeof name, "group_%02d.ini", g);
        if (::unlink((dir + name).c_str()) != 0 && errno != ENOENT) rep.not_removed.emplace_back(dir + name, errno);
    }
    sync_dir(dir);
    if (result != 0) printfc("\n\rSaveINI rename fail ");
    return result;
}

int SaveINI() { return SaveINI(INI, program_dir()); }
