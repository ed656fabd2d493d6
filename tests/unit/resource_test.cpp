// The partial-update binder, its key converter and record binding.
#include <gtest/gtest.h>

#include <cstring>

#include "handler/audit.h"
#include "handler/resource.h"
#include "model/models.h"

using namespace cocoon;
using handler::camelToSnake;

// Each upper-case letter after the first position becomes '_' plus its lower-case form, and a
// leading capital is just lower-cased. Digits do not start a word, and each invalid UTF-8 byte
// becomes one U+FFFD.
TEST(CamelToSnake, EveryUpperCaseLetterAfterTheFirstStartsAWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"roomId", "room_id"},
      {"minValue", "min_value"},
      {"debounceSeconds", "debounce_seconds"},
      {"rtspUrl", "rtsp_url"},
      {"ID", "i_d"},
      {"Stage", "stage"},
      {"s3Key", "s3_key"},
      {"device_key", "device_key"},
      {"", ""},
      {"HTTPURL", "h_t_t_p_u_r_l"},
      {"\xC3\x80" "bc\xC3\x89", "\xC3\xA0" "bc_\xC3\xA9"},  // Àbcé: Unicode upper case
      {"a\xCE\xA3" "b", "a_\xCF\x83" "b"},                  // Greek capital sigma
      {"x\xff" "y", "x\xEF\xBF\xBDy"},                      // a bad byte is U+FFFD
      {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // one U+FFFD per bad byte
      {"a1B", "a1_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(camelToSnake(c.in), c.out) << c.in;
}

namespace {
// Renders the bound set as "key=text;" pairs in order, with NULL for a JSON null, or returns
// "error: " and the message; ok, when given, receives the result.
std::string updates(const std::string& body, bool* ok = nullptr) {
  http::Request req;
  req.body = body;
  handler::UpdateSet set;
  std::string error;
  bool good = handler::bindUpdates(req, set, error);
  if (ok) *ok = good;
  if (!good) return "error: " + error;
  std::string out;
  for (const auto& [k, v] : set) out += k + "=" + v.text.value_or("NULL") + ";";
  return out;
}
}  // namespace

// The id, createdAt and updatedAt columns are skipped in any spelling that converts to them, while
// "ID" converts to i_d and is kept. A later spelling of the same column replaces the earlier
// value, other values keep their JSON text, and a "null" body binds nothing.
TEST(BindUpdates, SkipsServerColumnsByColumnAndKeepsValues) {
  EXPECT_EQ(updates(R"({"id":"x","createdAt":"1970-01-01T00:00:00Z","updatedAt":1,"name":"A"})"), "name=A;");
  EXPECT_EQ(updates(R"({"created_at":1,"Id":2,"CreatedAt":3,"updated_at":4,"UpdatedAt":5,"\u0130d":6,"n":7})"), "n=7;");
  EXPECT_EQ(updates(R"({"roomId":"a","room_id":"b","RoomId":"c"})"), "room_id=c;") << "the last spelling wins";
  EXPECT_EQ(updates(R"({"roomId":"r","enabled":false,"capacity":12,"min":1.5,"note":null,"tags":[1,"a"]})"),
            "room_id=r;enabled=false;capacity=12;min=1.5;note=NULL;tags=[1,\"a\"];");
  EXPECT_EQ(updates(R"({"ID":"x"})"), "i_d=x;");
  EXPECT_EQ(updates("{}"), "");
  EXPECT_EQ(updates("null"), "");
  bool ok = true;
  EXPECT_EQ(updates("", &ok), "error: EOF");
  updates("[1,2]", &ok);
  EXPECT_FALSE(ok);
  updates("{bad", &ok);
  EXPECT_FALSE(ok);
}

// Names match regardless of case, unknown members are ignored, and null leaves an optional field
// empty. The error text names the field or the expected type, and a fraction or exponent is
// refused for an integer.
TEST(BindRecord, MatchesNamesAndRefusesWrongTypes) {
  model::Threshold t;
  std::string err;
  ASSERT_TRUE(handler::bindRecord(
      R"({"MINVALUE":1.5,"maxValue":30,"debounceSeconds":7,"enabled":true,"sensorId":"s","unknown":{"x":1},"name":null})",
      t, err))
      << err;
  EXPECT_EQ(t.MinValue, 1.5);
  EXPECT_EQ(t.MaxValue, 30);
  EXPECT_EQ(t.DebounceSeconds, 7);
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.SensorID, "s");
  EXPECT_FALSE(t.Name);

  model::Room r;
  ASSERT_TRUE(handler::bindRecord(R"({"name":"A","createdAt":"2026-01-02T03:04:05+08:00","capacity":null})", r, err));
  EXPECT_EQ(util::formatRFC3339(r.CreatedAt), "2026-01-02T03:04:05+08:00");
  EXPECT_FALSE(r.Capacity);

  struct Case {
    const char* body;
    const char* fragment;
  } bad[] = {
      {R"({"capacity":"12"})", "\"capacity\""},
      {R"({"capacity":1.5})", "int64"},
      {R"({"capacity":1e2})", "int64"},
      {R"({"name":{"a":1}})", "\"name\""},
      {R"({"name":5})", "string"},
      {R"({"createdAt":"yesterday"})", "createdAt"},
      {"", "EOF"},
      {"[]", "array"},
  };
  for (const auto& c : bad) {
    model::Room room;
    std::string e;
    EXPECT_FALSE(handler::bindRecord(c.body, room, e)) << c.body;
    EXPECT_NE(e.find(c.fragment), std::string::npos) << c.body << " -> " << e;
  }
  model::Room empty;
  EXPECT_TRUE(handler::bindRecord("null", empty, err));
}

#include "util/process.h"

// out holds only standard output, so the stderr line is left out. A non-zero exit reports "exit
// status N", the timed-out sleep must be killed well before its 30 s, and 100000 bytes of output
// against a 1000-byte cap fail.
TEST(RunProcess, OutputStatusMissingProgramAndTimeOut) {
  auto ok = util::runProcess({"sh", "-c", "printf 'a b'; echo err >&2"}, std::chrono::seconds(5));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.out, "a b");
  auto failed = util::runProcess({"sh", "-c", "exit 3"}, std::chrono::seconds(5));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "exit status 3");
  auto missing = util::runProcess({"no-such-program-here"}, std::chrono::seconds(5));
  EXPECT_EQ(missing.error, "exec: \"no-such-program-here\": executable file not found in $PATH");
  auto start = std::chrono::steady_clock::now();
  auto slow = util::runProcess({"sleep", "30"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.error.rfind("timed out", 0), 0u) << slow.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the program was killed";
  auto big = util::runProcess({"sh", "-c", "head -c 100000 /dev/zero"}, std::chrono::seconds(5), 1000);
  EXPECT_FALSE(big.ok);
}

// 200000 distinct members and then "m7" again: the size stays 200000, and m7 keeps its first
// position while taking the later value, so a repeat replaces its entry in place.
TEST(BindUpdates, ManyMembersAreBoundInOnePass) {
  // Correctness at a size the body limit allows; bench/patch.sh times it.
  std::string body = "{";
  for (int i = 0; i < 200000; ++i) body += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  body += ",\"m7\":\"again\"}";
  http::Request req;
  req.body = body;
  handler::UpdateSet set;
  std::string error;
  ASSERT_TRUE(handler::bindUpdates(req, set, error)) << error;
  ASSERT_EQ(set.size(), 200000u);
  EXPECT_EQ(set[7].first, "m7");
  EXPECT_EQ(set[7].second.text, "again");
}

// With Room's stored columns given, one unknown column refuses the whole body wherever it appears
// and leaves nothing bound. Server columns are skipped before the check, "Name" converts to name
// but "NAME" does not, escaped keys are decoded first, and nested members are not checked.
TEST(BindUpdates, ColumnsOutsideTheTableAreRefused) {
  struct Case {
    const char* body;
    const char* error;  // the start of the error text; "" when bound
    const char* set;
  } cases[] = {
      {R"({"name":"n","capacity":3})", "", "name=n;capacity=3;"},
      {R"({"Id":"x","createdAt":1,"name":"n"})", "", "name=n;"},  // skipped before the check
      {R"({"name":"n","nope":1})", "更新失败", ""},
      {R"({"nope":1,"name":"n"})", "更新失败", ""},
      {R"({"Name":"n"})", "", "name=n;"},
      {R"({"NAME":"n"})", "更新失败", ""},
      {R"({"na\u006de":"escaped key"})", "", "name=escaped key;"},
      {R"({"name":{"nope":[{"nope":1}]}})", "", "name={\"nope\":[{\"nope\":1}]};"},  // only top-level members
      // An unreadable body keeps the reader's own error, whatever it names.
      {R"({"nope":1,)", "invalid JSON: ", ""},
      {R"({"nope":1} x)", "invalid JSON: ", ""},
      {R"([{"nope":1}])", "json: cannot unmarshal array into an object", ""},
      {"  ", "EOF", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.body = c.body;
    handler::UpdateSet set;
    std::string error;
    bool ok = handler::bindUpdates(req, set, error, &handler::storedColumns<model::Room>());
    // An empty expected error text means the body must bind.
    EXPECT_EQ(ok, !*c.error) << c.body;
    EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << c.body;
    std::string got;
    for (const auto& [k, v] : set) got += k + "=" + v.text.value_or("NULL") + ";";
    EXPECT_EQ(got, c.set) << c.body;
  }
}

TEST(AuditMetadata, NulsReplacedAndHugeTextsSummarised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"a":"x\u0000y"})", R"({"a":"x\ufffdy"})"},
      {R"({"\u0000":["\u0000\u0000"]})", R"({"\ufffd":["\ufffd\ufffd"]})"},
      {R"({"a":"\\u0000"})", R"({"a":"\\u0000"})"},
      {R"({"a":"\\\u0000"})", R"({"a":"\\\ufffd"})"},
      {R"({"a":1})", R"({"a":1})"},
      {std::string(65536, ' '), std::string(65536, ' ')},
      {std::string(65537, ' '), R"({"bytes":65537,"truncated":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::storableMetadata(c.in), c.out) << c.in.substr(0, 40);
}
