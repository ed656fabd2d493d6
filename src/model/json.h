// The JSON form of records: keys in field order, optional fields left out
// when absent where the descriptor says so, never-serialised fields skipped.
#pragma once

#include <string>
#include <vector>

#include "model/record.h"
#include "util/json.h"
#include "util/time.h"

namespace cocoon::model {

// Jsonb text as stored, written compactly with the HTML-safe escapes.
void appendCompactJson(std::string& out, std::string_view json);

// Writes one record as a JSON object, visiting each field's member pointer and choosing the writer
// by the member's type at compile time.
template <class R>
void writeRecord(util::JsonWriter& w, const R& rec) {
  w.beginObject();
  for (const auto& f : R::table().fields) {
    // Fields with no JSON name are never written.
    if (!f.json) continue;
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(rec.*member)>;
          const T& v = rec.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            // Jsonb text is inserted as raw compacted JSON rather than quoted; an empty value
            // becomes null unless the field is marked kOmit.
            if (f.type.kind == Sql::Jsonb) {
              if (v.empty() && f.rule == kOmit) return;
              w.key(f.json);
              if (v.empty()) {
                w.null();
              } else {
                std::string compact;
                appendCompactJson(compact, v);
                w.raw(compact);
              }
              return;
            }
            w.key(f.json).string(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.key(f.json).integer(v);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w.key(f.json).uinteger(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.key(f.json).number(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.key(f.json).boolean(v);
          } else if constexpr (std::is_same_v<T, util::Time>) {
            // Times are written as RFC 3339 strings, not numbers.
            w.key(f.json).string(util::formatRFC3339(v));
          } else {
            // std::optional<...>
            if (!v) {
              // An absent optional is left out under kOmit and written as null otherwise.
              if (f.rule == kOmit) return;
              w.key(f.json).null();
              return;
            }
            using V = typename T::value_type;
            w.key(f.json);
            if constexpr (std::is_same_v<V, std::string>) {
              w.string(*v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              w.integer(*v);
            } else if constexpr (std::is_same_v<V, double>) {
              w.number(*v);
            } else {
              // Any other optional value type is formatted as an RFC 3339 time.
              w.string(util::formatRFC3339(*v));
            }
          }
        },
        f.member);
  }
  w.endObject();
}

template <class R>
std::string toJson(const R& rec) {
  std::string out;
  util::JsonWriter w(out);
  writeRecord(w, rec);
  return out;
}

template <class R>
std::string toJson(const std::vector<R>& recs) {
  std::string out;
  util::JsonWriter w(out);
  // An empty vector gives "[]".
  w.beginArray();
  for (const auto& r : recs) writeRecord(w, r);
  w.endArray();
  return out;
}

}  // namespace cocoon::model
