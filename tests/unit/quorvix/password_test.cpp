// The operator password: SHA-256, HMAC and PBKDF2 against published vectors, the salted
// record, and config.bin written whole with mode 0600 or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "quorvix/password.h"

using namespace qv;

namespace {
// Two lowercase digits for each byte, so the byte 0x0a gives "0a" and a 32-byte digest gives 64
// characters. The buffer holds two digits and the NUL that snprintf adds.
std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
// Takes a digest straight from the call that returns it; the temporary lives until the whole
// expression ends, so its data pointer stays valid here.
template <class A>
std::string hex(const A& a) { return hex(a.data(), a.size()); }

// A directory of its own for each test. The path ends in a slash because the tests append the file
// name directly.
struct TempDir {
    std::string path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/trv_pw_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable copy that ends in
        // a NUL.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        path = std::string(mkdtemp(buf.data())) + "/";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};
}  // namespace

TEST(Password, Sha256Vectors) {
    // The 56-byte message no longer fits one 64-byte block once padded: 56 + 1 + 8 = 65. The
    // million letters fill exactly 15625 blocks, so their padding needs a block of its own.
    struct { std::string in, want; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.in.data(), c.in.size())), c.want) << c.in.size();
}

TEST(Password, HmacAndPbkdf2Vectors) {
    std::string key = "Jefe", msg = "what do ya want for nothing?";
    EXPECT_EQ(hex(hmac_sha256(key.data(), key.size(), msg.data(), msg.size())),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // 131 bytes is more than the 64-byte block, so HMAC must replace the key by its hash before
    // padding it.
    std::string long_key(131, '\xaa');
    std::string m2 = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ(hex(hmac_sha256(long_key.data(), long_key.size(), m2.data(), m2.size())),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    struct { unsigned iter; std::size_t len; std::string want; } cases[] = {
        {1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    // An array and not a string literal, so sizeof gives 4; "salt" would count its NUL as a fifth
    // byte and change every result.
    const std::uint8_t salt[] = {'s', 'a', 'l', 't'};
    for (const auto& c : cases) {
        std::uint8_t out[64];
        pbkdf2_sha256("password", salt, sizeof salt, c.iter, out, c.len);
        EXPECT_EQ(hex(out, c.len), c.want) << c.iter;
    }
    // Two blocks (RFC 7914's PBKDF2-HMAC-SHA256 vector).
    std::uint8_t out[64];
    // 64 bytes take two 32-byte blocks with separate block indexes, which the 32-byte cases above
    // never reach.
    pbkdf2_sha256("passwd", salt, sizeof salt, 1, out, 64);
    EXPECT_EQ(hex(out, 64),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Password, RecordIsSaltedAndNeverThePassword) {
    PasswordRecord a = encode_password("secret1"), b = encode_password("secret1");
    EXPECT_NE(a, b);  // fresh salt each time
    EXPECT_FALSE(record_is_empty(a));
    EXPECT_TRUE(password_matches(a, "secret1"));
    EXPECT_TRUE(password_matches(b, "secret1"));
    EXPECT_FALSE(password_matches(a, "secret2"));
    EXPECT_FALSE(password_matches(a, ""));
    EXPECT_FALSE(password_matches(PasswordRecord{}, ""));  // no record: nothing matches
    // Built from iterators, so zero bytes inside the record do not cut the search short.
    std::string raw(a.begin(), a.end());
    EXPECT_EQ(raw.find("secret1"), std::string::npos);
}

TEST(Password, ConfigFileWrittenWholeWithOwnerOnlyMode) {
    TempDir d;
    PasswordRecord r{};
    // The two failures differ: -1 where there is no file yet, -2 further down for a file of the
    // wrong size.
    EXPECT_EQ(load_config(d.path, r), -1);
    PasswordRecord a = encode_password("pw");
    ASSERT_EQ(save_config(d.path, a), 1);
    struct stat st {};
    ASSERT_EQ(stat((d.path + "config.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // The temporary name must be gone after a successful save.
    EXPECT_FALSE(std::filesystem::exists(d.path + "config.bin.tmp"));
    ASSERT_EQ(load_config(d.path, r), 1);
    EXPECT_EQ(r, a);
    // A short file leaves the record as it was.
    std::FILE* f = std::fopen((d.path + "config.bin").c_str(), "w");
    std::fputs("short", f);
    std::fclose(f);
    PasswordRecord keep = a;
    EXPECT_EQ(load_config(d.path, keep), -2);
    EXPECT_EQ(keep, a);
}

TEST(Password, FailedSaveIsReportedAndKeepsTheOldFile) {
    if (geteuid() == 0) {
        // root writes into a read-only directory; a missing one fails for every user.
        EXPECT_EQ(save_config("/nonexistent-trv-dir/", encode_password("x")), -1);
        return;
    }
    TempDir d;
    PasswordRecord a = encode_password("old");
    ASSERT_EQ(save_config(d.path, a), 1);
    // Mode 0500 still lets the owner read and enter the directory but not create or rename
    // entries. The old config.bin stays writable itself, so a save that overwrote it in place
    // would succeed and fail this test.
    chmod(d.path.c_str(), 0500);
    EXPECT_EQ(save_config(d.path, encode_password("new")), -1);
    // Write permission has to come back before TempDir's destructor runs, or it could not remove
    // the file. The check before this is an EXPECT, so a failure there still reaches this line.
    chmod(d.path.c_str(), 0700);
    PasswordRecord r{};
    ASSERT_EQ(load_config(d.path, r), 1);
    EXPECT_TRUE(password_matches(r, "old"));
}
