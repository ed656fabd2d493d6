#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "util/format.h"
#include "util/unicode.h"

namespace cocoon::log {
namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = util::decodeUtf8(s, i, cp);
    if ((cp == util::kReplacementChar && n == 1) || !util::isPrint(cp)) return true;
    i += n;
  }
  return false;
}

void appendHexEscape(std::string& out, char prefix, unsigned v, int digits) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(v >> (4 * i)) & 0xF]);
}

// Double-quoted with backslash escapes; printable characters stay as they are.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHexEscape(out, 'x', b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = util::decodeUtf8(s, i, cp);
    if (cp == util::kReplacementChar && n == 1) {
      appendHexEscape(out, 'x', b, 2);
    } else if (util::isPrint(cp)) {
      out.append(s.data() + i, n);
    } else if (cp < 0x10000) {
      appendHexEscape(out, 'u', cp, 4);
    } else {
      appendHexEscape(out, 'U', cp, 8);
    }
    i += n;
  }
  out.push_back('"');
}

const char* levelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void appendValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string formatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                         std::int64_t unixSeconds) {
  std::string line;
  line.reserve(96 + msg.size());
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  line.push_back(static_cast<char>('0' + year / 1000 % 10));
  line.push_back(static_cast<char>('0' + year / 100 % 10));
  appendTwo(line, year % 100);
  line.push_back('/');
  appendTwo(line, tm.tm_mon + 1);
  line.push_back('/');
  appendTwo(line, tm.tm_mday);
  line.push_back(' ');
  appendTwo(line, tm.tm_hour);
  line.push_back(':');
  appendTwo(line, tm.tm_min);
  line.push_back(':');
  appendTwo(line, tm.tm_sec);
  line.push_back(' ');
  line += levelWord(level);
  line.push_back(' ');
  line += msg;
  for (const auto& a : attrs) {
    line.push_back(' ');
    line += a.key;
    line.push_back('=');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            appendValue(line, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            line += util::formatG(v);
          } else {
            line += util::itoa(v);
          }
        },
        a.value.v);
  }
  return line;
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (static_cast<int>(level) < static_cast<int>(Level::Info)) return;
  std::string line = formatRecord(level, msg, attrs, std::time(nullptr));
  line.push_back('\n');
  // One write per record keeps lines from different threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace cocoon::log
