// End to end in a real browser: headless Chromium (tests/browser/ws_e2e.mjs)
// logs in across origins, opens /ws and joins a device's room; the device
// simulator then publishes readings, which the page must see arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "integration/server.h"
#include "support/peers.h"

namespace ct = cocoon::testing;

TEST(Browser, APageSeesASimulatedReadingArriveOverTheWebSocket) {
  ct::Broker broker;
  ct::RunningServer server({{"MQTT", broker.url()},
                            {"MQTT_CLIENT_ID", "cocoon-browser-" + std::to_string(::getpid())},
                            {"IOTDB_URL", "http://127.0.0.1:1"}});
  ASSERT_TRUE(server.ready) << server.process->err();
  // Waiting for the server's log line of its telemetry subscription means readings published later
  // reach it.
  ASSERT_TRUE(server.process->waitForErr("MQTT 已订阅 topic=tavo/+/+/+/up/telemetry")) << server.process->err();

  // The source directory is a compile-time string, joined to the path by literal concatenation.
  const std::string dir = COCOON_SOURCE_DIR "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/playwright-core"))
      << "playwright-core is missing: scripts/test installs it";
  // The page script runs with only PATH (falling back to /usr/bin:/bin), HOME, the server's base
  // URL and the device key.
  std::map<std::string, std::string> env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                         {"HOME", "/tmp"},
                                         {"API", "http://127.0.0.1:" + std::to_string(server.port)},
                                         {"DEVICE_KEY", "e2e-board-1"}};
  ct::ChildProcess page("node", env, {dir + "/ws_e2e.mjs"});
  // The simulator is started only after the page has printed READY, waiting at most 90 seconds.
  ASSERT_TRUE(page.waitForOut("READY", std::chrono::seconds(90))) << page.out() << page.err() << server.process->err();

  // device-sim is taken from beside the server binary: one board, no plugs or infrared, keys
  // prefixed e2e, a reading every half second for 30 seconds.
  auto sim = std::filesystem::path(ct::serverBinary()).parent_path() / "device-sim";
  ct::ChildProcess devices(sim.string(), ct::baseEnv({}),
                           {"--broker", broker.url(), "--boards", "1", "--plugs", "0", "--ir", "0", "--key-prefix",
                            "e2e", "--interval", "0.5", "--duration", "30"});
  // The page must exit with 0 within 60 seconds and have printed a SEEN line naming telemetry and
  // telemetry.all; only then is the simulator stopped.
  EXPECT_EQ(page.wait(std::chrono::seconds(60)), 0) << page.out() << page.err();
  EXPECT_NE(page.out().find("SEEN telemetry,telemetry.all"), std::string::npos) << page.out();
  devices.signal(SIGTERM);
}
