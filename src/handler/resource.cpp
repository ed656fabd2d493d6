#include "handler/resource.h"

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

bool bindUpdates(const http::Request& req, UpdateSet& out, std::string& error) {
  out.clear();
  boost::json::object object;
  if (!parseObject(req.body, object, error)) return false;
  std::unordered_map<std::string, std::size_t> placeOf;  // column -> index in out
  placeOf.reserve(object.size());
  for (const auto& kv : object) {
    std::string column = camelToSnake(kv.key());
    // The key and the two times belong to the server, however a client spells
    // them ("Id", "created_at", "CreatedAt").
    if (column == "id" || column == "created_at" || column == "updated_at") continue;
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
