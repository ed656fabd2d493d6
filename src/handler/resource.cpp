#include "handler/resource.h"

#include <boost/json/basic_parser_impl.hpp>
#include <unordered_map>

#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace cocoon::handler {

std::string camelToSnake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  bool first = true;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp;
    std::size_t n = util::decodeUtf8(name, i, cp);
    if (!first && util::isUpper(cp)) out.push_back('_');
    util::appendUtf8(out, util::toLower(cp));
    first = false;
    i += n;
  }
  return out;
}

database::Param jsonParam(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return database::Param();
    case boost::json::kind::bool_: return database::Param(v.get_bool());
    case boost::json::kind::int64: return database::Param(static_cast<std::int64_t>(v.get_int64()));
    case boost::json::kind::uint64: return database::Param(static_cast<std::uint64_t>(v.get_uint64()));
    case boost::json::kind::double_: return database::Param(v.get_double());
    case boost::json::kind::string: return database::Param(std::string(v.get_string()));
    default: return database::Param(util::toJson(v));
  }
}

namespace {

// The key and the two times belong to the server, however a client spells
// them ("Id", "created_at", "CreatedAt").
bool serverColumn(std::string_view column) {
  return column == "id" || column == "created_at" || column == "updated_at";
}

// Reads a body through without building it, noting whether a member of the
// top-level object maps to a column outside the table. Building the document
// of a body of half a million made-up members costs most of a second; this
// read costs a few milliseconds and nothing is allocated but the keys.
struct ColumnScan {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  const ColumnSet* columns = nullptr;
  int depth = 0;
  bool object = false;   // the document is an object
  bool unknown = false;  // one of its members names no column of the table
  std::string key;

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return ++depth, true; }
  bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_object_begin(ec_t&) {
    if (depth == 0) object = true;
    return ++depth, true;
  }
  bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth == 1 && !unknown) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (depth != 1 || unknown) return true;
    key.append(s.data(), s.size());
    std::string column = camelToSnake(key);
    key.clear();
    if (!serverColumn(column) && !columns->count(column)) unknown = true;
    return true;
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Whether the body is a whole, valid JSON object with a member whose column
// is not in `columns`. Anything else (an unreadable body included) is left to
// the document reader, so that its error texts stay the ones given.
bool namesUnknownColumn(std::string_view body, const ColumnSet& columns) {
  boost::json::basic_parser<ColumnScan> parser(boost::json::parse_options{});
  parser.handler().columns = &columns;
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  const auto& scan = parser.handler();
  return !ec && used == body.size() && scan.object && scan.unknown;
}

}  // namespace

bool bindUpdates(const http::Request& req, UpdateSet& out, std::string& error, const ColumnSet* columns) {
  out.clear();
  if (columns && namesUnknownColumn(req.body, *columns)) {
    error = "更新失败";
    return false;
  }
  boost::json::object object;
  if (!parseObject(req.body, object, error)) return false;
  std::unordered_map<std::string, std::size_t> placeOf;  // column -> index in out
  placeOf.reserve(object.size());
  for (const auto& kv : object) {
    std::string column = camelToSnake(kv.key());
    if (serverColumn(column)) continue;
    if (columns && !columns->count(column)) {
      out.clear();
      error = "更新失败";
      return false;
    }
    // Two names that convert to one column: the later one wins.
    auto [it, fresh] = placeOf.try_emplace(column, out.size());
    if (fresh) {
      out.emplace_back(std::move(column), jsonParam(kv.value()));
    } else {
      out[it->second].second = jsonParam(kv.value());
    }
  }
  return true;
}

}  // namespace cocoon::handler
