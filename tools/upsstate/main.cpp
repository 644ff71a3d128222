// upsstate: prints one unit's state as the daemon publishes it in its shared-memory block
// (key = [Network] Port): name, status text and input voltage, once the unit has
// answered. Written from the block's published layout alone; it attaches read-only and
// never writes the block.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kSize = 22194;  // 1970-byte header and 16 records of 1264 bytes
constexpr std::size_t kHeader = 1970;
constexpr std::size_t kRecord = 1264;
// Offsets inside a unit's record.
constexpr std::size_t kStatusText = 66;   // text 30
constexpr std::size_t kInputVolt = 250;   // u16, little-endian
constexpr std::size_t kDataValid = 677;   // u8
constexpr std::size_t kName = 678;        // text 20
constexpr std::size_t kCommStatus = 775;  // u8, 0 = OK

std::string text(const unsigned char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && p[i]; ++i) s += (p[i] < 0x20 || p[i] == 0x7f) ? '?' : static_cast<char>(p[i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int usage() {
    std::fprintf(stderr,
                 "usage: upsstate KEY UNIT [SECONDS]\n"
                 "  prints \"NAME: STATUS, input N V\" for unit UNIT (0..15) of the daemon whose\n"
                 "  [Network] Port is KEY, waiting up to SECONDS (default 0) for its first good\n"
                 "  answer. Exit 0 printed, 1 no answer in time, 2 no such block, 3 usage.\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    const long key = std::strtol(argv[1], nullptr, 10);
    const long unit = std::strtol(argv[2], nullptr, 10);
    const long wait_s = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (key <= 0 || key > 65535 || unit < 0 || unit > 15 || wait_s < 0) return usage();

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    const unsigned char* base = nullptr;
    for (;;) {
        if (!base) {
            const int id = ::shmget(static_cast<key_t>(key), 0, 0);
            shmid_ds ds{};
            if (id >= 0 && ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz == kSize) {
                void* p = ::shmat(id, nullptr, SHM_RDONLY);
                if (p != reinterpret_cast<void*>(-1)) base = static_cast<const unsigned char*>(p);
            }
        }
        if (base) {
            const unsigned char* r = base + kHeader + static_cast<std::size_t>(unit) * kRecord;
            if (r[kDataValid] == 1 && r[kCommStatus] == 0) {
                const unsigned volt = r[kInputVolt] | (r[kInputVolt + 1] << 8);
                const std::string status = text(r + kStatusText, 30);
                std::printf("%s: %s, input %u V\n", text(r + kName, 20).c_str(),
                            status.empty() ? "answering" : status.c_str(), volt);
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() >= until) return base ? 1 : 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
