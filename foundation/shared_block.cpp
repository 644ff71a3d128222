// Life cycle of the System V shared block: create or attach under the configured
// key, check the layout word, count attachments, release and remove when last.
// Never leaves the segment world-accessible; never removes it under a running peer.
#include "foundation/shared_block.h"

#include "foundation/console.h"
#include "foundation/ini_record.h"

#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

SharedHeader* SM = nullptr;
DeviceRecord* SM_DEV[SM_UNITS] = {};
int SM_Mem = -1;
void* segptr = nullptr;
key_t key = 0;

namespace {

constexpr int kShmMode = 0660;
std::mutex g_sm_mutex;  // alloc/clear of this process against each other

// Signals wait while this thread holds the lock: a stop handler releases the block
// too, and one that ran inside a release would wait on the lock for ever.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};
pid_t g_attached_by = 0;  // process that made the attachment held in the globals

// The compatibility word and the attach count sit at aligned offsets of a
// page-aligned mapping, so both are handled with atomic builtins through
// pointers computed from the attach address (never from the packed struct).
std::uint32_t* compat_word(void* base) {
    return reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(base) + offsetof(SharedHeader, compat));
}
std::uint16_t* count_word(void* base) {
    return reinterpret_cast<std::uint16_t*>(static_cast<unsigned char*>(base) + offsetof(SharedHeader, attach_count));
}

void set_globals(void* base) {
    segptr = base;
    SM = static_cast<SharedHeader*>(base);
    for (int i = 0; i < SM_UNITS; ++i)
        SM_DEV[i] = reinterpret_cast<DeviceRecord*>(static_cast<unsigned char*>(base) + sm_record_offset(i));
}

void reset_globals() {
    SM = nullptr;
    for (auto& d : SM_DEV) d = nullptr;
    segptr = nullptr;
    SM_Mem = -1;
}

// An existing segment that anyone may write is not ours to trust: tighten it to
// our mode when we may, otherwise refuse it.
bool secure_existing(int id) {
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) return false;
    if ((ds.shm_perm.mode & 0007) == 0) return true;
    ds.shm_perm.mode = static_cast<decltype(ds.shm_perm.mode)>((ds.shm_perm.mode & ~0777) | kShmMode);
    return shmctl(id, IPC_SET, &ds) == 0;
}

// The creator writes the word right after attaching; give a creator that is
// between its shmget and that store a moment before calling it foreign.
std::uint32_t read_compat(void* base) {
    std::uint32_t w = __atomic_load_n(compat_word(base), __ATOMIC_ACQUIRE);
    for (int i = 0; w == 0 && i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        w = __atomic_load_n(compat_word(base), __ATOMIC_ACQUIRE);
    }
    return w;
}

int release_locked() {
    if (!SM || !segptr) return 1;
    // Keep the header count meaningful for readers; it never decides removal.
    std::uint16_t* cnt = count_word(segptr);
    std::uint16_t cur = __atomic_load_n(cnt, __ATOMIC_RELAXED);
    while (cur != 0 && !__atomic_compare_exchange_n(cnt, &cur, static_cast<std::uint16_t>(cur - 1), true,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    const int id = SM_Mem;
    shmdt(segptr);
    reset_globals();
    // Detached first, so the kernel's count tells whether anyone else is still
    // attached; two programs releasing at once both see 0 and the second removal
    // simply fails.
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
        printfc("\nClear SM object !\n");
        if (shmctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
            printfc("\nshmctl (IPC_RMID) failed !");
    }
    return 0;
}

}  // namespace

int alloc_SM_key(key_t k) {
    SignalsHeld held;
    std::lock_guard<std::mutex> g(g_sm_mutex);
    if (SM && g_attached_by != getpid()) {
        // Inherited over fork from a program that counted itself already: this
        // process makes its own attachment and its own count.
        shmdt(segptr);
        reset_globals();
    } else if (SM) {
        release_locked();
    }
    key = k;
    if (bDebug) printfc("\n\r Shared memory - Key: %u ", static_cast<unsigned>(k));
    bool created = false;
    int id = -1;
    // Create exclusively, else open the existing one; if it vanished in between,
    // try creating again rather than opening a stranger's fresh segment.
    for (int tries = 0; tries < 3 && id < 0; ++tries) {
        id = shmget(k, SHARED_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | kShmMode);
        if (id >= 0) {
            created = true;
            printfc("\nCreating SM\n");
            break;
        }
        if (errno != EEXIST) break;
        printfc("\nConnecting to SM\n");
        id = shmget(k, SHARED_BLOCK_SIZE, kShmMode);
        if (id < 0 && errno != ENOENT) break;
    }
    if (id < 0) {
        int e = errno;
        printfc("\n\r !!!!! Error %u [%X]\n\r", static_cast<unsigned>(e), static_cast<unsigned>(e));
        errno = e;
        std::perror("shmget");
        return SM_ERR_SHMGET;
    }
    if (!created && !secure_existing(id)) {
        printfc("\n\r !!!!! Shared memory open to everyone and not ours to close\n\r");
        return SM_ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        std::perror("shmat");
        return SM_ERR_SHMAT;
    }
    if (created) {
        __atomic_store_n(compat_word(p), static_cast<std::uint32_t>(SHARED_BLOCK_SIZE), __ATOMIC_RELEASE);
    } else {
        std::uint32_t w = read_compat(p);
        if (w != SHARED_BLOCK_SIZE) {
            if (k_monitor >= 1)
                printfc("\n ERROR - not compatible module versions: %i B <> %i B  ", static_cast<int>(w),
                     static_cast<int>(SHARED_BLOCK_SIZE));
            // Not ours: let go of it so no later release touches its count.
            shmdt(p);
            return SM_ERR_COMPAT;
        }
        printfc("\n\rCheck compatibility of shared memory structure ... OK  ");
    }
    SM_Mem = id;
    set_globals(p);
    g_attached_by = getpid();
    __atomic_fetch_add(count_word(p), 1, __ATOMIC_ACQ_REL);
    return SM_OK;
}

int alloc_SM(int mode) {
    (void)mode;  // always read-write: every program counts itself in the header
    return alloc_SM_key(static_cast<key_t>(INI.Network.Port));
}

void* SHmalloc(std::size_t size, int kind, int index) {
    if (!segptr) return nullptr;
    if (kind == 0) return size <= SHARED_HEADER_SIZE ? static_cast<void*>(SM) : nullptr;
    if (kind == 1 && index >= 0 && index < SM_UNITS && size <= DEVICE_RECORD_SIZE) return SM_DEV[index];
    return nullptr;
}

void SHfree(void* part) { (void)part; }

int clear_SM() {
    SignalsHeld held;
    std::lock_guard<std::mutex> g(g_sm_mutex);
    return release_locked();
}
