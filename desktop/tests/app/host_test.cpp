// The player start and the desktop host object over the headless platform.

#include "brastelline_desktop/host/host.hpp"

#include "brastelline_desktop/media/booth.hpp"
#include "brastelline_desktop/host/content.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/windows/widgets.hpp"
#include "bx_player/content/ext/ext.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/bundle.hpp"
#include "support/shell_fixture.hpp"

namespace bd = brastelline_desktop;
namespace b = bx_player::bundle;
namespace rt = bx_player::runtime;
using core_wasm::Json;

namespace {

// The version text serves as the bundle's content too, so the hash is taken over the same string
// that is staged. stage() is expected to give back nothing on success. With promote false the
// bundle stays pending, for a later step to make current. A failed ASSERT here leaves only this
// helper, not the test that called it.
void put(const std::filesystem::path& dir, b::BundleKind kind, const std::string& version, bool promote) {
  ASSERT_FALSE(b::stage(dir, kind, b::BundleFile{version, "u", bx_player::api::sha256_hex(version), {}, {}}, version));
  if (promote) ASSERT_TRUE(b::promote(dir, kind));
}

// Reads all the effective settings, changes one and stores the whole set again, so the other
// settings keep their values. Call it before start_player, which reads the choice when it boots
// the runtime.
void set_boot_animation(bd::Shared& shared, const std::string& value) {
  auto current = shared.settings->effective();
  current.boot_animation = value;
  shared.settings->set_local(current, false);
}

TEST(StartPlayer, FirstRendererStartChoosesTheBootAnimation) {
  bd_test::ShellFixture f;
  f.pair(true, "3,1");
  put(f.shared->bundle_dir, b::BundleKind::Renderer, "r1", true);
  set_boot_animation(*f.shared, "simple");
  bd::show_setup_window(*f.platform, *f.shared);
  // Window work is posted to the platform, so the queue is run before the test looks at which
  // windows exist.
  f.platform->drain();
  ASSERT_TRUE(f.platform->window_exists("setup"));

  bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
  f.platform->drain();
  ASSERT_EQ(f.boot_count(), 1u);
  EXPECT_EQ(f.boots[0].boot_animation, "simple");
  // 512 * 1,048,576 is 536,870,912 bytes, or 512 MiB; the unsigned factors keep the product clear
  // of signed overflow.
  EXPECT_EQ(f.boots[0].cache_limits.reserve_bytes, 512u * 1'048'576u);
  EXPECT_EQ(f.boots[0].cell, "3,1");
  EXPECT_EQ(f.boots[0].player_key, "bxd.dev-1.secret");
  EXPECT_EQ(f.boots[0].data_dir, f.tmp.path());
  EXPECT_TRUE(f.shared->boot_animation_on);
  EXPECT_TRUE(f.shared->start_settings);
  EXPECT_EQ(f.shared->start_bundle(), bd::BundleState::Renderer);
  const std::string address = f.player_address();
  EXPECT_NE(address.find("/renderer/index.html?v="), std::string::npos) << address;
  // The boot choice is the last part of the address. boot_hold=1 follows because this device has
  // the cell "3,1"; with an empty cell the address ends at the boot value.
  EXPECT_TRUE(address.ends_with("&boot=simple&boot_hold=1")) << address;
  EXPECT_FALSE(f.platform->window_exists("setup"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "mode: Renderer"));

  // The runtime's "boot" message reaches the page while the animation is on.
  f.hosts[0]->emit_render(Json{{"type", "boot"}});
  ASSERT_EQ(f.platform->events_to("player").size(), 1u);
  EXPECT_EQ(f.platform->events_to("player")[0]["event"], "bx:render");

  // A second start boots nothing and chooses no animation; "boot" is then dropped.
  bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
  f.platform->drain();
  EXPECT_EQ(f.boot_count(), 1u);
  // The flag belongs to the latest start, not to the runtime: the same runtime goes on, yet its
  // "boot" messages no longer reach the page.
  EXPECT_FALSE(f.shared->boot_animation_on);
  EXPECT_EQ(f.player_address().find("&boot="), std::string::npos);
  f.hosts[0]->emit_render(Json{{"type", "boot"}});
  f.hosts[0]->emit_render(Json{{"type", "play"}});
  // Three messages were emitted in all, but only two arrive: the first "boot" at index 0 and
  // "play" at index 1. The second "boot" must leave no gap and no event.
  ASSERT_EQ(f.platform->events_to("player").size(), 2u);
  EXPECT_EQ(f.platform->events_to("player")[1]["payload"]["type"], "play");

  // The player window made for the runtime tells it its views are ready.
  auto events = f.events(0);
  // Two starts have run by now, yet there is one event: the second start does not announce the
  // views again. Reading the events also empties them, so the next read shows only what came
  // later.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::ViewsReady>(events[0]));

  // The notification slot tells the runtime of changed extensions.
  {
    // The slot is tested and called under one hold of its mutex, so it cannot be emptied or
    // replaced between the two steps.
    std::lock_guard lock(f.shared->player_notify_mutex);
    ASSERT_TRUE(f.shared->player_notify);
    f.shared->player_notify();
  }
  events = f.events(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::ExtensionsChanged>(events[0]));
}

TEST(StartPlayer, TheRenderTierSettingGoesToTheRuntimeAutoAsNone) {
  for (std::string tier : {"auto", "full", "lite"}) {
    // A new fixture for each tier gives each round its own settings and its own first boot; with a
    // shared one, the later starts would boot nothing.
    bd_test::ShellFixture f;
    f.pair(true);
    put(f.shared->bundle_dir, b::BundleKind::Renderer, "r1", true);
    auto current = f.shared->settings->effective();
    current.render_tier = tier;
    f.shared->settings->set_local(current, false);
    bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
    ASSERT_EQ(f.boot_count(), 1u);
    // The default is "full" in all three rounds. For "auto" render_tier is empty, while "lite"
    // arrives as the value "lite", so a chosen tier can be told from the default.
    EXPECT_EQ(f.boots[0].tier_default, "full");
    EXPECT_EQ(f.boots[0].render_tier, tier == "auto" ? std::nullopt : std::optional(tier)) << tier;
  }
}

TEST(StartPlayer, AnimationOffChoosesNone) {
  // The settings admit "cinematic", "simple" and "off" only.
  for (std::string value : {"off", "cinematic"}) {
    bd_test::ShellFixture f;
    f.pair(true, "");
    set_boot_animation(*f.shared, value);
    bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
    const bool chosen = value == "cinematic";
    // at(0) throws if nothing booted, which fails the test instead of reading past the end. "off"
    // must arrive as no value at all, not as the text "off".
    EXPECT_EQ(f.boots.at(0).boot_animation.has_value(), chosen) << value;
    // An empty cell holds nothing back.
    if (chosen) EXPECT_TRUE(f.player_address().ends_with("&boot=cinematic")) << f.player_address();
  }
}

TEST(StartPlayer, LegacyStopsTheRuntimeAndOtherStatesOnlyCloseSetup) {
  bd_test::ShellFixture f;
  f.pair();
  put(f.shared->bundle_dir, b::BundleKind::Player, "p1", true);
  bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
  ASSERT_EQ(f.boot_count(), 1u);
  bd::start_player(f.app, f.shared, bd::BundleState::Legacy);
  EXPECT_EQ(f.boot_count(), 1u);
  // The event channel is taken out of the shared state once the stop has been sent, so later code
  // finds no runtime to talk to.
  EXPECT_FALSE(f.shared->player_events);
  // The renderer's window made (views ready), then the stop.
  auto events = f.events(0);
  // The order counts as well as the number: ViewsReady comes from the renderer start, and Stop
  // must be the last thing the runtime is sent.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rt::ViewsReady>(events[0]));
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[1]));
  EXPECT_NE(f.player_address().find("/player/index.html?v="), std::string::npos) << f.player_address();

  for (auto state : {bd::BundleState::Idle, bd::BundleState::Waiting}) {
    bd::show_setup_window(*f.platform, *f.shared);
    // The calls are cleared after the setup window is shown, so that its own creation does not
    // count against the checks that start_player neither creates a window nor navigates.
    f.platform->clear_calls();
    bd::start_player(f.app, f.shared, state);
    f.platform->drain();
    EXPECT_FALSE(f.platform->window_exists("setup"));
    EXPECT_TRUE(f.platform->calls("create_window").empty());
    EXPECT_TRUE(f.platform->calls("navigate").empty());
  }
  EXPECT_EQ(f.boot_count(), 1u);
}

TEST(DesktopHost, Answers) {
  bd_test::ShellFixture f;
  bd::DesktopHost host(f.app, f.shared);
  // Letters, "-", ".", "_" and "~" pass unchanged. The space becomes %20, and "é" is written as
  // its two UTF-8 bytes, %C3%A9. The slash becomes %2F, so the whole key stays one path segment
  // after "/a/".
  EXPECT_EQ(host.asset_url("a b/c-d._~é"), "http://bx-asset.localhost/a/a%20b%2Fc-d._~%C3%A9");
  // Without a stored environment the address decides; no address is production.
  auto config = f.shared->store->config();
  config.server_url.reset();
  config.environment.reset();
  // The store is replaced after the host was made. The host must therefore look it up in the
  // shared state at each question and not keep the store it started with.
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  EXPECT_EQ(host.server_environment(), "production");
  f.pair();
  EXPECT_EQ(host.server_environment(), "local");
  EXPECT_EQ(host.extension_origin().origin, "http://bx-ext.localhost");
  EXPECT_EQ(host.extension_origin().capabilities, std::vector<std::string>{"network"});
  EXPECT_EQ(host.live_line_caps().bytes, (std::array<std::uint8_t, 3>{0, 1, 2}));
  EXPECT_FALSE(host.camera_blocked());
  EXPECT_FALSE(host.camera_paused());
  EXPECT_FALSE(host.offer_command(Json::object()));
  EXPECT_EQ(host.settings(), f.shared->settings);
  // The answer follows the start state: it is false before a start state is set and turns true as
  // soon as that state is Renderer, on the same host object.
  EXPECT_FALSE(host.booth_ok());
  f.shared->set_start_bundle(bd::BundleState::Renderer);
  EXPECT_TRUE(host.booth_ok());
  f.shared->device_facts.screen_w = 1920;
  EXPECT_EQ(host.render_caps().screen_w, 1920u);
}

// Only a player showing the renderer draws the booth; in any other state the
// booth's end still goes through, so that no booth view stays behind.
TEST(DesktopHost, BoothStatesPassOnlyInRendererState) {
  bd_test::ShellFixture f;
  bd::platform::WindowOptions o;
  o.label = "player";
  o.page = bd::platform::Page::external("http://bx-asset.localhost/host/waiting.html");
  ASSERT_TRUE(f.platform->create_window(o).ok());
  bd::booth::Environment env;
  // The environment holds a plain pointer to the platform, which the fixture owns, so the booth
  // must not be used once the fixture is gone.
  env.app = f.platform.get();
  f.shared->booth = std::make_shared<bd::booth::BoothView>(std::move(env));
  bd::DesktopHost host(f.app, f.shared);
  const Json shown{{"t", "booth_draw"}, {"show", true}, {"rect", {{"x", 0.5}, {"y", 0}, {"w", 0.5}, {"h", 1}}}};
  struct Case {
    bd::BundleState state;
    bool drawn;
  };
  for (auto [state, drawn] : {Case{bd::BundleState::Renderer, true}, Case{bd::BundleState::Legacy, false},
                              Case{bd::BundleState::Idle, false}, Case{bd::BundleState::Waiting, false}}) {
    SCOPED_TRACE(std::string(bd::bundle_state_name(state)));
    // Each round first returns to Renderer and sends null, which removes the booth left by the
    // round before. Without this, the view drawn in the first round could still be there when
    // Legacy expects none.
    f.shared->set_start_bundle(bd::BundleState::Renderer);
    host.booth_sync(Json(nullptr));
    f.shared->set_start_bundle(state);
    f.platform->clear_calls();
    host.booth_sync(shown);
    EXPECT_EQ(f.platform->webview_exists("player-booth"), drawn);
    // The placement is empty when no booth is shown, and an empty value never equals Rect, so one
    // comparison serves both outcomes.
    EXPECT_EQ(f.shared->booth->placement() == bd::booth::Placement::Rect, drawn);
    EXPECT_EQ(f.platform->events_to("player-booth").size(), drawn ? 1u : 0u);
  }
  // The booth's end passes whatever the state: the view made in Renderer state goes.
  f.shared->set_start_bundle(bd::BundleState::Renderer);
  host.booth_sync(shown);
  ASSERT_TRUE(f.platform->webview_exists("player-booth"));
  f.shared->set_start_bundle(bd::BundleState::Idle);
  host.booth_sync(Json(nullptr));
  EXPECT_FALSE(f.platform->webview_exists("player-booth"));
  EXPECT_FALSE(f.shared->booth->placement());
}

TEST(DesktopHost, DeviceFactsAreTheShellsOwnCopiedUnderTheirLock) {
  bd_test::ShellFixture f;
  bd::DesktopHost host(f.app, f.shared);
  {
    // The block gives the lock back before device_facts() is called, so that the call can take the
    // same mutex itself.
    std::lock_guard lock(f.shared->device_facts_mutex);
    f.shared->device_facts.platform = "desktop-linux";
    f.shared->device_facts.app_version = "0.4.18";
    f.shared->device_facts.user_agent = "BrastellineDesktop/0.4.18 (desktop-linux; GTK)";
    f.shared->device_facts.screen_w = 2560;
    f.shared->device_facts.screen_h = 1440;
    f.shared->device_facts.model = "lobby-pc";
    f.shared->device_facts.os = "Debian GNU/Linux 12";
  }
  auto facts = host.device_facts();
  ASSERT_TRUE(facts);
  // Comparing the whole object also proves what is absent: arch is not set yet and must not
  // appear. The two flat screen fields come out as one nested object with w and h.
  EXPECT_EQ(*facts, (Json{{"platform", "desktop-linux"},
                          {"app_version", "0.4.18"},
                          {"user_agent", "BrastellineDesktop/0.4.18 (desktop-linux; GTK)"},
                          {"screen", {{"w", 2560}, {"h", 1440}}},
                          {"model", "lobby-pc"},
                          {"os", "Debian GNU/Linux 12"}}));
  // What the shell does not know is left out, not written as empty.
  {
    std::lock_guard lock(f.shared->device_facts_mutex);
    f.shared->device_facts.model.reset();
    f.shared->device_facts.os.reset();
    f.shared->device_facts.arch = "x86_64";
  }
  facts = host.device_facts();
  ASSERT_TRUE(facts);
  // The check is for the key itself, since a key holding null would still count as contained.
  EXPECT_FALSE(facts->contains("model"));
  EXPECT_FALSE(facts->contains("os"));
  EXPECT_EQ((*facts)["arch"], "x86_64");
  EXPECT_EQ((*facts)["screen"], (Json{{"w", 2560}, {"h", 1440}}));
}

TEST(DesktopHost, SensorPortAndZoneBudget) {
  // A port must be a whole number from 1024 that fits in 16 bits. Blanks around it and a leading
  // plus are accepted, so " 8080 " gives 8080 and "+1024" gives 1024. "1023" is one too low,
  // "70000" is above 65535, and "12ab" has text left over; these, like an empty or unset value,
  // fall back to 47772.
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
  } cases[] = {{" 8080 ", 8080}, {"80", 47772}, {"70000", 47772}, {std::nullopt, 47772},
               {"+1024", 1024},  {"1023", 47772}, {"12ab", 47772}, {"", 47772}, {"-5000", 47772}};
  for (const auto& c : cases) EXPECT_EQ(bd::sensor_port_from_env(c.text), c.port) << c.text.value_or("unset");

  bd_test::ShellFixture f;
  bd::DesktopHost host(f.app, f.shared);
  ::setenv("BX_SENSOR_PORT", " 8080 ", 1);
  // The variable is read at each call: the same host answers 8080 now and 47772 once it is unset.
  // The environment belongs to the whole process, so it is unset again before other tests run.
  EXPECT_EQ(host.sensor_port(), 8080);
  ::unsetenv("BX_SENSOR_PORT");
  EXPECT_EQ(host.sensor_port(), 47772);
  ::setenv("BX_ZONES", "9", 1);
  // The budget is capped at 6, so "9" gives 6.
  EXPECT_EQ(host.zone_budget(), 6u);
  ::setenv("BX_ZONES", "0", 1);
  // Zero is a valid choice and stays 0; it is not taken as unset.
  EXPECT_EQ(host.zone_budget(), 0u);
  ::unsetenv("BX_ZONES");
  // Text that is not a number gives the fallback passed as the second argument, here 2.
  EXPECT_EQ(rt::zone_budget_from(std::string_view("x"), 2), 2u);
}

TEST(DesktopHost, SoundsAreScaledByTheMasterLevel) {
  bd_test::ShellFixture f;
  std::vector<rt::SoundRequest> heard;
  f.shared->audio = [&](const rt::SoundRequest& r) { heard.push_back(r); };
  // The level counts in thousandths, so 500 halves each volume: 0.8 * 500 / 1000 is 0.4, and 1.0
  // becomes 0.5.
  f.shared->master_level = 500;
  bd::DesktopHost host(f.app, f.shared);
  host.play_sound(rt::SoundRequest{"play", "a", Json{{"volume", 0.8}, {"url", "u"}}});
  host.play_sound(rt::SoundRequest{"volume", "a", Json{{"volume", 1.0}}});
  // A stop carries null in place of arguments, so the scaling must cope with a request that has no
  // volume and still pass it on.
  host.play_sound(rt::SoundRequest{"stop", "a", nullptr});
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_FLOAT_EQ(heard[0].args["volume"].get<float>(), 0.4f);
  // Only the volume is rewritten; the other arguments go through as they came.
  EXPECT_EQ(heard[0].args["url"], "u");
  EXPECT_FLOAT_EQ(heard[1].args["volume"].get<float>(), 0.5f);
  EXPECT_EQ(heard[2].action, "stop");
}

TEST(DesktopHost, ZoneMessagesNeedTheZonesView) {
  bd_test::ShellFixture f;
  bd::DesktopHost host(f.app, f.shared);
  host.zones_message(std::string("z1"), Json{{"t", "play"}});
  EXPECT_TRUE(f.platform->calls("emit_to").empty());
  ASSERT_TRUE(f.platform->create_window(brastelline_desktop::platform::WindowOptions{.label = "player"}));
  ASSERT_TRUE(f.platform->add_webview("player", {.label = "player-zones", .page = bd::platform::Page::external("http://bx-asset.localhost/host/zones.html")}));
  host.zones_message(std::string("z1"), Json{{"t", "play"}});
  auto events = f.platform->events_to("player-zones");
  // One event, not two: the message sent before the view existed was dropped, not kept for later
  // delivery.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "bx:zones");
  EXPECT_EQ(events[0]["payload"], (Json{{"t", "msg"}, {"zone", "z1"}, {"msg", {{"t", "play"}}}}));
  // A message for every zone names no zone.
  host.zones_message(std::nullopt, Json{{"type", "clock"}});
  events = f.platform->events_to("player-zones");
  ASSERT_EQ(events.size(), 2u);
  // The zone key is still present and holds null, so the page can tell a message for all zones
  // from one for a named zone.
  EXPECT_EQ(events[1]["payload"], (Json{{"t", "msg"}, {"zone", nullptr}, {"msg", {{"type", "clock"}}}}));
}

TEST(DesktopHost, CalibrationOpensTheSetupWindow) {
  bd_test::ShellFixture f;
  bd::DesktopHost host(f.app, f.shared);
  // The call answers true as soon as the work is posted, before any window exists.
  EXPECT_TRUE(host.calibrate(Json::object()));
  EXPECT_FALSE(f.platform->window_exists("setup"));  // posted, not yet run
  f.platform->drain();
  EXPECT_TRUE(f.platform->window_exists("setup"));
  auto events = f.platform->events_to("setup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "bx-calibrate");
  EXPECT_TRUE(events[0]["payload"].is_null());
}

TEST(DesktopHost, RendererLiveAndFailedReloadTheViews) {
  bd_test::ShellFixture f;
  f.pair();
  put(f.shared->bundle_dir, b::BundleKind::Renderer, "r1", true);
  put(f.shared->bundle_dir, b::BundleKind::StockRenderer, "s1", true);
  bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
  auto host = f.hosts.at(0);
  // r2 is only staged, so r1 stays current and r2 waits for the reload below to promote it.
  put(f.shared->bundle_dir, b::BundleKind::Renderer, "r2", false);
  f.platform->clear_calls();
  (void)f.events(0);
  host->renderer_failed("crashed");
  EXPECT_TRUE(f.shared->stock_renderer);
  // The views built again: the runtime is told.
  auto told = f.events(0);
  // Other events may be among those read, so only ViewsReady is counted; exactly one means that
  // the views were rebuilt once.
  EXPECT_EQ(std::count_if(told.begin(), told.end(), [](const auto& e) { return std::holds_alternative<rt::ViewsReady>(e); }), 1);
  EXPECT_FALSE(f.platform->calls().empty());  // the views were reloaded
  // After a failure the address leads to the stock bundle s1, although the pending r2 is also on
  // the disk.
  EXPECT_NE(f.player_address().find("s1"), std::string::npos) << f.player_address();
  f.platform->clear_calls();
  host->reload_renderer("daily");
  // A reload ends the stock fallback: it promotes the pending r2, and the flag must be cleared for
  // the address to lead there.
  EXPECT_FALSE(f.shared->stock_renderer);
  EXPECT_FALSE(f.platform->calls().empty());
  EXPECT_NE(f.player_address().find("r2"), std::string::npos) << f.player_address();
  EXPECT_TRUE(f.logs.recorder().contains("renderer r2 goes live"));
}

TEST(DesktopHost, UpdateBundleChecksThenGoesLive) {
  bd_test::ShellFixture f;
  f.pair();
  put(f.shared->bundle_dir, b::BundleKind::Renderer, "r1", true);
  f.serve_bundles(std::string("r5"));
  bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
  f.hosts.at(0)->update_bundle(nullptr);
  // The check and download run as a background task, so the test waits for it before it reads the
  // bundle on the disk.
  f.shared->join_tasks();
  EXPECT_EQ(b::current_path(f.shared->bundle_dir, b::BundleKind::Renderer)->second.version, "r5");
  EXPECT_TRUE(f.logs.recorder().contains("reloading the renderer (update_bundle)"));
}

TEST(StartPlayer, TheRuntimeIsToldOnceWhetherTheShellPlaysSounds) {
  for (bool open : {false, true}) {
    bd_test::ShellFixture f;
    f.pair(true);
    put(f.shared->bundle_dir, b::BundleKind::Renderer, "r1", true);
    // The flag is set before the start because the runtime gets its value once, in the boot
    // options.
    f.shared->audio_output_open = std::make_shared<std::atomic<bool>>(open);
    bd::start_player(f.app, f.shared, bd::BundleState::Renderer);
    f.platform->drain();
    ASSERT_EQ(f.boot_count(), 1u);
    EXPECT_EQ(f.boots[0].native_audio, open);
  }
}

}  // namespace

namespace content_wiring {

namespace w = brastelline_desktop::widgets;

const std::string kPage = "<!doctype html><p>widget</p>";

TEST(ContentSlot, ExtensionPagesComeFromTheSharedCache) {
  bd_test::ShellFixture f;
  f.shared->cache = bx_player::cache::Cache::open(f.tmp / "cache",
                                                  bx_player::cache::download_client("t", std::chrono::seconds(1)));
  const std::string digest = bx_player::api::sha256_hex(kPage);
  const std::string path = "/x/" + digest + "/index.html";
  bd::ContentSlot slot;
  // The slot can be asked before it has any shared state and answers 404, not a crash. Once
  // attached, it still answers 404 until the cache holds the digest.
  EXPECT_EQ(slot.serve_extension("GET", path).status, 404);
  slot.attach(f.shared);
  EXPECT_EQ(slot.serve_extension("GET", path).status, 404);
  bx_test::write_file(f.shared->cache->file_path(bx_player::ext::cache_key(digest)), kPage);
  bx_player::cache::Entry entry;
  // The file is written first and recorded second, with its true size, so the cache's record never
  // describes bytes that are not there yet.
  entry.bytes = kPage.size();
  f.shared->cache->record(bx_player::ext::cache_key(digest), entry);
  auto got = slot.serve_extension("GET", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPage);
  // A known digest is not enough: the file name after it must match as well.
  EXPECT_EQ(slot.serve_extension("GET", "/x/" + digest + "/other.html").status, 404);
}

TEST(ContentSlot, WidgetMediaIsDecidedOverTheHostsGrants) {
  bd_test::ShellFixture f;
  bd::ContentSlot slot;
  slot.attach(f.shared);
  bd::DesktopHost host(f.app, f.shared);
  auto [events, inbox] = bx_player::runtime::event_channel();
  f.shared->player_events = events;
  // A widget's request tells the runtime nothing: the stage's page is not loaded anew for it.
  auto events_sent = [&inbox = inbox] {
    // Counting takes the events out of the channel, so each call reports only those sent since the
    // call before.
    std::size_t n = 0;
    while (inbox.try_take()) ++n;
    return n;
  };
  // Nothing granted yet.
  EXPECT_FALSE(w::decide_media_permission("http://bx-ext.localhost", true, false));
  EXPECT_EQ(events_sent(), 0u);
  // The origin is given here with a closing slash, while the question below has none; both must
  // count as the same origin. Only the camera is granted, so a request for the camera passes and
  // one for the microphone is refused.
  host.widget_view(Json{{"origin", "http://bx-ext.localhost/"}, {"widgets", Json::array({Json{{"permissions", {"camera"}}}})}});
  EXPECT_TRUE(w::decide_media_permission("http://bx-ext.localhost", true, false));
  EXPECT_FALSE(w::decide_media_permission("http://bx-ext.localhost", false, true));
  EXPECT_FALSE(w::decide_media_permission("https://elsewhere.example", true, false));
  EXPECT_EQ(events_sent(), 0u);
  // A later view without media takes the grant back; a broken record grants nothing.
  host.widget_view(Json{{"origin", "http://bx-ext.localhost"}, {"widgets", Json::array({Json::object()})}});
  EXPECT_FALSE(w::decide_media_permission("http://bx-ext.localhost", true, false));
  host.widget_view(Json("camera"));
  EXPECT_FALSE(w::decide_media_permission("http://bx-ext.localhost", true, false));
  // The decider is kept outside the fixture and the slot, so it is cleared before they are
  // destroyed and cannot answer for them in a later test.
  w::set_media_decider(nullptr);
}

TEST(DesktopHost, ExtensionOriginOffersMediaOnceThePlayerViewDecidesIt) {
  bd_test::ShellFixture f;
  bd::DesktopHost host(f.app, f.shared);
  // This state is shared by the whole process, so the test stops at once if an earlier one left a
  // handler installed; the "network" only answer below depends on it.
  ASSERT_FALSE(w::media_handled());
  EXPECT_EQ(host.extension_origin().capabilities, std::vector<std::string>{"network"});
  bd::platform::WindowOptions o;
  o.label = "player";
  o.page = bd::platform::Page::external("http://bx-asset.localhost/host/waiting.html");
  ASSERT_TRUE(f.platform->create_window(o).ok());
  ASSERT_TRUE(w::install_media_permission_handler(*f.platform, "player", nullptr).ok());
  auto offer = host.extension_origin();
  EXPECT_EQ(offer.origin, "http://bx-ext.localhost");
  // The same host now offers more than before, so the list is worked out at each call. Vectors
  // compare in order, so "network" must stay first.
  EXPECT_EQ(offer.capabilities, (std::vector<std::string>{"network", "camera", "microphone"}));
}

}  // namespace content_wiring
