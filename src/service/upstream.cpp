/*
 * Opens a plain HTTP GET to the media server and hands back its answer so the body can be pulled
 * in pieces. open parses the http URL, resolves and connects under a timeout, writes the request
 * and reads only the header. It then moves the socket, read buffer and parser, held together in
 * Impl, into a new UpstreamStream. Status and header fields are copied out at that moment. read
 * continues on the same stream, buffer and parser, so it follows where open stopped reading.
 */
#include "service/upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <limits>

namespace cocoon::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// as_tuple makes each awaited operation yield (error_code, result) instead of throwing, so every
// step below checks its own error and reports it through the error string.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The largest number of body bytes one read call hands back.
constexpr std::size_t kChunk = 64 * 1024;

struct UpstreamStream::Impl {
  explicit Impl(asio::any_io_executor ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // The parser keeps its state across read calls; its buffer_body is pointed at the caller's chunk
  // before each read instead of storing the body itself.
  bhttp::response_parser<bhttp::buffer_body> parser;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string chunk;
};

UpstreamStream::UpstreamStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpstreamStream::~UpstreamStream() = default;
int UpstreamStream::status() const { return impl_->status; }
const std::vector<std::pair<std::string, std::string>>& UpstreamStream::headers() const { return impl_->headers; }

asio::awaitable<std::unique_ptr<UpstreamStream>> UpstreamStream::open(std::string url,
                                                                     std::chrono::milliseconds connectTimeout,
                                                                     std::string& error) {
  std::string where = "GET " + url + ": ";
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    error = where + u.error().message();
    co_return nullptr;
  }
  if (u->scheme() != "http") {
    error = where + "unsupported protocol scheme \"" + std::string(u->scheme()) + "\"";
    co_return nullptr;
  }
  std::string host(u->encoded_host());
  // An IPv6 literal arrives as "[::1]"; the resolver wants it without brackets, while the Host
  // header below keeps the original form.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target(u->encoded_resource());
  if (target.empty() || target[0] != '/') target.insert(0, "/");

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (rerr) {
    error = where + "dial tcp: lookup " + host + ": " + rerr.message();
    co_return nullptr;
  }
  // The deadline covers connecting only; the resolve above is not bounded by it.
  impl->stream.expires_after(connectTimeout);
  auto [cerr, ep] = co_await impl->stream.async_connect(endpoints, kTuple);
  if (cerr) {
    error = where + "dial tcp " + host + ":" + port + ": " +
            (cerr == beast::error::timeout ? std::string("i/o timeout") : cerr.message());
    co_return nullptr;
  }
  impl->stream.expires_never();  // a live stream runs as long as it runs

  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, std::string(u->encoded_host_and_port()));
  req.set(bhttp::field::user_agent, "cocoon");
  auto [werr, wn] = co_await bhttp::async_write(impl->stream, req, kTuple);
  if (werr) {
    error = where + werr.message();
    co_return nullptr;
  }
  // Lifts the parser's default body size limit so a long-running stream is not cut off by it.
  impl->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto [herr, hn] = co_await bhttp::async_read_header(impl->stream, impl->buffer, impl->parser, kTuple);
  if (herr) {
    error = where + herr.message();
    co_return nullptr;
  }
  const auto& res = impl->parser.get();
  impl->status = static_cast<int>(res.result_int());
  // Fields are copied in order with duplicates kept, so status() and headers() need no parser
  // access later.
  for (const auto& field : res) impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  co_return std::unique_ptr<UpstreamStream>(new UpstreamStream(std::move(impl)));
}

asio::awaitable<bool> UpstreamStream::read(std::string& chunk, std::string& error) {
  chunk.clear();
  auto& p = impl_->parser;
  while (!p.is_done()) {
    // Each pass offers a fresh kChunk-byte window; the parser writes body bytes into it and lowers
    // body().size by the amount written.
    chunk.resize(kChunk);
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read_some(impl_->stream, impl_->buffer, p, kTuple);
    // Bytes received are kChunk minus the space left: 4096 left means 61440 bytes arrived.
    chunk.resize(kChunk - p.get().body().size);
    // need_buffer only means the window is full, which is a normal stop here.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof) {
      // The media server closed a body without a length: that is its end.
      if (!p.get().has_content_length() && !p.get().chunked()) co_return true;
    }
    // A close before the end of a body with a length or chunked framing lands here as an error.
    if (ec) {
      error = ec.message();
      co_return false;
    }
    // A read that consumes only framing, such as a chunk size line, leaves chunk empty and loops;
    // any body bytes are returned at once.
    if (!chunk.empty()) co_return true;
  }
  // A finished parser yields an empty chunk, which the caller takes as the end of the body.
  co_return true;
}

}  // namespace cocoon::service
