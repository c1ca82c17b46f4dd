// Two screens of one wall group, each in a network namespace of its own on one
// bridged venue network: a reading that screen A takes reaches screen B twice,
// about 150 ms apart, over the wall's LAN transport, and B takes it once. Each
// screen is this program run again inside its namespace with BX_RELAY_CHILD set.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "wall/lan/netns.hpp"
#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using bx_player::runtime::Json;
using namespace std::chrono_literals;
namespace ls = bx_player::local_sensors;

// Both children name this group in start_link, and that puts them on one wall. It is separate from
// the key's own group "g1" below.
constexpr const char* relay_group = "bxsense";

// Both screens hold the same key and group secret and differ only in the device name, so a reading
// made with A's key also fits the key B holds.
ls::Keys keys_for(const std::string& device) {
  ls::SensorKey k;
  k.sensor_id = "s1";
  k.key = "door";
  k.kind = "count";
  k.collection_id = "c1";
  k.fields = {{"n", "number"}};
  k.kid = "k1";
  k.secret = "c2VjcmV0";
  k.relay = true;
  k.group = ls::GroupKey{"g1", "gk1", "Z3JvdXA="};
  return ls::Keys{1, "v1", device, {k}};
}

// The wall configuration at start; the live peers as the main loop sees them.
struct RelayLink : bx_player::testing::NullLink {
  // Atomic because the runtime writes it from supervise while the test thread polls it.
  std::atomic<std::uint64_t> peers{0};
  void start_link(Runtime& rt) override {
    // This link part stands in for the real one, so it sets the running state itself before it
    // applies the transports.
    rt.link_state = "running";
    rt.parts.wall->apply_transports(rt, Json{{"group", relay_group}, {"transports", {"lan"}}});
  }
  void supervise(Runtime& rt) override {
    // The cast to a reference throws if the wall part is not a WallSync; TimedWall is one. Until
    // the sync and its state exist, the count keeps its last value, 0 at first.
    auto* sync = dynamic_cast<WallSync&>(*rt.parts.wall).sync();
    if (sync && sync->state()) peers = sync->state()->peers_live;
  }
};

// Notes when each relay message arrives, then takes it as the runtime does.
struct TimedSensors : SensorReadings {
  // Guards the fields below, which the runtime writes and the test body reads at the end.
  std::mutex m;
  std::vector<std::int64_t> arrivals;
  std::size_t queued = 0;
  std::string via;
  void accept_relayed_reading(Runtime& rt, Json& message) override {
    {
      // The arrival is noted before the base class handles the message, so a repeat that is then
      // dropped still counts. The lock is let go before the base call and taken again afterwards.
      std::lock_guard lock(m);
      arrivals.push_back(rt.time->monotonic_ms());
    }
    SensorReadings::accept_relayed_reading(rt, message);
    std::lock_guard lock(m);
    // Overwritten on each arrival, not added up: after two copies of one reading it still says 1.
    queued = outbox().items().size();
    if (queued > 0) via = outbox().items().back().via;
  }
};

// Notes when the relay message goes out the first and the second time.
struct TimedWall : WallSync {
  std::mutex m;
  std::vector<std::int64_t> sends;
  // Notes the first send. An empty result means that the LAN took nothing, so no time is kept.
  std::optional<std::uint64_t> relay_on_lan(Runtime& rt, const Json& message) override {
    auto peers = WallSync::relay_on_lan(rt, message);
    std::lock_guard lock(m);
    if (peers) sends.push_back(rt.time->monotonic_ms());
    return peers;
  }
  // Notes the repeat. Other wall messages pass here too; the filter keeps them out of the list,
  // which the parent expects to hold exactly two times.
  void send_lan(Runtime& rt, Json& message) override {
    WallSync::send_lan(rt, message);
    std::lock_guard lock(m);
    if (message.value("t", "") == "sensor") sends.push_back(rt.time->monotonic_ms());
  }
};

class DetachingRelaySpawner : public bx_player::testing::TestSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

TEST(RelayChild, Screen) {
  const char* child = std::getenv("BX_RELAY_CHILD");
  const char* out_dir = std::getenv("BX_RELAY_OUT");
  // In a plain run of the whole program the variables are unset and this test skips itself; the
  // parent test below selects it by filter.
  if (!child || !out_dir) GTEST_SKIP() << "runs only as a screen of SensorRelayOverLan";
  const std::string device = std::string("sense-") + child;
  bx_test::TempDir dir;
  // The keys must be on disk before the boot: nothing later in this test hands any to the runtime.
  ASSERT_TRUE(ls::write_sensor_keys(ls::keys_path(dir.path()), keys_for(device)));

  auto link = std::make_shared<RelayLink>();
  auto sensors = std::make_shared<TimedSensors>();
  RuntimeParts parts;
  parts.link = link;
  auto wall = std::make_shared<TimedWall>();
  parts.wall = wall;
  parts.sensors = sensors;
  RuntimeConfig config;
  config.device_id = device;
  config.data_dir = dir.path();
  config.lan_enabled = true;
  auto host = std::make_shared<bx_player::testing::RecordingHost>();
  auto spawner = std::make_shared<DetachingRelaySpawner>();
  auto time = std::make_shared<SystemTime>();
  auto tx = Runtime::boot(std::move(config), host, RuntimeServices{time, nullptr, spawner, bx_player::testing::with_null_parts(parts)});

  Json out{{"device", device}};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (link->peers == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  // Written even when it is 0, so the parent's trace shows whether the screens ever met.
  out["peers"] = link->peers.load();
  // Only A takes a reading; B just listens. If A met no peer, "answer" stays out and the parent's
  // check for it fails.
  if (device == "sense-a" && link->peers > 0) {
    ls::AcceptedReading r;
    r.key = keys_for(device).sensors[0];
    r.id = "relayed-reading-1";
    r.at = time->wall_ms();
    r.values = {{"n", "5"}};
    Reply<Json> reply;
    auto answer = reply.receiver();
    tx.send(SensorReading{ls::accepted_json(r), reply});
    if (answer.wait_for(30s) == std::future_status::ready) out["answer"] = answer.get();
  }
  // A's 2 s leave room for the repeat about 150 ms after the first send. B starts its 6 s as soon
  // as it sees a peer, so they must also cover A's own wait for B.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(std::getenv("BX_RELAY_LINGER_MS"))));
  // The runtime is stopped and joined before the recorded values are read, so that they are final
  // when written.
  tx.send(Stop{});
  spawner->join();
  {
    std::lock_guard lock(sensors->m);
    out["arrivals"] = sensors->arrivals;
    out["queued"] = sensors->queued;
    out["via"] = sensors->via;
  }
  {
    std::lock_guard lock(wall->m);
    out["sends"] = wall->sends;
  }
  std::ofstream(std::filesystem::path(out_dir) / (device + ".json")) << out.dump();
}

TEST(SensorRelayOverLan, AReadingReachesTheOtherScreenTwiceAndIsTakenOnce) {
  bx_test::NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  bx_test::TempDir out;
  // Resolved here because /proc/self inside the shell command would name another process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* names[] = {"a", "b"};
  for (int i = 1; i <= 2; ++i) {
    // B lingers longer so that it is still there when A's reading comes.
    const std::string cmd = "ip netns exec " + lab.name(i) + " env BX_RELAY_CHILD=" + names[i - 1] +
                            " BX_RELAY_OUT=" + out.path().string() + " BX_RELAY_LINGER_MS=" +
                            (i == 1 ? "2000" : "6000") + " " + self + " --gtest_filter=RelayChild.Screen > " +
                            (out.path() / names[i - 1]).string() + ".log 2>&1 &";
    // The trailing "&" lets both screens run at once, which they need in order to find each other.
    // The 0 only says that the shell started the command, not that the child passed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::vector<Json> results;
  // A's longest waits are 20 s for a peer, 30 s for the answer and 2 s of lingering, 52 s
  // together, which fits into these 60 s.
  for (int waited = 0; waited < 60000 && results.size() < 2; waited += 250) {
    std::this_thread::sleep_for(250ms);
    // Collected anew each round in the order of names, so with both present results[0] is A and
    // results[1] is B.
    results.clear();
    for (const char* n : names) {
      std::ifstream in(out.path() / ("sense-" + std::string(n) + ".json"));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that is absent or half written parses to a discarded value instead of throwing, and
      // the next round reads it again.
      Json j = Json::parse(text, nullptr, false);
      if (!j.is_discarded() && j.is_object()) results.push_back(j);
    }
  }
  if (results.size() < 2) {
    for (const char* n : names) {
      std::ifstream in(out.path() / (std::string(n) + ".log"));
      std::cerr << "---- screen " << n << "\n" << in.rdbuf() << "\n";
    }
  }
  ASSERT_EQ(results.size(), 2u);
  const Json& a = results[0];
  const Json& b = results[1];
  SCOPED_TRACE(a.dump() + "\n" + b.dump());
  ASSERT_TRUE(a.contains("answer"));
  EXPECT_EQ(a["answer"]["relayed"], 1);
  EXPECT_EQ(a["answer"]["reported"], "queued");
  ASSERT_EQ(a["sends"].size(), 2u);
  // Both times come from A's own monotonic clock. Only a lower bound is checked, since a busy
  // machine can stretch the gap.
  EXPECT_GE(a["sends"][1].get<std::int64_t>() - a["sends"][0].get<std::int64_t>(), 150);
  // Two arrivals but one queued reading: the second copy was recognised and dropped.
  EXPECT_EQ(b["arrivals"].size(), 2u);
  EXPECT_EQ(b["queued"], 1);
  EXPECT_EQ(b["via"], "relay");
}

}  // namespace
