#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>

namespace cocoon::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  bool reading = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;
  int closeCode = 0;

  void readLoop() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        closeCode = ws.reason().code;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      cv.notify_all();
      readLoop();
    });
  }
};

WsClient::WsClient(int port, const std::string& target) : WsClient(port, target, Options{}) {}

WsClient::WsClient(int port, const std::string& target, Options options) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  beast::error_code ec;
  auto& sock = im.ws.next_layer();
  sock.open(tcp::v4(), ec);
  if (options.receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  sock.connect(ep, ec);
  if (ec) {
    error_ = ec.message();
    return;
  }
  auto headers = options.headers;
  im.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  bool done = false;
  im.ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  im.ioc.run_for(std::chrono::seconds(10));
  status_ = res.result_int();
  if (!done || ec) {
    error_ = done ? ec.message() : "handshake timed out";
    return;
  }
  connected_ = true;
  im.ioc.restart();
  im.guard.emplace(im.ioc.get_executor());
  im.thread = std::thread([&im] { im.ioc.run(); });
  if (options.reading) resume();
}

WsClient::~WsClient() {
  auto& im = *impl_;
  if (im.thread.joinable()) {
    asio::post(im.ioc, [&im] {
      beast::error_code ec;
      im.ws.next_layer().close(ec);
    });
    im.guard.reset();
    im.ioc.stop();
    im.thread.join();
  }
}

void WsClient::resume() {
  auto& im = *impl_;
  asio::post(im.ioc, [&im] {
    if (im.reading) return;
    im.reading = true;
    im.readLoop();
  });
}

void WsClient::send(const std::string& text) {
  auto& im = *impl_;
  std::promise<void> sent;
  asio::post(im.ioc, [&im, &text, &sent] {
    im.ws.text(true);
    im.ws.async_write(asio::buffer(text), [&sent](beast::error_code, std::size_t) { sent.set_value(); });
  });
  sent.get_future().wait_for(std::chrono::seconds(5));
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  std::unique_lock lock(im.mu);
  if (!im.cv.wait_for(lock, timeout, [&] { return !im.messages.empty() || im.closed; })) return std::nullopt;
  if (im.messages.empty()) return std::nullopt;
  std::string m = std::move(im.messages.front());
  im.messages.pop_front();
  return m;
}

std::vector<std::string> WsClient::until(const std::string& fragment, std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!m) break;
    out.push_back(*m);
    if (m->find(fragment) != std::string::npos) break;
  }
  return out;
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  std::unique_lock lock(im.mu);
  return im.cv.wait_for(lock, timeout, [&] { return im.closed; });
}

int WsClient::closeCode() {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

std::size_t WsClient::pending() {
  std::lock_guard lock(impl_->mu);
  return impl_->messages.size();
}

}  // namespace cocoon::testing
