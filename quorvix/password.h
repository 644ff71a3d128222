// The operator password behind the UPS functions: config.bin holds 32 bytes, a 16-byte
// salt and the first 16 bytes of PBKDF2-HMAC-SHA-256 of the password over that salt (all
// zero = no password). Never stores or traces the password itself; compares in constant
// time; writes the file whole (temporary file, mode 0600, rename) or reports the failure.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t PasswordRecordSize = 32;
inline constexpr std::size_t SaltSize = 16;
inline constexpr unsigned PasswordIterations = 20000;
using PasswordRecord = std::array<std::uint8_t, PasswordRecordSize>;

// SHA-256 and its keyed forms, for the digest (checked against the published vectors).
std::array<std::uint8_t, 32> sha256(const void* data, std::size_t len);
std::array<std::uint8_t, 32> hmac_sha256(const void* key, std::size_t key_len, const void* data, std::size_t len);
void pbkdf2_sha256(std::string_view password, const std::uint8_t* salt, std::size_t salt_len, unsigned iterations,
                   std::uint8_t* out, std::size_t out_len);

bool record_is_empty(const PasswordRecord& r);
// The stored form of a password with a fresh random salt (never all zero).
PasswordRecord encode_password(std::string_view password);
// Whether `password` is the one the record holds (constant time in the digest).
bool password_matches(const PasswordRecord& r, std::string_view password);

// config.bin in `dir`: 1 read, -1 no file, -2 shorter than 32 bytes (r untouched then).
int load_config(const std::string& dir, PasswordRecord& r);
// 1 written; -1 cannot create the temporary file; -2 write, sync or rename failed (the
// old file is then unchanged).
int save_config(const std::string& dir, const PasswordRecord& r);

}  // namespace qv
