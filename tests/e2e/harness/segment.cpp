// Shared-memory access for end-to-end tests (see segment.h). Every read is bounded by
// the segment's real size.
#include "tests/e2e/harness/segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace e2e {

// Opens System V shared memory by key and gives bounds-checked access to its bytes. Both factories
// resolve the key to an id, map it and hand over id, address and size to an object that owns that
// one mapping. Reads and writes rely on the size stored then, while the size, mode and
// attach-count queries ask the kernel afresh by id. Destroying the object only detaches; the
// segment itself stays until it is removed by key.
std::optional<Segment> Segment::attach(int key, bool writable) {
    // With IPC_PRIVATE, shmget would make a new segment instead of looking one up.
    if (key == IPC_PRIVATE) return std::nullopt;
    int id = ::shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return std::nullopt;
    shmid_ds ds{};
    if (::shmctl(id, IPC_STAT, &ds) != 0) return std::nullopt;
    void* p = ::shmat(id, nullptr, writable ? 0 : SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return std::nullopt;
    return Segment(id, static_cast<unsigned char*>(p), ds.shm_segsz, writable);
}

std::optional<Segment> Segment::create(int key, std::size_t size) {
    if (key == IPC_PRIVATE) return std::nullopt;
    // IPC_EXCL makes the call fail on a key already in use, so a leftover segment is never
    // mistaken for a new one.
    int id = ::shmget(static_cast<key_t>(key), size, IPC_CREAT | IPC_EXCL | 0660);
    if (id < 0) return std::nullopt;
    void* p = ::shmat(id, nullptr, 0);
    // A segment outlives its process, so one that cannot be mapped is removed again; otherwise the
    // key would stay taken.
    if (p == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return std::nullopt;
    }
    Segment s(id, static_cast<unsigned char*>(p), size, true);
    if (size >= 4) s.put_u32(seg::kCompat, static_cast<std::uint32_t>(seg::kSize));
    return s;
}

Segment::Segment(Segment&& o) noexcept : id_(o.id_), base_(o.base_), size_(o.size_), writable_(o.writable_) {
    // The emptied source must not detach the mapping that now belongs here.
    o.base_ = nullptr;
    o.id_ = -1;
}

Segment& Segment::operator=(Segment&& o) noexcept {
    if (this != &o) {
        if (base_) ::shmdt(base_);
        id_ = o.id_;
        base_ = o.base_;
        size_ = o.size_;
        writable_ = o.writable_;
        o.base_ = nullptr;
        o.id_ = -1;
    }
    return *this;
}

Segment::~Segment() {
    if (base_) ::shmdt(base_);
}

std::size_t Segment::size() const {
    shmid_ds ds{};
    return ::shmctl(id_, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
}

unsigned Segment::mode() const {
    shmid_ds ds{};
    return ::shmctl(id_, IPC_STAT, &ds) == 0 ? (ds.shm_perm.mode & 0777) : 0;
}

unsigned long Segment::attached() const {
    shmid_ds ds{};
    return ::shmctl(id_, IPC_STAT, &ds) == 0 ? ds.shm_nattch : 0;
}

template <typename T>
static T read_at(const unsigned char* base, std::size_t size, std::size_t off) {
    T v{};
    // Comparing with size - off cannot overflow. A u32 at 22192 of 22194 bytes has 2 left, so it
    // reads as 0. memcpy is needed because fields such as the heartbeat at 1943 are unaligned.
    if (base && off <= size && sizeof v <= size - off) std::memcpy(&v, base + off, sizeof v);
    return v;
}

std::uint8_t Segment::u8(std::size_t off) const { return read_at<std::uint8_t>(base_, size_, off); }
std::uint16_t Segment::u16(std::size_t off) const { return read_at<std::uint16_t>(base_, size_, off); }
std::uint32_t Segment::u32(std::size_t off) const { return read_at<std::uint32_t>(base_, size_, off); }

std::string Segment::text(std::size_t off, std::size_t n) const {
    if (!base_ || off >= size_) return {};
    if (n > size_ - off) n = size_ - off;
    const void* z = std::memchr(base_ + off, 0, n);
    // A field filled to its end has no NUL and yields all n bytes.
    std::size_t len = z ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - (base_ + off)) : n;
    return std::string(reinterpret_cast<const char*>(base_ + off), len);
}

template <typename T>
static void write_at(unsigned char* base, std::size_t size, bool writable, std::size_t off, T v) {
    if (base && writable && off <= size && sizeof v <= size - off) std::memcpy(base + off, &v, sizeof v);
}

void Segment::put_u8(std::size_t off, std::uint8_t v) { write_at(base_, size_, writable_, off, v); }
void Segment::put_u16(std::size_t off, std::uint16_t v) { write_at(base_, size_, writable_, off, v); }
void Segment::put_u32(std::size_t off, std::uint32_t v) { write_at(base_, size_, writable_, off, v); }

bool segment_exists(int key) {
    return key != IPC_PRIVATE && ::shmget(static_cast<key_t>(key), 0, 0) >= 0;
}

bool remove_segment(int key) {
    if (key == IPC_PRIVATE) return true;
    int id = ::shmget(static_cast<key_t>(key), 0, 0);
    // ENOENT means nothing was there, which counts as success; other errors do not.
    if (id < 0) return errno == ENOENT;
    return ::shmctl(id, IPC_RMID, nullptr) == 0;
}

}  // namespace e2e
