// A wall on a venue network made for the test: this screen (host 1) and a
// peer (host 2) that names itself the wall's leader with an unsigned hello,
// beats of a version it made up and the port of an HTTP server of its own.
// Timing is taken from any peer of the group; content (the leader's manifest,
// the assets this screen has not cached) only from a leader whose hellos
// verified with the wall's keys, or, on a wall without keys, from one that
// plays a version the service gave this screen, and then its copies of assets
// only through this screen's cache, as bytes of the manifest's size and digest.

#include <chrono>
#include <filesystem>
#include <thread>

#include "audience/stage_wiring/fixture.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/wire/hello.hpp"
#include "bx_player/link/degraded.hpp"
#include "wall/lan/netns_server.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

using namespace std::chrono_literals;

// An asset of this screen's manifest and the peer's copy of it.
struct Copy {
  std::string key;
  std::string served;   // what the peer's "/a/<key>" answers
  bool digest = true;   // the manifest gives the asset's sha256
  bool taken = false;   // a wall without keys stores the peer's copy
};
const std::string picture = "the service's picture: 0123456789abcdef";
std::string wrong_picture() {
  std::string s = picture;
  s.back() = 'X';
  return s;
}
const std::vector<Copy> copies = {
    {"k-img", picture, true, true},
    {"k-other", wrong_picture(), true, false},          // of the same size, not the same bytes
    {"k-longer", picture + " and more", true, false},   // the asset, then more
    {"k-no-digest", picture, false, false},             // nothing to check it against
};

struct PeerOnTheLan : WiredStage {
  // Downloads run, at once on the calling thread.
  PeerOnTheLan() : WiredStage(std::make_shared<testing::TestSpawner>()) {}
  std::unique_ptr<bx_test::NetnsLab> lab;
  std::unique_ptr<bx_test::ServerInNamespace> peer_http;
  std::unique_ptr<lan::Lan> peer;  // the peer's own carrier, in host 2
  std::int64_t seq = 0;
  std::vector<LanManifest> manifests;  // what the wall's manifest reads posted

  void SetUp() override {
    lab = std::make_unique<bx_test::NetnsLab>(2);
    if (!lab->ok()) GTEST_SKIP() << lab->error();
    peer_http = std::make_unique<bx_test::ServerInNamespace>(*lab, 2);
    ASSERT_TRUE(peer_http->ok());
    (*peer_http)->route("GET", "/manifest", [](const testing::Recorded&) {
      return testing::Reply::json(stage_manifest("x9", "w"));
    });
    for (const auto& c : copies)
      (*peer_http)->route("GET", "/a/" + c.key, [body = c.served](const testing::Recorded&) {
        return testing::Reply::text(200, body, "image/png");
      });
    ASSERT_TRUE(bx_test::NetnsLab::run_in(lab->name(2), [&] {
      peer = std::make_unique<lan::Lan>("w", "dev-0", lan::lan_port, nullptr);
      peer->start();
    }));
    // This screen's wall, its LAN carrier in host 1, plays m1 with assets it
    // has not cached (the service is out of reach).
    rt->config.lan_enabled = true;
    Json m1 = stage_manifest("m1");
    m1["sync"] = Json{{"group", "w"}, {"transports", {"lan"}}};
    m1["assets"] = Json::array();
    for (const auto& c : copies) {
      Json asset{{"key", c.key}, {"asset_id", "a-" + c.key}, {"url", "/media/" + c.key}, {"bytes", picture.size()},
                 {"mime", "image/png"}};
      if (c.digest) asset["sha256"] = api::sha256_hex(picture);
      m1["assets"].push_back(std::move(asset));
    }
    ASSERT_TRUE(on_screen([&] { playback->apply_programmes(*rt, m1); }));
    ASSERT_EQ(wall->sync()->transport_state("lan"), "up");
    wall->playing(*rt, "m1", 1000, 0, std::nullopt);
  }
  void TearDown() override {
    if (peer) bx_test::NetnsLab::run_in(lab->name(2), [&] { peer.reset(); });
    wall->shut_down(*rt);
  }

  // Runs a step of this screen's main loop in host 1 (its carrier's sockets
  // belong there): the step's thread holds the runtime record while the test
  // waits for it, as the loop's thread would.
  template <class Step>
  bool on_screen(Step&& step) {
    return bx_test::NetnsLab::run_in(lab->name(1), [&] {
      const auto owner = rt->owner_thread.load();
      rt->owner_thread = std::this_thread::get_id();
      step();
      rt->owner_thread = owner;
    });
  }

  // The peer's hello and beat of `version`, signed with `keys` when given.
  void peer_says(const std::string& version, std::int64_t epoch, const std::vector<input_stream::InputKey>& keys) {
    const std::string http = "http:" + std::to_string((*peer_http)->port());
    Json hello{{"v", 1},           {"t", "hello"},          {"group", "w"},
               {"device", "dev-0"}, {"seq", ++seq},           {"sent_at", rt->server_now()},
               {"playing", version}, {"ready", Json::array()}, {"caps", {http, "input:47772"}}};
    if (!keys.empty()) input_stream::write_hello(hello, keys);
    peer->send(hello);
    peer->send(Json{{"v", 1}, {"t", "beat"}, {"group", "w"}, {"device", "dev-0"}, {"seq", ++seq},
                    {"sent_at", rt->server_now()}, {"playing", version}, {"epoch", epoch}, {"position_ms", 0}});
  }
  // Hands the wall what its LAN carrier posted, as the main loop does.
  void pump() {
    for (auto& e : posted()) {
      if (auto* m = std::get_if<RealtimeMessage>(&e)) {
        wall->received(*rt, m->message, m->transport, rt->server_now());
        wall->leader_position(*rt);
      } else if (auto* l = std::get_if<LanManifest>(&e)) {
        manifests.push_back(std::move(*l));
      }
    }
  }
  // The peer speaks until `done` holds (a datagram may be lost on a busy machine).
  bool until(const std::function<bool()>& done, const std::string& version, std::int64_t epoch,
             const std::vector<input_stream::InputKey>& keys = {}) {
    for (int i = 0; i < 100; ++i) {
      peer_says(version, epoch, keys);
      std::this_thread::sleep_for(100ms);
      pump();
      if (done()) return true;
    }
    return false;
  }
  // One quarter-second LAN tick, from host 1: a read of the leader's manifest reaches the peer.
  void tick() {
    ASSERT_TRUE(on_screen([&] { wall->lan_tick(*rt); }));
    pump();
  }
  bool follows_the_peer() { return role() == "follower" && wall->sync()->state()->leader == "dev-0"; }
  std::string asset_url(const std::string& key = "k-img") {
    return playback->widget_requests(*rt, *rt->stage.manifest, nullptr).urls[key];
  }
  std::shared_ptr<cache::Cache> store() { return cache_part->manager()->store(); }
  std::string peer_base() { return "http://" + lab->address(2) + ":" + std::to_string((*peer_http)->port()); }
  std::size_t peer_asked(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : (*peer_http)->requests()) n += r.path.starts_with(prefix);
    return n;
  }
};

TEST_F(PeerOnTheLan, AWallWithoutKeysTakesTheTimingOfAnyPeerButContentOnlyForAVersionTheServiceGaveIt) {
  ASSERT_FALSE(rt->degraded->http_ok());  // the service is out of reach
  // Its beats rank its made-up version above this screen's: it leads.
  ASSERT_TRUE(until([&] { return follows_the_peer(); }, "x9", 900'000)) << role();
  EXPECT_EQ(wall->lan_claimed_http()->get("dev-0"), peer_base());
  EXPECT_FALSE(wall->lan_peer_http()->get("dev-0"));
  EXPECT_FALSE(wall->content_leader(*rt));
  EXPECT_EQ(asset_url(), cloud.base_url() + "/media/k-img");
  tick();
  EXPECT_EQ(peer_asked("/"), 0u);
  EXPECT_TRUE(manifests.empty());

  // The same peer playing what the service gave this screen: its manifest is
  // read (one this screen holds: not taken), and its copies of the assets go
  // through this screen's cache. The pages never load them from the peer: a
  // copy of the manifest's size and digest plays from the cache, any other
  // stays where it was, the service's, and leaves no trace in the cache.
  ASSERT_TRUE(until([&] { return follows_the_peer() && wall->content_leader(*rt); }, "m1", 900'000));
  EXPECT_FALSE(wall->content_leader(*rt)->verified);
  tick();
  EXPECT_EQ(peer_asked("/manifest"), 1u);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_FALSE(manifests[0].verified);
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, manifests[0].manifest, manifests[0].verified));
  for (const auto& c : copies) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(peer_asked("/a/" + c.key), c.digest ? 1u : 0u);
    EXPECT_EQ(store()->contains(c.key), c.taken);
    EXPECT_EQ(asset_url(c.key),
              c.taken ? "http://bx-asset.localhost/a/" + c.key : cloud.base_url() + "/media/" + c.key);
    if (c.taken) EXPECT_EQ(bx_test::read_file(store()->file_path(c.key)), picture);
    EXPECT_FALSE(std::filesystem::exists(store()->part_path(c.key)));
  }
  // A copy that was not taken is no failure of the asset: the service is asked for it as before.
  EXPECT_TRUE(cache_part->manager()->state().integrity_failures.empty());
  for (const auto& url : playback->widget_requests(*rt, *rt->stage.manifest, nullptr).urls)
    EXPECT_FALSE(url.second.starts_with(peer_base())) << url.first << " " << url.second;
}

TEST_F(PeerOnTheLan, AWallWithKeysTakesContentOnlyFromALeaderWhoseHellosVerified) {
  const std::vector<input_stream::InputKey> keys{{"k1", "c2VjcmV0LWtleS1vZi10aGUtd2FsbA=="}};
  wall->set_hello_keys(keys);
  ASSERT_TRUE(wall->holds_keys());
  // Unsigned, it is not of the wall at all; signed, it leads and serves content.
  for (int i = 0; i < 10; ++i) {
    peer_says("m1", 900'000, {});
    std::this_thread::sleep_for(100ms);
    pump();
  }
  EXPECT_NE(wall->sync()->state()->leader, "dev-0");
  EXPECT_FALSE(wall->content_leader(*rt));
  ASSERT_TRUE(until([&] { return follows_the_peer() && wall->content_leader(*rt); }, "x9", 900'000, keys));
  EXPECT_TRUE(wall->content_leader(*rt)->verified);
  EXPECT_EQ(wall->lan_peer_http()->get("dev-0"), peer_base());
  EXPECT_EQ(asset_url(), peer_base() + "/a/k-img");
  tick();
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_TRUE(manifests[0].verified);
  // The pages load from it as they are; the cache asks it for nothing.
  EXPECT_EQ(peer_asked("/a/"), 0u);
  EXPECT_EQ(asset_url(), peer_base() + "/a/k-img");
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
