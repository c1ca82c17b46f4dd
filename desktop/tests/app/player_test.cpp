// The shell's side of the player runtime: bundle states, promotion, and the
// events it sends the runtime.

#include "brastelline_desktop/host/player.hpp"

#include "bx_player/api/urls.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/log.hpp"
#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop;
namespace b = bx_player::bundle;
namespace rt = bx_player::runtime;
using core_wasm::Json;
using Kind = b::BundleKind;

namespace {

// Calls the shell's player functions on a Shared that has a temporary bundle folder and, in place
// of a running runtime, the receiving end of an event channel. put fills the folder with bundles,
// staged or also promoted, from which the shell reads its state. connect gives Shared the sender,
// the function under test sends into it, and drain then collects the events for comparison. An
// ASSERT that fails inside put ends only put, so the test that called it goes on.
void put(const std::filesystem::path& dir, Kind kind, const std::string& version, bool promote) {
  // stage answers something false when it succeeds, promote something true. The version doubles as
  // the content, so the hash is taken over that same text.
  ASSERT_FALSE(b::stage(dir, kind, b::BundleFile{version, "u", bx_player::api::sha256_hex(version), {}, {}}, version));
  if (promote) ASSERT_TRUE(b::promote(dir, kind));
}

struct Fixture {
  // Declared first and so destroyed last: the folder outlasts the Shared that points into it.
  bx_test::TempDir tmp;
  std::unique_ptr<bd::Shared> shared = std::make_unique<bd::Shared>();
  bx_player::log::RecordGuard logs;
  Fixture() { shared->bundle_dir = tmp / "bundles"; }
  // Connects a runtime channel; answers its receiving end.
  rt::EventReceiver connect() {
    auto [sender, receiver] = rt::event_channel();
    shared->player_events = sender;
    // The move has to be written out, since a name from a structured binding is not moved
    // implicitly on return.
    return std::move(receiver);
  }
  // Takes only what is already queued and does not wait, so it must be called after the function
  // that sends.
  static std::vector<rt::RuntimeEvent> drain(const rt::EventReceiver& r) {
    std::vector<rt::RuntimeEvent> out;
    while (auto e = r.try_take()) out.push_back(std::move(*e));
    return out;
  }
};

TEST(PlayerShell, CurrentBundleState) {
  Fixture f;
  const auto& dir = f.shared->bundle_dir;
  EXPECT_EQ(bd::current_bundle_state(*f.shared), bd::BundleState::Waiting);
  put(dir, Kind::Renderer, "r1", false);  // pending only
  EXPECT_EQ(bd::current_bundle_state(*f.shared), bd::BundleState::Waiting);
  put(dir, Kind::Player, "p1", true);
  // Promoting the player leaves the pending renderer r1 pending; each kind is promoted on its own.
  EXPECT_EQ(bd::current_bundle_state(*f.shared), bd::BundleState::Legacy);
  put(dir, Kind::StockRenderer, "s1", true);
  EXPECT_EQ(bd::current_bundle_state(*f.shared), bd::BundleState::Legacy);
  // A live stock renderer counts only while this flag is set; without it the state stays Legacy.
  f.shared->stock_renderer = true;
  EXPECT_EQ(bd::current_bundle_state(*f.shared), bd::BundleState::Renderer);
  f.shared->stock_renderer = false;
  // Makes r1, staged at the start, live. With the flag off again, the renderer alone now gives the
  // Renderer state.
  b::promote(dir, Kind::Renderer);
  EXPECT_EQ(bd::current_bundle_state(*f.shared), bd::BundleState::Renderer);
}

TEST(PlayerShell, PromotesEveryKindInOrder) {
  Fixture f;
  const auto& dir = f.shared->bundle_dir;
  put(dir, Kind::Player, "p2", false);
  put(dir, Kind::Renderer, "r2", false);
  // The player was staged first, yet the renderer is announced first: the order comes from the
  // kind, not from the staging.
  bd::promote_pending_bundle(*f.shared);
  auto records = f.logs.recorder().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Renderer r2 is live");
  EXPECT_EQ(records[1].message, "Player p2 is live");
  EXPECT_EQ(records[0].target, "brastelline_desktop");
  EXPECT_EQ(b::current_path(dir, Kind::Player)->second.version, "p2");
}

TEST(PlayerShell, StopAndReconnect) {
  Fixture f;
  bd::reconnect_player(*f.shared);  // nothing runs: nothing happens
  bd::stop_player(*f.shared);
  auto r = f.connect();
  bd::reconnect_player(*f.shared);
  bd::stop_player(*f.shared);
  // Stopping also gives up the sender, so nothing more can be sent through this Shared.
  EXPECT_FALSE(f.shared->player_events);
  auto events = Fixture::drain(r);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<rt::NetworkChanged>(events[0]));
  EXPECT_TRUE(std::get<rt::NetworkChanged>(events[0]).online);
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[1]));
  // With the last sender gone the channel is closed to its receiver.
  EXPECT_TRUE(r.senders_gone());
}

TEST(PlayerShell, RenderMessagesOfSecondaryPlanes) {
  // Messages from planes other than 0 are held back unless their kind is one that passes, such as
  // "ready", "engage_fetch" or "_beat"; "perf" or no kind at all is dropped. 1.0 counts as plane
  // 1, while 1.5 and "2" are no plane numbers and pass. When "type" is not a string, "t" decides.
  struct Case {
    Json message;
    bool passes;
  } cases[] = {
      {Json{{"plane", 2}, {"type", "perf"}}, false},
      {Json{{"plane", 2}, {"t", "ready"}}, true},
      {Json{{"plane", 0}, {"type", "perf"}}, true},
      {Json{{"plane", 1}, {"type", "engage_fetch"}}, true},
      {Json{{"plane", 1.0}, {"type", "perf"}}, false},
      {Json{{"plane", 1.5}, {"type", "perf"}}, true},
      {Json{{"plane", 3}, {"type", 5}, {"t", "_beat"}}, true},
      {Json{{"plane", 3}}, false},
      {Json{{"plane", "2"}, {"type", "perf"}}, true},
      {Json::array({1, 2}), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.connect();
    bd::forward_render_message(*f.shared, c.message);
    auto events = Fixture::drain(r);
    // Has to stop the test on a mismatch, because events[0] is read next.
    ASSERT_EQ(events.size(), c.passes ? 1u : 0u) << c.message.dump();
    if (c.passes) EXPECT_EQ(std::get<rt::RenderMessage>(events[0]).message, c.message);
  }
}

TEST(PlayerShell, RenderMessagesReachTheRuntimeWithTheProgramKeysTheRuntimeReads) {
  // The British keys stay and a copy is added under the other spelling. programme_key is copied
  // whatever its type, as the 5 shows.
  struct Case {
    Json message;
    Json forwarded;
  } cases[] = {
      {Json{{"type", "ended"}, {"programme_key", "p1"}, {"programme", {{"id", 2}}}},
       Json{{"type", "ended"}, {"programme_key", "p1"}, {"program_key", "p1"}, {"programme", {{"id", 2}}},
            {"program", {{"id", 2}}}}},
      // The runtime's own spelling wins; a programme that is no object is not taken.
      {Json{{"t", "shot"}, {"program_key", "a"}, {"programme_key", "b"}, {"programme", 7}},
       Json{{"t", "shot"}, {"program_key", "a"}, {"programme_key", "b"}, {"programme", 7}}},
      {Json{{"plane", 1}, {"type", "ready"}, {"programme_key", 5}},
       Json{{"plane", 1}, {"type", "ready"}, {"programme_key", 5}, {"program_key", 5}}},
      {Json::array({1}), Json::array({1})},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.connect();
    bd::forward_render_message(*f.shared, c.message);
    auto events = Fixture::drain(r);
    ASSERT_EQ(events.size(), 1u) << c.message.dump();
    EXPECT_EQ(std::get<rt::RenderMessage>(events[0]).message, c.forwarded) << c.message.dump();
  }
}

TEST(PlayerShell, NetworkChangeReachesTheRuntime) {
  Fixture f;
  auto r = f.connect();
  bd::network_changed(*f.shared, "eth0=10.0.0.2");
  // An empty description means no network: the runtime is told it is offline, and the change is
  // still logged.
  bd::network_changed(*f.shared, "");
  auto events = Fixture::drain(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::get<rt::NetworkChanged>(events[0]).online);
  EXPECT_FALSE(std::get<rt::NetworkChanged>(events[1]).online);
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "network changed: eth0=10.0.0.2"));
  auto records = f.logs.recorder().records();
  EXPECT_EQ(records.back().message, "network changed: ");
}

}  // namespace
