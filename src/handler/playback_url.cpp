/*
 * Builds and checks expiring playback links. The signature is the hex HMAC-SHA-256, keyed with the
 * secret, of "playback", the path and the expiry text joined by newlines. Signing appends both
 * values as a query, and checking recomputes the HMAC from the request path and the expiresAt text
 * as received, then compares it in constant time.
 */
#include "handler/playback_url.h"

#include <ctime>

#include "util/crypto.h"
#include "util/format.h"

namespace cocoon::handler {

namespace {
std::string signature(std::string_view path, std::string_view expiresAt, std::string_view secret) {
  std::string text = "playback\n";
  text += path;
  text += '\n';
  text += expiresAt;
  return util::toHex(util::hmacSha256(secret, text));
}
}  // namespace

std::string signPath(std::string_view path, std::int64_t expiresAt, std::string_view secret) {
  // The expiry is signed as the same text that goes into the query, so the check can hash the
  // received text unchanged.
  std::string expires = util::itoa(expiresAt);
  std::string out(path);
  out += "?expiresAt=" + expires + "&signature=" + signature(path, expires, secret);
  return out;
}

std::string clipPlaybackURL(std::uint64_t clipId, std::string_view secret) {
  std::string path = "/api/v1/video/clips/" + std::to_string(clipId) + "/stream";
  // The expiry is the current Unix time plus 3600 seconds.
  return signPath(path, static_cast<std::int64_t>(std::time(nullptr)) + kPlaybackLifetimeSeconds, secret);
}

bool hasValidSignature(const http::Request& req, std::string_view secret, std::int64_t nowUnix) {
  auto expires = req.query("expiresAt");
  auto given = req.query("signature");
  if (!expires || !given) return false;
  std::int64_t at = 0;
  // An unparsable expiry is refused, and the link dies at its expiry second: with expiresAt 1000
  // it is accepted at 999 and refused at 1000.
  if (!util::parseInt64(*expires, at) || nowUnix >= at) return false;
  // The path as the router saw it: the raw path would let escapes vary the text.
  return util::constantTimeEquals(signature(req.path, *expires, secret), *given);
}

}  // namespace cocoon::handler
