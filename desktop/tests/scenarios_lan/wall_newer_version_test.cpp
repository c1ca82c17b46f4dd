// A wall of two screens whose service sends a newer version while the wall's
// switch to the one before still lies ahead: the newer version reaches the
// follower before the instant of the leader's commit and the leader after it.
// Both screens switch to the committed version at its instant, then both to
// the newer one at the wall's next commit; neither asks the service more
// often than its own checks.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "wall_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::BeatWatch;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::Wall;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

// The service as the test steers it. Each screen's manifest questions (on the
// combined sync route) are answered with the manifest the test gave that
// screen (by the address of its link to the service), the cloud's own until
// it gave one; every such question is noted with its time and the version
// answered. One file's download by one screen waits for the test's word.
class SteeredService {
 public:
  explicit SteeredService(FakeCloud& cloud) : cloud_(cloud) {
    cloud.route("POST", "/api/player/sync", [&cloud, s = state_](const Recorded& req) {
      Reply reply = cloud.default_reply(req);
      const Json body = req.json();
      if (!body.is_object() || !body.contains("have") || !body["have"].is_object() ||
          !body["have"].contains("manifest_version"))
        return reply;
      std::lock_guard lock(s->mutex);
      std::string answered = cloud.manifest().value("manifest_version", "");
      if (auto given = s->given.find(req.remote); given != s->given.end()) {
        Json out = Json::parse(reply.body);
        if (out.contains("manifest"))
          out["manifest"] = body["have"]["manifest_version"] == given->second["manifest_version"]
                                ? Json{{"unchanged", true}}
                                : given->second;
        reply.body = out.dump();
        answered = given->second["manifest_version"].get<std::string>();
      }
      s->asks[req.remote].emplace_back(bd_test::unix_ms(), answered);
      return reply;
    });
  }
  ~SteeredService() { release(); }
  SteeredService(const SteeredService&) = delete;
  SteeredService& operator=(const SteeredService&) = delete;

  // From now on the screen of that link address is answered with this manifest.
  void give(const std::string& address, Json manifest) {
    std::lock_guard lock(state_->mutex);
    state_->given[address] = std::move(manifest);
  }
  // "/files/<name>" sends these bytes; to the screen of that address only once released.
  void hold(const std::string& name, std::string bytes, const std::string& address) {
    cloud_.route("GET", "/files/" + name, [s = state_, bytes = std::move(bytes), address](const Recorded& req) {
      if (req.remote == address) {
        std::unique_lock lock(s->mutex);
        s->held_asked = true;
        s->cv.wait_for(lock, 60s, [&] { return s->released; });
      }
      return Reply::text(200, bytes, "image/png");
    });
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  bool held_asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->held_asked;
  }
  // When the screen of that address asked for the manifest, and which version it was answered.
  std::vector<std::pair<std::int64_t, std::string>> asks(const std::string& address) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->asks.find(address);
    return it == state_->asks.end() ? std::vector<std::pair<std::int64_t, std::string>>{} : it->second;
  }
  // The first time it was answered that version; none before.
  std::optional<std::int64_t> first_answered(const std::string& address, const std::string& version) const {
    for (const auto& [at, answered] : asks(address))
      if (answered == version) return at;
    return std::nullopt;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Json> given;
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> asks;
    bool held_asked = false;
    bool released = false;
  };
  FakeCloud& cloud_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The first load of that asset key on the screen of that cell (Unix ms); none before.
std::optional<std::int64_t> first_load(Wall& wall, const std::string& cell, const std::string& key) {
  for (auto& load : wall.loads_of(cell))
    if (load["img"].find(key) != std::string::npos) return bd_test::number_of(load, "at");
  return std::nullopt;
}

// The first version plays a loop of 15 s, whose boundaries lie on the clock's
// multiples of 15 s (its programme runs from the epoch). The second version
// reaches the follower first; the leader's copy of its second picture waits
// for the test, which lets it go just after a boundary of the loop: the
// leader, ready last, commits then for the next boundary, 14 s or more
// ahead, longer than a screen takes between two checks of the service. From
// the commit on, the service answers the follower with a third version, and
// the leader with it only a second after the commit's instant: the third
// version reaches the two screens on either side of that instant.
TEST(WallScenario, ANewerVersionBetweenTheScreensArrivalsKeepsOneVersionOnBothScreens) {
  constexpr std::int64_t loop_ms = 15'000;
  Wall wall(3);  // the screens on hosts 1 and 2; host 3 listens
  wall.first_shots = {Shot{"a-img", "image", 2500}, Shot{"a-vid", "video", 6000}, Shot{"a-img", "image", 6500}};
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  BeatWatch beats(wall.lan.lab(), 3, "scenario-wall");
  ASSERT_TRUE(beats.up()) << "the listening host could not join the wall's group";
  ASSERT_TRUE(wall.agree_on_a_leader(120s)) << "no common leader" << wall.story();
  const bool left_leads = wall.sync_of("wall-left")["leader"] == "wall-left";
  const int leader_host = left_leads ? 1 : 2, follower_host = left_leads ? 2 : 1;
  ProgramRun& leader = left_leads ? *wall.left : *wall.right;
  ProgramRun& follower = left_leads ? *wall.right : *wall.left;
  const std::string leader_cell = left_leads ? "0,0" : "1,0", follower_cell = left_leads ? "1,0" : "0,0";
  const std::string leader_link = wall.lan.lab().service_link(leader_host);
  const std::string follower_link = wall.lan.lab().service_link(follower_host);

  SteeredService steer(wall.lan.cloud());
  auto& service = *wall.service;
  service.serve("img2.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 60, 220})));
  const std::string held = bd_test::png_bytes(Screen::filled(320, 180, {230, 200, 30}));
  service.serve("held.png", held);
  service.serve("img3.png", bd_test::png_bytes(Screen::filled(320, 180, {20, 200, 40})));
  steer.hold("held.png", held, leader_link);
  const Json w2 =
      bd_test::stage_manifest("w2",
                              Json::array({service.asset("k-img2", "a-img", "img2.png", "image/png"),
                                           service.asset("k-held", "a-held", "held.png", "image/png")}),
                              {Shot{"a-img", "image", 2500}, Shot{"a-held", "image", 2500}}, wall.stage_members());
  const Json w3 =
      bd_test::stage_manifest("w3", Json::array({service.asset("k-img3", "a-img", "img3.png", "image/png")}),
                              {Shot{"a-img", "image", 2500}}, wall.stage_members());
  const auto cached = [](ProgramRun& run, const std::string& key) {
    return std::filesystem::exists(run.data_dir() / "cache-v1" / bx_player::api::sha256_hex(key));
  };
  auto story = [&] {
    std::string asks;
    for (const auto& [name, link] : {std::pair{"leader", leader_link}, std::pair{"follower", follower_link}}) {
      asks += std::string("\n---- the ") + name + "'s manifest questions:";
      for (const auto& [at, version] : steer.asks(link)) asks += " " + std::to_string(at) + "=" + version;
    }
    return wall.story() + asks;
  };

  // The follower has the second version whole; then the leader hears of it.
  steer.give(follower_link, w2);
  ASSERT_TRUE(follower.wait_for([&] { return cached(follower, "k-img2") && cached(follower, "k-held"); }, 60s))
      << "the follower did not download the second version" << story();
  std::this_thread::sleep_for(1s);
  steer.give(leader_link, w2);
  ASSERT_TRUE(leader.wait_for([&] { return steer.held_asked(); }, 60s))
      << "the leader did not ask for the second version's picture" << story();
  ASSERT_TRUE(beats.commits_of("w2").empty()) << "the wall committed the second version before the leader had it";

  // Its picture goes to the leader 300 ms after the next boundary of the loop.
  const std::int64_t now = bd_test::unix_ms();
  const std::int64_t release_at = (now / loop_ms + 1) * loop_ms + 300;
  std::this_thread::sleep_for(std::chrono::milliseconds(release_at - now));
  steer.release();
  ASSERT_TRUE(leader.wait_for([&] { return !beats.commits_of("w2").empty(); }, 20s))
      << "no commit of the second version was heard" << story();
  const std::int64_t committed_at = bd_test::unix_ms();
  steer.give(follower_link, w3);
  const std::int64_t instant = *beats.commits_of("w2").begin();
  ASSERT_EQ(beats.commits_of("w2").size(), 1u) << story();
  // On the loop's boundary (as the screens' clocks agree with the service's, within a few ms).
  const std::int64_t off_boundary = std::min(instant % loop_ms, loop_ms - instant % loop_ms);
  EXPECT_LE(off_boundary, 20) << "the commit's instant lies " << off_boundary << " ms off the loop's boundary";
  ASSERT_GE(instant - committed_at, 11'500) << "the commit came too late in the loop for the follower to check "
                                               "the service before its instant"
                                            << story();

  // The third version reaches the follower before the instant, the leader after it.
  ASSERT_TRUE(follower.wait_for([&] { return steer.first_answered(follower_link, "w3").has_value(); }, 15s))
      << "the follower did not check the service" << story();
  const std::int64_t follower_heard = *steer.first_answered(follower_link, "w3");
  ASSERT_LT(follower_heard, instant) << "the follower checked the service only after the instant" << story();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::max<std::int64_t>(instant + 1000 - bd_test::unix_ms(), 0)));
  steer.give(leader_link, w3);

  // Both screens switch to the second version at the commit's instant ...
  ASSERT_TRUE(leader.wait_for(
      [&] { return first_load(wall, leader_cell, "k-img2") && first_load(wall, follower_cell, "k-img2"); }, 30s))
      << "the screens did not both switch to the second version" << story();
  for (const auto& cell : {leader_cell, follower_cell}) {
    const std::int64_t at = *first_load(wall, cell, "k-img2");
    EXPECT_GE(at, instant - 250) << cell << " switched " << instant - at << " ms before the instant" << story();
    EXPECT_LE(at, instant + 1000) << cell << " switched " << at - instant << " ms after the instant" << story();
  }
  // ... and then both to the third, at the wall's next commit.
  ASSERT_TRUE(leader.wait_for(
      [&] { return first_load(wall, leader_cell, "k-img3") && first_load(wall, follower_cell, "k-img3"); }, 60s))
      << "the screens did not both switch to the third version" << story();
  const auto third = beats.commits_of("w3");
  ASSERT_EQ(third.size(), 1u) << "the commits of the third version heard: " << third.size() << story();
  const std::int64_t next_instant = *third.begin();
  for (const auto& cell : {leader_cell, follower_cell}) {
    const std::int64_t at = *first_load(wall, cell, "k-img3");
    EXPECT_GE(at, next_instant - 250) << cell << " switched " << next_instant - at << " ms before the instant"
                                      << story();
    EXPECT_LE(at, next_instant + 1000) << cell << " switched " << at - next_instant << " ms after the instant"
                                       << story();
  }
  // No screen asked the service more often than its checks (one each 10 s
  // or so), from the first commit to a few seconds after the second.
  const std::int64_t until = next_instant + 3000;
  while (bd_test::unix_ms() < until) std::this_thread::sleep_for(200ms);
  for (const auto& [name, link] : {std::pair{"leader", leader_link}, std::pair{"follower", follower_link}}) {
    std::optional<std::int64_t> before;
    std::size_t asked = 0;
    for (const auto& [at, version] : steer.asks(link)) {
      if (at < committed_at || at > until) continue;
      ++asked;
      if (before)
        EXPECT_GE(at - *before, 5000) << "the " << name << " asked again " << at - *before << " ms after" << story();
      before = at;
    }
    EXPECT_LE(asked, static_cast<std::size_t>((until - committed_at) / 9000 + 1)) << name << story();
    std::string offsets;
    for (const auto& [at, version] : steer.asks(link))
      if (at >= committed_at && at <= until) offsets += " " + std::to_string(at - committed_at) + " (" + version + ")";
    std::printf(
        "the %s asked the service for the manifest %zu times in %lld s, at these ms after the first commit:%s\n", name,
        asked, static_cast<long long>((until - committed_at) / 1000), offsets.c_str());
  }
  for (auto* run : {&leader, &follower})
    EXPECT_EQ(run->log().find("sync: no commit of"), std::string::npos) << "a screen switched by itself";
  std::printf(
      "the first commit's instant lay %lld ms ahead; the follower heard of the third version %lld ms before "
      "it\n",
      static_cast<long long>(instant - committed_at), static_cast<long long>(instant - follower_heard));
  EXPECT_TRUE(wall.left->stop_cleanly()) << story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << story();
}

}  // namespace
