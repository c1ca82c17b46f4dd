// Three players, each in a network namespace of its own on one bridged venue
// network, the service out of reach: they find each other over multicast and
// elect one leader. On a wall with keys the followers take the leader's
// manifest from its local HTTP server and seek to its position; on a wall
// without keys they follow its timing but keep the manifest they hold, which
// the service gave them. Each player is this program run again inside its
// namespace with BX_WALL_CHILD set; the test reads what each one reports and
// measures the drift of their positions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../lan/netns.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using bx_player::runtime::Json;
using namespace std::chrono_literals;

constexpr const char* group = "bxwall";
constexpr const char* wall_key = "c2VjcmV0LWtleS1vZi10aGUtd2FsbA==";

Json manifest(const std::string& version) {
  return Json{{"manifest_version", version},
              {"stage", {{"_id", "lobby"}, {"wall", {{"cols", 3}, {"rows", 1}}}}},
              {"programs", Json::array()},
              {"assets", Json::array()},
              {"schedule", Json::object()}};
}

std::int64_t epoch_of(const std::string& version) { return version == "m2" ? 2000 : 1000; }

// Stage playback as far as the wall goes: what plays, from when, and the wall's seeks.
struct SimPlayback : bx_player::testing::NullPlayback {
  std::mutex m;
  Json in_force;
  std::int64_t start = 0;  // server ms at position 0
  int seeks = 0;
  bool took_lan = false;
  Json seen;  // the wall state as the main loop last saw it

  std::optional<std::string> manifest_in_force_version(Runtime&) override {
    std::lock_guard lock(m);
    return in_force["manifest_version"].get<std::string>();
  }
  std::optional<Json> manifest_in_force(Runtime&) override {
    std::lock_guard lock(m);
    return in_force;
  }
  void apply_programmes(Runtime& rt, Json& doc) override {
    {
      std::lock_guard lock(m);
      in_force = doc;
      took_lan = true;
    }
    report(rt);
  }
  void wall_seek(Runtime& rt, std::int64_t position_ms) override {
    std::lock_guard lock(m);
    start = rt.server_now() - position_ms;
    ++seeks;
  }
  void report(Runtime& rt) {
    std::string version;
    std::int64_t position;
    {
      std::lock_guard lock(m);
      version = in_force["manifest_version"];
      position = rt.server_now() - start;
    }
    rt.parts.wall->playing(rt, version, epoch_of(version), position, std::nullopt);
  }
};

// The link as far as the wall goes: the wall's configuration at start, what
// plays reported every second.
struct SimLink : bx_player::testing::NullLink {
  std::shared_ptr<SimPlayback> playback;
  bool keys = false;
  void start_link(Runtime& rt) override {
    rt.parts.wall->apply_transports(rt, Json{{"group", group}, {"transports", {"lan"}}});
    // The wall's keys, as sensor mode hands them over: its hellos are signed,
    // and carry the input port the signature covers.
    if (keys) {
      std::vector<std::string> caps = rt.capabilities;
      caps.push_back("input:47772");
      rt.parts.wall->input_admission(rt, {{"k1", wall_key}}, std::move(caps));
    }
    playback->report(rt);
  }
  void supervise(Runtime& rt) override {
    playback->report(rt);
    auto* sync = dynamic_cast<WallSync&>(*rt.parts.wall).sync();
    std::lock_guard lock(playback->m);
    const auto& s = *sync->state();
    playback->seen = Json{{"role", s.role}, {"leader", s.leader ? Json(*s.leader) : Json(nullptr)},
                          {"peers", s.peers_live}};
  }
};

class DetachingSpawner : public bx_player::testing::TestSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

// One player, run inside its namespace by the test below.
TEST(WallChild, Player) {
  const char* child = std::getenv("BX_WALL_CHILD");
  const char* out_dir = std::getenv("BX_WALL_OUT");
  if (!child || !out_dir) GTEST_SKIP() << "runs only as a player of WallOverLan";
  const std::string device = std::string("wall-") + child;
  const std::string version = device == "wall-a" ? "m2" : "m1";
  const std::int64_t offset = device == "wall-a" ? 0 : device == "wall-b" ? 700 : 1500;
  bx_test::TempDir dir;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(std::getenv("BX_WALL_DELAY_MS"))));

  auto playback = std::make_shared<SimPlayback>();
  playback->in_force = manifest(version);
  auto link = std::make_shared<SimLink>();
  link->playback = playback;
  link->keys = std::getenv("BX_WALL_KEYS") != nullptr;
  auto wall = std::make_shared<WallSync>();
  RuntimeParts parts;
  parts.link = link;
  parts.playback = playback;
  parts.wall = wall;
  parts.cache = std::make_shared<bx_player::cache::RuntimeCache>();
  auto time = std::make_shared<SystemTime>();
  playback->start = time->wall_ms() - offset;

  RuntimeConfig config;
  config.device_id = device;
  config.data_dir = dir.path();
  config.lan_enabled = true;
  auto host = std::make_shared<bx_player::testing::RecordingHost>();
  auto spawner = std::make_shared<DetachingSpawner>();
  auto tx = Runtime::boot(std::move(config), host, RuntimeServices{time, nullptr, spawner, bx_player::testing::with_null_parts(parts)});
  // The wall is read 1.5 s before the players stop: they end within a few hundred
  // milliseconds of each other, and the first to leave changes what the others see.
  const auto run = std::chrono::milliseconds(std::atoll(std::getenv("BX_WALL_RUN_MS")));
  const auto margin = std::chrono::milliseconds(1500);
  std::this_thread::sleep_for(run - margin);
  Json out;
  {
    std::lock_guard lock(playback->m);
    out = playback->seen;
    out["device"] = device;
    out["version"] = playback->in_force["manifest_version"];
    out["took_lan"] = playback->took_lan;
    out["start"] = playback->start;
    out["seeks"] = playback->seeks;
  }
  std::this_thread::sleep_for(margin);
  tx.send(Stop{});
  spawner->join();

  ASSERT_TRUE(out.contains("role")) << out.dump();
  std::ofstream(std::filesystem::path(out_dir) / (device + ".json")) << out.dump();
}

// Runs the three players (with the wall's keys or without) and gives what each reported.
std::vector<Json> run_wall(const bx_test::NetnsLab& lab, bool keys) {
  bx_test::TempDir out;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* names[] = {"a", "b", "c"};
  // The leader first, then the others join the wall it leads, all ending together.
  for (int i = 1; i <= 3; ++i) {
    const int delay = (i - 1) * 1500;
    const std::string cmd = "ip netns exec " + lab.name(i) + " env BX_WALL_CHILD=" + names[i - 1] +
                            (keys ? " BX_WALL_KEYS=1" : "") + " BX_LOG=debug BX_WALL_OUT=" + out.path().string() +
                            " BX_WALL_DELAY_MS=" + std::to_string(delay) +
                            " BX_WALL_RUN_MS=" + std::to_string(13000 - delay) + " " + self +
                            " --gtest_filter=WallChild.Player > " + (out.path() / names[i - 1]).string() +
                            ".log 2>&1 &";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::vector<Json> results;
  for (int waited = 0; waited < 30000 && results.size() < 3; waited += 250) {
    std::this_thread::sleep_for(250ms);
    results.clear();
    for (const char* n : names) {
      std::ifstream in(out.path() / ("wall-" + std::string(n) + ".json"));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Json j = Json::parse(text, nullptr, false);
      if (!j.is_discarded() && j.is_object()) results.push_back(j);
    }
  }
  if (results.size() < 3 || std::getenv("BX_WALL_SHOW_LOGS")) {
    for (const char* n : names) {
      std::ifstream in(out.path() / (std::string(n) + ".log"));
      std::cerr << "---- player " << n << "\n" << in.rdbuf() << "\n";
    }
  }
  return results;
}

TEST(WallOverLan, ThreePlayersFindEachOtherElectOneLeaderAndPlayInStep) {
  bx_test::NetnsLab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  const std::vector<Json> results = run_wall(lab, true);
  ASSERT_EQ(results.size(), 3u);
  int leaders = 0;
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& r : results) {
    SCOPED_TRACE(r.dump());
    if (r["role"] == "leader") ++leaders;
    EXPECT_EQ(r["leader"], "wall-a");
    EXPECT_EQ(r["version"], "m2");
    EXPECT_EQ(r["peers"], 2);
    if (r["device"] != "wall-a") {
      EXPECT_EQ(r["role"], "follower");
      EXPECT_TRUE(r["took_lan"].get<bool>()) << "the follower took the leader's manifest";
      EXPECT_GE(r["seeks"].get<int>(), 1);
    }
    lo = std::min(lo, r["start"].get<std::int64_t>());
    hi = std::max(hi, r["start"].get<std::int64_t>());
  }
  EXPECT_EQ(leaders, 1);
  const std::int64_t drift = hi - lo;
  std::cout << "drift between the three players' positions: " << drift << " ms\n";
  RecordProperty("drift_ms", std::to_string(drift));
  // Followers seek when they are more than 40 ms off; the sub-millisecond
  // network leaves them well inside that.
  EXPECT_LE(drift, 40);
}

// Without keys nobody can prove it is of the wall: the leader's version,
// which the service never gave the followers, is not taken from it.
TEST(WallOverLan, WithoutKeysTheFollowersKeepWhatTheyHold) {
  bx_test::NetnsLab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  const std::vector<Json> results = run_wall(lab, false);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["leader"], "wall-a");
    EXPECT_EQ(r["peers"], 2);
    if (r["device"] != "wall-a") {
      EXPECT_EQ(r["role"], "follower");
      EXPECT_FALSE(r["took_lan"].get<bool>()) << "the follower took a manifest the service never gave it";
      EXPECT_EQ(r["version"], "m1");
    }
  }
}

}  // namespace
