// The manifest's asset list and the asset URL map: cache, wall leader or server.
#include "bx_player/link/degraded.hpp"
#include "bx_player/content/render/page.hpp"
#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// As long as a SHA-256 written in hex, 64 characters.
const std::string sha(64, 'a');

TEST(ReadAssets, ManifestThenDataThenExtensions) {
  Json m = {{"assets", {{{"key", "a"}}, {{"x", 1}}, {{"key", "b"}, {"asset_id", "B"}}}},
            {"extensions", {{{"id", "w"}, {"sha256", sha}, {"url", "https://x/w.zip"}, {"bytes", 9}}, {{"id", "bad"}}}}};
  Json d = {{"assets", {{{"key", "c"}}}}};
  auto list = read_assets(m, &d);
  // Two manifest assets, one data asset and one extension. The asset without a key and the
  // extension that has only an id are left out; without the data document three remain.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].key, "a");
  EXPECT_EQ(list[1].key, "b");
  EXPECT_EQ(list[2].key, "c");
  // An extension becomes an asset whose key is made from its hash, so new contents give a new key.
  // It has no asset id.
  EXPECT_EQ(list[3].key, "widget:" + sha);
  EXPECT_EQ(list[3].asset_id, "");
  EXPECT_EQ(list[3].bytes, 9u);
  EXPECT_EQ(list[3].mime, "application/octet-stream");
  EXPECT_EQ(read_assets(m, nullptr).size(), 3u);
}

// "x" is the id of the first asset and the key of the second. The order in the list decides, not
// whether the id or the key matched.
TEST(ReadAssets, FindAssetTakesTheFirstMatchOfIdOrKey) {
  Json m = {{"assets", {{{"key", "k1"}, {"asset_id", "x"}, {"url", "first"}}, {{"key", "x"}, {"url", "second"}}}}};
  EXPECT_EQ(find_asset("x", m, nullptr)->url, "first");
  EXPECT_EQ(find_asset("k1", m, nullptr)->url, "first");
  EXPECT_FALSE(find_asset("nope", m, nullptr));
}

TEST(ReadAssets, VersionsAndSmallHelpers) {
  Json m = {{"manifest_version", "m1"}};
  Json empty = {{"data_version", ""}};
  Json seven = {{"data_version", "7"}};
  // An empty data version counts as none, so no "+" is added.
  EXPECT_EQ(read_versions(m, &empty), "m1");
  EXPECT_EQ(read_versions(m, &seven), "m1+7");
  EXPECT_EQ(read_versions(m, nullptr), "m1");
  EXPECT_EQ(manifest_version_of(Json(5)), "");
  EXPECT_TRUE(collections_all_empty({{"a", Json::array()}, {"b", Json::array()}}));
  EXPECT_FALSE(collections_all_empty({{"a", {1}}}));
  EXPECT_EQ(core_wasm::to_compact(monitor_message(true)), R"({"on":true,"type":"monitor"})");
  // The message sets its own type and version: the body's "x" and 7 are overwritten, and only "a"
  // comes through. A body that is no object, such as 5 below, adds nothing.
  EXPECT_EQ(core_wasm::to_compact(render::message("load", {{"v", 7}, {"type", "x"}, {"a", 1}})),
            R"({"a":1,"type":"load","v":1})");
  EXPECT_EQ(core_wasm::to_compact(render::message("x", 5)), R"({"type":"x","v":1})");
}

TEST_F(PlaybackFixture, CachedAssetsComeFromTheHostOthersFromTheServer) {
  Json m = manifest_doc("m1", {{{"key", "k 1"}, {"asset_id", "a1"}, {"url", "/files/1.png"}},
                               {{"key", "k2"}, {"url", "https://cdn.example/2.mp4"}},
                               {{"key", "widget"}, {"url", "/w"}},
                               {{"key", "widget:abc"}, {"url", "/skip"}}});
  put_cached("k 1");
  auto urls = playback->widget_requests(*rt, m, nullptr);
  // Cached assets are listed by key, not by id, although both lead to the host's address in the
  // map.
  EXPECT_EQ(urls.cached_keys, "k 1");
  EXPECT_EQ(urls.urls.at("a1"), "http://bx-asset.localhost/a/k 1");
  EXPECT_EQ(urls.urls.at("k 1"), "http://bx-asset.localhost/a/k 1");
  EXPECT_EQ(urls.urls.at("k2"), "https://cdn.example/2.mp4");
  EXPECT_EQ(urls.urls.at("widget"), cloud.base_url() + "/w");
  // Keys that start with "widget:" stay out of the map; the plain key "widget" has no colon and is
  // kept.
  EXPECT_FALSE(urls.urls.contains("widget:abc"));
  // The host is asked once for the cached asset, and its answer serves both the id and the key.
  EXPECT_EQ(host->calls("asset_url").size(), 1u);
}

TEST_F(PlaybackFixture, AWallFollowerOfflineLoadsFromItsLeader) {
  neighbours->leader = "http://10.0.0.5:47771";
  Json m = manifest_doc("m1", {{{"key", "k 1"}, {"url", "/files/1.png"}}});
  auto urls = playback->widget_requests(*rt, m, nullptr);
  EXPECT_EQ(urls.cached_keys, "");
  // The key is percent-encoded in the leader's path. The asset is not cached on this player, so
  // cached_keys stays empty.
  EXPECT_EQ(urls.urls.at("k 1"), "http://10.0.0.5:47771/a/k%201");
  // With the service reachable the leader is not asked.
  rt->degraded->on_http(rt->server_now(), true);
  ASSERT_TRUE(rt->degraded->http_ok());
  urls = playback->widget_requests(*rt, m, nullptr);
  EXPECT_EQ(urls.urls.at("k 1"), cloud.base_url() + "/files/1.png");
}

TEST_F(PlaybackFixture, IdsReplaceEarlierEntriesKeysNever) {
  Json m = manifest_doc("m1", {{{"key", "x"}, {"url", "https://s/1"}},
                               {{"key", "k2"}, {"asset_id", "x"}, {"url", "https://s/2"}},
                               {{"key", "x"}, {"url", "https://s/3"}}});
  auto urls = playback->widget_requests(*rt, m, nullptr);
  // The first asset sets x to /1. The second replaces it with /2, because x is its id. The third
  // has x only as a key, finds it taken and changes nothing.
  EXPECT_EQ(urls.urls.at("x"), "https://s/2");
  EXPECT_EQ(urls.urls.at("k2"), "https://s/2");
}

TEST_F(PlaybackFixture, CachedAssetIdsInAssetOrder) {
  Json m = manifest_doc("m1", {{{"key", "k1"}, {"asset_id", "a1"}, {"url", "/1"}},
                               {{"key", "k2"}, {"asset_id", "a2"}, {"url", "/2"}},
                               {{"key", "k3"}, {"url", "/3"}}});
  put_cached("k2");
  put_cached("k3");
  // k1 has an id but is not cached, and k3 is cached but has no id, so only a2 is left.
  EXPECT_EQ(playback->cached_asset_ids(*rt, m, nullptr), (std::vector<std::string>{"a2"}));
}

TEST_F(PlaybackFixture, TheAssetRecheckLoadsAgainOnlyWhenTheCachedSetChanged) {
  Json program = {{"urls", {{"k1", ""}}}, {"shots", Json::array()}};
  Json entry = {{"key", "a"}, {"program", program}};
  Json m = manifest_doc("m1", Json::array({Json{{"key", "k1"}, {"url", "/1"}}}), Json::array({entry}));
  hold(m);
  playback->program_urls(*rt, m, nullptr, "a", std::nullopt);
  sent();
  // Nothing was cached since the load, so the list of cached keys is still the same and no message
  // goes out.
  playback->run_keys(*rt);
  EXPECT_TRUE(sent().empty());
  put_cached("k1");
  playback->run_keys(*rt);
  auto out = sent();
  // The programme is loaded with the new address but gets no "play".
  ASSERT_EQ(types(out), (std::vector<std::string>{"load"}));
  EXPECT_EQ(out[0]["program"]["urls"]["k1"], "http://bx-asset.localhost/a/k1");
  EXPECT_EQ(rt->stage.cached_asset_list, "k1");
  // The stored load must follow the one that was sent, with the host's address in it.
  ASSERT_TRUE(playback->state.last_load);
  EXPECT_EQ((*playback->state.last_load)["urls"]["k1"], "http://bx-asset.localhost/a/k1");
}

TEST_F(PlaybackFixture, TheAssetRecheckOfARunProgrammeAsksTheShow) {
  Json m = manifest_doc("m1", {{{"key", "k1"}, {"url", "/1"}}});
  hold(m);
  playback->play_or_unload(*rt, programme("run:r1:0", Json::object()));
  rt->stage.view_key = "run:r1";
  sent();
  // Steps noted while the programme was put on are dropped, so the count below covers the re-check
  // alone.
  notes->steps.clear();
  put_cached("k1");
  playback->run_keys(*rt);
  EXPECT_TRUE(sent().empty());
  // A run's programme is not loaded from here: the view key is emptied and the view is selected
  // again.
  EXPECT_EQ(rt->stage.view_key, "");
  EXPECT_EQ(notes->count("select"), 1u);
  // A session programme outside a run gets no load from the re-check.
  Playing s = programme("session:x:0", Json::object());
  s.session = Json::object();
  playback->play_or_unload(*rt, s);
  sent();
  // k1 is still cached, so an emptied list makes the re-check see a change. Without this the
  // silence below would prove nothing.
  rt->stage.cached_asset_list.clear();
  playback->run_keys(*rt);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
