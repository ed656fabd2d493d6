#pragma once

#include "http/context.h"

namespace cocoon::middleware {

// One "请求" record per request, written once the answer has gone out.
http::Handler Logger();

}  // namespace cocoon::middleware
