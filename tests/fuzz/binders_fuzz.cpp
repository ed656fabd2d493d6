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
  if (handler::bindUpdates(req, set, error)) {
    for (const auto& [column, value] : set) {
      fuzz::require(column != "id" && column != "created_at" && column != "updated_at", "server columns are skipped");
    }
    (void)handler::columnsExist<model::Sensor>(set);
  }

  handler::BodyReader reader;
  if (reader.parse(body)) {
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
    fuzz::require(stored.size() == json.size() || stored.size() < 64, "metadata keeps its length or is summarised");
  }
  return 0;
}
