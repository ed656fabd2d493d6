// Percent-decoding of paths and query strings, and the query parameters a
// handler reads.
#include "fuzz.h"
#include "http/context.h"
#include "util/strings.h"

using namespace cocoon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  // Whether a percent sign appears decides the path rules: with none, decoding must succeed and
  // return the input unchanged.
  bool escapes = in.find('%') != std::string_view::npos;
  if (auto path = util::unescapePath(in)) {
    fuzz::require(path->size() <= in.size(), "a decoded path is never longer");
    fuzz::require(escapes || *path == in, "a path without escapes decodes to itself");
  } else {
    fuzz::require(escapes, "only a bad escape fails a path");
  }
  if (auto q = util::unescapeQuery(in)) fuzz::require(q->size() <= in.size(), "a decoded component is never longer");
  // A key and its value together can never exceed the input's length, since both are decoded from
  // it.
  for (const auto& [key, value] : util::parseQuery(in)) {
    fuzz::require(key.size() + value.size() <= in.size(), "pairs come from the input");
  }
  // The request's query lookups are run on the raw input only for crashes.
  http::Request req;
  req.rawQuery = std::string(in);
  (void)req.query("limit");
  (void)req.queryOr("openOnly", "");
  return 0;
}
