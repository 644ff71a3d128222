// Shared-memory segment access for end-to-end tests, keyed by the test's port. The byte
// offsets are written down here from the block's published layout, independently of the
// project's own header, so a layout slip in the programs shows up as a test failure.
// Reading attaches read-only; only `create` (to pre-make a segment) writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

namespace seg {
constexpr std::size_t kHeaderSize = 1970;
constexpr std::size_t kRecordSize = 1264;
constexpr std::size_t kRecords = 16;
constexpr std::size_t kSize = 22194;
static_assert(kHeaderSize + kRecords * kRecordSize == kSize);

// Header
constexpr std::size_t kCompat = 0;         // u32: 22194
constexpr std::size_t kClientPort = 4;     // u16
constexpr std::size_t kBasePort = 6;       // u16
constexpr std::size_t kCheckRate = 8;      // u16
constexpr std::size_t kSerialRq = 10;      // 554 bytes
constexpr std::size_t kNetRq = 571;        // 551 bytes
constexpr std::size_t kTimeToShutdown = 1151;  // u16, 0xFFFF none
constexpr std::size_t kSerialPort = 1153;  // 268 bytes
constexpr std::size_t kDebugMode = 1421;   // u8
constexpr std::size_t kDebugLog = 1422;    // u8
constexpr std::size_t kProgDir = 1691;     // text 250
constexpr std::size_t kProgDirLen = 250;
constexpr std::size_t kRunning = 1941;     // u8
constexpr std::size_t kHeartbeat = 1943;   // u32
constexpr std::size_t kAnyShutdown = 1947; // u8
constexpr std::size_t kSaveFiles = 1948;   // u8
constexpr std::size_t kEventLogOn = 1949;  // u8
constexpr std::size_t kEventLogName = 1950;  // text 16
constexpr std::size_t kEventLogNameLen = 16;
constexpr std::size_t kAttachCount = 1968;  // u16
static_assert(kSerialRq + 554 <= kNetRq && kNetRq + 551 <= 1126);
static_assert(kSerialPort + 268 == kDebugMode);
static_assert(kProgDir + kProgDirLen == kRunning);
static_assert(kEventLogName + kEventLogNameLen + 2 == kAttachCount && kAttachCount + 2 == kHeaderSize);

// Device record (offsets inside record n, which starts at kHeaderSize + n * kRecordSize)
constexpr std::size_t kDevDataValid = 677;  // u8
constexpr std::size_t kDevName = 678;       // text 20
constexpr std::size_t kDevNameLen = 20;
constexpr std::size_t kDevFamily = 749;     // u8
constexpr std::size_t kDevLinkKind = 752;   // u8
constexpr std::size_t kDevCommStatus = 775; // u8
constexpr std::size_t kDevCommText = 776;   // text 30
constexpr std::size_t kDevStatusWord = 1046;  // u16
constexpr std::size_t kDevUnitTts = 1071;   // u16
constexpr std::size_t kDevModel = 1075;     // text 20
constexpr std::size_t record_offset(std::size_t n) { return kHeaderSize + n * kRecordSize; }
static_assert(record_offset(5) + 676 == 8966);
}  // namespace seg

class Segment {
public:
    // Attaches the existing segment of `key` (read-only unless writable). Empty when absent.
    static std::optional<Segment> attach(int key, bool writable = false);
    // Creates a new segment of `key` with the block's size and mode 0660, zero-filled,
    // with the compatibility word written; empty when one exists already.
    static std::optional<Segment> create(int key, std::size_t size = seg::kSize);

    Segment(Segment&& o) noexcept;
    Segment& operator=(Segment&& o) noexcept;
    Segment(const Segment&) = delete;
    ~Segment();  // detaches

    int id() const { return id_; }
    std::size_t size() const;      // from the kernel's segment record
    unsigned mode() const;         // permission bits
    unsigned long attached() const;  // kernel attach count (nattch)

    std::uint8_t u8(std::size_t off) const;
    std::uint16_t u16(std::size_t off) const;
    std::uint32_t u32(std::size_t off) const;
    std::string text(std::size_t off, std::size_t n) const;  // bounded by n, stops at NUL

    void put_u8(std::size_t off, std::uint8_t v);
    void put_u16(std::size_t off, std::uint16_t v);
    void put_u32(std::size_t off, std::uint32_t v);

    // Named header fields
    std::uint32_t compat() const { return u32(seg::kCompat); }
    std::uint32_t heartbeat() const { return u32(seg::kHeartbeat); }
    std::uint8_t running() const { return u8(seg::kRunning); }
    std::uint16_t time_to_shutdown() const { return u16(seg::kTimeToShutdown); }
    std::string prog_dir() const { return text(seg::kProgDir, seg::kProgDirLen); }
    std::string event_log_name() const { return text(seg::kEventLogName, seg::kEventLogNameLen); }
    std::uint16_t attach_count() const { return u16(seg::kAttachCount); }
    std::string device_name(std::size_t n) const {
        return text(seg::record_offset(n) + seg::kDevName, seg::kDevNameLen);
    }

private:
    Segment(int id, unsigned char* base, std::size_t size, bool writable)
        : id_(id), base_(base), size_(size), writable_(writable) {}
    int id_ = -1;
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    bool writable_ = false;
};

bool segment_exists(int key);
// Removes the segment of `key` if there is one; true when none is left.
bool remove_segment(int key);

// Removes the segment of a test's port when the test starts (a leftover) and when it
// ends, whatever the outcome.
class SegmentCleanup {
public:
    explicit SegmentCleanup(int key) : key_(key) { remove_segment(key_); }
    ~SegmentCleanup() { remove_segment(key_); }
    SegmentCleanup(const SegmentCleanup&) = delete;
    SegmentCleanup& operator=(const SegmentCleanup&) = delete;

private:
    int key_;
};

}  // namespace e2e
