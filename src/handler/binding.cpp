/*
 * Reads JSON request bodies into typed values for the handlers. parse stores the body's top-level
 * object, and each typed reader looks a key up with find (exact name first, then a
 * case-insensitive scan) before checking its JSON kind. Absent and null members leave the output
 * untouched and count as success. The first kind mismatch is kept as the reader's error, which the
 * handlers answer with.
 */
#include "handler/binding.h"

#include <boost/json/parse.hpp>
#include <cmath>

#include "util/strings.h"
#include "util/unicode.h"

namespace cocoon::handler {

const char* jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  // Reached only for a kind outside the cases above.
  return "value";
}

std::string notAnObject(const boost::json::value& v) {
  return std::string("json: cannot unmarshal ") + jsonKindName(v) + " into an object";
}

std::string typeMismatch(const boost::json::value& v, std::string_view key, std::string_view type) {
  return std::string("json: cannot unmarshal ") + jsonKindName(v) + " into field \"" + std::string(key) +
         "\" of type " + std::string(type);
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  // The ASCII comparison runs first; the UTF-8 lowercase comparison is tried only when it fails.
  return util::iequals(a, b) || util::toLowerUtf8(a) == util::toLowerUtf8(b);
}

std::optional<boost::json::value> parseJson(std::string_view text, std::string& error) {
  // Whitespace-only text is treated like an empty body and reported as "EOF".
  if (util::trimSpace(text).empty()) {
    error = "EOF";
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    error = "invalid JSON: " + ec.message();
    return std::nullopt;
  }
  return v;
}

bool parseObject(std::string_view body, boost::json::object& out, std::string& error) {
  auto v = parseJson(body, error);
  if (!v) return false;
  if (v->is_null()) {
    // A null body is read as an empty object, so every later field lookup finds nothing.
    out.clear();
    return true;
  }
  if (!v->is_object()) {
    error = notAnObject(*v);
    return false;
  }
  out = std::move(v->as_object());
  return true;
}

bool BodyReader::parse(std::string_view body) { return parseObject(body, object_, error_); }

const boost::json::value* BodyReader::find(std::string_view key) const {
  // An exact match wins; otherwise the first member in object order that matches ignoring case is
  // used.
  if (auto it = object_.find(key); it != object_.end()) return &it->value();
  for (const auto& kv : object_) {
    if (sameNameIgnoringCase(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

bool BodyReader::typeError(std::string_view key, const boost::json::value& v, std::string_view want) {
  if (error_.empty()) {
    // Only the first mismatch is kept, so a later failing field cannot replace the message; the
    // caller's chain of readers stops at the first false anyway.
    error_ = typeMismatch(v, key, want);
  }
  return false;
}

bool BodyReader::text(std::string_view key, std::string& out) {
  const auto* v = find(key);
  // Absent and null both leave out unchanged and succeed, so a required field must be checked by
  // the caller.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = std::string(v->get_string());
  return true;
}

bool BodyReader::optText(std::string_view key, std::optional<std::string>& out) {
  const auto* v = find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = std::string(v->get_string());
  return true;
}

bool BodyReader::integer(std::string_view key, std::int64_t& out) {
  const auto* v = find(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // An unsigned value is accepted only up to INT64_MAX; a whole number written as a double, such
  // as 5.0, is rejected as not int64.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return true;
  }
  return typeError(key, *v, "int64");
}

bool BodyReader::boolean(std::string_view key, bool& out) {
  const auto* v = find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return typeError(key, *v, "bool");
  out = v->get_bool();
  return true;
}

bool BodyReader::number(std::string_view key, double& out) {
  const auto* v = find(key);
  if (!v || v->is_null()) return true;
  // Any numeric kind is accepted and converted, so 5 and 5.0 both give 5.0.
  if (!v->is_number()) return typeError(key, *v, "float64");
  out = v->to_number<double>();
  return true;
}

bool BodyReader::any(std::string_view key, std::optional<boost::json::value>& out) {
  const auto* v = find(key);
  // Never fails: a null member is stored as a null value, unlike text and optText, which skip it.
  if (v) out = *v;
  return true;
}

}  // namespace cocoon::handler
