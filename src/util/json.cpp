/*
 * Serialises JSON into a caller's string. appendJsonString escapes text so the output is valid
 * UTF-8 and safe in HTML. JsonWriter appends tokens in call order and places commas from one flag.
 * value walks a boost::json tree through those same token methods, sorting object keys first, and
 * toJson wraps it for a fresh string. Callers must pair each begin with its end and write a key
 * before each object member.
 */
#include "util/json.h"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "util/format.h"
#include "util/unicode.h"

namespace cocoon::util {

namespace {
const char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // start of the pending run that needs no escaping
  size_t i = 0;
  // Bytes from start up to i need no escaping and are not yet written. flush copies them as one
  // run before each escape, so start must then move past the escaped bytes.
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (cp == kReplacementChar && n == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Other valid multibyte characters stay in the pending run; only these two separators are
    // escaped.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      appendUnicodeEscape(out, cp);
      start = i + n;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

// needComma_ is true after a complete value and false after an opening bracket or a key, so
// {"a":1,"b":2} gets a comma only before "b".
void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  separate();
  appendJsonNumber(out_, v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  separate();
  out_ += itoa(v);
  needComma_ = true;
  return *this;
}

// Uses std::to_string because itoa takes an int64, which cannot hold values above 2^63-1.
JsonWriter& JsonWriter::uinteger(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

// json is inserted verbatim and must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return integer(v.get_int64());
    case boost::json::kind::uint64: return uinteger(v.get_uint64());
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(v.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      return endArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers rather than copies; they stay valid because obj is not changed here. Keys
      // compare as bytes, so "B" precedes "a".
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      beginObject();
      for (auto* kv : members) {
        key(kv->key());
        value(kv->value());
      }
      return endObject();
    }
  }
  return *this;
}

std::string toJson(const boost::json::value& v) {
  std::string out;
  JsonWriter(out).value(v);
  return out;
}

}  // namespace cocoon::util
