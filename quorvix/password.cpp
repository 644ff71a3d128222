// SHA-256 (FIPS 180-4), HMAC (RFC 2104) and PBKDF2 (RFC 8018) for the operator password.
#include "quorvix/password.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/fd_io.h"

namespace qv {

namespace {

// Derives a salted digest from a password, checks a password against a stored record, and moves
// records to and from disk. The work is layered: pbkdf2_sha256 calls hmac_sha256 many times, and
// that runs two Sha256 passes over the 64-round compress step. encode_password and
// password_matches both go through digest_into, so a record is made and checked by the same
// derivation. A record carries its own salt in front of the digest, so nothing else needs to be
// kept to verify it.
constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay between 1 and 31, since a shift by 32 is undefined; the rounds here use 2 to 25.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One object hashes one message: any number of update() calls, then a single finish(). Between
// updates used stays below 64, because a full block is compressed at once. finish() pads through
// the same buffer, so the object cannot be continued afterwards.
struct Sha256 {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block[64];
    std::size_t used = 0;
    std::uint64_t total = 0;

    void compress(const std::uint8_t* p) {
        std::uint32_t w[64];
        // SHA-256 reads words big-endian, so they are built byte by byte and the result does not
        // depend on the host's byte order.
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 | std::uint32_t(p[4 * i + 2]) << 8 |
                   p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    void update(const void* data, std::size_t len) {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
        total += len;
        while (len > 0) {
            // Takes only what still fits in the block. With used at 60 and 10 bytes to add, 4
            // complete the block and 6 start the next one.
            std::size_t n = std::min(len, sizeof block - used);
            std::memcpy(block + used, p, n);
            used += n;
            p += n;
            len -= n;
            if (used == sizeof block) {
                compress(block);
                used = 0;
            }
        }
    }
    std::array<std::uint8_t, 32> finish() {
        // The bit count is taken before padding, because the update() calls below also add to
        // total. A 3-byte message gets 0x80 and 52 zeros to reach 56, then the 8 length bytes. A
        // 60-byte message runs over into a second block.
        std::uint64_t bits = total * 8;
        std::uint8_t pad = 0x80;
        update(&pad, 1);
        std::uint8_t zero = 0;
        while (used != 56) update(&zero, 1);
        std::uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        update(len, 8);
        std::array<std::uint8_t, 32> out;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
        return out;
    }
};

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead just
// before the memory goes out of use.
void wipe(void* p, std::size_t n) {
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(const void* data, std::size_t len) {
    Sha256 s;
    s.update(data, len);
    return s.finish();
}

std::array<std::uint8_t, 32> hmac_sha256(const void* key, std::size_t key_len, const void* data, std::size_t len) {
    std::uint8_t k[64] = {};
    // A key longer than the 64-byte block is replaced by its 32-byte hash; a shorter one is padded
    // with the zeros k starts with.
    if (key_len > 64) {
        auto d = sha256(key, key_len);
        std::memcpy(k, d.data(), d.size());
    } else {
        std::memcpy(k, key, key_len);
    }
    std::uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    Sha256 in;
    in.update(ipad, 64);
    in.update(data, len);
    auto inner = in.finish();
    Sha256 out;
    out.update(opad, 64);
    out.update(inner.data(), inner.size());
    wipe(k, sizeof k);
    wipe(ipad, sizeof ipad);
    wipe(opad, sizeof opad);
    return out.finish();
}

void pbkdf2_sha256(std::string_view password, const std::uint8_t* salt, std::size_t salt_len, unsigned iterations,
                   std::uint8_t* out, std::size_t out_len) {
    std::uint32_t block = 1;
    std::uint8_t msg[128 + 4];
    while (out_len > 0) {
        // The salt is cut at 128 bytes so that it and the 4-byte block number fit in msg.
        std::size_t sl = salt_len > 128 ? 128 : salt_len;
        std::memcpy(msg, salt, sl);
        // The block number is appended big-endian and starts at 1. It makes each 32-byte stretch
        // of output different.
        msg[sl] = static_cast<std::uint8_t>(block >> 24);
        msg[sl + 1] = static_cast<std::uint8_t>(block >> 16);
        msg[sl + 2] = static_cast<std::uint8_t>(block >> 8);
        msg[sl + 3] = static_cast<std::uint8_t>(block);
        auto u = hmac_sha256(password.data(), password.size(), msg, sl + 4);
        auto t = u;
        // The first round was done above, so 20000 iterations mean 19999 passes here. Each pass
        // feeds the previous u back in and folds it into t.
        for (unsigned i = 1; i < iterations; ++i) {
            u = hmac_sha256(password.data(), password.size(), u.data(), u.size());
            for (std::size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
        }
        std::size_t n = out_len < t.size() ? out_len : t.size();
        std::memcpy(out, t.data(), n);
        out += n;
        out_len -= n;
        ++block;
        wipe(u.data(), u.size());
        wipe(t.data(), t.size());
    }
}

bool record_is_empty(const PasswordRecord& r) {
    for (auto b : r)
        if (b) return false;
    return true;
}

namespace {
// Reads the salt from the first 16 bytes of r and overwrites only the 16 after it, so the salt
// must be in place before the call.
void digest_into(PasswordRecord& r, std::string_view password) {
    pbkdf2_sha256(password, r.data(), SaltSize, PasswordIterations, r.data() + SaltSize, PasswordRecordSize - SaltSize);
}
}  // namespace

PasswordRecord encode_password(std::string_view password) {
    PasswordRecord r{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until the
    // salt is full.
    while (got < SaltSize) {
        ssize_t n = getrandom(r.data() + got, SaltSize - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    r[0] |= 1;  // a salt is never all zero, so a record is never "no password"
    // Must follow the change to r[0], since the digest covers the salt as stored.
    digest_into(r, password);
    return r;
}

bool password_matches(const PasswordRecord& r, std::string_view password) {
    // An empty record matches no password, not even an empty one; callers must test for "no
    // password" separately.
    if (record_is_empty(r)) return false;
    PasswordRecord probe = r;
    digest_into(probe, password);
    std::uint8_t diff = 0;
    // Differences are gathered with OR instead of leaving at the first one, so the time taken does
    // not show how many leading bytes agreed.
    for (std::size_t i = SaltSize; i < PasswordRecordSize; ++i) diff |= static_cast<std::uint8_t>(probe[i] ^ r[i]);
    wipe(probe.data(), probe.size());
    return diff == 0;
}

int load_config(const std::string& dir, PasswordRecord& r) {
    int fd = ::open((dir + "config.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    PasswordRecord tmp;
    std::size_t got = 0;
    while (got < tmp.size()) {
        ssize_t n = ::read(fd, tmp.data() + got, tmp.size() - got);
        // End of file and a read error both stop the loop, and the length check below turns either
        // into -2.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < tmp.size()) return -2;
    r = tmp;
    return 1;
}

int save_config(const std::string& dir, const PasswordRecord& r) {
    // dir is joined without a separator, so it must already end in a slash.
    std::string path = dir + "config.bin";
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL refuses an existing name, which is why a leftover temporary file is unlinked first.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // The data is synced before the rename, so that config.bin is not switched to a file whose
    // contents have not reached the disk.
    bool ok = fdio::write_all(fd, r.data(), r.size()) && ::fsync(fd) == 0;
    // close() stands on the left of && so that it runs even after a failed write, and its own
    // error still counts.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -2;
    }
    return 1;
}

}  // namespace qv
