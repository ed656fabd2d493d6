#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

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
  // The date and time change once a second: format them once per second
  // and thread rather than calling localtime_r for every record.
  thread_local std::int64_t cachedSecond = INT64_MIN;
  thread_local std::string cachedStamp;
  if (unixSeconds != cachedSecond) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string stamp;
    int year = tm.tm_year + 1900;
    stamp.push_back(static_cast<char>('0' + year / 1000 % 10));
    stamp.push_back(static_cast<char>('0' + year / 100 % 10));
    appendTwo(stamp, year % 100);
    stamp.push_back('/');
    appendTwo(stamp, tm.tm_mon + 1);
    stamp.push_back('/');
    appendTwo(stamp, tm.tm_mday);
    stamp.push_back(' ');
    appendTwo(stamp, tm.tm_hour);
    stamp.push_back(':');
    appendTwo(stamp, tm.tm_min);
    stamp.push_back(':');
    appendTwo(stamp, tm.tm_sec);
    stamp.push_back(' ');
    cachedStamp = std::move(stamp);
    cachedSecond = unixSeconds;
  }
  line += cachedStamp;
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

namespace {

void writeAll(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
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

// Records are handed to one writer thread that writes whatever has piled up
// in a single call: a busy server pays one system call per batch instead of
// one per request. Lines stay whole and in order. Past kMaxPending bytes the
// caller waits, so a stalled stderr cannot grow memory without bound.
class AsyncSink {
 public:
  static AsyncSink& instance() {
    static AsyncSink* sink = [] {
      auto* s = new AsyncSink();  // never destroyed: threads may log until exit
      std::atexit([] { AsyncSink::instance().flush(); });
      return s;
    }();
    return *sink;
  }

  void push(std::string&& line) {
    std::unique_lock lock(mu_);
    spaceCv_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    bool wake = pending_.empty() && !writing_;
    pending_ += line;
    // Only the first record of a batch wakes the writer; the rest ride along.
    if (wake) cv_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [&] { return pending_.empty() && !writing_; });
  }

 private:
  static constexpr size_t kMaxPending = 4u << 20;

  AsyncSink() : thread_([this] { loop(); }) { thread_.detach(); }

  void loop() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        writing_ = false;
        doneCv_.notify_all();
        cv_.wait(lock, [&] { return !pending_.empty(); });
        // Let a busy server's records gather for a moment: one write and one
        // wake-up per batch rather than per request.
        writing_ = true;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
        batch.swap(pending_);
        writing_ = true;
        spaceCv_.notify_all();
      }
      writeAll(batch);
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, spaceCv_, doneCv_;
  std::string pending_;
  bool writing_ = false;
  std::thread thread_;
};

}  // namespace

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (static_cast<int>(level) < static_cast<int>(Level::Info)) return;
  std::string line = formatRecord(level, msg, attrs, std::time(nullptr));
  line.push_back('\n');
  AsyncSink::instance().push(std::move(line));
}

void flush() { AsyncSink::instance().flush(); }

}  // namespace cocoon::log
