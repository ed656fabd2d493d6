// The HTTP layer in-process: routing, chains, keep-alive, limits, the worker
// pool, streaming and the client address.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "http/stream.h"
#include "middleware/cors.h"
#include "middleware/security.h"
#include "support/http_client.h"
#include "util/runtime.h"

using namespace cocoon;
using cocoon::testing::HttpConnection;
using cocoon::testing::httpRequest;

namespace {

// Streams three fixed pieces with 5 ms pauses between them; the joined body "alpha,beta,gamma" is
// what the keep-alive test expects to read back.
class Chunks : public http::StreamTask {
 public:
  // Each write is awaited, and a false result means the response can no longer be written, so the
  // task returns instead of sleeping on.
  boost::asio::awaitable<void> run(http::StreamWriter& out) override {
    // The timer is bound to the writer's executor, so the pauses run on the same executor as the
    // writes.
    boost::asio::steady_timer timer(out.executor());
    for (const char* part : {"alpha,", "beta,", "gamma"}) {
      if (!co_await out.write(part)) co_return;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
};

// Ten chunks, 100 ms apart: longer than the short time limits of the tests.
class Trickle : public http::StreamTask {
 public:
  boost::asio::awaitable<void> run(http::StreamWriter& out) override {
    boost::asio::steady_timer timer(out.executor());
    for (int i = 0; i < 10; ++i) {
      // Writes "0" to "9", so the whole body is "0123456789"; ten 100 ms pauses take about 1 s,
      // past both the 300 ms header limit and the 700 ms idle limit set by limitTimes.
      if (!co_await out.write(std::to_string(i))) co_return;
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
};

// Writes until the client goes away; records that it noticed.
class Endless : public http::StreamTask {
 public:
  explicit Endless(std::atomic<bool>& stopped) : stopped_(stopped) {}
  boost::asio::awaitable<void> run(http::StreamWriter& out) override {
    // The loop ends only when write returns false; a 16 KiB chunk per write keeps data flowing
    // until the peer's close is seen on a write.
    std::string chunk(16 * 1024, 'v');
    while (co_await out.write(chunk)) {
    }
    stopped_ = true;
  }

 private:
  // Refers to the fixture's endlessStopped_, so the fixture must outlive the task; it is atomic
  // because the test thread polls it while the server thread sets it.
  std::atomic<bool>& stopped_;
};

// start builds a Runtime, fills router_, opens the server on a free port and runs the runtime on
// thread_. Each test calls start at most once, because registering the same routes twice on
// router_ would throw.
class ServerFixture : public ::testing::Test {
 protected:
  // trusted is parsed into the trusted-proxy list, ioThreads sets the Runtime's I/O threads, and
  // tune runs after the defaults here are set, so it can override them.
  void start(std::string trusted = "", std::size_t ioThreads = 1,
             const std::function<void(http::ServerOptions&)>& tune = {}) {
    runtime_ = std::make_unique<util::Runtime>(ioThreads, 4);
    // Global middleware is added before any route; the Router test below shows that use() after
    // routes are registered throws logic_error.
    router_.use(middleware::SecurityHeaders());
    router_.use(middleware::CORS(middleware::DefaultAllowedOrigins()));
    auto api = router_.group("/api");
    // Group middleware calls next() so the route's own handler still runs; RoutesParamsAndNotFound
    // checks that X-Group appears only on routes of this group.
    api.use([](http::Context& c) {
      c.res.headers.set("X-Group", "api");
      c.next();
    });
    api.GET("/items/:id", {[](http::Context& c) { c.data(200, "text/plain", "item " + std::string(c.param("id"))); }});
    // The static "special" segment is registered after ":id", and the test still expects the
    // static route to match first.
    api.GET("/items/special", {[](http::Context& c) { c.data(200, "text/plain", "special"); }});
    api.GET("/items/:id/parts/:part", {[](http::Context& c) {
              c.data(200, "text/plain", std::string(c.param("id")) + "/" + std::string(c.param("part")));
            }});
    // abortWithError ends the chain, so the second handler must not run and the reply is the JSON
    // error object with status 401.
    api.GET("/guarded", {[](http::Context& c) { c.abortWithError(401, "no"); },
                         [](http::Context& c) { c.data(200, "text/plain", "must not run"); }});
    // Bodies over maxBodyBytes (1024 below) never reach this handler; the server answers 413
    // first.
    api.POST("/echo", {[](http::Context& c) { c.data(200, "text/plain", c.req.body); }});
    // For "?q=a+b%26c&q=second" the first q is used and decoded: "+" becomes a space and "%26"
    // becomes "&", giving "a b&c"; with no q the fallback "-" is returned.
    api.GET("/query", {[](http::Context& c) { c.data(200, "text/plain", c.req.queryOr("q", "-")); }});
    api.GET("/ip", {[](http::Context& c) { c.data(200, "text/plain", c.req.clientIp); }});
    // Any exception from a handler is turned by the server into a 500 with a JSON error body.
    api.GET("/throw", {[](http::Context&) -> void { throw std::runtime_error("boom"); }});
    // Uses the default execution mode; BlockingHandlersDoNotStallTheIoThread relies on this 400 ms
    // sleep not holding the only I/O thread.
    api.GET("/slow", {[](http::Context& c) {
              std::this_thread::sleep_for(std::chrono::milliseconds(400));
              c.data(200, "text/plain", "slow");
            }});
    // An Inline route answers at once and serves as the quick probe in the blocking tests.
    api.GET("/fast", {[](http::Context& c) { c.data(200, "text/plain", "fast"); }}, http::Exec::Inline);
    // The first handler counts its runs in guardRuns_. The second calls offload(); on the inline
    // pass it returns true and the handler stops, then the chain resumes on a worker in this same
    // handler, so the body is "worker" and guardRuns_ stays at 1.
    api.GET("/offload",
            {[this](http::Context& c) {
               ++guardRuns_;
               c.next();
             },
             [](http::Context& c) {
               if (c.offload()) return;  // the blocking part goes to a worker
               std::this_thread::sleep_for(std::chrono::milliseconds(400));
               c.data(200, "text/plain", c.onWorker() ? "worker" : "io");
             }},
            http::Exec::Inline);
    // The header is set on c.res before stream() is called, and the answer goes out with chunked
    // transfer encoding.
    api.GET("/stream", {[](http::Context& c) {
              c.res.headers.set("Content-Type", "text/plain");
              c.stream(std::make_shared<Chunks>());
            }});
    api.GET("/trickle", {[](http::Context& c) { c.stream(std::make_shared<Trickle>()); }}, http::Exec::Inline);
    // Captures this so the task gets a reference to the fixture's flag.
    api.GET("/endless", {[this](http::Context& c) { c.stream(std::make_shared<Endless>(endlessStopped_)); }},
            http::Exec::Inline);
    http::ServerOptions options;
    // 1024 bytes: the oversize test sends 2048 bytes, or three 0x200 (512-byte) chunks, 1536 bytes
    // in all.
    options.maxBodyBytes = 1024;
    // parse returns "" on success and an error text otherwise; an ASSERT failing inside this
    // helper returns only from start, not from the test.
    ASSERT_EQ(options.trustedProxies.parse(trusted), "");
    if (tune) tune(options);
    server_ = std::make_unique<http::Server>(*runtime_, router_, std::move(options));
    // Port 0 lets the OS pick a free port; port() then reports the one that was bound.
    ASSERT_EQ(server_->listen(0), "");
    port_ = server_->port();
    // run() blocks this thread until TearDown calls stop().
    thread_ = std::thread([this] { runtime_->run(); });
  }

  // Stops the runtime and joins its thread before destroying the server and runtime, so no handler
  // is still running against freed objects; runtime_ is null when start was never called.
  void TearDown() override {
    if (runtime_) runtime_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    runtime_.reset();
  }

  http::Router router_;
  std::unique_ptr<util::Runtime> runtime_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the offload route increments it on a server thread while the test thread reads
  // it.
  std::atomic<int> guardRuns_{0};
  std::atomic<bool> endlessStopped_{false};
};

}  // namespace

// Every case, 404s included, must also carry the X-Frame-Options header from the global security
// middleware. A trailing slash, a missing segment, the wrong method and wrong letter case each
// give 404, and HEAD gets 404 with an empty body.
TEST_F(ServerFixture, RoutesParamsAndNotFound) {
  start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/items/42", 200, "item 42"},
      {"GET", "/api/items/special", 200, "special"},  // static beats the parameter
      {"GET", "/api/items/7/parts/x", 200, "7/x"},
      {"GET", "/api/items/%41%42", 200, "item AB"},  // parameters are decoded
      {"GET", "/api/items/42/", 404, "404 page not found"},
      {"GET", "/api/items", 404, "404 page not found"},
      {"POST", "/api/items/42", 404, "404 page not found"},
      {"HEAD", "/api/items/42", 404, ""},
      {"GET", "/API/items/42", 404, "404 page not found"},
      {"GET", "/api/guarded", 401, R"({"error":"no"})"},
      {"GET", "/api/query?q=a+b%26c&q=second", 200, "a b&c"},
      {"GET", "/api/query?x=1", 200, "-"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << "global middleware runs for " << c.target;
  }
  auto matched = httpRequest(port_, "GET", "/api/items/1");
  EXPECT_EQ(matched.header("X-Group"), "api");
  auto unmatched = httpRequest(port_, "GET", "/api/nothing");
  EXPECT_FALSE(unmatched.hasHeader("X-Group")) << "group middleware runs only for its routes";
}

// Three echo requests, a chunked stream and one more request all travel over one connection, so
// each answer, including the chunked one, must end exactly where the next begins.
TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  for (int i = 0; i < 3; ++i) {
    auto r = conn.request("POST", "/api/echo", {}, "body " + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body " + std::to_string(i));
  }
  auto s = conn.request("GET", "/api/stream");
  EXPECT_EQ(s.body, "alpha,beta,gamma");
  EXPECT_TRUE(s.chunked);
  auto after = conn.request("GET", "/api/items/9");
  EXPECT_EQ(after.body, "item 9") << "the connection survives a streamed answer";
}

// 2048 bytes is over the 1024-byte limit: the answer is 413 with the error JSON, still carries the
// security header, and the server then closes the connection.
TEST_F(ServerFixture, OversizedBodyIsRefusedAndTheConnectionClosed) {
  start();
  HttpConnection conn(port_);
  auto r = conn.request("POST", "/api/echo", {}, std::string(2048, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"请求体过大"})");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(conn.closedByPeer());

  // The limit also applies to a chunked body: three 512-byte chunks add up to 1536 bytes.
  HttpConnection chunked(port_);
  std::string req = "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req += "200\r\n" + std::string(512, 'y') + "\r\n";
  req += "0\r\n\r\n";
  chunked.sendRaw(req);
  EXPECT_EQ(chunked.readResponse().status, 413);
}

// The client sends only the headers and waits for the interim 100 before sending the body; without
// that interim answer the first readResponse would not see status 100.
TEST_F(ServerFixture, ExpectContinueGetsTheBodyRead) {
  start();
  HttpConnection conn(port_);
  conn.sendRaw("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = conn.readResponse();
  EXPECT_EQ(interim.status, 100);
  conn.sendRaw("hello");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

// Each raw request uses a fresh connection: a bad percent escape in the path, a line with no
// method or version, and a target without a leading slash.
TEST_F(ServerFixture, MalformedRequestsGet400) {
  start();
  for (const char* raw : {"GET /api/items/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "NOT-HTTP\r\n\r\n",
                          "GET noslash HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    HttpConnection conn(port_);
    conn.sendRaw(raw);
    EXPECT_EQ(conn.readResponse().status, 400) << raw;
  }
}

TEST_F(ServerFixture, HandlerExceptionBecomesA500AndTheServerLivesOn) {
  start();
  auto r = httpRequest(port_, "GET", "/api/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"服务器内部错误"})");
  // A normal request after the 500 shows the server keeps serving.
  EXPECT_EQ(httpRequest(port_, "GET", "/api/items/1").status, 200);
}

// The slow request gets a 100 ms head start so it is inside its 400 ms sleep; the fast and item
// requests must still finish first. slowDone is written on the other thread and only read after
// join().
TEST_F(ServerFixture, BlockingHandlersDoNotStallTheIoThread) {
  start("", 1);  // a single I/O thread: a blocked one would serialise everything
  std::atomic<int> order{0};
  int slowDone = 0, fastDone = 0;
  std::thread slow([&] {
    EXPECT_EQ(httpRequest(port_, "GET", "/api/slow").body, "slow");
    slowDone = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(httpRequest(port_, "GET", "/api/fast").body, "fast");
  EXPECT_EQ(httpRequest(port_, "GET", "/api/items/3").body, "item 3");
  fastDone = ++order;
  slow.join();
  EXPECT_LT(fastDone, slowDone);
}

// While the offloaded handler sleeps on a worker, the single I/O thread must still answer
// /api/fast, so slowDone is still false at that point.
TEST_F(ServerFixture, InlineRoutesOffloadTheirBlockingPart) {
  start("", 1);
  std::string slowBody;
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    slowBody = httpRequest(port_, "GET", "/api/offload").body;
    slowDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(httpRequest(port_, "GET", "/api/fast").body, "fast");
  EXPECT_FALSE(slowDone) << "the I/O thread answered while the offloaded handler slept";
  slow.join();
  EXPECT_EQ(slowBody, "worker");
  EXPECT_EQ(guardRuns_, 1) << "handlers before the offloading one are not run again";
}

// Reading at least one byte proves the stream has started; leaving the block closes the socket
// while the producer is still writing.
TEST_F(ServerFixture, StreamStopsWhenTheClientLeaves) {
  start();
  {
    HttpConnection conn(port_);
    conn.sendRaw("GET /api/endless HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(conn.fd(), buf, sizeof buf, 0), 0);
  }  // closed with the stream still running
  // Polls for up to 200 × 25 ms = 5 s for the producer to notice the close.
  for (int i = 0; i < 200 && !endlessStopped_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(endlessStopped_) << "the producer learns that its client is gone";
  EXPECT_EQ(httpRequest(port_, "GET", "/api/items/5").body, "item 5");
}

// 150 connections each send 1 to 12 pieces drawn at random; the fixed seed repeats the same
// sequence on every run. Only the server's survival is checked.
TEST_F(ServerFixture, GarbageNeverTakesTheServerDown) {
  start();
  std::mt19937 rng(20261215);
  const std::string pieces[] = {"GET ", "POST ", "/api/", "items/", "%", "%zz", "?", "&", "=", " HTTP/1.1", "\r\n",
                                "Content-Length: ", "999999999999", "-1", "Transfer-Encoding: chunked", "\r\n\r\n",
                                "ffffffff\r\n", "\x00", "\xff\xfe", "Expect: 100-continue", "{\"a\":", "Host: x"};
  for (int i = 0; i < 150; ++i) {
    std::string req;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) req += pieces[rng() % std::size(pieces)];
    HttpConnection conn(port_);
    conn.sendRaw(req);
    ::shutdown(conn.fd(), SHUT_WR);
    conn.readResponse();
  }
  EXPECT_EQ(httpRequest(port_, "GET", "/api/items/1").body, "item 1");
}

// With no trusted proxies, both forwarding headers are ignored and the peer's own loopback address
// is reported.
TEST_F(ServerFixture, ForwardedAddressOnlyFromTrustedProxies) {
  start();
  cocoon::testing::HeaderList forwarded = {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}, {"X-Real-IP", "198.51.100.7"}};
  EXPECT_EQ(httpRequest(port_, "GET", "/api/ip", forwarded).body, "127.0.0.1");
}

// The loopback peer is trusted here, so the first address in X-Forwarded-For or the X-Real-IP
// value is used; an unparseable value or no header falls back to the peer address.
TEST_F(ServerFixture, TrustedProxyForwardsTheClient) {
  start("10.0.0.0/8, 127.0.0.1");
  EXPECT_EQ(httpRequest(port_, "GET", "/api/ip", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}).body, "203.0.113.9");
  EXPECT_EQ(httpRequest(port_, "GET", "/api/ip", {{"X-Real-IP", "198.51.100.7"}}).body, "198.51.100.7");
  EXPECT_EQ(httpRequest(port_, "GET", "/api/ip", {{"X-Forwarded-For", "not-an-ip"}}).body, "127.0.0.1");
  EXPECT_EQ(httpRequest(port_, "GET", "/api/ip").body, "127.0.0.1");
}

namespace {
// Milliseconds from start until the server closes the connection (unread
// data is skipped), or -1 when it is still open waitMs after start.
int closesAfter(HttpConnection& conn, int waitMs,
                std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
  // Time is measured from start, which callers may share so that several connections are timed
  // from one moment.
  auto elapsed = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  char buf[4096];
  while (elapsed() < waitMs) {
    pollfd p{conn.fd(), POLLIN, 0};
    // Waits only for the time that is left; a timeout or a poll error ends the loop and gives -1.
    if (poll(&p, 1, waitMs - elapsed()) <= 0) break;
    // A recv result of 0 (orderly close) or an error counts as closed; any data received is thrown
    // away and the wait goes on.
    if (::recv(conn.fd(), buf, sizeof buf, 0) <= 0) return elapsed();
  }
  return -1;
}

// Header limit 300 ms, idle limit 700 ms; the lower bounds in the tests sit 50 ms under these.
void limitTimes(http::ServerOptions& o) {
  o.headerTimeout = std::chrono::milliseconds(300);
  o.idleTimeout = std::chrono::milliseconds(700);
}
}  // namespace

// All four connections are opened together and timed from one shared start. A -1 result also fails
// EXPECT_GE, so each must be closed within 3 s; a stalled body is bounded like an unfinished
// header.
TEST_F(ServerFixture, SlowOrSilentClientsAreClosedAfterTheLimits) {
  start("", 1, limitTimes);
  struct Case {
    const char* what;
    std::string sent;
    int atLeastMs;
  } cases[] = {
      {"silent connection", "", 250},
      {"half a header", "GET /api/items/1 HTTP/1.1\r\nHost: x\r\n", 250},
      {"stalled body", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 250},
      {"idle after an answer", "GET /api/items/1 HTTP/1.1\r\nHost: x\r\n\r\n", 650},
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (const auto& c : cases) {
    conns.push_back(std::make_unique<HttpConnection>(port_));
    conns.back()->sendRaw(c.sent);
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    int ms = closesAfter(*conns[i], 3000, start);
    EXPECT_GE(ms, cases[i].atLeastMs) << cases[i].what;
  }
}

// The 8-byte body arrives over about 800 ms in 100 ms steps, longer than both limits in total but
// with each gap under 300 ms, and it is still read whole.
TEST_F(ServerFixture, SteadyClientsAndStreamsOutlastTheLimits) {
  start("", 1, limitTimes);
  // A body that keeps coming is read whole, however long it takes in total.
  HttpConnection slowBody(port_);
  slowBody.sendRaw("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
  for (char ch : std::string("trickled")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slowBody.sendRaw(std::string(1, ch));
  }
  EXPECT_EQ(slowBody.readResponse().body, "trickled");

  // A streamed answer runs past both limits, and the connection serves on.
  HttpConnection stream(port_);
  auto r = stream.request("GET", "/api/trickle");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(stream.request("GET", "/api/items/2").body, "item 2");

  // Each request on a kept-alive connection gets its own idle allowance.
  HttpConnection kept(port_);
  // Three 400 ms pauses total 1.2 s, past the 700 ms idle limit, but each single pause is under
  // it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kept.request("GET", "/api/items/3").status, 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

// With maxConnections 2, a third connection must be closed in under 1 s. After a is closed the
// server needs a moment to see it, so the retry loop tries for up to 40 × 50 ms = 2 s.
TEST_F(ServerFixture, ConnectionsPastTheBoundAreClosedAtOnce) {
  start("", 1, [](http::ServerOptions& o) { o.maxConnections = 2; });
  auto a = std::make_unique<HttpConnection>(port_);
  HttpConnection b(port_);
  ASSERT_EQ(a->request("GET", "/api/items/1").status, 200);
  ASSERT_EQ(b.request("GET", "/api/items/1").status, 200);
  HttpConnection third(port_);
  int ms = closesAfter(third, 2000);
  EXPECT_GE(ms, 0) << "the third connection is closed";
  EXPECT_LT(ms, 1000);
  a.reset();  // a place frees up once the server sees the close
  int status = 0;
  for (int i = 0; i < 40 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = httpRequest(port_, "GET", "/api/items/4").status;
  }
  EXPECT_EQ(status, 200);
}

// An empty list parses and trusts nothing. Ranges, single IPv4 and IPv6 addresses are accepted, an
// IPv4-mapped IPv6 address matches its IPv4 entry, and a /33 prefix or a host name gives a
// non-empty error.
TEST(TrustedProxies, ParsesAddressesAndRanges) {
  http::TrustedProxies t;
  EXPECT_EQ(t.parse(""), "");
  EXPECT_FALSE(t.contains("127.0.0.1"));
  EXPECT_EQ(t.parse("192.168.0.0/16,::1, 10.1.2.3"), "");
  EXPECT_TRUE(t.contains("192.168.44.1"));
  EXPECT_FALSE(t.contains("192.169.0.1"));
  EXPECT_TRUE(t.contains("::1"));
  EXPECT_TRUE(t.contains("10.1.2.3"));
  EXPECT_TRUE(t.contains("::ffff:10.1.2.3"));
  EXPECT_FALSE(t.contains("10.1.2.4"));
  EXPECT_NE(t.parse("10.0.0.0/33"), "");
  EXPECT_NE(t.parse("proxy.local"), "");
}

// Registering the same route twice, or a parameter with a different name at the same position,
// throws invalid_argument; use() after routes exist throws logic_error. Empty handler lists are
// accepted at registration.
TEST(Router, RejectsConflictingRegistrations) {
  http::Router r;
  auto g = r.group("/v");
  g.GET("/a/:id", {});
  EXPECT_THROW(g.GET("/a/:id", {}), std::invalid_argument);
  EXPECT_THROW(g.GET("/a/:other/x", {}), std::invalid_argument);
  EXPECT_THROW(r.use([](http::Context&) {}), std::logic_error);
}
