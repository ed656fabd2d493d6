/*
 * Wraps OpenSSL and libxcrypt calls in string-based helpers: unpadded base64url encoding with
 * strict decoding, SHA-256 and MD5 hex digests, HMAC-SHA-256, lowercase hex, a constant-time
 * compare, secure random bytes and bcrypt. The digest helpers share digestHex, which hands its raw
 * output to toHex. Both bcrypt calls pass through gatedCrypt, which holds one slot of a
 * process-wide semaphore sized to the core count while each hash runs.
 */
#include "util/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

namespace cocoon::util {

namespace {
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kB64Url: maps each of its 64 characters to its index and anything else, '=' padding
// included, to -1.
int b64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  // EVP_Digest sets len to the digest size, 32 bytes for SHA-256 and 16 for MD5, so the hex string
  // is twice that long.
  return toHex(std::string_view(reinterpret_cast<const char*>(out), len));
}
}  // namespace

std::string base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  // Each full group of three bytes packs into 24 bits and yields four 6-bit characters.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    out.push_back(kB64Url[(v >> 6) & 63]);
    out.push_back(kB64Url[v & 63]);
  }
  // A tail of one byte yields two characters and two bytes yield three, with no '=' padding: "M"
  // (0x4D) gives 0x4D0000, whose top two 6-bit groups are 19 and 16, so "TQ".
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A length of 4k+1 leaves one 6-bit character that cannot complete a byte, so it is rejected
  // before decoding.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64UrlValue(c);
    if (v < 0) return std::nullopt;
    // Only the low bits of acc matter; older bits shift off the top harmlessly because each
    // emitted byte is masked to 8 bits.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Every 8 collected bits emit one byte, leaving 0 to 7 bits for the next character; "TQ"
    // collects 12 bits, emits 0x4D and keeps 4 zero bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // Returns the raw MAC bytes, not hex.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }
std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }

std::string toHex(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // The early length check lets timing show whether the lengths differ, but not where the contents
  // differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// n is narrowed to int for RAND_bytes, whose result is 1 on success.
bool randomBytes(void* out, std::size_t n) { return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1; }

namespace {
// bcrypt is deliberately slow CPU work (~60 ms at cost 10). Running more of
// it at once than there are cores only makes every request on the machine
// wait; a burst of logins queues here instead.
std::counting_semaphore<>& bcryptGate() {
  // hardware_concurrency may report 0, so the gate lets at least one hash run at a time.
  static std::counting_semaphore<> gate(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
  return gate;
}

const char* gatedCrypt(const char* password, const char* setting, crypt_data* data) {
  // Only crypt_rn runs under the slot; salt generation and wiping the password copy happen outside
  // it.
  bcryptGate().acquire();
  const char* out = crypt_rn(password, setting, data, sizeof(crypt_data));
  bcryptGate().release();
  return out;
}
}  // namespace

std::optional<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword || password.find('\0') != std::string_view::npos) return std::nullopt;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null random-bytes argument leaves libxcrypt to gather the salt's randomness itself; cost
  // is written into the resulting setting string.
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) return std::nullopt;
  // crypt_data is large, so it is allocated on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  // The copy supplies the NUL-terminated string the C interface needs and is wiped right after
  // hashing.
  std::string pw(password);
  const char* out = gatedCrypt(pw.c_str(), salt, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // crypt_rn reports failure with null or with a string starting with '*'.
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}

bool bcryptVerify(std::string_view password, std::string_view hash) {
  // Only strings starting "$2" and at least 7 characters long are treated as bcrypt hashes;
  // anything else fails without hashing.
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.size() > kBcryptMaxPassword || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  // The stored hash serves as the setting: crypt_rn takes its cost and salt from it, so the right
  // password reproduces the whole hash byte for byte.
  const char* out = gatedCrypt(pw.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || out[0] == '*') return false;
  return constantTimeEquals(out, hash);
}

}  // namespace cocoon::util
