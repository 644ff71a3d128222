// Group event profiles: the record image is built field by field in little-endian
// order, so a file is the same bytes on any host.
// Never writes a file in place and never stores a refused record.
#include "mervask/group_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/bytes.h"

namespace {

// The 16-bit fields of the record image in file order with their record fields.
constexpr std::size_t kJobAt = 24;

// One row ties a file offset to one 16-bit field, so encoding, decoding and checking all walk the
// same list. Exactly one of the two member pointers is set in a row.
struct Word {
    std::size_t off;
    std::uint16_t GroupEventRecord::*ev;  // condition words
    std::uint16_t JobRecord::*job;        // or job words
    // Marks an on/off word, which ProfileRecordFault limits to 0 or 1.
    bool enable;
};

// The jump from 32 to 294 leaves room for the command line at 34; the message follows the last
// word at 330.
const Word kWords[] = {
    {0, &GroupEventRecord::Type1, nullptr, false},
    {2, &GroupEventRecord::Type2, nullptr, false},
    {4, &GroupEventRecord::Type3, nullptr, false},
    {6, &GroupEventRecord::Type4, nullptr, false},
    {8, &GroupEventRecord::Type5, nullptr, false},
    {10, &GroupEventRecord::Type6, nullptr, false},
    {12, &GroupEventRecord::Priority1, nullptr, false},
    {14, &GroupEventRecord::Priority2, nullptr, false},
    {16, &GroupEventRecord::Priority3, nullptr, false},
    {18, &GroupEventRecord::Priority4, nullptr, false},
    {20, &GroupEventRecord::Priority5, nullptr, false},
    {22, &GroupEventRecord::Priority6, nullptr, false},
    {24, nullptr, &JobRecord::Log, true},
    {26, nullptr, &JobRecord::LogDelay, false},
    {28, nullptr, &JobRecord::Execute, true},
    {30, nullptr, &JobRecord::ExecuteDelay, false},
    {32, nullptr, &JobRecord::ExecuteInterval, false},
    {294, nullptr, &JobRecord::LocalMessage, true},
    {296, nullptr, &JobRecord::LocalMessageDelay, false},
    {298, nullptr, &JobRecord::LocalMessageInterval, false},
    {300, nullptr, &JobRecord::NetMessage, true},
    {302, nullptr, &JobRecord::NetMessageDelay, false},
    {304, nullptr, &JobRecord::NetMessageInterval, false},
    {306, nullptr, &JobRecord::Shutdown, true},
    {308, nullptr, &JobRecord::ShutdownDelay, false},
    {310, nullptr, &JobRecord::Email, true},
    {312, nullptr, &JobRecord::EmailDelay, false},
    {314, nullptr, &JobRecord::SMS, true},
    {316, nullptr, &JobRecord::SMSDelay, false},
    {318, nullptr, &JobRecord::Call, true},
    {320, nullptr, &JobRecord::CallDelay, false},
    {322, nullptr, &JobRecord::Fax, true},
    {324, nullptr, &JobRecord::FaxDelay, false},
    {326, nullptr, &JobRecord::Voice, true},
    {328, nullptr, &JobRecord::VoiceDelay, false},
};
constexpr std::size_t kFileAt = 34;
constexpr std::size_t kMessageAt = 330;
// The job part of the image mirrors JobRecord in memory: File must sit 10 bytes into it (34 - 24)
// and Message 306 (330 - 24). A change to the struct stops the build instead of shifting the file
// format.
static_assert(kFileAt == kJobAt + offsetof(JobRecord, File));
static_assert(kMessageAt == kJobAt + offsetof(JobRecord, Message));
static_assert(kMessageAt + sizeof(JobRecord::Message) == ProfileRecordSize);

// Returns a reference so that DecodeProfileRecord can assign through it.
std::uint16_t& word(GroupEventRecord& e, const Word& w) { return w.ev ? e.*w.ev : e.Job.*w.job; }
std::uint16_t word(const GroupEventRecord& e, const Word& w) { return w.ev ? e.*w.ev : e.Job.*w.job; }

// Control characters of a text become blanks, as the group file writer writes them.
void clean_text(char* f, std::size_t n) {
    for (std::size_t i = 0; i < n && f[i] != 0; ++i)
        if (static_cast<unsigned char>(f[i]) < 0x20 || f[i] == 0x7f) f[i] = ' ';
}

}  // namespace

void EncodeProfileRecord(const GroupEventRecord& e, unsigned char (&out)[ProfileRecordSize]) {
    std::memset(out, 0, sizeof out);
    for (const Word& w : kWords) bytes::put_le16(out, w.off, word(e, w));
    std::memcpy(out + kFileAt, e.Job.File, sizeof e.Job.File);
    std::memcpy(out + kMessageAt, e.Job.Message, sizeof e.Job.Message);
}

// Checks nothing itself; LoadGroupProfile passes the result to ProfileRecordFault before using it.
void DecodeProfileRecord(const unsigned char (&in)[ProfileRecordSize], GroupEventRecord& e) {
    // The caller may hand in an uninitialized record, so bytes that no field assignment reaches
    // are cleared first.
    std::memset(&e, 0, sizeof e);
    for (const Word& w : kWords) word(e, w) = bytes::le16(in, w.off);
    // Text after a NUL is no part of the text.
    bytes::text_put(e.Job.File, sizeof e.Job.File,
                    bytes::text_view(reinterpret_cast<const char*>(in + kFileAt), sizeof e.Job.File));
    bytes::text_put(e.Job.Message, sizeof e.Job.Message,
                    bytes::text_view(reinterpret_cast<const char*>(in + kMessageAt), sizeof e.Job.Message));
}

void CleanProfileRecord(GroupEventRecord& e) {
    std::uint16_t* prio[MaxGroupConditions] = {&e.Priority1, &e.Priority2, &e.Priority3,
                                                &e.Priority4, &e.Priority5, &e.Priority6};
    // The daemon reads a member rule or a level by its low byte.
    for (std::uint16_t* p : prio) *p = static_cast<std::uint16_t>(*p & 0xFF);
    for (const Word& w : kWords)
        if (w.enable && word(e, w) > 1) word(e, w) = 1;
    clean_text(e.Job.File, sizeof e.Job.File);
    clean_text(e.Job.Message, sizeof e.Job.Message);
}

std::string ProfileRecordFault(const GroupEventRecord& e) {
    for (int n = 0; n < MaxGroupConditions; ++n) {
        const unsigned t = GroupEventType(e, n);
        if (t > 24)
            return "condition " + std::to_string(n + 1) + " has the type " + std::to_string(t) +
                   " (types are 1 to 24)";
    }
    return {};
}

int SaveGroupProfile(const std::string& path, const GroupEventRecord (&events)[MaxGroupEvents]) {
    std::vector<unsigned char> data;
    for (const GroupEventRecord& e : events) {
        // Gaps close in the file: used slots 0, 3 and 5 become records at bytes 0, 450 and 900,
        // and load into slots 0 to 2.
        if (e.Type1 == 0) continue;
        unsigned char rec[ProfileRecordSize];
        EncodeProfileRecord(e, rec);
        data.insert(data.end(), rec, rec + sizeof rec);
    }
    // The temporary file shares the target's directory because rename cannot cross file systems.
    std::string dir = ".", base = path;
    if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
        dir = path.substr(0, slash + 1);
        base = path.substr(slash + 1);
    }
    // An empty path or one ending in a slash names no file; this returns before anything is
    // created.
    if (base.empty()) return EISDIR;
    std::string tmpl = (dir == "." ? std::string() : dir) + "." + base + ".XXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fchmod(fd, 0600) != 0 ? errno : 0;  // command lines
    std::size_t done = 0;
    while (!err && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as an error, otherwise the loop could spin forever.
        if (n <= 0) err = n < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(name.data());
    return err;
}

int LoadGroupProfile(const std::string& path, GroupEventRecord (&events)[MaxGroupEvents],
                     std::string* fault) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::vector<unsigned char> data;
    const std::size_t limit = ProfileRecordSize * MaxGroupEvents;
    int err = 0;
    unsigned char buf[4096];
    while (data.size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    if (err) return err;

    std::vector<GroupEventRecord> loaded;
    for (std::size_t at = 0; at + ProfileRecordSize <= data.size() && loaded.size() < MaxGroupEvents;
         at += ProfileRecordSize) {
        unsigned char rec[ProfileRecordSize];
        std::memcpy(rec, data.data() + at, sizeof rec);
        GroupEventRecord e;
        DecodeProfileRecord(rec, e);
        CleanProfileRecord(e);
        if (std::string why = ProfileRecordFault(e); !why.empty()) {
            if (fault) *fault = "record " + std::to_string(loaded.size() + 1) + ": " + why;
            return EINVAL;
        }
        loaded.push_back(e);
    }
    std::memset(events, 0, sizeof events);
    for (std::size_t i = 0; i < loaded.size(); ++i) events[i] = loaded[i];
    return 0;
}
