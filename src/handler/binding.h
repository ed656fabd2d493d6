// Reading JSON request bodies into typed values: member names match exactly
// first, then ignoring case; null leaves a value untouched; a value of the
// wrong JSON type fails the whole read with a clear message.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/unicode.h"

namespace cocoon::handler {

class BodyReader {
 public:
  // The body must be one JSON object or null. An empty body fails with "EOF".
  [[nodiscard]] bool parse(std::string_view body);

  [[nodiscard]] bool text(std::string_view key, std::string& out);
  [[nodiscard]] bool optText(std::string_view key, std::optional<std::string>& out);
  [[nodiscard]] bool boolean(std::string_view key, bool& out);
  [[nodiscard]] bool integer(std::string_view key, std::int64_t& out);
  [[nodiscard]] bool number(std::string_view key, double& out);
  // Any JSON value, null included; absent stays nullopt.
  [[nodiscard]] bool any(std::string_view key, std::optional<boost::json::value>& out);

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const boost::json::value* find(std::string_view key) const;
  const boost::json::object& object() const { return object_; }
  const std::string& error() const { return error_; }

 private:
  bool typeError(std::string_view key, const boost::json::value& v, std::string_view want);
  boost::json::object object_;
  std::string error_;
};

// The JSON kind of a value in words: "string", "number", "object" ...
const char* jsonKindName(const boost::json::value& v);

// The reader's texts for a value of the wrong shape.
std::string notAnObject(const boost::json::value& v);
std::string typeMismatch(const boost::json::value& v, std::string_view key, std::string_view type);

// Member names match exactly or, failing that, ignoring case.
bool sameNameIgnoringCase(std::string_view a, std::string_view b);

// Whether a path id can name a row at all. PostgreSQL refuses text that is
// not UTF-8 (that would be a failed query, not a missing row), and a NUL
// would cut the bound text short and match a different id.
inline bool idCanMatch(std::string_view id) {
  return id.find('\0') == std::string_view::npos && util::validUtf8(id);
}

// Parses a whole text as one JSON value; the error text says what is wrong.
[[nodiscard]] std::optional<boost::json::value> parseJson(std::string_view text, std::string& error);

// A request body that must be one JSON object; null counts as an empty one.
// An empty body fails with "EOF".
[[nodiscard]] bool parseObject(std::string_view body, boost::json::object& out, std::string& error);

}  // namespace cocoon::handler
