// The video pieces that need no peer: the presigner against AWS's published
// example, address rewriting, signed playback addresses and the transcode slots.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <regex>

#include "handler/playback_url.h"
#include "http/context.h"
#include "service/media.h"
#include "service/s3.h"
#include "service/transcode.h"

namespace cs = cocoon::service;

namespace {
cocoon::config::Config s3Config(const std::string& endpoint, const std::string& access = "AKIAIOSFODNN7EXAMPLE",
                                const std::string& secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY") {
  cocoon::config::Config cfg;
  cfg.S3Endpoint = endpoint;
  cfg.S3AccessKey = access;
  cfg.S3SecretKey = secret;
  cfg.S3Region = "us-east-1";
  return cfg;
}
}  // namespace

// AWS's example of a presigned GET of examplebucket/test.txt (virtual-hosted
// style, so host and path are handed to the signer directly).
TEST(Presigner, AwsPublishedExample) {
  cs::S3Service s3(s3Config("https://examplebucket.s3.amazonaws.com"));
  auto p = s3.presign("GET", "examplebucket.s3.amazonaws.com", "/test.txt", 1369353600, 86400);
  EXPECT_EQ(p.canonicalRequest,
            "GET\n/test.txt\n"
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(p.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  EXPECT_EQ(p.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_TRUE(p.query.ends_with("&X-Amz-Signature=" + p.signature));
}

TEST(Presigner, AddressForms) {
  struct Case {
    std::string endpoint, bucket, key, prefix, host;
  } cases[] = {
      {"http://127.0.0.1:7480", "clips", "cam/1/a.mp4", "http://127.0.0.1:7480/clips/cam/1/a.mp4?", "127.0.0.1:7480"},
      {"http://127.0.0.1:7480/", "clips", "cam/1/a.mp4", "http://127.0.0.1:7480/clips/cam/1/a.mp4?", "127.0.0.1:7480"},
      {"https://store.farm", "clips", "a b/ü.mp4", "https://store.farm/clips/a%20b/%C3%BC.mp4?", "store.farm"},
  };
  for (const auto& k : cases) {
    cs::S3Service s3(s3Config(k.endpoint));
    std::time_t before = std::time(nullptr);
    std::string url = s3.GetPresignedURL(k.bucket, k.key);
    EXPECT_EQ(url.rfind(k.prefix, 0), 0u) << url;
    EXPECT_EQ(s3.host(), k.host);
    std::regex form(R"(\?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F(\d{8})%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=(\d{8}T\d{6}Z)&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=([0-9a-f]{64})$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(url, m, form)) << url;
    // Signing the same path at the same second gives the same address.
    std::string path = url.substr(k.endpoint.size() - (k.endpoint.ends_with('/') ? 1 : 0));
    path = path.substr(0, path.find('?'));
    for (std::time_t t = before; t <= std::time(nullptr); ++t) {
      auto p = s3.presign("GET", k.host, path, t, 3600);
      if (p.signature == m[3].str()) return;
    }
    ADD_FAILURE() << "no second reproduces " << url;
  }
}

TEST(Presigner, DifferentSecondsDifferentSignatures) {
  cs::S3Service s3(s3Config("http://127.0.0.1:7480"));
  auto a = s3.presign("GET", "127.0.0.1:7480", "/clips/x", 1700000000, 3600);
  auto b = s3.presign("GET", "127.0.0.1:7480", "/clips/x", 1700000001, 3600);
  EXPECT_NE(a.signature, b.signature);
  EXPECT_EQ(a.signature, s3.presign("GET", "127.0.0.1:7480", "/clips/x", 1700000000, 3600).signature);
}

TEST(MediaAddresses, FixZlmPort) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"http://zlmediakit:80/rtp/abc.live.flv", "/rtp/abc.live.flv"},
      {"ws://other:9000/x/rtp/abc.live.flv?a=1", "/rtp/abc.live.flv?a=1"},
      {"http://zlmediakit:80/index/api/webrtc?app=rtp", "http://10.0.0.5:8081/index/api/webrtc?app=rtp"},
      {"http://zlmediakit:80", "http://10.0.0.5:8081"},
      {"http://zlmediakit:8080/live", "http://10.0.0.5:8080/live"},
      {"http://other:80/a/zlmediakit:80/", "http://other:8081/a/10.0.0.5:80/"},
      {"rtsp://zlmediakit:554/live", "rtsp://10.0.0.5:554/live"},
  };
  for (const auto& k : cases) EXPECT_EQ(cs::fixZlmPort(k.in, "zlmediakit", "10.0.0.5"), k.out) << k.in;
}

TEST(PlaybackAddress, SignedAndChecked) {
  using cocoon::handler::hasValidSignature;
  using cocoon::handler::signPath;
  const std::string secret = "s3cret";
  auto request = [](const std::string& target) {
    cocoon::http::Request r;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    return r;
  };
  std::string good = signPath("/api/v1/video/clips/7/stream", 2000, secret);
  EXPECT_EQ(good.rfind("/api/v1/video/clips/7/stream?expiresAt=2000&signature=", 0), 0u);
  EXPECT_TRUE(hasValidSignature(request(good), secret, 1999));
  struct Case {
    std::string target;
    std::int64_t now;
  } refused[] = {
      {good, 2000},                                                     // expired at the instant
      {good, 5000},                                                     // long expired
      {signPath("/api/v1/video/clips/8/stream", 2000, secret), 0},     // fine for clip 8 ...
      {"/api/v1/video/clips/7/stream", 0},                              // nothing
      {"/api/v1/video/clips/7/stream?expiresAt=2000", 0},               // no signature
      {signPath("/api/v1/video/clips/7/stream", 2000, "other"), 0},    // another key
  };
  refused[2].target.replace(refused[2].target.find("/8/"), 3, "/7/");  // ... moved to clip 7
  std::string later = good;
  later.replace(later.find("=2000"), 5, "=9000");
  for (const auto& k : refused) EXPECT_FALSE(hasValidSignature(request(k.target), secret, k.now)) << k.target;
  EXPECT_FALSE(hasValidSignature(request(later), secret, 0)) << "a longer expiry than signed";
}

TEST(TranscodeSlots, FirstComeFirstServed) {
  // poll, not run: the waiting coroutines keep the context busy.
  boost::asio::io_context io;
  cs::Slots slots(2);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        io,
        [&slots, &order, i]() -> boost::asio::awaitable<void> {
          co_await slots.acquire();
          order.push_back(i);
        },
        boost::asio::detached);
  }
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(slots.available(), 0u);
  slots.release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  slots.release();
  slots.release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  slots.release();
  slots.release();
  EXPECT_EQ(slots.available(), 2u);
}
