// Hashing, signing, encoding and randomness on OpenSSL and libxcrypt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cocoon::util {

std::string base64UrlEncode(std::string_view data);  // no padding
// Strict base64url without padding; nullopt on any other character or length.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);
std::string toHex(std::string_view bytes);

// Equality of two secrets in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Bytes from the operating system's secure source; false when it fails.
[[nodiscard]] bool randomBytes(void* out, std::size_t n);

// bcrypt in the 2a form. Passwords over 72 bytes (or holding a NUL byte,
// which the C interface would silently cut) cannot be hashed.
inline constexpr std::size_t kBcryptMaxPassword = 72;
std::optional<std::string> bcryptHash(std::string_view password, int cost = 10);
bool bcryptVerify(std::string_view password, std::string_view hash);

}  // namespace cocoon::util
