#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <ctime>
#include <optional>

#include "http/stream.h"
#include "http/upgrade.h"
#include "util/format.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/strings.h"

namespace cocoon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using tcp_stream = beast::tcp_stream;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The Date header, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Answers a request the parser could not make sense of and ends the connection.
asio::awaitable<void> rejectRaw(tcp_stream& stream, int status, std::string_view text,
                                std::chrono::nanoseconds timeout) {
  stream.expires_after(timeout);
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::to_string(status) + " " + std::string(text);
  co_await asio::async_write(stream, asio::buffer(reply), kTuple);
}

// A handler failed unexpectedly: a clean 500, and the process lives on.
void failRequest(Context& ctx, const std::exception& e) {
  log::Error("请求处理异常", {{"method", ctx.req.method}, {"path", ctx.req.path}, {"err", e.what()}});
  ctx.stream(nullptr);
  ctx.error(500, "服务器内部错误");
}

class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(tcp_stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  asio::awaitable<bool> write(std::string_view chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;
    boost::system::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(chunk.data(), chunk.size()), kTuple);
    }
    if (ec) failed_ = true;
    co_return !failed_;
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  bool failed() const { return failed_; }

 private:
  tcp_stream& stream_;
  bool chunked_;
  bool failed_ = false;
};

}  // namespace

// At most one record per interval for a condition that may repeat in a
// tight loop (accept failures, refused connections).
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration every) : every_(every) {}
  bool due() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < every_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point last_{};
};

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(util::Runtime& r, const Router& rt, ServerOptions o) : runtime(r), router(rt), options(std::move(o)) {}

  util::Runtime& runtime;
  const Router& router;
  ServerOptions options;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::size_t> openConnections{0};

  // Holds one of the maxConnections places for the life of a session.
  struct Slot {
    std::atomic<std::size_t>& open;
    ~Slot() { --open; }
  };

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> runOnWorkers(Context& ctx);
  void runChain(Context& ctx, bool worker);
  asio::awaitable<bool> writeResponse(tcp_stream& stream, Context& ctx, bool keepAlive);
  template <class Serializer>
  asio::awaitable<bool> writeSteadily(tcp_stream& stream, Serializer& sr);
  asio::awaitable<bool> writeStream(tcp_stream& stream, Context& ctx, bool keepAlive);
};

Server::Server(util::Runtime& runtime, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(runtime, router, std::move(options))) {}

Server::~Server() {
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  }
}

std::string Server::listen(std::int64_t port) {
  if (port < 0 || port > 65535) return "listen tcp: address " + util::itoa(port) + ": invalid port";
  auto& io = impl_->runtime.io();
  boost::system::error_code ec;
  tcp::acceptor acc(io);
  // Dual-stack like ":port" elsewhere; fall back to IPv4 where IPv6 is off.
  acc.open(tcp::v6(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  if (ec) {
    acc = tcp::acceptor(io);
    acc.open(tcp::v4(), ec);
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  }
  std::string where = "listen tcp :" + util::itoa(port) + ": ";
  if (ec) return where + "socket: " + lowerFirst(ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return where + "bind: " + lowerFirst(ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + lowerFirst(ec.message());
  impl_->acceptor.emplace(std::move(acc));
  asio::co_spawn(io, impl_->acceptLoop(), asio::detached);
  return {};
}

std::uint16_t Server::port() const {
  if (!impl_->acceptor) return 0;
  boost::system::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(runtime.io());
  Throttle acceptWarn(std::chrono::seconds(1)), fullWarn(std::chrono::seconds(1));
  for (;;) {
    // Each connection on a strand of its own: the I/O context runs on several
    // threads, and the stream's time-limit handler must never run beside the
    // session that uses the same socket.
    auto [ec, socket] = co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(runtime.io())), kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or similar: the connection stays queued, so
      // retrying at once would spin. Wait a little; say so once a second.
      if (acceptWarn.due()) log::Warn("接受连接失败", {{"err", ec.message()}});
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    if (openConnections.load() >= options.maxConnections) {
      // Accepted and closed at once: the client learns, and the queue drains.
      if (fullWarn.due()) log::Warn("连接数已达上限", {{"max", static_cast<std::int64_t>(options.maxConnections)}});
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++openConnections;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

void Server::Impl::runChain(Context& ctx, bool worker) {
  try {
    if (worker) {
      ctx.runOnWorker();
    } else {
      ctx.next();
    }
  } catch (const std::exception& e) {
    failRequest(ctx, e);
  }
}

asio::awaitable<void> Server::Impl::runOnWorkers(Context& ctx) {
  // Named rather than written inside the co_await: GCC 12 destroys a lambda
  // that is a temporary of a co_await expression twice (with a captured
  // executor, that released the connection's strand early).
  auto toWorkers = [this, &ctx](auto handler) {
    asio::post(runtime.workers(), [this, &ctx, handler = std::move(handler)]() mutable {
      runChain(ctx, true);
      // Back on the connection's own executor (the handler's), not the worker.
      asio::post(std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(toWorkers), asio::use_awaitable);
}

namespace {
template <typename Message>
void copyHeaders(Message& m, const Context& ctx, bool keepAlive) {
  for (const auto& [name, value] : ctx.res.headers.all()) m.insert(name, value);
  m.set(bhttp::field::date, httpDate());
  m.keep_alive(keepAlive);
}
}  // namespace

// Writes a whole message, allowing no more than the header limit between two
// pieces that leave: a client that stops reading cannot hold the connection.
template <class Serializer>
asio::awaitable<bool> Server::Impl::writeSteadily(tcp_stream& stream, Serializer& sr) {
  while (!sr.is_done()) {
    stream.expires_after(options.headerTimeout);
    auto [ec, n] = co_await bhttp::async_write_some(stream, sr, kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Server::Impl::writeResponse(tcp_stream& stream, Context& ctx, bool keepAlive) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(ctx.res.status), ctx.req.version);
  copyHeaders(res, ctx, keepAlive);
  if (ctx.req.method == "HEAD") {
    res.content_length(ctx.res.body.size());
  } else if (ctx.res.status == 204 || ctx.res.status == 304 || ctx.res.status < 200) {
    // These statuses carry neither a body nor a length.
  } else {
    res.body() = std::move(ctx.res.body);
    res.prepare_payload();
  }
  bhttp::response_serializer<bhttp::string_body> sr(res);
  co_return co_await writeSteadily(stream, sr);
}

asio::awaitable<bool> Server::Impl::writeStream(tcp_stream& stream, Context& ctx, bool keepAlive) {
  bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(ctx.res.status), ctx.req.version);
  bool chunked = !ctx.res.headers.has("Content-Length") && ctx.req.version >= 11;
  // Without chunking the end of the body is the end of the connection.
  copyHeaders(res, ctx, keepAlive && chunked);
  if (chunked) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  // A streamed answer lasts as long as its producer: no time limit.
  stream.expires_never();
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  ChunkWriter writer(stream, chunked);
  try {
    co_await ctx.streamTask()->run(writer);
  } catch (const std::exception& e) {
    log::Error("流式响应异常", {{"path", ctx.req.path}, {"err", e.what()}});
    co_return false;
  }
  if (writer.failed() || !chunked) co_return false;
  auto [ec2, n2] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
  co_return !ec2 && keepAlive;
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  auto self = shared_from_this();
  Slot slot{openConnections};
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string() : normalizeIp(remote.address().to_string());
  tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto limit = options.headerTimeout;
  // A peer that went quiet or away gets no answer; anything else malformed does.
  auto quietEnd = [](const boost::system::error_code& e) {
    return e == bhttp::error::end_of_stream || e == asio::error::eof || e == asio::error::connection_reset ||
           e == asio::error::operation_aborted || e == beast::error::timeout || e == bhttp::error::partial_message;
  };

  for (bool first = true;; first = false) {
    // Keep-alive: the next request may take the idle limit to start; the
    // header limit runs from its first byte.
    if (!first && buffer.size() == 0) {
      stream.expires_after(options.idleTimeout);
      auto [e, got] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (e) break;
      buffer.commit(got);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser.body_limit(options.maxBodyBytes);

    stream.expires_after(limit);
    auto [readErr, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    // A declared length over the bound fails once the header is complete.
    bool tooLarge = readErr == bhttp::error::body_limit;
    if (readErr && !tooLarge) {
      if (readErr == bhttp::error::header_limit) {
        co_await rejectRaw(stream, 431, "Request Header Fields Too Large", limit);
      } else if (!quietEnd(readErr)) {
        co_await rejectRaw(stream, 400, "Bad Request", limit);
      }
      break;
    }
    auto& head = parser.get();
    if (!tooLarge && !parser.is_done()) {
      if (util::iequals(head[bhttp::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limit);
        auto [e, w] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (e) break;
      }
      // The body must keep coming: the limit holds between two reads, not
      // for the whole body, so a large upload on a slow link still arrives.
      boost::system::error_code bodyErr;
      while (!parser.is_done() && !bodyErr) {
        stream.expires_after(limit);
        std::tie(bodyErr, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
      }
      if (bodyErr == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (bodyErr) {
        if (!quietEnd(bodyErr)) co_await rejectRaw(stream, 400, "Bad Request", limit);
        break;
      }
    }

    bhttp::request<bhttp::string_body> msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    auto path = util::unescapePath(rawPath);
    if (!path || path->empty() || (*path)[0] != '/') {
      co_await rejectRaw(stream, 400, "Bad Request", limit);
      break;
    }
    req.path = std::move(*path);
    for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    req.remoteIp = peer;
    req.clientIp = clientIp(peer, req.headers, options.trustedProxies);
    bool keepAlive = msg.keep_alive() && !tooLarge;

    Match match;
    if (!tooLarge) match = router.match(req.method, req.path);
    const std::vector<Handler>* chain = match.route ? &match.route->chain : &router.notFoundChain();
    Context ctx(req, chain, std::move(match.params));
    if (!match.route) ctx.res.status = tooLarge ? 413 : 404;

    if (match.route && match.route->exec == Exec::Worker) {
      co_await runOnWorkers(ctx);
    } else {
      runChain(ctx, false);
      // A handler found it has to block: the rest of the chain goes to a worker.
      if (ctx.offloadRequested()) co_await runOnWorkers(ctx);
    }
    if (auto step = ctx.asyncStep()) {
      try {
        co_await step->fn(ctx);
      } catch (const std::exception& e) {
        failRequest(ctx, e);
      }
    }
    if (match.route && ctx.upgradeTask()) {
      // The connection leaves HTTP: the task owns it from here on.
      auto task = ctx.upgradeTask();
      Headers headers = std::move(ctx.res.headers);
      ctx.runFinish();
      task->run(stream.release_socket(), std::move(req), std::move(headers));
      co_return;
    }
    if (!match.route && !ctx.res.written) {
      if (tooLarge) {
        ctx.error(413, "请求体过大");
      } else {
        ctx.data(404, "text/plain", "404 page not found");
      }
    }

    bool ok = ctx.streamTask() ? co_await writeStream(stream, ctx, keepAlive)
                               : co_await writeResponse(stream, ctx, keepAlive);
    ctx.runFinish();
    if (!ok || !keepAlive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace cocoon::http
