// Presigned object addresses for the object store (AWS Signature Version 4,
// query form, path-style addressing). ffmpeg fetches clips through them; the
// server itself never talks to the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace cocoon::service {

// The pieces of one presigned request, for checking against published examples.
struct Presigned {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // 64 lowercase hex digits
  std::string query;      // the signed query, signature last
};

class S3Service {
 public:
  static constexpr std::int64_t kExpiresSeconds = 3600;

  explicit S3Service(const config::Config& cfg);

  // A GET address for the object, valid for one hour. Never fails.
  std::string GetPresignedURL(std::string_view bucket, std::string_view key) const;

  // The signing itself: method, host as signed, the canonical (encoded) path,
  // the instant in Unix seconds and the lifetime.
  Presigned presign(std::string_view method, std::string_view host, std::string_view path,
                    std::int64_t unixSeconds, std::int64_t expires) const;

  // "/" + bucket + "/" + key, each segment percent-encoded.
  static std::string objectPath(std::string_view bucket, std::string_view key);
  const std::string& endpoint() const { return endpoint_; }
  const std::string& host() const { return host_; }

 private:
  std::string endpoint_;  // scheme://host[:port], no trailing "/"
  std::string host_;      // endpoint without the scheme
  std::string region_;
  std::string accessKey_;
  std::string secretKey_;
};

}  // namespace cocoon::service
