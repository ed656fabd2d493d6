/*
 * Sends one HTTP request with libcurl and returns the status, headers and body, or an error text.
 * Each thread reuses its own easy handle, reset before every call, and curl_global_init runs once
 * across all threads. Two callbacks share a Sink that fills the response and caps the body at the
 * client's limit. send sets the options, performs the transfer, releases the header list and error
 * buffer, and only then judges the result.
 */
#include "service/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "util/strings.h"

namespace cocoon::service {

namespace {

// Called from both the constructor and each thread's handle, so whichever runs first does the one
// global init.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One handle per thread: libcurl keeps its connection cache in the handle,
// so reusing it keeps peers' connections alive across calls.
struct ThreadHandle {
  CURL* curl = nullptr;
  ThreadHandle() {
    globalInit();
    curl = curl_easy_init();
  }
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// Created on a thread's first send and cleaned up when that thread exits. curl may be null if init
// failed, and send reports that case.
CURL* threadHandle() {
  thread_local ThreadHandle handle;
  return handle.curl;
}

struct Sink {
  HttpResponse* response;
  std::size_t limit;
  bool overflow = false;
};

// Example: with a limit of 1000 and 900 bytes held, a 200-byte chunk makes 1100, so the flag is
// set and 0 is returned. libcurl treats the short return as a write error.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->response->body.size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->response->body.append(data, len);
  return len;
}

// Each call gets one raw line, CRLF included. Lines without a colon, such as the blank end line,
// are skipped, and the name is kept as sent. "Content-Type:  text/html\r\n" becomes
// ("Content-Type", "text/html").
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    sink->response->headers.clear();  // a new answer (after 100 Continue or a redirect)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  sink->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

}  // namespace

// Case-insensitive, and the first match wins. The pointer points into headers and is valid only
// while this response is alive and unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::iequals(k, name)) return &v;
  }
  return nullptr;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                       std::size_t maxBodyBytes)
    : timeout_(timeout), connectTimeout_(connectTimeout), maxBodyBytes_(maxBodyBytes) {
  globalInit();
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  CURL* curl = threadHandle();
  if (!curl) {
    response.error = request.method + " " + request.url + ": no HTTP client handle";
    return response;
  }
  // Also clears every option the previous call on this thread set.
  curl_easy_reset(curl);  // keeps the connection cache
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&response, maxBodyBytes_};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Stops libcurl from using signals for timeouts, which matters when several threads use it.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // A positive per-request timeout wins. If both timeouts are zero, no total timeout is set.
  auto timeout = request.timeout.count() > 0 ? request.timeout : timeout_;
  if (timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (connectTimeout_.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  }

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy POSTFIELDS; it reads the body straight from the request during
    // perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.basicAuth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basicAuth->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basicAuth->second.c_str());
  }
  curl_slist* headers = nullptr;
  // A body goes out at once: waiting for "100 Continue" costs a round trip.
  headers = curl_slist_append(headers, "Expect:");
  // An empty "Expect:" value tells libcurl to drop that header.
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // The list must outlive perform. It is freed just after, and the option is cleared so later use
  // of the handle never sees freed memory.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // errbuf lives on this stack frame; leaving it set would keep a dangling pointer in the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Checked before rc, because an overflow also shows up as a write error and this message says
  // why.
  if (sink.overflow) {
    response.error = request.method + " " + request.url + ": answer larger than " +
                     std::to_string(maxBodyBytes_) + " bytes";
    return response;
  }
  if (rc != CURLE_OK) {
    response.error = request.method + " " + request.url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return response;
  }
  // The status is read only after a successful transfer.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace cocoon::service
