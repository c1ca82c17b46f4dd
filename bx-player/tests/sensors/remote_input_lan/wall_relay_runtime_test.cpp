// The wall relay between two whole screen runtimes, each booted inside a
// network namespace of its own on one bridge, with the parts a screen runs:
// the player link, stage playback with its input, the show runner, the
// content cache, wall sync over the LAN, the venue sensors, sensor mode and
// remote input. The fake service, in a namespace of its own that each screen
// reaches over a link of its own, hands both the stage's manifest (one wall
// group) and the key of the sensing camera "s1" with its group key. Leader A1
// takes pointer frames from its own intake, or from a sensing device's signed
// stream to its endpoint, and relays them signed; follower A2 hears what is
// relayed on its LAN carrier and feeds the interaction machine once per frame.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "wall/lan/netns.hpp"
#include "../sensor_streams/rig.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "bx_player/wall/wall.hpp"
#include "core_wasm/lib.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/null_neighbours.hpp"

namespace wall_relay_runtime_cases {

using namespace bx_player::runtime;
using bx_player::runtime::Json;
using bx_player::testing::eventually;
using namespace std::chrono_literals;
namespace ls = bx_player::local_sensors;

constexpr const char* relay_wall = "wall-rt";
// A1 leads: the smaller device id. The stream rig's device signs for a screen "dev-1".
const std::string leader_id = "dev-1";
const std::string follower_id = "dev-2";
constexpr const char* relay_stage = "stage-1";  // the fake service's stage

// The screen's sensor keys: camera "s1" sends input for the stage, and the
// wall's screens relay it under the group key.
ls::Keys relay_screen_keys(const std::string& device) {
  ls::SensorKey k;
  k.sensor_id = "s1";
  k.key = "s1";
  k.kind = "count";
  k.collection_id = "c1";
  // The sensing device's own key, as the stream rig's device signs with it.
  k.kid = "s1.1";
  k.secret = stream_rig::secret;
  k.group = ls::GroupKey{relay_wall, "g.1", "d2FsbC1ncm91cC1zZWNyZXQ="};
  k.input = ls::InputBlock{"receiver", {ls::TargetSenses{relay_stage, {}}}, std::nullopt};
  return ls::Keys{1, "v1", device, {k}};
}

// The stage both screens play: one wall group over the LAN, touch input on,
// the sensor keys' version.
Json relay_stage_manifest() {
  return Json{{"manifest_version", "m1"},
              {"stage", {{"_id", relay_stage}, {"name", "Lobby"}, {"interaction", {{"enabled", true}, {"touch", true}}}}},
              {"programs", Json::array()},
              {"assets", Json::array()},
              {"schedule", Json::object()},
              {"sync", {{"group", relay_wall}, {"transports", {"lan"}}}},
              {"local_sensors", {{"version", "v1"}}}};
}

// What one screen did, as its main loop saw it.
struct RelaySeen {
  std::mutex m;
  std::string role = "solo";
  std::optional<std::string> leader;
  std::uint64_t peers = 0;
  // The peers whose signed hello this screen's LAN carrier verified.
  std::vector<std::string> verified;
  // The interaction machine's inputs, in order (their "kind").
  std::vector<std::string> steps;
  // Each relayed frame sent on the LAN: its seq and the monotonic time.
  std::vector<std::pair<std::int64_t, std::int64_t>> sends;
  // Each relayed frame that reached remote input: its seq, and the
  // interaction inputs handling it fed.
  struct Arrival {
    std::int64_t seq = 0;        // the relay's
    std::int64_t frame_seq = 0;  // the sensor's, inside the frame
    std::vector<std::string> fed;
  };
  std::vector<Arrival> arrivals;
  std::int64_t input_seq = -1;
  std::size_t held = 0;
};

std::int64_t relay_seq_of(const Json& message) {
  auto seq = message.find("seq");
  return seq != message.end() && seq->is_number_integer() ? seq->get<std::int64_t>() : -1;
}

// Wall sync that notes its role and each relayed input frame it sends.
struct NotingWall : WallSync {
  std::shared_ptr<RelaySeen> seen;
  void note_send(Runtime& rt, const Json& message) {
    if (!message.is_object() || message.value("t", "") != "input") return;
    std::lock_guard g(seen->m);
    seen->sends.emplace_back(relay_seq_of(message), rt.time->monotonic_ms());
  }
  std::optional<std::uint64_t> relay_on_lan(Runtime& rt, const Json& message) override {
    auto peers = WallSync::relay_on_lan(rt, message);
    if (peers) note_send(rt, message);
    return peers;
  }
  void send_lan(Runtime& rt, Json& message) override {
    const bool up = sync() && sync()->transport_state("lan") == "up";
    WallSync::send_lan(rt, message);
    if (up) note_send(rt, message);
  }
  void lan_tick(Runtime& rt) override {
    WallSync::lan_tick(rt);
    auto [role, leader] = wall_role(rt);
    std::vector<std::string> verified;
    if (auto* carrier = sync() ? dynamic_cast<bx_player::lan::Lan*>(sync()->transport("lan")) : nullptr) {
      std::lock_guard g(carrier->receivers()->mutex);
      for (const auto& [device, address] : carrier->receivers()->entries) verified.push_back(device);
    }
    std::lock_guard g(seen->m);
    seen->verified = std::move(verified);
    seen->role = role;
    seen->leader = leader;
    seen->peers = sync() && sync()->state() ? sync()->state()->peers_live : 0;
  }
};

// Remote input that notes what a relayed frame fed the interaction machine.
struct NotingRemoteInput : remote_input::RemoteInputRuntime {
  using RemoteInputRuntime::RemoteInputRuntime;
  std::shared_ptr<RelaySeen> seen;
  void route_frame(Runtime& rt, Json& message) override {
    std::size_t before = 0;
    {
      std::lock_guard g(seen->m);
      before = seen->steps.size();
    }
    const std::int64_t seq = relay_seq_of(message);
    const Json frame = Json::parse(message.value("frame", ""), nullptr, false);
    const std::int64_t frame_seq = frame.is_object() ? relay_seq_of(frame) : -1;
    RemoteInputRuntime::route_frame(rt, message);
    std::lock_guard g(seen->m);
    seen->arrivals.push_back({seq, frame_seq,
                              std::vector<std::string>(seen->steps.begin() + static_cast<std::ptrdiff_t>(before),
                                                       seen->steps.end())});
    auto s = task().input_seqs().find({"s1", relay_stage});
    if (s != task().input_seqs().end()) seen->input_seq = s->second;
    seen->held = task().routing().held_pointers.size();
  }
};

class RelaySpawner : public bx_player::testing::TestSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

// One screen: a whole runtime booted inside its namespace.
struct RelayScreen {
  bx_test::TempDir dir;
  std::int64_t repeat_ms = 30;  // the relay's pause before the second copy
  std::shared_ptr<RelaySeen> seen = std::make_shared<RelaySeen>();
  std::shared_ptr<RelaySpawner> spawner = std::make_shared<RelaySpawner>();
  std::shared_ptr<SystemTime> time = std::make_shared<SystemTime>();
  EventSender tx;

  bool boot(const std::string& netns, const std::string& device, const std::string& service_url) {
    StageInputHooks hooks;
    // The interaction machine is the core's; its inputs are noted on the way.
    hooks.core = [seen = seen](std::string_view op, Json input) {
      // The once-a-second "tick" is left out: only what input fed.
      if (op == "interaction.step" && input["input"].value("kind", "") != "tick") {
        std::lock_guard g(seen->m);
        seen->steps.push_back(input["input"].value("kind", ""));
      }
      return core_wasm::call_op(op, std::move(input));
    };
    hooks.booth = std::make_shared<bx_player::testing::null_neighbours::NullBoothDriver>();
    auto stage_input = std::make_shared<StageInput>(std::move(hooks));
    RuntimeParts parts;
    parts.link = std::make_shared<PlayerLink>();
    parts.cache = std::make_shared<bx_player::cache::RuntimeCache>();
    parts.show = std::make_shared<run_show::ShowRunner>(std::make_shared<InputZoneDeck>(stage_input));
    parts.playback = std::make_shared<InputPlayback>(stage_input);
    auto wall = std::make_shared<NotingWall>();
    wall->seen = seen;
    parts.wall = wall;
    parts.sensors = std::make_shared<SensorReadings>();
    auto remote = std::make_shared<NotingRemoteInput>();
    remote->seen = seen;
    remote->relay_repeat_delay_ms = repeat_ms;
    parts.remote_input = remote;
    parts.sensor_mode = std::make_shared<sensor_mode::SensorMode>();
    RuntimeConfig config;
    config.device_id = device;
    config.server_url = service_url;
    config.player_key = "bxd.key_1.s3cret";
    config.data_dir = dir.path();
    config.lan_enabled = true;
    return bx_test::NetnsLab::run_in(netns, [&] {
      tx = Runtime::boot(std::move(config), std::make_shared<bx_player::testing::RecordingHost>(),
                         RuntimeServices{time, nullptr, spawner, bx_player::testing::with_null_parts(parts)});
    });
  }
  void stop() {
    if (tx && !tx.closed()) tx.send(Stop{});
    spawner->join();
  }
  ~RelayScreen() { stop(); }
  // A frame of camera "s1" on its open stream to this screen.
  void stream_frame(std::int64_t seq, const char* phase) {
    const Json ev{{"kind", "pointer"}, {"phase", phase}, {"x", 0.5}, {"y", 0.5}, {"source", "hand"}};
    tx.send(StreamInputEvent{std::make_shared<bx_player::sensor_http::StreamInput>(bx_player::sensor_http::StreamFrameInput{
        bx_player::input_stream::In{seq, time->wall_ms(), ev}, "s1", relay_stage, 1, 0})});
  }
};

class WallRelayRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Screens A1 and A2, and a sensing device in the third namespace on the same bridge.
    lab_ = std::make_unique<bx_test::NetnsLab>(3, false, true);
    if (!lab_->ok()) GTEST_SKIP() << lab_->error();
    ASSERT_TRUE(bx_test::NetnsLab::run_in(lab_->service(), [&] {
      cloud_ = std::make_unique<bx_player::testing::FakeCloud>(
          bx_player::testing::FakeCloud::Options{false, lab_->service_address()});
    }));
    cloud_->set_manifest(relay_stage_manifest());
    // Each screen's keys name it.
    cloud_->route("GET", "/api/player/sensors", [](const bx_player::testing::Recorded& request) {
      return bx_player::testing::Reply::json(
          Json::parse(ls::keys_text(relay_screen_keys(request.param("device_id").value_or("")))));
    });
    a1_.repeat_ms = leader_pause();
    ASSERT_TRUE(a1_.boot(lab_->name(1), leader_id, cloud_->base_url()));
    ASSERT_TRUE(a2_.boot(lab_->name(2), follower_id, cloud_->base_url()));
    // The two find each other and elect A1 (the smaller device id, both playing nothing yet);
    // once both hold the sensor keys, each takes the other's datagrams only after its signed hello.
    ASSERT_TRUE(eventually(
        [&] {
          std::scoped_lock g(a1_.seen->m, a2_.seen->m);
          return a1_.seen->role == "leader" && a1_.seen->peers == 1 && a2_.seen->role == "follower" &&
                 a2_.seen->leader == leader_id && a1_.seen->verified == std::vector<std::string>{follower_id} &&
                 a2_.seen->verified == std::vector<std::string>{leader_id};
        },
        25s))
        << "A1 " << a1_.seen->role << ", A2 " << a2_.seen->role;
  }
  // The leader's pause before a relayed frame's second copy.
  virtual std::int64_t leader_pause() const { return 30; }
  void TearDown() override {
    a2_.stop();
    a1_.stop();
  }

  std::unique_ptr<bx_test::NetnsLab> lab_;
  std::unique_ptr<bx_player::testing::FakeCloud> cloud_;
  RelayScreen a1_;
  RelayScreen a2_;
};

TEST_F(WallRelayRuntimes, ADownIsSentTwice30msApartWithOneSeqAndTheFollowerAppliesItOnce) {
  a1_.tx.send(StreamInputEvent{std::make_shared<bx_player::sensor_http::StreamInput>(bx_player::sensor_http::StreamOpened{"s1", relay_stage, 1})});
  a1_.stream_frame(12, "down");

  // The leader applied it itself and sent it twice.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(a1_.seen->m);
    return a1_.seen->sends.size() >= 2;
  }, 10s));
  // Both copies reached the follower's remote input.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(a2_.seen->m);
    return a2_.seen->arrivals.size() >= 2;
  }, 10s));
  std::scoped_lock g(a1_.seen->m, a2_.seen->m);
  const auto& sends = a1_.seen->sends;
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].first, sends[1].first) << "one seq for both copies";
  EXPECT_GE(sends[1].second - sends[0].second, 30) << "the second copy waits on the runtime's timer";
  EXPECT_EQ(a1_.seen->steps, (std::vector<std::string>{"acted"})) << "the leader applies its own input once";

  const auto& arrivals = a2_.seen->arrivals;
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0].seq, sends[0].first);
  EXPECT_EQ(arrivals[1].seq, sends[0].first);
  EXPECT_EQ(arrivals[0].frame_seq, 12);
  EXPECT_EQ(arrivals[0].fed, (std::vector<std::string>{"acted"})) << "the first copy is applied";
  EXPECT_TRUE(arrivals[1].fed.empty()) << "the repeat is not applied again";
  EXPECT_EQ(a2_.seen->input_seq, 12) << "the sensor's own seq is kept";
  EXPECT_EQ(a2_.seen->held, 1u) << "the follower holds the pointer";
}

TEST_F(WallRelayRuntimes, ADownOnASensingDevicesStreamToTheLeaderIsRelayedAndAppliedOnceByTheFollower) {
  // The sensing device opens its signed input stream to the leader's endpoint over the venue network.
  int fd = -1;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab_->name(3), [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47772);
    ::inet_pton(AF_INET, lab_->address(1).c_str(), &to.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }));
  ASSERT_GE(fd, 0) << "the leader's endpoint does not take connections";
  stream_rig::Device device(fd, lab_->address(1) + ":47772", relay_stage, "s1");
  ASSERT_TRUE(device.ok()) << device.answer().result_int();
  device.send(stream_rig::in_frame(21));

  ASSERT_TRUE(eventually([&] {
    std::scoped_lock g(a1_.seen->m, a2_.seen->m);
    return a1_.seen->sends.size() >= 2 && a2_.seen->arrivals.size() >= 2;
  }, 10s));
  std::scoped_lock g(a1_.seen->m, a2_.seen->m);
  ASSERT_EQ(a1_.seen->sends.size(), 2u);
  EXPECT_EQ(a1_.seen->sends[0].first, a1_.seen->sends[1].first);
  EXPECT_EQ(a1_.seen->steps, (std::vector<std::string>{"acted"}));
  ASSERT_EQ(a2_.seen->arrivals.size(), 2u);
  EXPECT_EQ(a2_.seen->arrivals[0].frame_seq, 21);
  EXPECT_EQ(a2_.seen->arrivals[0].fed, (std::vector<std::string>{"acted"}));
  EXPECT_TRUE(a2_.seen->arrivals[1].fed.empty());
  EXPECT_EQ(a2_.seen->input_seq, 21);
}

// The same wall with the leader's pause set longer.
class WallRelayLongerPause : public WallRelayRuntimes {
 protected:
  std::int64_t leader_pause() const override { return 150; }
};

TEST_F(WallRelayLongerPause, OnlyLastingFramesAreSentTwiceAfterThePauseAndEachIsAppliedOnce) {
  a1_.tx.send(StreamInputEvent{std::make_shared<bx_player::sensor_http::StreamInput>(bx_player::sensor_http::StreamOpened{"s1", relay_stage, 1})});
  struct Case {
    const char* phase;
    std::size_t copies;  // sent on the LAN
  };
  const Case cases[] = {{"down", 2}, {"move", 1}, {"up", 2}};
  std::int64_t seq = 40;
  std::size_t total = 0;
  for (const auto& c : cases) {
    total += c.copies;
    a1_.stream_frame(++seq, c.phase);
    // One frame at a time: the next goes once this one reached the follower.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(a2_.seen->m);
      return std::any_of(a2_.seen->arrivals.begin(), a2_.seen->arrivals.end(),
                         [&](const RelaySeen::Arrival& a) { return a.frame_seq == seq; });
    }, 10s)) << c.phase;
  }
  // The leader's timer fires in order: the last repeat comes after any earlier one.
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock g(a1_.seen->m, a2_.seen->m);
    return a1_.seen->sends.size() >= total && a2_.seen->arrivals.size() >= total;
  }, 10s));
  std::scoped_lock g(a1_.seen->m, a2_.seen->m);
  std::map<std::int64_t, std::size_t> sent, heard, applied;
  std::map<std::int64_t, std::int64_t> first_at, gap;
  for (const auto& [s, at] : a1_.seen->sends) {
    if (++sent[s] == 1) first_at[s] = at;
    else gap[s] = at - first_at[s];
  }
  for (const auto& a : a2_.seen->arrivals) {
    ++heard[a.seq];
    if (!a.fed.empty()) ++applied[a.seq];
  }
  // The relay's own seqs: one per frame, in the order of the frames.
  ASSERT_EQ(sent.size(), std::size(cases));
  std::size_t i = 0;
  for (const auto& [s, copies] : sent) {
    SCOPED_TRACE(cases[i].phase);
    EXPECT_EQ(copies, cases[i].copies);
    if (copies == 2) EXPECT_GE(gap[s], 150) << "the second copy waits the set pause";
    EXPECT_EQ(heard[s], cases[i].copies);
    EXPECT_EQ(applied[s], 1u);
    ++i;
  }
  EXPECT_EQ(a2_.seen->input_seq, seq) << "the sensor's own seq is kept";
  EXPECT_EQ(a2_.seen->held, 0u) << "the \"up\" let the pointer go";
}

}  // namespace wall_relay_runtime_cases
