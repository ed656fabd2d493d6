// Playback addresses handed out to browsers: the clip stream path with an
// expiry and an HMAC-SHA-256 signature over path and expiry (keyed with the
// token secret), so a player that cannot send headers can fetch it as given,
// and nobody can make one up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"

namespace cocoon::handler {

inline constexpr std::int64_t kPlaybackLifetimeSeconds = 3600;

// "/api/v1/video/clips/<id>/stream?expiresAt=<unix seconds>&signature=<hex>",
// valid for one hour from now.
std::string clipPlaybackURL(std::uint64_t clipId, std::string_view secret);

// path + "?expiresAt=...&signature=..." for an explicit expiry.
std::string signPath(std::string_view path, std::int64_t expiresAt, std::string_view secret);

// Whether the request carries a valid, unexpired signature for its own path.
bool hasValidSignature(const http::Request& req, std::string_view secret, std::int64_t nowUnix);

}  // namespace cocoon::handler
