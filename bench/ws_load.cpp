// bench_ws_load: many WebSocket clients on one server, each joined to one of
// a few device rooms, counting what they receive (see bench/ws.sh).
//
// Prints "READY <n>" once every client is accepted and joined. Readings whose
// metric is "clock" carry their publication time (device-sim --clock), which
// gives the publish-to-receipt latency. The measurement window opens WARMUP
// seconds after the first reading and lasts SECONDS; the tool ends once no
// frame has come for 3 seconds after the window, and prints its figures as
// key=value lines.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  int port = 3000;
  std::string token;
  int clients = 1000, rooms = 10;
  std::string prefix = "bench";
  double warmup = 3, seconds = 20;
};

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Stats {
  SteadyClock::time_point first{}, windowStart{}, windowEnd{}, last{};
  bool started = false;
  std::uint64_t windowFrames = 0, totalFrames = 0;
  std::vector<std::uint32_t> latencyHist = std::vector<std::uint32_t>(1000000);  // 10 µs buckets, 10 s
  std::uint64_t latencyCount = 0, latencyOver = 0;
  int ready = 0, failed = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& ioc, const Options& o, Stats& stats, std::string room)
      : ws_(ioc), o_(o), stats_(stats), room_(std::move(room)) {}

  void start() {
    ws_.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o_.port)),
                                   [self = shared_from_this()](beast::error_code ec) {
                                     if (ec) return self->fail("connect", ec);
                                     self->ws_.async_handshake("127.0.0.1", "/ws?token=" + self->o_.token,
                                                               [self](beast::error_code ec) {
                                                                 if (ec) return self->fail("handshake", ec);
                                                                 self->read();
                                                               });
                                   });
  }

  std::uint64_t all = 0, room = 0;
  std::string roomKey;

 private:
  void fail(const char* what, beast::error_code ec) {
    ++stats_.failed;
    std::cerr << "client " << what << ": " << ec.message() << "\n";
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec != asio::error::operation_aborted) self->fail("read", ec);
        return;
      }
      self->frame();
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void frame() {
    auto d = buf_.cdata();
    std::string_view text(static_cast<const char*>(d.data()), d.size());
    if (!joined_) {
      if (text.find("\"auth.ok\"") != std::string_view::npos) {
        ws_.text(true);
        msg_ = R"({"event":"subscribe.device","deviceKey":")" + room_ + "\"}";
        ws_.async_write(asio::buffer(msg_), [](beast::error_code, std::size_t) {});
      } else if (text.find("\"subscribed\"") != std::string_view::npos) {
        joined_ = true;
        roomKey = room_;
        if (++stats_.ready == o_.clients) std::cout << "READY " << stats_.ready << std::endl;
      } else if (text.find("auth.fail") != std::string_view::npos) {
        ++stats_.failed;
      }
      return;
    }
    bool isAll = text.ends_with("\"telemetry.all\"}");
    bool isRoom = !isAll && text.ends_with("\"telemetry\"}");
    if (!isAll && !isRoom) return;
    auto now = SteadyClock::now();
    stats_.last = now;
    ++stats_.totalFrames;
    if (isAll) ++all; else ++room;
    if (!stats_.started) {
      stats_.started = true;
      stats_.first = now;
      stats_.windowStart = now + std::chrono::milliseconds(static_cast<long>(o_.warmup * 1000));
      stats_.windowEnd = stats_.windowStart + std::chrono::milliseconds(static_cast<long>(o_.seconds * 1000));
    }
    if (now < stats_.windowStart || now >= stats_.windowEnd) return;
    ++stats_.windowFrames;
    if (text.find("\"metric\":\"clock\"") == std::string_view::npos) return;
    auto v = text.find("\"value\":");
    if (v == std::string_view::npos) return;
    double sentMs = std::strtod(text.data() + v + 8, nullptr);
    double latencyUs = static_cast<double>(nowMicros()) - sentMs * 1000;
    std::size_t bucket = latencyUs <= 0 ? 0 : static_cast<std::size_t>(latencyUs / 10);
    ++stats_.latencyCount;
    if (bucket >= stats_.latencyHist.size()) {
      ++stats_.latencyOver;
    } else {
      ++stats_.latencyHist[bucket];
    }
  }

  websocket::stream<tcp::socket> ws_;
  const Options& o_;
  Stats& stats_;
  std::string room_;
  beast::flat_buffer buf_;
  std::string msg_;
  bool joined_ = false;
};

double percentile(const Stats& s, double p) {
  std::uint64_t want = static_cast<std::uint64_t>(p * static_cast<double>(s.latencyCount));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < s.latencyHist.size(); ++i) {
    seen += s.latencyHist[i];
    if (seen > want) return static_cast<double>(i) * 0.01;  // ms
  }
  return 10000;  // beyond the histogram: shown as 10000
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::atoi(v.c_str());
    else if (a == "--token") o.token = v;
    else if (a == "--clients") o.clients = std::atoi(v.c_str());
    else if (a == "--rooms") o.rooms = std::atoi(v.c_str());
    else if (a == "--prefix") o.prefix = v;
    else if (a == "--warmup") o.warmup = std::atof(v.c_str());
    else if (a == "--seconds") o.seconds = std::atof(v.c_str());
  }
  asio::io_context ioc(1);
  Stats stats;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) {
    auto c = std::make_shared<Client>(ioc, o, stats, o.prefix + "-board-" + std::to_string(i % o.rooms + 1));
    clients.push_back(c);
    c->start();
  }
  // Ends 3 s after the last frame once the window has closed.
  asio::steady_timer watch(ioc);
  std::function<void()> check = [&] {
    watch.expires_after(std::chrono::milliseconds(500));
    watch.async_wait([&](beast::error_code) {
      auto now = SteadyClock::now();
      if (stats.started && now > stats.windowEnd && now - stats.last > std::chrono::seconds(3)) {
        ioc.stop();
        return;
      }
      check();
    });
  };
  check();
  ioc.run();

  std::uint64_t allMin = UINT64_MAX, allMax = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> rooms;  // key -> min, max
  for (const auto& c : clients) {
    allMin = std::min(allMin, c->all);
    allMax = std::max(allMax, c->all);
    auto [it, fresh] = rooms.try_emplace(c->roomKey, c->room, c->room);
    it->second.first = std::min(it->second.first, c->room);
    it->second.second = std::max(it->second.second, c->room);
  }
  double window = std::chrono::duration<double>(stats.windowEnd - stats.windowStart).count();
  std::printf("clients=%d failed=%d\n", stats.ready, stats.failed);
  std::printf("frames_total=%llu\n", static_cast<unsigned long long>(stats.totalFrames));
  std::printf("frames_per_second=%.0f\n", static_cast<double>(stats.windowFrames) / window);
  std::printf("latency_samples=%llu latency_over_10s=%llu\n", static_cast<unsigned long long>(stats.latencyCount),
              static_cast<unsigned long long>(stats.latencyOver));
  std::printf("latency_p50_ms=%.2f latency_p99_ms=%.2f latency_p999_ms=%.2f\n", percentile(stats, 0.5),
              percentile(stats, 0.99), percentile(stats, 0.999));
  std::printf("all_min=%llu all_max=%llu\n", static_cast<unsigned long long>(allMin),
              static_cast<unsigned long long>(allMax));
  for (const auto& [key, mm] : rooms) {
    std::printf("room %s min=%llu max=%llu\n", key.c_str(), static_cast<unsigned long long>(mm.first),
                static_cast<unsigned long long>(mm.second));
  }
  return 0;
}
