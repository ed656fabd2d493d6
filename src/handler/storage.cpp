#include "handler/storage.h"

#include <boost/json.hpp>

#include "handler/binding.h"
#include "middleware/permission.h"
#include "model/permission.h"
#include "util/json.h"
#include "util/process.h"

namespace cocoon::handler {

namespace {

// A hung ceph (a monitor that does not answer) must not hold the request for ever.
constexpr auto kCephTimeout = std::chrono::seconds(10);

// Numbers are carried as double-precision values, the way the answer is defined.
void numbersToDouble(boost::json::value& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) numbersToDouble(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) numbersToDouble(kv.value());
  }
}

struct Step {
  std::vector<std::string> argv;
  const char* name;  // as it appears in the error texts
};

void getCephStorage(http::Context& c) {
  const Step steps[] = {
      {{"ceph", "df", "--format", "json"}, "ceph df"},
      {{"ceph", "osd", "tree", "--format", "json"}, "ceph osd tree"},
      {{"ceph", "health", "--format", "json"}, "ceph health"},
  };
  boost::json::value results[3];
  for (int i = 0; i < 3; ++i) {
    auto run = util::runProcess(steps[i].argv, kCephTimeout);
    if (!run.ok) return c.error(503, std::string(steps[i].name) + " 失败: " + run.error);
    std::string error;
    auto parsed = parseJson(run.out, error);
    if (parsed && !parsed->is_object()) {
      error = notAnObject(*parsed);
      parsed.reset();
    }
    if (!parsed) return c.error(500, std::string("解析 ") + steps[i].name + " 失败: " + error);
    numbersToDouble(*parsed);
    results[i] = std::move(*parsed);
  }
  c.json(200, boost::json::value{{"df", results[0]}, {"osdTree", results[1]}, {"health", results[2]}});
}

}  // namespace

void RegisterStorageRoutes(http::RouteGroup& group, database::Database& db) {
  group.GET("/storage/ceph", {middleware::RequirePermission(db, model::perm::VideoRead), getCephStorage});
}

}  // namespace cocoon::handler
