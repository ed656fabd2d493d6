#include "ws/hub.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "http/upgrade.h"
#include "middleware/auth.h"
#include "middleware/token_blacklist.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace cocoon::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Frame = std::shared_ptr<const std::string>;

namespace {

constexpr const char* kQueueFull = "WebSocket 客户端发送缓冲区满，丢弃消息";
// Frames gathered into one write at most.
constexpr std::size_t kMaxGather = 64;
// After the client's close frame, how long our answer may take to leave.
constexpr auto kCloseGrace = std::chrono::seconds(5);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// One unmasked, unfragmented frame as the server sends it.
Frame encodeFrame(std::uint8_t opcode, std::string_view payload) {
  auto out = std::make_shared<std::string>();
  out->reserve(payload.size() + 10);
  out->push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    out->push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out->push_back(static_cast<char>(126));
    out->push_back(static_cast<char>(n >> 8));
    out->push_back(static_cast<char>(n & 0xFF));
  } else {
    out->push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out->append(payload);
  return out;
}

// {"data":<data>,"event":<event>} as one text frame.
Frame eventFrame(std::string_view event, std::string_view data) {
  std::string text;
  text.reserve(data.size() + event.size() + 22);
  util::JsonWriter w(text);
  w.beginObject();
  w.key("data").raw(data);
  w.key("event").string(event);
  w.endObject();
  return encodeFrame(0x1, text);
}

const Frame& pingFrame() {
  static const Frame f = encodeFrame(0x9, "");
  return f;
}

std::string deviceRoom(std::string_view deviceKey) {
  std::string room = "device:";
  room += deviceKey;
  return room;
}

// The token from the first source that has one: ?auth.token=, ?token=, then
// an Authorization header spelled exactly "Bearer <token>".
std::string findToken(const http::Request& req) {
  for (const char* key : {"auth.token", "token"}) {
    if (auto v = req.query(key); v && !v->empty()) return *v;
  }
  std::string_view header = req.headers.get("Authorization");
  if (header.starts_with("Bearer ")) return std::string(header.substr(7));
  return {};
}

bool hasToken(std::string_view list, std::string_view token) {
  for (auto part : util::split(list, ',')) {
    if (util::iequals(util::trimSpace(part), token)) return true;
  }
  return false;
}

std::string textMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// A client message: {"event": name, "deviceKey": key} or [name, {"deviceKey": key}].
std::pair<std::string, std::string> parseMessage(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return {};
  if (v.is_object()) return {textMember(v.get_object(), "event"), textMember(v.get_object(), "deviceKey")};
  if (v.is_array() && v.get_array().size() >= 2) {
    const auto& a = v.get_array();
    std::string event = a[0].is_string() ? std::string(a[0].get_string()) : std::string();
    std::string key = a[1].is_object() ? textMember(a[1].get_object(), "deviceKey") : std::string();
    return {std::move(event), std::move(key)};
  }
  return {};
}

// Where the frames that Beast writes by itself while reading (pongs, the
// answer to a close) go once the writer owns the socket: into the queue.
class ControlSink {
 public:
  virtual ~ControlSink() = default;
  virtual void offerControl(Frame frame) = 0;
  // The connection ends once everything queued before has been written.
  virtual void offerEnd() = 0;
};

// The layer under Beast's WebSocket stream. Reads go to the socket. Writes go
// to the socket until the handshake is done; after that the client's writer
// owns the socket's write side, and what Beast writes is queued behind the
// frames already waiting, so that nothing ever interleaves on the wire.
class Link {
 public:
  using executor_type = asio::any_io_executor;

  Link(tcp::socket socket, executor_type strand) : socket_(std::move(socket)), strand_(std::move(strand)) {}

  executor_type get_executor() const noexcept { return strand_; }
  tcp::socket& socket() { return socket_; }
  void queueWrites(ControlSink* sink) { sink_ = sink; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          if (!sink_) {
            socket_.async_write_some(b, std::move(h));
            return;
          }
          std::size_t n = asio::buffer_size(b);
          auto bytes = std::make_shared<std::string>(n, '\0');
          asio::buffer_copy(asio::buffer(bytes->data(), n), b);
          sink_->offerControl(std::move(bytes));
          asio::post(strand_, beast::bind_front_handler(std::move(h), boost::system::error_code{}, n));
        },
        handler, buffers);
  }

  void closeNow() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type, Link& link, Handler&& handler) {
    if (link.sink_) {
      link.sink_->offerEnd();
    } else {
      link.closeNow();
    }
    asio::post(link.strand_, beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
  }
  friend void teardown(beast::role_type, Link& link, boost::system::error_code& ec) {
    link.closeNow();
    ec = {};
  }
  friend void beast_close_socket(Link& link) { link.closeNow(); }

 private:
  tcp::socket socket_;
  executor_type strand_;
  ControlSink* sink_ = nullptr;
};

}  // namespace

class Hub::Client final : public ControlSink, public std::enable_shared_from_this<Hub::Client> {
 public:
  Client(Hub& hub, tcp::socket socket)
      : hub_(hub),
        io_(static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context)).get_executor()),
        strand_(socket.get_executor()),  // the connection's own strand (http/upgrade.h)
        ws_(std::move(socket), strand_),
        ticker_(strand_) {
    boost::system::error_code ec;
    ws_.next_layer().socket().set_option(asio::socket_base::send_buffer_size(hub.options_.sendBufferBytes), ec);
  }

  // Called on the connection's strand; the handshake follows once the HTTP
  // server has let go of the connection.
  void start(http::Request request, http::Headers headers, std::optional<std::string> user) {
    asio::post(strand_, [self = shared_from_this(), request = std::move(request), headers = std::move(headers),
                         user = std::move(user)]() mutable {
      self->handshake(std::move(request), std::move(headers), std::move(user));
    });
  }

  // Queues a frame; false when the queue is full and the frame was dropped.
  // With wake given, an idle writer is not started here: *wake is set, and
  // the caller starts it (see Hub::wake).
  bool offer(const Frame& frame, bool* wake = nullptr) {
    std::lock_guard lock(qmu_);
    if (ended_) return true;
    if (queue_.size() >= hub_.options_.queueCapacity) return false;
    pushLocked(frame, wake);
    return true;
  }

  // Starts the writer; on an I/O thread this runs at once when the strand is free.
  void wake() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->writePump(); });
  }
  const asio::any_io_executor& io() const { return io_; }

  // Queues {"data": data, "event": event} for this client alone, with the
  // record a dropped frame leaves.
  void sendJSON(std::string_view event, std::string_view data) {
    if (!offer(eventFrame(event, data))) log::Warn(kQueueFull);
  }

  void offerControl(Frame frame) override {
    std::lock_guard lock(qmu_);
    if (ended_) return;
    // Pongs to a client that does not read are not worth a place; a close
    // frame always gets one (there is at most one).
    bool isClose = frame->size() >= 1 && (static_cast<std::uint8_t>((*frame)[0]) & 0x0F) == 0x8;
    if (!isClose && queue_.size() >= hub_.options_.queueCapacity) return;
    pushLocked(std::move(frame));
  }

  void offerEnd() override {
    std::lock_guard lock(qmu_);
    if (ended_) return;
    pushLocked(nullptr);
  }

  std::vector<std::string> rooms;  // guarded by the hub's mu

 private:
  void pushLocked(Frame frame, bool* wake = nullptr) {
    queue_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      if (wake) {
        *wake = true;
      } else {
        asio::post(strand_, [self = shared_from_this()] { self->writePump(); });
      }
    }
  }

  void handshake(http::Request request, http::Headers headers, std::optional<std::string> user) {
    namespace bhttp = beast::http;
    auto req = std::make_unique<bhttp::request<bhttp::empty_body>>();
    req->method_string(request.method);
    req->target(request.target);
    req->version(request.version);
    for (const auto& [name, value] : request.headers.all()) req->insert(name, value);

    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::response_type& res) {
          res.erase(bhttp::field::server);
          for (const auto& [name, value] : headers.all()) res.set(name, value);
        }));
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.auto_fragment(false);
    ws_.read_message_max(hub_.options_.maxMessageBytes);

    auto& head = *req;
    ws_.async_accept(head, asio::bind_executor(strand_, [self = shared_from_this(), req = std::move(req),
                                                         user = std::move(user)](boost::system::error_code ec) mutable {
                       req.reset();
                       self->accepted(ec, std::move(user));
                     }));
  }

  void accepted(boost::system::error_code ec, std::optional<std::string> user) {
    // The answer's headers are not needed any more.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (ec) {
      if (user) log::Warn("WebSocket 升级失败", {{"err", ec.message()}});
      ws_.next_layer().closeNow();
      return;
    }
    if (!user) {
      refuse();
      return;
    }
    // From here on only the writer writes to the socket.
    ws_.next_layer().queueWrites(this);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    heard();
    std::string data = R"({"ok":true,"user":)";
    data += *user;
    data += '}';
    sendJSON("auth.ok", data);
    auto self = shared_from_this();
    hub_.add(self);
    tick();
    readPump();
  }

  // "auth.fail" straight on the socket, a close frame, and the end.
  void refuse() {
    static const Frame fail = eventFrame("auth.fail", R"({"ok":false})");
    static const Frame close = encodeFrame(0x8, std::string("\x03\xf0", 2));  // 1008: policy violation
    inflight_ = {fail, close};
    buffers_ = {asio::buffer(*fail), asio::buffer(*close)};
    asio::async_write(ws_.next_layer().socket(), buffers_,
                      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code, std::size_t) {
                        self->inflight_.clear();
                        self->ws_.next_layer().closeNow();
                      }));
  }

  void heard() { lastHeard_ = std::chrono::steady_clock::now(); }

  void readPump() {
    ws_.async_read(in_, asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                  std::size_t) {
                     self->onRead(ec);
                   }));
  }

  void onRead(boost::system::error_code ec) {
    if (ec) {
      hub_.remove(shared_from_this());
      if (ec == websocket::error::closed && !closed_) {
        // Beast has queued the answer to the client's close; give it a
        // moment to leave, then close whatever happens.
        closing_ = true;
        ticker_.expires_after(kCloseGrace);
        ticker_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code) {
          self->closeNow();
        }));
      } else {
        closeNow();
      }
      return;
    }
    heard();
    auto data = in_.cdata();
    auto [event, deviceKey] =
        parseMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
    in_.consume(in_.size());
    if (in_.capacity() > 4096) in_.shrink_to_fit();
    if (event == "subscribe.device") {
      std::string room = deviceRoom(deviceKey);
      hub_.join(*this, room);
      std::string reply;
      util::JsonWriter w(reply);
      w.beginObject().key("ok").boolean(true).key("room").string(room).endObject();
      sendJSON("subscribed", reply);
    } else if (event == "unsubscribe.device") {
      hub_.leave(*this, deviceRoom(deviceKey));
      static const std::string reply = R"({"ok":true})";
      sendJSON("unsubscribed", reply);
    }
    readPump();
  }

  // Every ping interval: a ping, unless the client has been silent too long.
  void tick() {
    ticker_.expires_after(hub_.options_.pingInterval);
    ticker_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_ || self->closing_) return;
      if (std::chrono::steady_clock::now() - self->lastHeard_ >= self->hub_.options_.pongTimeout) {
        self->hub_.remove(self);
        self->closeNow();
        return;
      }
      (void)self->offer(pingFrame());  // a client too far behind for a ping is not answering anyway
      self->tick();
    }));
  }

  // The writer: everything queued so far, up to kMaxGather frames, in one write.
  void writePump() {
    bool end = false;
    {
      std::lock_guard lock(qmu_);
      while (!queue_.empty() && inflight_.size() < kMaxGather) {
        Frame f = std::move(queue_.front());
        queue_.pop_front();
        if (!f) {
          end = true;
          break;
        }
        inflight_.push_back(std::move(f));
      }
      if (inflight_.empty() && !end) {
        writing_ = false;
        return;
      }
    }
    if (closed_) return;
    if (inflight_.empty()) {
      closeNow();
      return;
    }
    buffers_.clear();
    for (const auto& f : inflight_) buffers_.emplace_back(f->data(), f->size());
    asio::async_write(ws_.next_layer().socket(), buffers_,
                      asio::bind_executor(strand_, [self = shared_from_this(), end](boost::system::error_code ec,
                                                                                   std::size_t) {
                        self->inflight_.clear();
                        if (ec || end) {
                          // A failed write ends the client; the reader then fails too.
                          self->hub_.remove(self);
                          self->closeNow();
                          return;
                        }
                        self->writePump();
                      }));
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    ticker_.cancel();
    ws_.next_layer().closeNow();
    std::lock_guard lock(qmu_);
    ended_ = true;
    queue_.clear();
  }

  Hub& hub_;
  asio::any_io_executor io_;
  asio::any_io_executor strand_;
  websocket::stream<Link> ws_;
  asio::steady_timer ticker_;
  beast::flat_buffer in_;
  std::chrono::steady_clock::time_point lastHeard_;
  bool closed_ = false;   // strand only
  bool closing_ = false;  // strand only
  std::vector<Frame> inflight_;                // strand only
  std::vector<asio::const_buffer> buffers_;    // strand only

  std::mutex qmu_;
  std::deque<Frame> queue_;  // nullptr: the end of the connection
  bool writing_ = false;     // a pump is scheduled or writing
  bool ended_ = false;
};

// The hand-over from HTTP: the verdict on the token travels with it.
class Hub::Upgrade final : public http::UpgradeTask {
 public:
  Upgrade(Hub& hub, std::optional<std::string> user) : hub_(hub), user_(std::move(user)) {}
  void run(tcp::socket socket, http::Request request, http::Headers headers) override {
    auto client = std::make_shared<Client>(hub_, std::move(socket));
    client->start(std::move(request), std::move(headers), std::move(user_));
  }

 private:
  Hub& hub_;
  std::optional<std::string> user_;
};

Hub::Hub(std::string secret, middleware::RevocationList& revoked, HubOptions options)
    : jwtSecret(std::move(secret)), revoked_(revoked), options_(options) {}

Hub::~Hub() = default;

http::Handler Hub::HandleWebSocket() {
  return [this](http::Context& c) {
    const auto& h = c.req.headers;
    if (c.req.method != "GET" || !hasToken(h.get("Connection"), "upgrade") || !hasToken(h.get("Upgrade"), "websocket")) {
      c.data(400, "text/plain; charset=utf-8", "Bad Request");
      return;
    }
    // The verdict is made here; the connection is upgraded either way, and
    // a refused client learns it from its first frame.
    std::optional<std::string> user;
    std::string token = findToken(c.req);
    if (!token.empty()) {
      auto claims = middleware::ExtractClaims(token, jwtSecret);
      if (claims && claims->TokenType != "refresh" && !revoked_.IsRevoked(*claims)) {
        // All claims as the token carries them, keys in order.
        auto dot = token.find('.');
        auto payload = util::base64UrlDecode(std::string_view(token).substr(dot + 1, token.rfind('.') - dot - 1));
        boost::system::error_code ec;
        auto v = payload ? boost::json::parse(*payload, ec) : boost::json::value();
        if (!ec && v.is_object()) {
          std::string out;
          util::JsonWriter(out).value(v);
          user = std::move(out);
        }
      }
    }
    c.status(101);
    c.upgrade(std::make_shared<Upgrade>(*this, std::move(user)));
  };
}

void Hub::add(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu);
  clients.insert(c);
}

void Hub::remove(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu);
  clients.erase(c);
}

void Hub::join(Client& c, const std::string& room) {
  std::unique_lock lock(mu);
  for (const auto& r : c.rooms) {
    if (r == room) return;
  }
  c.rooms.push_back(room);
}

void Hub::leave(Client& c, const std::string& room) {
  std::unique_lock lock(mu);
  std::erase(c.rooms, room);
}

std::size_t Hub::ClientCount() {
  std::shared_lock lock(mu);
  return clients.size();
}

template <class EncodeRoom>
void Hub::fanOut(const std::string& room, const Frame& allFrame, EncodeRoom encodeRoom, bool roomFirst) {
  Frame roomFrame;
  std::size_t dropped = 0;
  std::vector<std::shared_ptr<Client>> idle;
  {
    std::shared_lock lock(mu);
    for (const auto& c : clients) {
      bool inRoom = false;
      if (!room.empty()) {
        for (const auto& r : c->rooms) {
          if (r == room) {
            inRoom = true;
            break;
          }
        }
      }
      if (inRoom && !roomFrame) roomFrame = encodeRoom();
      bool wake = false;
      if (inRoom && roomFirst) dropped += !c->offer(roomFrame, &wake);
      dropped += !c->offer(allFrame, &wake);
      if (inRoom && !roomFirst) dropped += !c->offer(roomFrame, &wake);
      if (wake) idle.push_back(c);
    }
  }
  wakeAll(std::move(idle));
  // One record per dropped frame, written after the lock is released.
  for (std::size_t i = 0; i < dropped; ++i) log::Warn(kQueueFull);
}

// Starting a writer from this (non-I/O) thread would cost a thread wake-up
// per client; instead a few tasks on the I/O threads start them, in groups.
void Hub::wakeAll(std::vector<std::shared_ptr<Client>> idle) {
  constexpr std::size_t kGroup = 256;
  for (std::size_t from = 0; from < idle.size(); from += kGroup) {
    std::size_t to = std::min(idle.size(), from + kGroup);
    std::vector<std::shared_ptr<Client>> group(std::make_move_iterator(idle.begin() + static_cast<std::ptrdiff_t>(from)),
                                               std::make_move_iterator(idle.begin() + static_cast<std::ptrdiff_t>(to)));
    auto io = group.front()->io();
    asio::post(io, [group = std::move(group)] {
      for (const auto& c : group) c->wake();
    });
  }
}

void Hub::BroadcastTelemetry(const std::string& deviceKey, const service::TelemetryEvent& data) {
  std::string payload;
  service::appendJson(payload, data);
  fanOut(deviceRoom(deviceKey), eventFrame("telemetry.all", payload), [&] { return eventFrame("telemetry", payload); },
         true);
}

void Hub::BroadcastAlarm(const service::AlarmEvent& event) {
  std::string payload;
  service::appendJson(payload, event);
  bool recovery = event.Code == "recovery";
  const char* all = recovery ? "alarm.recovery" : "alarm";
  const char* device = recovery ? "alarm.device.recovery" : "alarm.device";
  std::string room = event.DeviceKey.empty() ? std::string() : deviceRoom(event.DeviceKey);
  fanOut(room, eventFrame(all, payload), [&] { return eventFrame(device, payload); }, false);
}

void Hub::BroadcastDeviceStatus(const std::string& deviceKey, const std::string& status) {
  std::string payload;
  util::JsonWriter w(payload);
  w.beginObject().key("deviceKey").string(deviceKey).key("status").string(status).endObject();
  fanOut(deviceRoom(deviceKey), eventFrame("device.status", payload),
         [&] { return eventFrame("device.status.device", payload); }, false);
}

}  // namespace cocoon::ws
