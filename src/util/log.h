// The process log: one line per record on standard error,
//   2026/12/15 08:25:51 INFO message key=value key="quoted value"
// Records below INFO are discarded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace cocoon::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value. Texts are borrowed for the duration of the call.
struct Value {
  std::variant<std::string_view, std::int64_t, double, bool> v;
  Value(std::string_view s) : v(s) {}
  Value(const std::string& s) : v(std::string_view(s)) {}
  Value(const char* s) : v(std::string_view(s)) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(long i) : v(std::int64_t{i}) {}
  Value(long long i) : v(std::int64_t{i}) {}
  Value(unsigned i) : v(std::int64_t{i}) {}
  Value(unsigned long i) : v(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(bool b) : v(b) {}
};

struct Attr {
  std::string_view key;
  Value value;
};

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Error, msg, attrs); }

// Waits until every record written so far has reached standard error. Call
// before leaving the process with _Exit.
void flush();

// The line a record produces, without the trailing newline; exposed for tests.
std::string formatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                         std::int64_t unixSeconds);

// Appends a value the way the log writes it: verbatim, or quoted with escapes
// when it is empty or holds a blank, "=", a double quote or anything unprintable.
void appendValue(std::string& out, std::string_view s);

}  // namespace cocoon::log
