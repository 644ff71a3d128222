// One lock for every record writer of this process (writes are short, and the status-word
// rebuild already ran under one lock), with the record's sequence count beside it for
// readers that cannot take the lock.
#include "foundation/record_copy.h"

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"

namespace {

std::recursive_mutex g_write;

// Records this thread is writing (nesting: a commit rebuilds, a rebuild may run inside a
// link-state change). Small: a writer holds at most a couple of records at once.
thread_local DeviceRecord* t_open[4];
thread_local int t_open_n = 0;

std::uint32_t* seq_ptr(DeviceRecord& r) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(&r) + offsetof(DeviceRecord, copy_seq));
}
const std::uint32_t* seq_ptr(const DeviceRecord& r) {
    return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const unsigned char*>(&r) +
                                                  offsetof(DeviceRecord, copy_seq));
}
bool seq_aligned(const DeviceRecord& r) { return reinterpret_cast<std::uintptr_t>(seq_ptr(r)) % 4 == 0; }

std::uint32_t seq_load(const DeviceRecord& r) {
    if (seq_aligned(r)) return __atomic_load_n(seq_ptr(r), __ATOMIC_ACQUIRE);
    std::uint32_t v;
    std::memcpy(&v, seq_ptr(r), sizeof v);
    return v;
}
void seq_store(DeviceRecord& r, std::uint32_t v) {
    if (seq_aligned(r)) {
        __atomic_store_n(seq_ptr(r), v, __ATOMIC_RELEASE);
        return;
    }
    std::memcpy(seq_ptr(r), &v, sizeof v);
}

// A copy of a record that other threads (and processes) write field by field with whole
// atomic stores: read byte by byte with relaxed atomic loads, never as a plain memcpy.
void copy_bytes(DeviceRecord& out, const DeviceRecord& from) {
    const unsigned char* src = reinterpret_cast<const unsigned char*>(&from);
    unsigned char* dst = reinterpret_cast<unsigned char*>(&out);
    for (std::size_t i = 0; i < sizeof out; ++i) dst[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
}

bool open_here(const DeviceRecord* r) {
    for (int i = 0; i < t_open_n; ++i)
        if (t_open[i] == r) return true;
    return false;
}

}  // namespace

RecordWrite::RecordWrite(DeviceRecord& rec) : rec_(&rec), counts_(false) {
    g_write.lock();
    if (!open_here(rec_) && t_open_n < static_cast<int>(std::size(t_open))) {
        t_open[t_open_n++] = rec_;
        counts_ = true;
        // Odd: a write is under way. The fence keeps the record's stores after it.
        seq_store(*rec_, (seq_load(*rec_) | 1u));
        std::atomic_thread_fence(std::memory_order_release);
    }
}

RecordWrite::~RecordWrite() {
    if (counts_) {
        seq_store(*rec_, seq_load(*rec_) + 1u);  // even again, one step on
        --t_open_n;
    }
    g_write.unlock();
}

RecordRead::RecordRead(const DeviceRecord&) { g_write.lock(); }
RecordRead::~RecordRead() { g_write.unlock(); }

bool unit_record_copy(int slot, DeviceRecord& out) {
    if (slot < 0 || slot >= SM_UNITS || SM_DEV[slot] == nullptr) return false;
    const UnitConf c = unit_conf(slot);
    if (!c.named) return false;
    {
        std::lock_guard<std::recursive_mutex> g(g_write);
        copy_bytes(out, *SM_DEV[slot]);
    }
    bytes::text_put(out.name, sizeof out.name, c.name);
    bytes::text_put(out.host, sizeof out.host, c.host);
    out.link_kind = c.link_kind;
    out.family = c.family;
    out.address = c.address;
    out.remote_device = c.remote_device;
    out.password = c.password;
    out.port_index = 0;
    return true;
}

bool record_copy_consistent(const DeviceRecord& shared, DeviceRecord& out, int tries) {
    for (int k = 0; k < tries; ++k) {
        const std::uint32_t before = seq_load(shared);
        if (before & 1u) {
            sched_yield();
            continue;
        }
        copy_bytes(out, shared);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_load(shared) == before) return true;
    }
    return false;
}

std::uint32_t record_seq_of(const DeviceRecord& rec) { return seq_load(rec); }
