// The one JSON writer of the process. Records are written field by field in
// declaration order; ad-hoc values (boost::json) are written with object keys
// sorted, so that answers are byte-stable whatever order a handler built them.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace cocoon::util {

// Appends s as a JSON string: invalid UTF-8 becomes U+FFFD, "<", ">", "&",
// U+2028 and U+2029 are escaped so that the output is safe inside HTML.
void appendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& number(double v);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& uinteger(std::uint64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // An already serialised JSON text, inserted as one value.
  JsonWriter& raw(std::string_view json);
  // A parsed value; object keys are written in lexicographic byte order.
  JsonWriter& value(const boost::json::value& v);

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

// Serialises an ad-hoc value with sorted object keys.
std::string toJson(const boost::json::value& v);

}  // namespace cocoon::util
