// The fake peers of the video tests (tests/fakes/: the video platform, the
// media server, the recorder) and the test object store (s3rver from npm
// behind a front that checks every presigned address itself), each started
// on a free loopback port for one test.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/peers.h"
#include "support/process.h"

namespace cocoon::testing {

std::string fakesDir();

class FakePeer {
 public:
  // Runs tests/fakes/<script> with python3 and the arguments.
  explicit FakePeer(const std::string& script, std::vector<std::string> args = {});

  bool ready() const { return port > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The calls the peer has received, oldest first.
  boost::json::array calls() const;
  // Merges settings into the peer's configuration.
  void configure(const boost::json::object& settings) const;
  HttpResponse post(const std::string& path, const std::string& body) const;

  int port = 0;
  std::unique_ptr<ChildProcess> process;
};

class ObjectStore {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";
  static constexpr const char* kBucket = "clips";

  ObjectStore();
  ~ObjectStore();
  bool ready() const { return storePort > 0 && front && front->ready(); }
  // The checking front, which the server gets as S3_ENDPOINT.
  std::string endpoint() const { return front->base(); }
  // The store itself, without the checks.
  std::string directEndpoint() const { return "http://127.0.0.1:" + std::to_string(storePort); }
  // Stores an object through a presigned PUT; the status of the answer.
  int put(const std::string& key, const std::string& bytes) const;

  std::filesystem::path dir;
  int storePort = 0;
  std::unique_ptr<ChildProcess> store;
  std::unique_ptr<FakePeer> front;
};

// Media made once per test binary with ffmpeg's test source.
const std::string& testClipMp4();  // H.264 in MP4, two seconds
const std::string& testClipFlv();  // path of an H.264 FLV file, three seconds
const std::string& longLiveFlv();  // the same, five minutes

std::string readFile(const std::filesystem::path& p);

}  // namespace cocoon::testing
