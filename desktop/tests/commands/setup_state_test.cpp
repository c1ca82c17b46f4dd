// The setup window's state document: the stage and its colour, the pairing
// record, the environment and the members gathered from the shell.
#include <gtest/gtest.h>

#include "brastelline_desktop/commands/setup_state.hpp"
#include "support/command_fixture.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace ps = bx_player::api::pairing_state;
using bd::SetupStage;
using bd_test::CommandFixture;
using core_wasm::Json;

// The tests check the setup window's state document from its parts up to the whole. The stage
// rules, pairing records, environment and server warning are tried as plain functions on values
// made here, then the full document is read through the setup_state command. That command gathers
// the shell's shared state, the stored configuration, the network probe and the platform's
// displays when it is called, so a test changes one of these and asks again. The network probe is
// set through a free function and not on the fixture, so a test that replaces it has to put a
// working one back.
TEST(SetupState, StageRules) {
  struct Case {
    Json status;
    bool paired, waiting, network;
    SetupStage stage;
  };
  // The rows show which rule wins. Being unpaired beats the status, and a phase that ends the
  // pairing beats a missing network. Then come the missing network or a waiting start,
  // cannot_connect, and the mode. Only a true boolean counts for cannot_connect: the text "true"
  // is passed over, and the cached mode makes that row offline. A status of another shape, or a
  // mode that is a number, falls through to playing.
  const Case cases[] = {
      {Json{{"phase", "revoked"}}, false, false, true, SetupStage::ready_to_pair},
      {nullptr, true, false, true, SetupStage::playing},
      {Json{{"phase", "device_limit"}}, true, false, false, SetupStage::revoked},
      {Json{{"phase", "bad_link"}}, true, true, true, SetupStage::revoked},
      {Json{{"phase", "live"}}, true, false, false, SetupStage::waiting_for_network},
      {Json{{"cannot_connect", true}, {"mode", "cached"}}, true, false, true, SetupStage::cannot_connect},
      {Json{{"cannot_connect", "true"}, {"mode", "cached"}}, true, false, true, SetupStage::offline},
      {Json{{"phase", "live"}}, true, true, true, SetupStage::waiting_for_network},
      {Json{{"mode", "expired"}}, true, false, true, SetupStage::offline},
      {Json{{"mode", "live"}}, true, false, true, SetupStage::playing},
      {Json{{"mode", 1}}, true, false, true, SetupStage::playing},
      {Json::array(), true, false, true, SetupStage::playing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bd::derive_setup_stage(c.status, c.paired, c.waiting, c.network), c.stage) << c.status;
  EXPECT_EQ(bd::setup_stage_text(SetupStage::waiting_for_network), "waiting_for_network");
  EXPECT_EQ(bd::setup_stage_dot(SetupStage::playing), "live");
  EXPECT_EQ(bd::setup_stage_dot(SetupStage::revoked), "off");
  EXPECT_EQ(bd::setup_stage_dot(SetupStage::cannot_connect), "warn");
}

TEST(SetupState, PairingRecords) {
  const std::int64_t now = 1'000'000;
  ps::Waiting waiting{"AB-1", "secret", now + 90'500, now + 3000, 2, std::string("late")};
  // The seconds left are rounded down: 90,500 ms gives 90.
  const Json w = bd::pairing_state_json(waiting, now);
  EXPECT_EQ(w, (Json{{"code", "AB-1"}, {"expires_at", now + 90'500}, {"failures", 2}, {"last_error", "late"},
                     {"next_poll_at", now + 3000}, {"seconds_left", 90}, {"state", "waiting"}}));
  // The whole text is searched, so the secret would be found under any key, not only under one of
  // its own name.
  EXPECT_EQ(w.dump().find("secret"), std::string::npos);
  waiting.expires_at = now - 5;
  // A code that has already expired shows 0 and not a negative number.
  EXPECT_EQ(bd::pairing_state_json(waiting, now)["seconds_left"], 0);
  waiting.expires_at = now + 999;
  // 999 ms is less than a whole second, so the countdown reads 0 a moment before the code expires.
  EXPECT_EQ(bd::pairing_state_json(waiting, now)["seconds_left"], 0);
  EXPECT_EQ(bd::pairing_state_json(ps::Requesting{3, now, std::nullopt}, now),
            (Json{{"attempt", 3}, {"last_error", nullptr}, {"not_before", now}, {"seconds_left", 0}, {"state", "requesting"}}));
  EXPECT_EQ(bd::pairing_state_json(ps::Paired{"k", nullptr}, now),
            (Json{{"cell", nullptr}, {"key", "k"}, {"seconds_left", 0}, {"state", "paired"}}));
  // The member seconds_left is there in the idle state too, as in the other three, so the page can
  // read it without looking at the state first.
  EXPECT_EQ(bd::pairing_state_json(ps::Idle{}, now), (Json{{"seconds_left", 0}, {"state", "idle"}}));
}

TEST(SetupState, TheDocument) {
  CommandFixture f;
  f.open_setup();
  // Unpaired with a server: ready to pair whatever the status says.
  f.pair(false);
  f.shared->server_status = Json{{"phase", "revoked"}, {"notice", {{"text", "hi"}}}, {"stage_name", "Lobby"},
                                 {"mode", "live"}, {"server_error", 5}, {"unreachable_since", 12}};
  Json s = f.call("setup", "setup_state").value;
  // The count is exact: a member added to or dropped from the document has to be reflected here.
  EXPECT_EQ(s.size(), 24u);
  EXPECT_EQ(s["panel"], "ready_to_pair");
  EXPECT_EQ(s["dot"], "off");
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["notice"], (Json{{"text", "hi"}}));
  EXPECT_EQ(s["stage_name"], "Lobby");
  // The status's mode appears as sync_mode, because the document's own mode tells which bundle was
  // started, as the paired case below shows.
  EXPECT_EQ(s["sync_mode"], "live");
  EXPECT_EQ(s["server_error"], 5);
  EXPECT_EQ(s["unreachable_since"], 12);
  EXPECT_EQ(s["app_version"], "0.4.18");
  EXPECT_EQ(s["core_version"], "0.1.0");
  EXPECT_EQ(s["platform"], "desktop-linux");
  EXPECT_EQ(s["player_open"], false);
  EXPECT_EQ(s["renderer_version"], nullptr);
  EXPECT_EQ(s["displays"], (Json::array({{{"index", 0}, {"name", "Display A"}, {"w", 1920}, {"h", 1080}}})));
  EXPECT_EQ(s["pairing"], nullptr);
  // Keys in byte order.
  std::string previous;
  for (auto it = s.begin(); it != s.end(); ++it) {
    // The comparison is strict and follows the document's own iteration order, so one key out of
    // place fails the test.
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }

  // Paired, no status, network up, a renderer running: playing.
  f.pair(true, "2,3");
  f.shared->server_status = nullptr;
  // Playing needs this as well as the pairing and the network; with a waiting bundle the same
  // shell reports waiting_for_network, as checked further down.
  f.shared->set_start_bundle(bd::BundleState::Renderer);
  f.open_player();
  s = f.call("setup", "setup_state").value;
  EXPECT_EQ(s["panel"], "playing");
  EXPECT_EQ(s["dot"], "live");
  EXPECT_EQ(s["mode"], "renderer");
  EXPECT_EQ(s["cell"], "2,3");
  EXPECT_EQ(s["player_open"], true);
  // No network (only loopback and link-local addresses count as none).
  bd::set_network_probe([] { return false; });
  EXPECT_EQ(f.call("setup", "setup_state").value["panel"], "waiting_for_network");
  // The network is put back first, so the next result is due to the waiting bundle alone. It also
  // leaves a working probe for later tests.
  bd::set_network_probe([] { return true; });
  f.shared->set_start_bundle(bd::BundleState::Waiting);
  EXPECT_EQ(f.call("setup", "setup_state").value["panel"], "waiting_for_network");
  // A blank key is no pairing.
  auto config = f.shared->store->config();
  // The key has characters but they are only spaces, so checking for an empty key would not be
  // enough.
  config.player_key = "   ";
  // The store is replaced as a whole, and the next call reads its configuration from the new one.
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  EXPECT_EQ(f.call("setup", "setup_state").value["paired"], false);
  // Failed display listing: an empty list.
  f.platform->fail_next("displays", "gone");
  // A failed listing costs only this member: the document is still delivered, with an empty array
  // the page can loop over.
  EXPECT_EQ(f.call("setup", "setup_state").value["displays"], Json::array());
}

TEST(SetupState, Environments) {
  bx_player::store::ShellConfig config;
  Json e = bd::environment_json(config);
  EXPECT_EQ(e["id"], "production");
  EXPECT_EQ(e["label"], "Production");
  // Production carries no tag; the other environments tried below are marked.
  EXPECT_EQ(e["tag"], nullptr);
  EXPECT_EQ(e["url"], nullptr);
  EXPECT_EQ(e["local_url"], "http://localhost:5173");
  EXPECT_EQ(e["production_url"], std::string(bx_player::store::production_base_url));
  EXPECT_EQ(e["dev_url"], std::string(bx_player::store::alternative_base_url));
  config.server_url = std::string(bx_player::store::alternative_base_url);
  // No environment is stored at this point, so the tag is derived from the server address alone.
  EXPECT_EQ(bd::environment_json(config)["tag"], "DEV");
  config.local_url = "";
  // A stored environment outranks the address: the server URL is still the alternative one, yet
  // the result is local.
  config.environment = bx_player::store::Environment::local;
  e = bd::environment_json(config);
  EXPECT_EQ(e["id"], "local");
  EXPECT_EQ(e["tag"], "LOCAL");
  EXPECT_EQ(e["local_url"], "");
}

TEST(SetupState, PlainHttpServersAreNamedUnlessLocal) {
  bx_player::store::ShellConfig config;
  // With no server address set there is nothing to warn about.
  EXPECT_FALSE(bd::server_warning(config));
  config.server_url = "https://player.example.com";
  EXPECT_FALSE(bd::server_warning(config));
  config.server_url = "http://player.example.com";
  config.environment = bx_player::store::Environment::production;
  // The warning needs both a plain http address and an environment that is not local; https above
  // and local below each silence it.
  EXPECT_EQ(bd::server_warning(config), std::string(bd::plain_http_warning));
  config.environment = bx_player::store::Environment::local;
  EXPECT_FALSE(bd::server_warning(config));
  // Without a stored environment an address of its own is a local server.
  config.environment.reset();
  EXPECT_FALSE(bd::server_warning(config));

  CommandFixture f;
  f.open_setup();
  auto c = f.shared->store->config();
  c.server_url = "http://10.0.0.5:8080";
  // The environment decides here, not the address: a private network address over plain http is
  // still named when the environment is dev.
  c.environment = bx_player::store::Environment::dev;
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", c);
  EXPECT_EQ(f.call("setup", "setup_state").value["server_warning"], std::string(bd::plain_http_warning));
}

}  // namespace
