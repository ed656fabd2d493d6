/*
 * Builds presigned GET addresses with AWS Signature Version 4 in query form and path-style
 * addressing. The constructor splits the configured endpoint into the base that prefixes each URL
 * and the host that gets signed. GetPresignedURL encodes the path and calls presign with the
 * current time. presign derives the signing key from the secret, the date, the region and the
 * service, then signs the canonical request.
 */
#include "service/s3.h"

#include <ctime>

#include "util/crypto.h"
#include "util/strings.h"

namespace cocoon::service {

namespace {

// Unix second 0 gives date "19700101" and stamp "19700101T000000Z"; the time is read as UTC.
void formatStamp(std::int64_t unixSeconds, std::string& date, std::string& stamp) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  date = buf;
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  stamp = buf;
}

std::string_view dropPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

S3Service::S3Service(const config::Config& cfg)
    : region_(cfg.S3Region), accessKey_(cfg.S3AccessKey), secretKey_(cfg.S3SecretKey) {
  std::string_view e = cfg.S3Endpoint;
  // Only one trailing slash is removed.
  if (e.ends_with('/')) e.remove_suffix(1);
  endpoint_ = std::string(e);
  // The port, if any, stays in host_ because the signed host header must match what the client
  // sends.
  host_ = std::string(dropPrefix(dropPrefix(e, "https://"), "http://"));
}

std::string S3Service::objectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/";
  path += util::percentEncode(bucket, false);
  path += '/';
  path += util::percentEncode(key, true);
  return path;
}

Presigned S3Service::presign(std::string_view method, std::string_view host, std::string_view path,
                             std::int64_t unixSeconds, std::int64_t expires) const {
  std::string date, stamp;
  formatStamp(unixSeconds, date, stamp);
  std::string scope = date + "/" + region_ + "/s3/aws4_request";

  Presigned p;
  // Already in name order.
  p.query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + util::percentEncode(accessKey_ + "/" + scope, false) +
            "&X-Amz-Date=" + stamp + "&X-Amz-Expires=" + std::to_string(expires) + "&X-Amz-SignedHeaders=host";
  // The canonical request has the method, the path, the query without its signature, host as the
  // one signed header, and UNSIGNED-PAYLOAD, since a presigned GET's body is not hashed.
  p.canonicalRequest = std::string(method) + "\n" + std::string(path) + "\n" + p.query + "\nhost:" +
                       std::string(host) + "\n\nhost\nUNSIGNED-PAYLOAD";
  p.stringToSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + util::sha256Hex(p.canonicalRequest);
  // The key is chained through date, region, service and "aws4_request", so it changes every UTC
  // day.
  std::string key = util::hmacSha256("AWS4" + secretKey_, date);
  key = util::hmacSha256(key, region_);
  key = util::hmacSha256(key, "s3");
  key = util::hmacSha256(key, "aws4_request");
  p.signature = util::toHex(util::hmacSha256(key, p.stringToSign));
  // The signature is appended only after signing, because it cannot be part of what it signs.
  p.query += "&X-Amz-Signature=" + p.signature;
  return p;
}

std::string S3Service::GetPresignedURL(std::string_view bucket, std::string_view key) const {
  std::string path = objectPath(bucket, key);
  // The current time becomes X-Amz-Date, so each call gives a different address that is valid for
  // kExpiresSeconds.
  Presigned p = presign("GET", host_, path, std::time(nullptr), kExpiresSeconds);
  return endpoint_ + path + "?" + p.query;
}

}  // namespace cocoon::service
