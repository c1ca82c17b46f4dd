// The sources the service lists for the stage reach the pages' fetches: a
// venue address is fetched for a listed source, and refused before anything
// is sent otherwise. The screen and a media box of the venue each sit in a
// network namespace of their own on a bridge of their own.
#include <set>

#include "bx_player/api/urls.hpp"
#include "bx_player/loop/events.hpp"
#include "wall/lan/netns_server.hpp"
#include "audience/stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

using testing::Recorded;
using testing::Reply;

struct ListedSources : WiredStage {
  // The "fetch_result" messages sent so far, by request id.
  std::optional<Json> result(const std::string& id) {
    for (auto& m : sent("fetch_result"))
      if (m.value("id", Json(nullptr)) == id) return m;
    return std::nullopt;
  }
};

TEST_F(ListedSources, AVenueAddressIsFetchedOnlyForAListedSource) {
  bx_test::NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  // The media box answers in its own namespace.
  bx_test::ServerInNamespace box(lab, 2);
  ASSERT_TRUE(box.ok());
  box->route("GET", "/menu.json", [](const Recorded&) { return Reply::json(Json{{"dish", "soup"}}); });
  const std::string url = box->base_url() + "/menu.json";

  auto fetch = [&](const std::string& id, const std::string& target) {
    Json message{{"type", "fetch"}, {"id", id}, {"url", target}};
    // The screen's fetch runs where the screen is: in the first namespace.
    EXPECT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] { playback->renderer_message(*rt, message); }));
    return result(id);
  };
  const std::string venue = "venue: Addresses on the venue network are fetched only for sources the server lists.";

  // No stage yet, so no listed source: refused before anything is sent.
  auto refused = fetch("a", url);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "venue");
  EXPECT_EQ((*refused)["error"], venue);
  EXPECT_EQ(box->requests("/menu.json").size(), 0u);

  // The stage lists the media box (with a path of its own) among its sources: fetched.
  Json m = stage_manifest("m1");
  m["stage"]["sources"] = Json::array({"https://cdn.example.com/feeds/", box->base_url() + "/feeds/"});
  playback->apply_programmes(*rt, m);
  auto fetched = fetch("b", url);
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["status"], 200) << fetched->dump();
  EXPECT_EQ(Json::parse((*fetched)["body"].get<std::string>()), (Json{{"dish", "soup"}}));
  EXPECT_EQ(box->requests("/menu.json").size(), 1u);

  // The same address on another port is another origin: refused.
  const std::string other = "http://" + lab.address(2) + ":1/menu.json";
  auto elsewhere = fetch("c", other);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ((*elsewhere)["error"], venue);
}

// The content cache downloads an asset on a venue host the stage lists, also
// through a redirect to another listed host, judging every hop against the
// stage's list: a hop to a venue host it does not list is refused before
// anything is sent there. A third host of the venue stands for the unlisted one.
TEST_F(ListedSources, TheCacheStoresAssetsOfListedVenueHostsAndJudgesEveryRedirect) {
  bx_test::NetnsLab lab(4);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  bx_test::ServerInNamespace box(lab, 2), shelf(lab, 3), other(lab, 4);
  ASSERT_TRUE(box.ok() && shelf.ok() && other.ok());
  const std::string menu = "menu picture", poster = "poster picture", hidden = "not for the screen";
  const std::string on_shelf = shelf->base_url() + "/poster.png", elsewhere = other->base_url() + "/away.png";
  box->route("GET", "/menu.png", [menu](const Recorded&) { return Reply::text(200, menu, "image/png"); });
  box->route("GET", "/poster.png", [on_shelf](const Recorded&) { return Reply::redirect(302, on_shelf); });
  box->route("GET", "/away.png", [elsewhere](const Recorded&) { return Reply::redirect(302, elsewhere); });
  shelf->route("GET", "/poster.png", [poster](const Recorded&) { return Reply::text(200, poster, "image/png"); });
  other->route("GET", "/*", [hidden](const Recorded&) { return Reply::text(200, hidden, "image/png"); });
  auto asset = [](const std::string& key, const std::string& url, const std::string& body) {
    return Json{{"key", key}, {"asset_id", "id-" + key}, {"url", url}, {"bytes", body.size()},
                {"sha256", api::sha256_hex(body)}, {"mime", "image/png"}};
  };
  auto& cache = *cache_part->manager();
  // One upkeep pass, its downloads made where the screen is.
  auto pass = [&] {
    int refreshed = 0;
    cache::SpawnFn inline_spawn = [](std::function<void()> task) { task(); };
    EXPECT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] {
      cache::run_downloads(cache, inline_spawn, [&] { ++refreshed; });
    }));
    EXPECT_EQ(refreshed, 1);
  };

  Json m = stage_manifest("m1");
  m["stage"]["sources"] = Json::array({box->base_url() + "/media/", shelf->base_url()});
  m["assets"] = Json::array({asset("k-menu", box->base_url() + "/menu.png", menu),
                             asset("k-poster", box->base_url() + "/poster.png", poster),
                             asset("k-away", box->base_url() + "/away.png", hidden),
                             asset("k-other", other->base_url() + "/direct.png", hidden)});
  playback->apply_programmes(*rt, m);
  pass();
  const auto& store = *cache.store();
  ASSERT_TRUE(store.contains("k-menu")) << cache.status().to_json().dump();
  EXPECT_EQ(bx_test::read_file(store.file_path("k-menu")), menu);
  ASSERT_TRUE(store.contains("k-poster")) << cache.status().to_json().dump();
  EXPECT_EQ(bx_test::read_file(store.file_path("k-poster")), poster);
  EXPECT_EQ(shelf->requests("/poster.png").size(), 1u);
  // The unlisted host: neither asked directly nor through the listed one's redirect.
  EXPECT_FALSE(store.contains("k-away"));
  EXPECT_FALSE(store.contains("k-other"));
  EXPECT_EQ(box->requests("/away.png").size(), 1u);
  EXPECT_TRUE(other->requests().empty());
  EXPECT_EQ(cache.status().last_error, "venue");
  std::set<std::string> refused;
  for (const auto& e : posted())
    if (auto* report = std::get_if<FetchReport>(&e); report && report->failure && report->failure->code == "venue")
      refused.insert(report->failure->message.substr(0, report->failure->message.find(':')));
  EXPECT_EQ(refused, (std::set<std::string>{"id-k-away", "id-k-other"}));

  // The next manifest no longer lists the shelf: a new asset there is refused
  // on the redirect, and what is stored stays.
  Json next = stage_manifest("m2");
  next["stage"]["sources"] = Json::array({box->base_url()});
  next["assets"] = m["assets"];
  next["assets"].push_back(asset("k-poster-2", box->base_url() + "/poster.png", poster));
  playback->apply_programmes(*rt, next);
  pass();
  EXPECT_FALSE(store.contains("k-poster-2"));
  EXPECT_EQ(shelf->requests("/poster.png").size(), 1u);
  EXPECT_TRUE(store.contains("k-poster"));
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
