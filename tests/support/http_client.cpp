/*
 * Speaks HTTP/1.1 over a plain blocking TCP socket. request writes the request line and headers,
 * adds a Content-Length when needed, sends everything with sendRaw, then parses the reply with
 * readResponse. buf_ keeps any bytes received past the current response, so the next readResponse
 * on a reused connection starts from them. httpRequest opens a fresh connection per call and
 * returns status 0 when it cannot connect.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "util/strings.h"

namespace cocoon::testing {

// Names match case-insensitively, and the first match wins.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (util::iequals(k, name)) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (util::iequals(h.first, name)) return true;
  }
  return false;
}

// On a failed connect fd_ becomes -1, so connected() reports false and the destructor closes
// nothing.
HttpConnection::HttpConnection(int port, const std::string& host) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // The 30 s receive timeout makes recv fail instead of blocking, so fill returns false and a
  // stuck read ends.
  timeval tv{30, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

void HttpConnection::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE in
    // the test process. Short writes are resumed at off, and an error ends the send silently.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One recv of up to 16 KiB per call; false on close, error or timeout.
bool HttpConnection::fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Waits up to 2 s for readability, then peeks one byte without consuming it. Only an orderly close
// (recv returns 0) gives true; pending data or silence gives false.
bool HttpConnection::closedByPeer() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

HttpResponse HttpConnection::readResponse(bool headRequest) {
  HttpResponse r;
  size_t end;
  // If the connection ends before the blank line, r keeps status 0.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 204 No Content" the code sits at characters 9 to 11, giving 204.
  r.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    // A line without a colon makes colon npos, and npos + 1 wraps to 0, so both name and value
    // become the whole line.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // HEAD replies, 1xx, 204 and 304 have no body, and reading one would block.
  if (headRequest || r.status == 204 || r.status == 304 || r.status < 200) return r;
  if (util::iequals(r.header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return r;
      }
      // The size line is hex, so "1a" means 26 bytes. A chunk is complete once the size line, its
      // CRLF, the data and the trailing CRLF are buffered. The zero-size chunk consumes
      // "0\r\n\r\n" and ends the body.
      size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      while (buf_.size() < le + 2 + size + 2) {
        if (!fill()) return r;
      }
      r.body += buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (r.hasHeader("Content-Length")) {
    // If the peer closes early, the body is whatever arrived, shorter than len.
    size_t len = std::stoul(r.header("Content-Length"));
    while (buf_.size() < len) {
      if (!fill()) break;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
  } else {
    // With no framing header, the body runs until the peer closes or the receive times out.
    while (fill()) {
    }
    r.body = buf_;
    buf_.clear();
  }
  return r;
}

// Host is always 127.0.0.1. A caller-supplied Content-Length or Transfer-Encoding suppresses the
// automatic one. POST, PATCH and PUT always announce a length, so an empty body is sent as
// Content-Length: 0.
HttpResponse HttpConnection::request(const std::string& method, const std::string& target, const HeaderList& headers,
                                     const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (util::iequals(k, "Content-Length") || util::iequals(k, "Transfer-Encoding")) hasLength = true;
  }
  if (!hasLength && (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  sendRaw(req);
  return readResponse(method == "HEAD");
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                         const std::string& body) {
  HttpConnection c(port);
  if (!c.connected()) return {};
  return c.request(method, target, headers, body);
}

}  // namespace cocoon::testing
