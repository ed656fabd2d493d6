/*
 * Formats and parses numbers and durations as text. shortest turns a finite non-zero double into
 * its shortest round-trip digits plus a decimal point position, and appendPlain and
 * appendScientific lay those digits out. appendJsonNumber and formatG choose between the two
 * layouts by magnitude, each with its own thresholds and exponent width. parseInt32 and parseInt64
 * accept an optional sign followed by digits only. formatDuration splits nanoseconds into h, m and
 * s or one sub-second unit with trailing zeros trimmed, and parseDuration sums any sequence of
 * number-unit pairs using the same unit names.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace cocoon::util {
namespace {

// Shortest round-trip digits of a finite, non-zero |v|: returns the digit
// string and the decimal point position (value = 0.digits * 10^point).
struct Decimal {
  // Shortest round-trip scientific text of a double has at most 17 significant digits, well within
  // 32.
  char digits[32];
  int count = 0;
  int point = 0;  // digits before the decimal point (negative: zeros after it first)
};

Decimal shortest(double v) {
  Decimal d;
  char buf[64];
  // With no precision given, to_chars produces the shortest scientific text that reads back as the
  // same double.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf looks like "d.ddddde[+-]xx" or "de[+-]xx"
  char* e = static_cast<char*>(std::memchr(buf, 'e', res.ptr - buf));
  for (char* p = buf; p < e; ++p) {
    // 1234.5 prints as "1.2345e+03", so the digits become "12345".
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), res.ptr, exp);
  // The printed exponent counts from the first digit, hence the +1: 1.2345e+03 gives point 4.
  d.point = exp + 1;
  return d;
}

void appendExponent(std::string& out, int exp, int minDigits) {
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, exp);
  // Zero-pads the exponent to minDigits: exponent 6 becomes "e+06" with 2 and "e+6" with 1.
  for (int n = static_cast<int>(res.ptr - buf); n < minDigits; ++n) out.push_back('0');
  out.append(buf, res.ptr);
}

// Mantissa d.ddd followed by the exponent.
void appendScientific(std::string& out, const Decimal& d, int minExpDigits) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  // point - 1 is the exponent of the first digit: digits "12" with point -3 print "1.2e-04" when
  // two exponent digits are required.
  appendExponent(out, d.point - 1, minExpDigits);
}

void appendPlain(std::string& out, const Decimal& d) {
  // For values below 1, digits "12" with point -3 give "0.", three zeros, then "12", that is
  // "0.00012".
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits, d.count);
  } else if (d.point >= d.count) {
    out.append(d.digits, d.count);
    out.append(static_cast<size_t>(d.point - d.count), '0');
  } else {
    // Otherwise the point falls inside the digits: "12345" with point 4 gives "1234.5".
    out.append(d.digits, d.point);
    out.push_back('.');
    out.append(d.digits + d.point, d.count - d.point);
  }
}

}  // namespace

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Zero is handled here because shortest needs a non-zero value; negative zero keeps its sign.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  if (v < 0) out.push_back('-');
  Decimal d = shortest(v);
  double a = std::fabs(v);
  // Plain notation covers 1e-6 up to but excluding 1e21; outside that range scientific notation is
  // used without exponent padding, so 1e21 prints "1e+21".
  if (a < 1e-6 || a >= 1e21) {
    appendScientific(out, d, 1);
  } else {
    appendPlain(out, d);
  }
}

std::string jsonNumber(double v) {
  std::string s;
  appendJsonNumber(s, v);
  return s;
}

std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  if (v < 0) out.push_back('-');
  Decimal d = shortest(v);
  int exp = d.point - 1;
  // Exponents -4 through 5 print plain, others in scientific form with a two-digit exponent:
  // 1234567 prints "1.234567e+06" and 0.0001 prints "0.0001"; every significant digit is kept.
  if (exp < -4 || exp >= 6) {
    appendScientific(out, d, 2);
  } else {
    appendPlain(out, d);
  }
  return out;
}

std::string itoa(std::int64_t v) {
  char buf[24];
  // 24 characters hold any int64, whose longest form with its sign is 20.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

bool parseInt32(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stopping once v passes 2^31 keeps long inputs from overflowing; 2^31 itself is allowed so
    // "-2147483648" passes the range check below while "2147483648" fails it.
    if (v > (std::int64_t{1} << 31)) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) return false;
  out = v;
  return true;
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  std::string_view d = text;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  // from_chars takes a leading "-" but not "+", and neither twice.
  if (d.empty() || d[0] == '+' || (d[0] == '-' && (text[0] == '+' || d.size() == 1))) return false;
  auto res = std::from_chars(d.data(), d.data() + d.size(), out);
  // The whole text must be consumed, so "12x" fails, and out-of-range values fail through the
  // error code.
  return res.ec == std::errc() && res.ptr == d.data() + d.size();
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped, the way a
// duration prints its seconds or sub-second part.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  // prec 3 gives a scale of 1000: v = 1500 prints "1", then the fraction 500 trimmed to ".5".
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  // The fraction is zero-filled from the right to prec digits, so 5 with prec 3 becomes "005" and
  // 1005 prints "1.005".
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string formatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so that the most negative value works.
  std::uint64_t u = ns < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  // Below one second a single unit is used: 999 gives "999ns", 1500 gives "1.5µs", 2500000 gives
  // "2.5ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      appendFraction(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t totalSeconds = u / 1000000000ULL;
  std::uint64_t subNs = u % 1000000000ULL;
  std::uint64_t hours = totalSeconds / 3600;
  std::uint64_t minutes = (totalSeconds / 60) % 60;
  std::uint64_t seconds = totalSeconds % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += "h";
  }
  // Minutes print whenever hours do, even when zero: 3600 s prints "1h0m0s", 90 s prints "1m30s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += "m";
  }
  appendFraction(out, seconds * 1000000000ULL + subNs, 9);
  out += "s";
  return out;
}

bool parseDuration(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") {
    out = 0;
    return true;
  }
  if (s.empty()) return false;
  // Accumulate in long double: exact enough for the integral nanoseconds of
  // any duration that fits, and overflow is caught below.
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    // Digits on either side of the point count, so ".5s" and "5.s" are accepted while "." alone
    // fails the check below.
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return false;
    // "1.5h" adds 1.5 × 3600e9 = 5.4e12 nanoseconds.
    total += (whole + frac / scale) * mult;
    // Sums above the int64 maximum are rejected before any further pairs are read.
    if (total > 9.223372036854775807e18L) return false;
    s.remove_prefix(u);
  }
  // The cast drops any fractional nanosecond, truncating toward zero; the sign is applied
  // afterwards.
  out = static_cast<std::int64_t>(total);
  if (neg) out = -out;
  return true;
}

}  // namespace cocoon::util
