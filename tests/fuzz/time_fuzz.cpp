// RFC 3339 times and duration texts.
#include <string>

#include "fuzz.h"
#include "handler/auth.h"
#include "util/format.h"
#include "util/time.h"

using namespace cocoon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  util::Time t;
  // Any time that parses must format to text that parses again to the same microsecond instant and
  // the same offset.
  if (util::parseRFC3339(in, t)) {
    std::string written = util::formatRFC3339(t);
    util::Time back;
    fuzz::require(util::parseRFC3339(written, back), "a written time reads back");
    fuzz::require(back.micros == t.micros && back.offset == t.offset, "and is the same instant and offset");
  }
  std::int64_t ns = 0;
  // Durations and lifetimes are only run for crashes; their results are not checked.
  if (util::parseDuration(in, ns)) (void)util::formatDuration(ns);
  (void)handler::parseLifetime(in, 7);
  return 0;
}
