// Blocking HTTP calls to the server's peers (IoTDB, the video platform, the
// recorder). Each thread keeps one libcurl handle, so the connection to a
// peer stays open between calls. Call from worker threads only, never from
// an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cocoon::service {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; set the Content-Type header yourself
  std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
  std::chrono::milliseconds timeout{0};                          // 0: the client's
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent by the peer
  std::string error;  // transport failure ("POST http://...: Connection refused"); empty when answered

  bool ok() const { return error.empty(); }
  // First header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  // timeout bounds each whole call (connect, send, answer); connectTimeout,
  // when set, bounds the connection alone.
  explicit HttpClient(std::chrono::milliseconds timeout,
                      std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(0),
                      std::size_t maxBodyBytes = 64u << 20);

  HttpResponse send(const HttpRequest& request) const;

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connectTimeout_;
  std::size_t maxBodyBytes_;
};

}  // namespace cocoon::service
