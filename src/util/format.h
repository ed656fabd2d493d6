// Text forms of numbers and durations shared by JSON output, log records and
// message texts. Each one matches an established wire form exactly, because
// browsers and log readers parse them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cocoon::util {

// A double as ECMAScript prints it: shortest digits that read back, plain
// notation for 1e-6 <= |x| < 1e21, exponent form (1e-7, 1e+21) otherwise.
// NaN and the infinities have no JSON form; they are written as null.
void appendJsonNumber(std::string& out, double v);
std::string jsonNumber(double v);

// "%g": shortest digits that read back, exponent form (1.5e+06, 1e-05) when
// the decimal exponent is below -4 or at least 6.
std::string formatG(double v);

// A duration in nanoseconds as "850µs", "12.5ms", "2.31s", "1m4.2s", "0s".
std::string formatDuration(std::int64_t nanoseconds);

// The same form read back: signed decimal numbers, each with a unit ("ns",
// "us" or "µs", "ms", "s", "m", "h"), as in "1h30m", "1.5s", "-2m", "300ms";
// a bare "0" is zero. False when malformed or beyond the 64-bit range.
[[nodiscard]] bool parseDuration(std::string_view text, std::int64_t& nanoseconds);

// Decimal text of an integer.
std::string itoa(std::int64_t v);

// Parses a whole base-10 integer with an optional leading sign that fits in
// 32 signed bits. Anything else (spaces, hex, separators, overflow) fails.
[[nodiscard]] bool parseInt32(std::string_view text, std::int64_t& out);
// The same for the whole signed 64-bit range.
[[nodiscard]] bool parseInt64(std::string_view text, std::int64_t& out);

}  // namespace cocoon::util
