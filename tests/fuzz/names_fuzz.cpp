// JSON member names to column names, and the text helpers under them.
#include <string>

#include "fuzz.h"
#include "handler/resource.h"
#include "util/unicode.h"

using namespace cocoon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string column = handler::camelToSnake(in);
  fuzz::require(util::validUtf8(column), "a column name is UTF-8 whatever the input");
  fuzz::require(column.empty() == in.empty(), "only the empty name gives the empty column");
  (void)util::toLowerUtf8(in);
  (void)handler::idCanMatch(in);
  return 0;
}
