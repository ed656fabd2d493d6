// The client of the GB28181 video platform (WVP): log-in with a cached token,
// starting and stopping the play of a device channel, the device list, the
// rewriting of the media server's addresses, and the camera status poller.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "service/http_client.h"

namespace cocoon::database {
class Database;
}
namespace cocoon::util {
class Runtime;
}

namespace cocoon::service {

// The play addresses of one camera channel.
struct GbPlayResult {
  std::string DeviceID;
  std::string ChannelID;
  std::string HLS;
  std::string FLV;
  std::string WsFlv;
  std::string Fmp4;
  std::string Rtsp;
  std::string WebRtc;
};

// The media server's address as the server and browsers reach it: a path
// under "/rtp/" becomes relative; the container's host and port 80 become the
// published host and port 8081.
std::string fixZlmPort(std::string_view address, std::string_view internalHost, std::string_view publicHost);

// Calls block (libcurl): use them from worker threads.
class MediaService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTokenLifetime = std::chrono::minutes(55);

  explicit MediaService(const config::Config& cfg);

  [[nodiscard]] std::string StartPlay(std::string_view deviceId, std::string_view channelId, GbPlayResult& out);
  // Fails only when no token could be had; a failed exchange is logged.
  [[nodiscard]] std::string StopPlay(std::string_view deviceId, std::string_view channelId);
  // Device id -> online, from the first page of the platform's device list.
  [[nodiscard]] std::string SyncDeviceStatus(std::map<std::string, bool>& out);

  std::string fixZlmPort(std::string_view address) const;

  // Tests move time forward through this.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  using Deadline = Clock::time_point;
  std::string wvpAPIBase() const;
  std::string login(Deadline deadline, std::string& token);
  std::string getAuthToken(Deadline deadline, std::string& token);
  void invalidateToken();
  std::string sendWVPRequest(Deadline deadline, const std::string& url, const std::string& token,
                             boost::json::object& out);
  std::string doWVPRequest(Deadline deadline, const std::string& url, boost::json::object& out);
  // One GET under the deadline; false with the transport error in response.error.
  HttpResponse get(Deadline deadline, const std::string& url, const std::string* token);

  const config::Config& cfg_;
  HttpClient httpClient_;
  std::function<Clock::time_point()> now_;

  std::mutex mu_;  // guards the token pair; never held across an exchange
  std::string cachedToken_;
  Clock::time_point tokenExpiresAt_{};
};

// One status cycle: the platform's online flags copied onto the cameras
// that carry a GB device id.
void syncCameraStatus(database::Database& db, MediaService& media);

// Runs syncCameraStatus every period on a worker, the first one period from
// now; cycles never overlap.
void startDeviceStatusSync(util::Runtime& runtime, database::Database& db, MediaService& media,
                           std::chrono::steady_clock::duration period = std::chrono::seconds(30));

}  // namespace cocoon::service
