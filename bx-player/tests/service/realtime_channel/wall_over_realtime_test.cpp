// Two players whose wall runs over the service's realtime channel: each opens
// the stage's channel when its stage starts, the wall's "realtime" transport
// joins the stage channel, they elect one leader, and when one shuts down
// the other hears it leave.

#include <gtest/gtest.h>

#include <mutex>

#include "bx_player/loop/runtime.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_realtime.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using bx_player::runtime::Json;
using namespace std::chrono_literals;

// Carries the wall's state from the player's threads to the test's thread. Both sides take m, and
// get hands out a copy, so the test can read it without holding the lock.
struct Seen {
  std::mutex m;
  Json state = Json::object();  // role, leader, peers as the main loop last saw them
  Json get() {
    std::lock_guard lock(m);
    return state;
  }
};

// Names the same manifest version that Stage::start_link passes to playing, so the two parts of a
// player agree on what is in force.
struct Playing : bx_player::testing::NullPlayback {
  std::optional<std::string> manifest_in_force_version(Runtime&) override { return "m1"; }
};

struct Stage : bx_player::testing::NullLink {
  std::string url;
  std::shared_ptr<Seen> seen;
  // The transports are applied before the realtime channel is started, and playing comes last.
  // Both players pass the same version and times. The cast to a reference throws std::bad_cast
  // unless the wall part is a WallSync, which Player makes sure of.
  void start_link(Runtime& rt) override {
    rt.parts.wall->apply_transports(rt, Json{{"group", "w"}, {"transports", {"realtime"}}});
    dynamic_cast<WallSync&>(*rt.parts.wall).start_realtime(rt, url);
    rt.parts.wall->playing(rt, "m1", 1000, 0, std::nullopt);
  }
  // Replaces the whole snapshot at once under the lock, so role, leader and peers in one read
  // belong together. Without a leader the key is present and null.
  void supervise(Runtime& rt) override {
    const auto& s = *dynamic_cast<WallSync&>(*rt.parts.wall).sync()->state();
    std::lock_guard lock(seen->m);
    seen->state = Json{{"role", s.role}, {"leader", s.leader ? Json(*s.leader) : Json(nullptr)},
                       {"peers", s.peers_live}};
  }
};

// Ignores the pool and gives each task a thread of its own, so a task that blocks holds up no
// other.
class DetachingSpawner : public bx_player::testing::TestSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

struct Player {
  bx_test::TempDir dir;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<DetachingSpawner> spawner = std::make_shared<DetachingSpawner>();
  EventSender tx;

  Player(const std::string& device, const std::string& cloud, const std::string& realtime) {
    auto stage = std::make_shared<Stage>();
    stage->url = realtime;
    stage->seen = seen;
    RuntimeParts parts;
    parts.link = stage;
    parts.playback = std::make_shared<Playing>();
    parts.wall = std::make_shared<WallSync>();
    RuntimeConfig c;
    c.device_id = device;
    c.server_url = cloud;
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir.path();
    tx = Runtime::boot(std::move(c), std::make_shared<bx_player::testing::RecordingHost>(),
                       RuntimeServices{std::make_shared<SystemTime>(), nullptr, spawner, bx_player::testing::with_null_parts(parts)});
  }
  // May be called twice: the test stops a player itself and the destructor calls this again. An
  // empty or closed sender gets no second Stop.
  void stop() {
    if (tx && !tx.closed()) tx.send(Stop{});
    spawner->join();
  }
  // Runs before the members are destroyed, so the temporary directory is still there while the
  // spawner is joined.
  ~Player() { stop(); }
};

using bx_player::testing::eventually;

TEST(WallOverRealtime, TwoPlayersElectOneLeaderAndHearADeparture) {
  bx_player::testing::FakeCloud cloud;
  bx_player::testing::FakeRealtime fake;
  fake.serve_sync_token(cloud, "private-wall-lobby");
  {
    Player a("wall-a", cloud.base_url(), fake.url());
    Player b("wall-b", cloud.base_url(), fake.url());
    // Before the first snapshot the object is empty and the default 0 keeps the wait going.
    ASSERT_TRUE(eventually([&] { return a.seen->get().value("peers", 0) == 1 && b.seen->get().value("peers", 0) == 1; },
                           20s))
        << a.seen->get().dump() << " " << b.seen->get().dump();
    EXPECT_EQ(a.seen->get()["role"], "leader");
    EXPECT_EQ(b.seen->get()["role"], "follower");
    EXPECT_EQ(b.seen->get()["leader"], "wall-a");
    // b shuts down: it leaves the stage's presence, and a hears the departure at once.
    b.stop();
    // Here the default is 1, so a snapshot without peers cannot pass for a departure.
    ASSERT_TRUE(eventually([&] { return a.seen->get().value("peers", 1) == 0; }, 30s)) << a.seen->get().dump();
    a.stop();
  }
  EXPECT_TRUE(bx_player::realtime::wait_for_tasks(10s));
}

}  // namespace
