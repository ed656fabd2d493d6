// A small blocking HTTP/1.1 client for tests: one request per connection
// unless a Connection is reused explicitly.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cocoon::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::string header(const std::string& name) const;  // "" when absent
  bool hasHeader(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
 public:
  explicit HttpConnection(int port, const std::string& host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends raw bytes as they are.
  void sendRaw(const std::string& bytes);
  // Reads one response; status 0 when the connection closed first.
  HttpResponse readResponse(bool headRequest = false);
  HttpResponse request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                       const std::string& body = "");
  // True when the peer has closed the connection.
  bool closedByPeer();

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const HeaderList& headers = {}, const std::string& body = "");

}  // namespace cocoon::testing
