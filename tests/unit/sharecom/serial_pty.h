// Test helper: a pseudo-terminal pair standing in for the UPS line, and a private
// shared block image. The test writes exact byte streams on the master side; the code
// under test opens the slave path like any serial device. Never touches a real line.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"

namespace serial_test {

using Bytes = std::vector<std::uint8_t>;

struct Pty {
    int master = -1;
    std::string slave;

    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        char name[128];
        if (::ptsname_r(master, name, sizeof name) == 0) slave = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool ok() const { return master >= 0 && !slave.empty(); }

    void write_all(const Bytes& b) const {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t w = ::write(master, b.data() + done, b.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
    // Reads what the code under test sent, waiting up to `ms` for each byte.
    Bytes read_sent(std::size_t n, int ms = 2000) const {
        Bytes out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) break;
            std::uint8_t buf[512];
            ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
};

// Waits until fd has input (or `ms` passed).
inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// A zeroed shared block image published through SM / SM_DEV for the test's life.
struct PrivateBlock {
    SharedHeader header{};
    DeviceRecord recs[SM_UNITS]{};
    PrivateBlock() {
        std::memset(&header, 0, sizeof header);
        std::memset(recs, 0, sizeof recs);
        SM = &header;
        for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = &recs[i];
    }
    ~PrivateBlock() {
        SM = nullptr;
        for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = nullptr;
    }
    PrivateBlock(const PrivateBlock&) = delete;
    PrivateBlock& operator=(const PrivateBlock&) = delete;

    DeviceRecord& unit(int i, std::uint8_t family, std::uint8_t address, std::uint8_t variant = 0) {
        DeviceRecord& r = recs[i];
        bytes::text_put(r.name, sizeof r.name, "UPS");
        r.family = family;
        r.address = address;
        r.torva_variant = variant;
        r.link_kind = 0;
        r.port_index = 0;
        return r;
    }
};

// Points [Serial_00] at the slave.
inline void configure_line(const std::string& device, std::uint16_t rate, std::uint8_t check_rate = 5) {
    bytes::text_put(INI.Serial.Device, sizeof INI.Serial.Device, device);
    INI.Serial.Baudrate = rate;
    INI.Serial.CheckRate = check_rate;
}

// Number of descriptors open in this process.
inline int open_fds() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// a followed by b.
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Noise that holds no frame start of either protocol: no STX (0x02), nothing from 0xB0 up.
inline Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const auto v = static_cast<std::uint8_t>(rng() % 0xB0);
        if (v != 0x02) b.push_back(v);
    }
    return b;
}

}  // namespace serial_test
