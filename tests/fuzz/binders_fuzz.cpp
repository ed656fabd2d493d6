// Request bodies through the record binder, the update binder and the typed
// body reader, then out again through the JSON writer.
#include <string>

#include "fuzz.h"
#include "handler/audit.h"
#include "handler/binding.h"
#include "handler/resource.h"
#include "model/json.h"
#include "model/models.h"
#include "util/json.h"

using namespace cocoon;

namespace {
// Binds the body as record type R; an accepted record is written back out through toJson so any
// crash there is caught, and a refused one must come with a non-empty error text.
template <class R>
void bind(std::string_view body) {
  R rec;
  std::string error;
  if (handler::bindRecord(body, rec, error)) {
    (void)model::toJson(rec);
  } else {
    fuzz::require(!error.empty(), "a refused body says why");
  }
}
}  // namespace

// Every input goes through five record binders, the update binder twice (without and then with the
// Sensor column list), and the typed body reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::text(data, size);
  bind<model::Room>(body);
  bind<model::Device>(body);
  bind<model::Threshold>(body);
  bind<model::Alarm>(body);
  bind<model::Camera>(body);

  http::Request req;
  req.body = std::string(body);
  handler::UpdateSet set;
  std::string error;
  bool bound = handler::bindUpdates(req, set, error);
  if (bound) {
    for (const auto& [column, value] : set) {
      // Columns the server manages itself must never appear in a bound update set, whatever the
      // body names.
      fuzz::require(column != "id" && column != "created_at" && column != "updated_at", "server columns are skipped");
    }
  }
  // With the table's columns: the same set when every column is known,
  // "更新失败" when one is not, and the reader's own error for a bad body.
  const auto& columns = handler::storedColumns<model::Sensor>();
  // known starts as whether the first bind succeeded and stays true only while each column of the
  // set is one of Sensor's stored columns; a readable body with an empty set therefore counts as
  // known.
  bool known = bound;
  for (const auto& kv : set) known = known && columns.count(kv.first) == 1;
  handler::UpdateSet checked;
  std::string checkedError;
  // The second bind, given the column list, must succeed exactly when known is true, and then
  // yield the same pairs in the same order.
  bool ok = handler::bindUpdates(req, checked, checkedError, &columns);
  fuzz::require(ok == known, "refused exactly when a column is unknown or the body unreadable");
  if (ok) {
    fuzz::require(checked.size() == set.size(), "same set");
    for (std::size_t i = 0; i < set.size(); ++i) {
      fuzz::require(checked[i].first == set[i].first && checked[i].second.text == set[i].second.text, "same set");
    }
  } else {
    // A readable body with an unknown column must be refused with the fixed text, while an
    // unreadable body must give the same error the first bind gave.
    fuzz::require(checkedError == (bound ? std::string("更新失败") : error), "the refusal's text");
  }

  handler::BodyReader reader;
  if (reader.parse(body)) {
    // The typed reads are chained with && so they stop at the first one that fails; their values
    // are discarded and only a crash counts.
    std::string text;
    std::optional<std::string> opt;
    std::int64_t n = 0;
    double d = 0;
    bool b = false;
    std::optional<boost::json::value> any;
    (void)(reader.text("action", text) && reader.optText("resource", opt) && reader.integer("no", n) &&
           reader.number("durationSec", d) && reader.boolean("on", b) && reader.any("metadata", any));
    std::string json = util::toJson(boost::json::value(reader.object()));
    std::string stored = handler::storableMetadata(json);
    // storableMetadata either keeps the JSON's full length or replaces it with a summary shorter
    // than 64 bytes.
    fuzz::require(stored.size() == json.size() || stored.size() < 64, "metadata keeps its length or is summarised");
  }
  return 0;
}
