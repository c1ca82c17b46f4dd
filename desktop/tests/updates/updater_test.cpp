// The bundle check against the fake cloud service, and the renderer's going
// live and failing on the bundle slots.

#include "brastelline_desktop/updates/updater.hpp"

#include "bx_player/api/urls.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/log.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop;
namespace b = bx_player::bundle;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;
using Kind = b::BundleKind;

namespace {

struct Fixture {
  bx_test::TempDir tmp;
  FakeCloud cloud;
  std::unique_ptr<bd::Shared> shared = std::make_unique<bd::Shared>();
  bx_player::log::RecordGuard logs;

  explicit Fixture(std::optional<std::string> server = std::string(), std::optional<std::string> key = "bxd.dev-1.s3cret") {
    shared->data_dir = tmp.path();
    shared->bundle_dir = tmp / "bundles";
    shared->store = bx_player::store::DeviceStore::load_or_create(tmp.path());
    if (server) {
      bx_player::store::ShellConfig config = shared->store->config();
      config.server_url = server->empty() ? cloud.base_url() : *server;
      config.player_key = key;
      shared->store = std::make_shared<bx_player::store::DeviceStore>(tmp / "config.json", config);
    } else {
      auto config = shared->store->config();
      config.server_url.reset();
      shared->store = std::make_shared<bx_player::store::DeviceStore>(tmp / "config.json", config);
    }
  }
  // Serves a file at the path and answers its record.
  Json serve(const std::string& path, const std::string& body, const std::string& version) {
    cloud.route("GET", path, [body](const Recorded&) { return Reply::text(200, body, "text/html"); });
    return Json{{"version", version}, {"url", path}, {"sha256", bx_player::api::sha256_hex(body)}};
  }
  void answer(Json bundle) {
    cloud.route("GET", "/api/player/bundle", [bundle](const Recorded&) { return Reply::json(bundle); });
  }
  void version_file(Json doc) {
    cloud.route("GET", "/player/version.json", [doc](const Recorded&) { return Reply::json(doc); });
  }
  std::optional<std::string> version(Kind kind, const char* slot) {
    auto meta = b::read_meta(shared->bundle_dir, kind, slot);
    return meta ? std::optional(meta->version) : std::nullopt;
  }
};

TEST(BundleStatus, DownloadsEachKindIntoItsPendingSlot) {
  Fixture f;
  Json answer = f.serve("/files/player.html", "player page", "p1");
  answer["renderer"] = f.serve("/files/renderer.html", "renderer page", "r1");
  f.answer(answer);
  Json stock = f.serve("/player/renderer.html", "stock page", "s1");
  f.version_file(Json{{"renderer", {{"version", "s1"}, {"sha256", stock["sha256"]}}}});

  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.version(Kind::Renderer, "pending"), "r1");
  EXPECT_EQ(f.version(Kind::StockRenderer, "pending"), "s1");
  EXPECT_EQ(f.version(Kind::Player, "pending"), "p1");
  auto requests = f.cloud.requests("/api/player/bundle");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "key_id=dev-1");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "Renderer r1 downloaded (pending)"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "StockRenderer s1 downloaded (pending)"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "Player p1 downloaded (pending)"));

  // Already pending: nothing is downloaded again; once current, neither.
  f.cloud.clear_log();
  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.cloud.count("/files/renderer.html"), 0u);
  b::promote(f.shared->bundle_dir, Kind::Renderer);
  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.cloud.count("/files/renderer.html"), 0u);
}

TEST(BundleStatus, RecordSourcesAndMatches) {
  Fixture f;
  // "renderer_bundle" when there is no "renderer"; a digest in upper case
  // matches the same digest stored in lower case.
  Json r = f.serve("/files/r.html", "rb", "rb1");
  f.answer(Json{{"renderer_bundle", r}});
  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.version(Kind::Renderer, "pending"), "rb1");
  std::string upper = r["sha256"].get<std::string>();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r["sha256"] = upper;
  f.answer(Json{{"bundles", {{"renderer", r}}}});
  f.cloud.clear_log();
  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.cloud.count("/files/r.html"), 0u);

  // A renderer record without sha256 falls to the stock renderer's record.
  Fixture g;
  Json stock = g.serve("/player/renderer.html", "stock", "s9");
  g.version_file(Json{{"renderer", {{"version", "s9"}, {"sha256", stock["sha256"]}}}});
  g.answer(Json{{"renderer", {{"version", "x"}, {"url", "/x.html"}}}});
  EXPECT_TRUE(bd::bundle_status(*g.shared));
  EXPECT_EQ(g.version(Kind::Renderer, "pending"), "s9");
  EXPECT_EQ(g.version(Kind::StockRenderer, "pending"), "s9");
  EXPECT_FALSE(g.version(Kind::Player, "pending"));

  // "renderer" names the renderer's record even when it does not read: a
  // "renderer_bundle" beside it is not taken in its place.
  Fixture h;
  Json stock_h = h.serve("/player/renderer.html", "stock", "s8");
  h.version_file(Json{{"renderer", {{"version", "s8"}, {"sha256", stock_h["sha256"]}}}});
  Json beside = h.serve("/files/rb.html", "rb", "rb2");
  h.answer(Json{{"renderer", {{"version", "x"}, {"url", "/x.html"}}}, {"renderer_bundle", beside}});
  EXPECT_TRUE(bd::bundle_status(*h.shared));
  EXPECT_EQ(h.version(Kind::Renderer, "pending"), "s8");
  EXPECT_EQ(h.cloud.count("/files/rb.html"), 0u);
}

TEST(BundleStatus, AddressAndQuery) {
  {
    Fixture f(std::nullopt);
    EXPECT_FALSE(bd::bundle_status(*f.shared));
    EXPECT_EQ(f.cloud.requests().size(), 0u);
    EXPECT_TRUE(f.logs.recorder().records().empty());
  }
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("not-a-key")}) {
    Fixture f(std::string(), key);
    f.answer(Json::object());
    EXPECT_TRUE(bd::bundle_status(*f.shared));
    ASSERT_EQ(f.cloud.requests("/api/player/bundle").size(), 1u);
    EXPECT_EQ(f.cloud.requests("/api/player/bundle")[0].target, "/api/player/bundle");
  }
  {
    Fixture probe;
    Fixture f(probe.cloud.base_url() + "//");
    probe.answer(Json::object());
    EXPECT_TRUE(bd::bundle_status(*f.shared));
    ASSERT_EQ(probe.cloud.requests().size(), 2u);
    EXPECT_EQ(probe.cloud.requests()[0].target, "/api/player/bundle?key_id=dev-1");
    EXPECT_EQ(probe.cloud.requests()[1].target, "/player/version.json");
  }
}

TEST(BundleStatus, FailuresOfTheCheck) {
  struct Case {
    Reply reply;
    const char* line;
  } cases[] = {
      {Reply::error(503, "down", "Maintenance."), "bundle check: down (503): Maintenance."},
      {Reply::text(200, "not json"), "bundle check: bad_response (200): "},
  };
  for (auto& c : cases) {
    Fixture f;
    f.cloud.script("GET", "/api/player/bundle", c.reply);
    EXPECT_FALSE(bd::bundle_status(*f.shared));
    EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, c.line)) << c.line;
    EXPECT_EQ(f.cloud.count("/player/version.json"), 0u);
  }
  Fixture f("http://127.0.0.1:1");
  EXPECT_FALSE(bd::bundle_status(*f.shared));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "bundle check: network (0): "));
}

TEST(BundleStatus, DownloadFailuresAreLoggedPerKind) {
  Fixture f;
  Json answer = f.serve("/files/player.html", "player", "p1");
  answer["sha256"] = bx_player::api::sha256_hex("something else");
  Json renderer = f.serve("/files/r.html", "r", "r1");
  f.answer(Json{{"renderer", renderer}, {"version", "p1"}, {"url", "/files/player.html"}, {"sha256", answer["sha256"]}});
  f.version_file(Json{{"renderer", {{"version", "s1"}, {"sha256", std::string(64, 'a')}}}});
  f.cloud.route("GET", "/player/renderer.html", [](const Recorded&) { return Reply::error(404, "not_found"); });
  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.version(Kind::Renderer, "pending"), "r1");
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "StockRenderer bundle: http_404"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "Player bundle: sha256 mismatch: got "));
  EXPECT_FALSE(f.version(Kind::Player, "pending"));
}

TEST(BundleStatus, SizeLimit) {
  Fixture f;
  const std::string exact(bd::max_bundle_bytes, 'a');
  const std::string over(bd::max_bundle_bytes + 1, 'a');
  Json renderer = f.serve("/files/exact.html", exact, "big");
  Json player = f.serve("/files/over.html", over, "bigger");
  player["renderer"] = renderer;
  f.answer(player);
  EXPECT_TRUE(bd::bundle_status(*f.shared));
  EXPECT_EQ(f.version(Kind::Renderer, "pending"), "big");
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "Player bundle: too large: 33554433 bytes"));
}

void put(bd::Shared& s, Kind kind, const std::string& bytes, const std::string& version, bool promote) {
  ASSERT_FALSE(b::stage(s.bundle_dir, kind, b::BundleFile{version, "u", bx_player::api::sha256_hex(bytes), {}, {}}, bytes));
  if (promote) ASSERT_TRUE(b::promote(s.bundle_dir, kind));
}

TEST(RendererSwitch, FailureFallsBackThenRollsBack) {
  Fixture f;
  bd::Shared& s = *f.shared;
  put(s, Kind::Renderer, "r1", "1", true);
  put(s, Kind::Renderer, "r2", "2", true);
  put(s, Kind::StockRenderer, "s", "s", true);
  s.boot_animation_on = true;

  bd::renderer_failed_slots(s, "timeout");
  EXPECT_TRUE(s.stock_renderer);
  EXPECT_FALSE(s.boot_animation_on);
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "renderer failed: timeout"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "falling back to the stock renderer"));
  EXPECT_EQ(f.version(Kind::Renderer, "current"), "2");

  bd::renderer_failed_slots(s, "again");
  EXPECT_TRUE(s.stock_renderer);
  EXPECT_EQ(f.version(Kind::Renderer, "current"), "1");
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "rolled the renderer back to the previous version"));

  // Going live with a pending renderer clears the fallback.
  put(s, Kind::Renderer, "r3", "3", false);
  bd::renderer_live_slots(s, "update_bundle");
  EXPECT_FALSE(s.stock_renderer);
  EXPECT_EQ(f.version(Kind::Renderer, "current"), "3");
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "reloading the renderer (update_bundle)"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "renderer 3 goes live"));
}

TEST(RendererSwitch, WithoutStockOrPrevious) {
  Fixture f;
  bd::Shared& s = *f.shared;
  put(s, Kind::Renderer, "r1", "1", true);
  bd::renderer_failed_slots(s, "x");
  EXPECT_TRUE(s.stock_renderer);
  EXPECT_EQ(f.version(Kind::Renderer, "current"), "1");
  EXPECT_FALSE(f.logs.recorder().contains("rolled"));
  // Nothing pending: only the reload line; the fallback stays.
  f.logs.recorder().clear();
  bd::renderer_live_slots(s, "daily");
  EXPECT_TRUE(s.stock_renderer);
  ASSERT_EQ(f.logs.recorder().records().size(), 1u);
  EXPECT_EQ(f.logs.recorder().records()[0].message, "reloading the renderer (daily)");
  // The pending stock renderer is promoted with it.
  put(s, Kind::StockRenderer, "s2", "s2", false);
  bd::renderer_live_slots(s, "daily");
  EXPECT_EQ(f.version(Kind::StockRenderer, "current"), "s2");
}

}  // namespace
