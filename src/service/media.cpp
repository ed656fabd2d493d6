/*
 * Wraps the video platform's HTTP API for starting and stopping streams and for reading device
 * online state, and runs a periodic job that copies that state onto camera rows. Each public call
 * sets its own deadline, and get() turns the time left into the per-request timeout. doWVPRequest
 * takes the cached login token (logging in when there is none) and sends the call. On a platform
 * code of 401 it drops the token, logs in once more and resends. mu_ guards the token cache, and
 * stream addresses pass through fixZlmPort before they are returned.
 */
#include "service/media.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <memory>
#include <optional>

#include "database/database.h"
#include "model/models.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/strings.h"

namespace cocoon::service {

namespace {

// Bounds each single exchange; a longer deadline still cannot stretch one request beyond this.
constexpr auto kExchangeTimeout = std::chrono::seconds(15);
// Whole-call budgets shared by login, the request itself and any resend after a 401.
constexpr auto kStartPlayDeadline = std::chrono::seconds(15);
constexpr auto kStopPlayDeadline = std::chrono::seconds(10);
constexpr auto kDeviceListDeadline = std::chrono::seconds(10);

// A platform number ("code") as its integer part; nullopt when it is no number.
std::optional<std::int64_t> codeOf(const boost::json::object& o) {
  auto it = o.find("code");
  if (it == o.end() || !it->value().is_number()) return std::nullopt;
  // For example, 401.9 becomes 401 and -0.5 becomes 0, so a double code compares like an integer.
  return static_cast<std::int64_t>(std::trunc(it->value().to_number<double>()));
}

std::string stringAt(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// A request that cannot even be formed: no absolute http(s) address.
std::string badAddress(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "parse \"" + url + "\": " + u.error().message();
  if (u->scheme() != "http" && u->scheme() != "https") return "unsupported protocol scheme \"" + std::string(u->scheme()) + "\"";
  return {};
}

// Parses an answer body as one JSON object (null counts as an empty one).
bool parseBody(const std::string& body, boost::json::object& out, std::string& error) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // A literal null body yields an empty object rather than an error, so any code lookup finds
  // nothing.
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_object()) {
    error = "json: cannot unmarshal " + std::string(v.is_array() ? "array" : v.is_string() ? "string" : "value") +
            " into an object";
    return false;
  }
  out = std::move(v.as_object());
  return true;
}

GbPlayResult extractPlayResult(const boost::json::object& answer, const MediaService& media) {
  GbPlayResult r;
  boost::json::object empty;
  auto it = answer.find("data");
  // A missing or non-object "data" leaves every address empty.
  const boost::json::object& data = it != answer.end() && it->value().is_object() ? it->value().get_object() : empty;
  r.HLS = media.fixZlmPort(stringAt(data, "hls"));
  r.FLV = media.fixZlmPort(stringAt(data, "flv"));
  r.WsFlv = media.fixZlmPort(stringAt(data, "ws_flv"));
  r.Fmp4 = media.fixZlmPort(stringAt(data, "fmp4"));
  // The RTSP address is passed through without the rewriting applied to the others.
  r.Rtsp = stringAt(data, "rtsp");
  r.WebRtc = media.fixZlmPort(stringAt(data, "webRtc"));
  return r;
}

}  // namespace

std::string fixZlmPort(std::string_view address, std::string_view internalHost, std::string_view publicHost) {
  if (address.empty()) return {};
  if (auto rtp = address.find("/rtp/"); rtp != std::string_view::npos) return std::string(address.substr(rtp));
  std::string out(address);
  if (!internalHost.empty()) {
    std::string from = std::string(internalHost) + ":";
    if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), std::string(publicHost) + ":");
  }
  if (auto at = out.find(":80/"); at != std::string::npos) out.replace(at, 4, ":8081/");
  if (out.ends_with(":80")) out.replace(out.size() - 3, 3, ":8081");
  return out;
}

// Token expiry is measured with now_, while request deadlines use Clock::now() directly.
MediaService::MediaService(const config::Config& cfg)
    : cfg_(cfg), httpClient_(std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeTimeout)),
      now_([] { return Clock::now(); }) {}

std::string MediaService::fixZlmPort(std::string_view address) const {
  return service::fixZlmPort(address, cfg_.ZLMInternalHost, cfg_.ZLMPublicHost);
}

std::string MediaService::wvpAPIBase() const {
  std::string_view base = cfg_.WVPAPIBase;
  // Removes only one trailing slash.
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

HttpResponse MediaService::get(Deadline deadline, const std::string& url, const std::string* token) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  HttpResponse r;
  // A deadline that has already passed fails without sending, so a late retry after a 401 makes no
  // request.
  if (left.count() <= 0) {
    r.error = "GET " + url + ": context deadline exceeded";
    return r;
  }
  HttpRequest req;
  req.url = url;
  if (token) req.headers.emplace_back("access-token", *token);
  req.timeout = left;  // never beyond the client's own bound
  if (req.timeout > kExchangeTimeout) req.timeout = kExchangeTimeout;
  return httpClient_.send(req);
}

std::string MediaService::login(Deadline deadline, std::string& token) {
  // The username is percent-encoded and the password is sent as its MD5 hex digest, both in the
  // query string.
  std::string url = wvpAPIBase() + "/api/user/login?username=" + util::percentEncode(cfg_.WVPUsername) +
                    "&password=" + util::md5Hex(cfg_.WVPPassword);
  log::Info("登录 WVP API", {{"username", cfg_.WVPUsername}});
  if (auto bad = badAddress(url); !bad.empty()) return "创建 WVP 登录请求失败: " + bad;
  HttpResponse r = get(deadline, url, nullptr);
  if (!r.ok()) return "WVP 登录请求失败: " + r.error;
  if (r.status != 200) return "WVP 登录失败: HTTP " + std::to_string(r.status);
  boost::json::object answer;
  std::string error;
  if (!parseBody(r.body, answer, error)) return "解析 WVP 登录响应失败: " + error;
  // The answer's shape: {code: number, msg: string, data: {accessToken: string}}.
  auto code = codeOf(answer);
  auto codeIt = answer.find("code");
  auto msgIt = answer.find("msg");
  auto dataIt = answer.find("data");
  // A present field of the wrong type fails the whole answer; null and absent fields are allowed.
  if ((codeIt != answer.end() && !codeIt->value().is_number() && !codeIt->value().is_null()) ||
      (msgIt != answer.end() && !msgIt->value().is_string() && !msgIt->value().is_null()) ||
      (dataIt != answer.end() && !dataIt->value().is_object() && !dataIt->value().is_null())) {
    return "解析 WVP 登录响应失败: json: cannot unmarshal the answer into {code, msg, data}";
  }
  std::string accessToken;
  if (dataIt != answer.end() && dataIt->value().is_object()) {
    const auto& data = dataIt->value().get_object();
    auto t = data.find("accessToken");
    if (t != data.end() && !t->value().is_string() && !t->value().is_null()) {
      return "解析 WVP 登录响应失败: json: cannot unmarshal accessToken into a string";
    }
    accessToken = stringAt(data, "accessToken");
  }
  // A non-zero code and a missing token both count as login errors; an absent code counts as 0.
  if (code.value_or(0) != 0 || accessToken.empty()) return "WVP 登录错误: " + stringAt(answer, "msg");
  {
    std::lock_guard lock(mu_);
    cachedToken_ = accessToken;
    // The expiry uses now_ and kTokenLifetime, the same clock getAuthToken compares against.
    tokenExpiresAt_ = now_() + kTokenLifetime;
  }
  log::Info("WVP 登录成功，token 已缓存");
  token = std::move(accessToken);
  return {};
}

std::string MediaService::getAuthToken(Deadline deadline, std::string& token) {
  {
    std::lock_guard lock(mu_);
    // An empty or expired cache falls through to login after the lock is released, so two callers
    // may both log in; the later token stays cached.
    if (!cachedToken_.empty() && now_() < tokenExpiresAt_) {
      token = cachedToken_;
      return {};
    }
  }
  return login(deadline, token);
}

void MediaService::invalidateToken() {
  std::lock_guard lock(mu_);
  // The expiry is left as is; the empty token alone makes the next getAuthToken log in.
  cachedToken_.clear();
}

std::string MediaService::sendWVPRequest(Deadline deadline, const std::string& url, const std::string& token,
                                         boost::json::object& out) {
  if (auto bad = badAddress(url); !bad.empty()) return bad;
  HttpResponse r = get(deadline, url, &token);
  if (!r.ok()) return "流媒体服务暂时不可用: " + r.error;
  if (r.status != 200) return "WVP API 返回 HTTP " + std::to_string(r.status);
  std::string error;
  if (!parseBody(r.body, out, error)) return "解析 WVP 响应失败: " + error;
  return {};
}

std::string MediaService::doWVPRequest(Deadline deadline, const std::string& url, boost::json::object& out) {
  std::string token;
  if (auto e = getAuthToken(deadline, token); !e.empty()) return e;
  if (auto e = sendWVPRequest(deadline, url, token, out); !e.empty()) return e;
  // Only one re-login and resend happens; a second 401 falls through to the code check and is
  // reported as a platform error.
  if (codeOf(out) == 401) {
    // The platform forgot our token (restart, expiry on its side): log in once more.
    invalidateToken();
    if (auto e = getAuthToken(deadline, token); !e.empty()) return e;
    out.clear();
    if (auto e = sendWVPRequest(deadline, url, token, out); !e.empty()) return e;
  }
  // An answer without a numeric code gives nullopt, which is not 0, so it becomes an error
  // carrying msg or message.
  if (codeOf(out) == 0) return {};
  std::string msg = stringAt(out, "msg");
  if (msg.empty()) msg = stringAt(out, "message");
  return "WVP API 错误: " + msg;
}

std::string MediaService::StartPlay(std::string_view deviceId, std::string_view channelId, GbPlayResult& out) {
  Deadline deadline = Clock::now() + kStartPlayDeadline;
  std::string url = wvpAPIBase() + "/api/play/start/" + util::percentEncode(deviceId) + "/" +
                    util::percentEncode(channelId);
  log::Info("调用 WVP play/start", {{"url", url}});
  boost::json::object answer;
  if (auto e = doWVPRequest(deadline, url, answer); !e.empty()) return e;
  // Addresses come from the answer, while the device and channel are echoed from the request.
  out = extractPlayResult(answer, *this);
  out.DeviceID = std::string(deviceId);
  out.ChannelID = std::string(channelId);
  return {};
}

std::string MediaService::StopPlay(std::string_view deviceId, std::string_view channelId) {
  Deadline deadline = Clock::now() + kStopPlayDeadline;
  std::string token;
  if (auto e = getAuthToken(deadline, token); !e.empty()) return e;
  std::string url = wvpAPIBase() + "/api/play/stop/" + util::percentEncode(deviceId) + "/" +
                    util::percentEncode(channelId);
  if (auto bad = badAddress(url); !bad.empty()) return bad;
  HttpResponse r = get(deadline, url, &token);
  // A transport failure is only logged and the call still returns success; the status and body are
  // not examined. Token errors, however, are returned.
  if (!r.ok()) {
    log::Warn("停止播放失败", {{"deviceId", deviceId}, {"channelId", channelId}, {"error", r.error}});
  }
  return {};
}

std::string MediaService::SyncDeviceStatus(std::map<std::string, bool>& out) {
  Deadline deadline = Clock::now() + kDeviceListDeadline;
  boost::json::object answer;
  // Only the first page of up to 100 devices is requested.
  if (auto e = doWVPRequest(deadline, wvpAPIBase() + "/api/device/query/devices?page=1&count=100", answer);
      !e.empty()) {
    return e;
  }
  // The map is cleared only after a successful request, so a failure leaves the caller's map as it
  // was.
  out.clear();
  auto data = answer.find("data");
  // A missing "data" or "list" gives an empty map and no error.
  if (data == answer.end() || !data->value().is_object()) return {};
  auto list = data->value().get_object().find("list");
  if (list == data->value().get_object().end() || !list->value().is_array()) return {};
  for (const auto& item : list->value().get_array()) {
    if (!item.is_object()) continue;
    const auto& device = item.get_object();
    auto online = device.find("onLine");
    // A device without a boolean onLine counts as offline. A missing deviceId maps to the empty
    // key, and a later duplicate overwrites an earlier entry.
    out[stringAt(device, "deviceId")] = online != device.end() && online->value().is_bool() && online->value().get_bool();
  }
  return {};
}

// Blocks on HTTP and the database, so StatusSync runs it on a worker.
void syncCameraStatus(database::Database& db, MediaService& media) {
  std::map<std::string, bool> status;
  // Failures are only logged at debug level, leaving camera rows untouched.
  if (auto e = media.SyncDeviceStatus(status); !e.empty()) {
    log::Debug("同步 WVP 设备状态失败", {{"error", e}});
    return;
  }
  // An empty device list updates nothing, so cameras are not all marked offline.
  if (status.empty()) return;
  std::vector<model::Camera> cameras;
  // A truthy result from Find ends the sync without any updates.
  if (db.Find(cameras, "gb_device_id IS NOT NULL AND gb_device_id != ''")) return;
  for (const auto& camera : cameras) {
    // Cameras whose device the platform did not list keep their current is_online value.
    auto it = status.find(camera.GbDeviceID.value_or(""));
    if (it == status.end()) continue;
    (void)db.Update<model::Camera>("id = ?", {camera.ID}, {{"is_online", database::Param(it->second)}});
  }
}

namespace {
// Each pending handler captures a shared_ptr to the object, so it lives as long as a wait or a
// sync is outstanding.
struct StatusSync : std::enable_shared_from_this<StatusSync> {
  StatusSync(util::Runtime& r, database::Database& d, MediaService& m, std::chrono::steady_clock::duration p)
      : runtime(r), db(d), media(m), period(p), timer(r.io()) {}
  util::Runtime& runtime;
  database::Database& db;
  MediaService& media;
  std::chrono::steady_clock::duration period;
  boost::asio::steady_timer timer;

  // The next cycle is armed only when the last one has finished.
  void arm() {
    timer.expires_after(period);
    // The timer waits on the I/O context, and the blocking sync is posted to the workers.
    // Re-arming is posted back to I/O, where the timer belongs.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled or failed wait ends the cycle for good, because nothing arms the timer again.
      if (ec) return;
      boost::asio::post(self->runtime.workers(), [self] {
        syncCameraStatus(self->db, self->media);
        boost::asio::post(self->runtime.io(), [self] { self->arm(); });
      });
    });
  }
};
}  // namespace

void startDeviceStatusSync(util::Runtime& runtime, database::Database& db, MediaService& media,
                           std::chrono::steady_clock::duration period) {
  // The shared_ptr is dropped at once; the self captured by the pending wait keeps the object
  // alive.
  std::make_shared<StatusSync>(runtime, db, media, period)->arm();
}

}  // namespace cocoon::service
