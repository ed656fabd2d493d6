#pragma once

#include "database/database.h"
#include "http/router.h"
#include "service/events.h"

namespace cocoon::handler {

// Either may be null: the routes then answer that the service is missing.
void RegisterControlRoutes(http::RouteGroup& group, database::Database& db, service::MQTTPublisher* mqttPublisher,
                           service::DeviceCommander* deviceCommander);

}  // namespace cocoon::handler
