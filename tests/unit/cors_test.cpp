#include <gtest/gtest.h>

#include "middleware/cors.h"

using namespace cocoon::middleware;

TEST(CorsOrigins, ExactListThenHttpPrefixes) {
  auto exact = DefaultAllowedOrigins();
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5174", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:5174", true},
      {"http://127.0.0.1:3000", true},
      {"https://localhost:5174", false},  // scheme differs
      {"http://localhost:5173", false},
      {"http://LOCALHOST:5174", false},   // byte comparison
      {"http://localhost:5174/", false},
      {"http://192.168.1.20:8080", true},
      {"http://100.64.0.1", true},
      {"http://113.", true},
      {"http://115.anything-at-all", true},
      {"https://192.168.1.20", false},
      {"http://192.169.1.1", false},
      {"http://10.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, exact), c.allowed) << c.origin;
}
