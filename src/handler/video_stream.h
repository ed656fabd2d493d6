/*
 * Declares registration of the clip and live streaming routes. They draw on transcoding, the media
 * service, the database, configuration and the token revocation list.
 */
#pragma once

#include "config/config.h"
#include "database/database.h"
#include "http/router.h"
#include "middleware/token_blacklist.h"
#include "service/media.h"
#include "service/transcode.h"

namespace cocoon::handler {

void RegisterVideoStreamRoutes(http::RouteGroup& group, service::TranscodeService& transcode, database::Database& db,
                               service::MediaService& media, const config::Config& cfg,
                               middleware::RevocationList& revoked);

}  // namespace cocoon::handler
