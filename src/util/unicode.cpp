/*
 * UTF-8 decoding, validation and encoding, plus code point classification and lower-casing backed
 * by the sorted tables of unicode_tables.inc. decodeUtf8 is the only decoder. validUtf8 treats its
 * one-byte replacement result as failure. toLowerUtf8 uses that same result to pass invalid bytes
 * through unchanged, while every decoded code point goes through toLower and is written back with
 * appendUtf8.
 */
#include "util/unicode.h"

#include <algorithm>
#include <iterator>

namespace cocoon::util {
namespace {
struct CodeRange {
  char32_t lo, hi;
};
struct CodeMap {
  char32_t from, to;
};
#include "util/unicode_tables.inc"

// Binary search over ranges that are sorted by lo and do not overlap: the last range whose lo is
// not above cp is the only one that can contain cp.
template <size_t N>
bool inRanges(const CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->hi;
}
}  // namespace

size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  // s[i] must exist; the caller keeps i below s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms;
  // any lead byte above 0xF4 would go past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    cp = kReplacementChar;
    return 1;
  }
  // A sequence cut off by the end of the input fails as one byte, so the caller resumes at the
  // next byte.
  if (i + n > s.size()) {
    cp = kReplacementChar;
    return 1;
  }
  char32_t v = cp;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = kReplacementChar;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  // Overlong forms (below min), values past U+10FFFF and UTF-16 surrogates are rejected: E0 80 80
  // gives 0, under the 0x800 minimum.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = kReplacementChar;
    return 1;
  }
  cp = v;
  return n;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 1) return false;  // a multi-byte sequence never decodes to one byte
    i += n;
  }
  return true;
}

// The sequence length follows the value: one byte below 0x80, two below 0x800, three below
// 0x10000, else four.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isPrint(char32_t cp) { return inRanges(kPrintRanges, cp); }
bool isUpper(char32_t cp) { return inRanges(kUpperRanges, cp); }

char32_t toLower(char32_t cp) {
  // ASCII takes the fast path; other code points are looked up in kLowerMap, which must be sorted
  // by from, and unmapped ones come back unchanged.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::lower_bound(std::begin(kLowerMap), std::end(kLowerMap), cp,
                             [](const CodeMap& m, char32_t v) { return m.from < v; });
  if (it != std::end(kLowerMap) && it->from == cp) return it->to;
  return cp;
}

std::string toLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    // A real U+FFFD in the input spans three bytes, so only an invalid byte meets both tests, and
    // that byte is copied raw.
    if (cp == kReplacementChar && n == 1) {
      out.push_back(s[i]);
    } else {
      appendUtf8(out, toLower(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace cocoon::util
