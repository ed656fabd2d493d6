#include "support/video_peers.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "service/s3.h"
#include "util/process.h"

namespace cocoon::testing {

std::string fakesDir() { return COCOON_SOURCE_DIR "/tests/fakes"; }

FakePeer::FakePeer(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv{"-u", fakesDir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  process = std::make_unique<ChildProcess>("python3", baseEnv(), argv);
  port = waitForPort(*process, "PORT ");
}

boost::json::array FakePeer::calls() const {
  auto r = httpRequest(port, "GET", "/_fake/calls");
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return !ec && v.is_array() ? v.as_array() : boost::json::array{};
}

void FakePeer::configure(const boost::json::object& settings) const {
  httpRequest(port, "POST", "/_fake/config", {{"Content-Type", "application/json"}}, boost::json::serialize(settings));
}

HttpResponse FakePeer::post(const std::string& path, const std::string& body) const {
  return httpRequest(port, "POST", path, {{"Content-Type", "application/json"}}, body);
}

ObjectStore::ObjectStore() {
  dir = std::filesystem::temp_directory_path() / ("cocoon-s3-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::string bin = fakesDir() + "/node_modules/s3rver/bin/s3rver.js";
  store = std::make_unique<ChildProcess>(
      "node", baseEnv(),
      std::vector<std::string>{bin, "-d", dir.string(), "-a", "127.0.0.1", "-p", "0", "--configure-bucket", kBucket});
  storePort = waitForPort(*store, "listening on 127.0.0.1:");
  if (storePort > 0) {
    front = std::make_unique<FakePeer>("s3_verify.py",
                                       std::vector<std::string>{std::to_string(storePort), kAccessKey, kSecretKey, kRegion});
  }
}

ObjectStore::~ObjectStore() {
  front.reset();
  store.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

int ObjectStore::put(const std::string& key, const std::string& bytes) const {
  config::Config cfg;
  cfg.S3Endpoint = endpoint();
  cfg.S3AccessKey = kAccessKey;
  cfg.S3SecretKey = kSecretKey;
  cfg.S3Region = kRegion;
  service::S3Service s3(cfg);
  std::string path = service::S3Service::objectPath(kBucket, key);
  // The test client names the host without the port.
  auto p = s3.presign("PUT", "127.0.0.1", path, std::time(nullptr), 600);
  return httpRequest(front->port, "PUT", path + "?" + p.query, {{"Content-Type", "video/mp4"}}, bytes).status;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
std::string makeMedia(const std::string& name, const std::vector<std::string>& output, int seconds = 3) {
  auto path = std::filesystem::temp_directory_path() / ("cocoon-" + std::to_string(getpid()) + "-" + name);
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=duration=" + std::to_string(seconds) + ":size=160x120:rate=15"};
  argv.insert(argv.end(), output.begin(), output.end());
  argv.push_back(path.string());
  auto r = util::runProcess(argv, std::chrono::seconds(60));
  if (!r.ok) throw std::runtime_error("ffmpeg could not make " + name + ": " + r.error);
  return path.string();
}

// A media file for the life of the test process, removed when it ends.
struct TempMedia {
  std::string path;
  ~TempMedia() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};
}  // namespace

const std::string& testClipMp4() {
  static const std::string bytes = [] {
    auto path = makeMedia("clip.mp4", {"-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p", "-f", "mp4"});
    std::string b = readFile(path);
    std::filesystem::remove(path);
    return b;
  }();
  return bytes;
}

const std::string& testClipFlv() {
  static const TempMedia file{
      makeMedia("live.flv", {"-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p", "-f", "flv"})};
  return file.path;
}

}  // namespace cocoon::testing

namespace cocoon::testing {
const std::string& longLiveFlv() {
  static const TempMedia file{
      makeMedia("long.flv", {"-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p", "-f", "flv"}, 300)};
  return file.path;
}
}  // namespace cocoon::testing
