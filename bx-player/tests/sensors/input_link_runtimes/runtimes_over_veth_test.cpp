// Remote input between two whole runtimes, each in a network namespace of its
// own, with the fake service in a third that both reach on links of their
// own. The screen (namespace 1) runs its local sensor endpoint and the remote
// input part; the sensing computer (namespace 2) runs sensor mode with a
// sender key whose receiving screen has no address: it finds the screen by
// the screen's multicast hellos, upgrades a signed stream and sends pointer
// frames that the screen applies to its stage and acknowledges. Then the
// screen's venue link goes down: the frames go through the service's
// realtime channel into the screen's cloud intake and are applied there; the
// link back up brings the stream back. Frames posted to the service's frames
// route reach the screen the same way, each applied once.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <future>

#include "wall/lan/netns.hpp"
#include "bx_player/api/client.hpp"
#include "bx_player/sensors/input_cloud/cloud.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "bx_player/wire/frames.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/sensors/local_sensors/proof.hpp"
#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "bx_player/loop/time_source.hpp"
#include "bx_player/wall/wall.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "sensors/sensor_streams/rig.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_sensing.hpp"
#include "support/fake_realtime.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/null_neighbours.hpp"

namespace runtimes_over_veth_cases {

namespace rt_ns = bx_player::runtime;
namespace il = bx_player::input_link;
namespace ls = bx_player::local_sensors;
namespace sm = bx_player::runtime::sensor_mode;
using bx_player::testing::eventually;
using core_wasm::Json;
using namespace std::chrono_literals;

constexpr const char* veth_screen_id = "screen-dev";
constexpr const char* veth_sensing_id = "sense-1";
constexpr const char* veth_errand_kind = "test_errand";

// Closures the test runs on a runtime's main loop: each is queued, then a
// local command wakes the loop, whose commands part runs what is queued.
struct LoopErrands : bx_player::testing::NullCommands {
  std::mutex lock;
  std::deque<std::function<void(rt_ns::Runtime&)>> queue;
  void handle_command(rt_ns::Runtime& rt, Json& command) override {
    if (command.value("kind", "") != veth_errand_kind) return;
    std::deque<std::function<void(rt_ns::Runtime&)>> todo;
    {
      std::lock_guard g(lock);
      todo.swap(queue);
    }
    for (auto& f : todo) f(rt);
  }
};

// Starts a runtime as its first session would: the link runs and the
// stage's realtime channel opens at the service. Its one-second supervision
// runs the parts' steps as the player's link does, without polling the
// service for content.
struct ServiceLink : bx_player::testing::NullLink {
  std::string realtime_url;
  std::function<void(rt_ns::Runtime&)> at_start;
  void start_link(rt_ns::Runtime& rt) override {
    rt.link_state = "running";
    rt.logged_in = true;
    if (at_start) at_start(rt);
    dynamic_cast<rt_ns::WallSync&>(*rt.parts.wall).start_realtime(rt, realtime_url);
    rt.parts.sensor_mode->stage_realtime(rt);
  }
  void supervise(rt_ns::Runtime& rt) override {
    if (rt.stopping) return;
    auto& p = rt.parts;
    p.playback->interaction_tick(rt);
    p.remote_input->supervise(rt);
    p.wall->supervise(rt);
    p.sensor_mode->supervise(rt);
    p.sensors->supervise(rt);
  }
};

// Every task on a thread of its own, started by the thread that asks (so it
// stays in that thread's namespace); the main loop is joined at the end.
class NamespaceSpawner : public bx_player::testing::TestSpawner {
 public:
  void spawn(rt_ns::Pool, std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

// One booted runtime and what the test keeps of it.
struct Booted {
  bx_test::TempDir dir;
  std::shared_ptr<bx_player::testing::RecordingHost> host = std::make_shared<bx_player::testing::RecordingHost>();
  std::shared_ptr<NamespaceSpawner> spawner = std::make_shared<NamespaceSpawner>();
  std::shared_ptr<LoopErrands> errands = std::make_shared<LoopErrands>();
  std::shared_ptr<ServiceLink> link = std::make_shared<ServiceLink>();
  std::optional<rt_ns::EventSender> tx;

  // Runs fn on the main loop and gives its result; none when the loop did not answer.
  template <class T>
  std::optional<T> on_loop(std::function<T(rt_ns::Runtime&)> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    {
      std::lock_guard g(errands->lock);
      errands->queue.push_back([promise, fn = std::move(fn)](rt_ns::Runtime& rt) { promise->set_value(fn(rt)); });
    }
    if (!tx || !tx->send(rt_ns::LocalCommand{Json{{"kind", veth_errand_kind}}})) return std::nullopt;
    if (answer.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
  void stop() {
    if (tx) tx->send(rt_ns::Stop{});
    spawner->join();
    tx.reset();
  }
};

// How the screen's remote input stands, read on its main loop.
struct ScreenView {
  std::string path;
  bool stream_open = false;
  std::size_t channels = 0;
  std::size_t held = 0;  // pointers held down
};

class RuntimesOverVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<bx_test::NetnsLab>(2, false, true);
    if (!lab_->ok()) GTEST_SKIP() << lab_->error();
    // The lab keeps the screens apart on the service's side: the sensing
    // computer finds the screen on the venue network only.
    saved_ = il::link_pauses();
    auto& p = il::link_pauses();
    p.ping_after = 1000ms;  // data in flight every second, so a cut link shows within the socket's user timeout
    p.first_backoff = 200ms;
    p.max_backoff = 1000ms;
    p.after_end = 200ms;
    paused_ = true;

    // The service: the cloud routes, its realtime channel, the input grants.
    const std::string proof = ls::ensure_proof(sensing_.dir.path());
    ASSERT_TRUE(bx_test::NetnsLab::run_in(lab_->service(), [&] {
      bx_player::testing::FakeCloud::Options co;
      co.address = lab_->service_address();
      cloud_ = std::make_unique<bx_player::testing::FakeCloud>(co);
      bx_player::testing::FakeRealtime::Options ro;
      ro.address = lab_->service_address();
      realtime_ = std::make_unique<bx_player::testing::FakeRealtime>(ro);
    }));
    service_ = std::make_unique<bx_player::testing::FakeSensing>(*cloud_, proof, realtime_.get());
    service_->set_grants({{"cam", "lobby", 3600}});
    service_->set_receive_grants({{veth_screen_id, "cam", "lobby"}});

    proof_ = proof;
    boot_screen();
  }

  // The tokens of the subscriptions to the private channel of "lobby", in order.
  std::vector<std::string> subscriptions() {
    std::vector<std::string> out;
    for (const auto& f : realtime_->frames())
      if (f.value("action", "") == "subscribe" && f.value("channel", "") == "private-bx-input-lobby")
        out.push_back(f.value("token", ""));
    return out;
  }
  bool screen_subscribed() { return !subscriptions().empty(); }
  // Posts frames for "lobby" to the service as the sensing computer does; whether the service took them.
  bool post(const std::vector<std::string>& frames) {
    std::optional<bx_player::api::ApiResult<Json>> answer;
    EXPECT_TRUE(bx_test::NetnsLab::run_in(lab_->name(2), [&] {
      bx_player::api::ApiClient api(bx_player::api::http_client("test"), cloud_->base_url(), veth_sensing_id,
                                    "bxd.key_1.s3cret", std::nullopt);
      api.device_proof = proof_;
      answer = sm::post_input_frames(api, bx_player::input_cloud::frames_body("cam", "lobby", frames));
    }));
    return answer && static_cast<bool>(*answer);
  }

  void TearDown() override {
    sensing_.stop();
    screen_.stop();
    if (paused_) il::link_pauses() = saved_;
  }

  // The screen: its keys take sensor "cam" (key id "cam.2") for "lobby"; its
  // stage "lobby" is 1920 x 1080 and interactive, its page offers input.
  void boot_screen() {
    ASSERT_TRUE(ls::write_sensor_keys(ls::keys_path(screen_.dir.path()),
                                      ls::Keys{1, "v1", veth_screen_id, {stream_rig::receiver_key()}}));
    rt_ns::StageInputHooks hooks;
    hooks.spawn = [](const std::shared_ptr<bx_player::camera::Shared>&, const std::string&, rt_ns::CameraBody) {};
    hooks.raspberry_pi = [] { return false; };
    hooks.booth = std::make_shared<bx_player::testing::null_neighbours::NullBoothDriver>();
    auto input = std::make_shared<rt_ns::StageInput>(std::move(hooks));
    auto playback = std::make_shared<rt_ns::InputPlayback>(input);
    auto remote = std::make_shared<rt_ns::remote_input::RemoteInputRuntime>();
    remote_ = remote;
    rt_ns::RuntimeParts parts;
    parts.link = screen_.link;
    parts.playback = playback;
    parts.show = std::make_shared<rt_ns::run_show::ShowRunner>(std::make_shared<rt_ns::InputZoneDeck>(input));
    parts.wall = std::make_shared<rt_ns::WallSync>();
    parts.sensors = std::make_shared<rt_ns::SensorReadings>();
    parts.remote_input = remote;
    parts.sensor_mode = std::make_shared<sm::SensorMode>();
    parts.commands = screen_.errands;
    screen_.link->realtime_url = realtime_->url();
    screen_.link->at_start = [input, playback](rt_ns::Runtime& rt) {
      rt.stage.manifest = std::make_shared<const Json>(
          Json{{"manifest_version", "m1"},
               {"stage", {{"_id", "lobby"}, {"width", 1920}, {"height", 1080}, {"interaction", {{"enabled", true}}}}}});
      input->apply_interaction_config(rt);
      rt.renderer_ready = true;
      playback->state.renderer_capabilities = Json::array({"input"});
    };
    boot(screen_, parts, veth_screen_id, lab_->name(1));
  }

  // The sensing computer: sensor "cam" senses for "lobby", played by the
  // screen, whose address it has only from the screen's hellos.
  void boot_sensing() {
    auto lobby = sm::sensing_target("lobby");
    lobby.receivers.push_back(ls::Receiver{veth_screen_id, "lobby", "cam.2", stream_rig::secret, {}});
    auto key = sm::sensing_key("cam", "sender", {lobby});
    key.collection_id = "c1";
    ASSERT_TRUE(ls::write_sensor_keys(ls::keys_path(sensing_.dir.path()), sm::sensing_keys({key})));
    sensing_.host->answers.sensor_endpoint_allowed = false;
    mode_ = std::make_shared<sm::SensorMode>();
    rt_ns::RuntimeParts parts;
    parts.link = sensing_.link;
    parts.wall = std::make_shared<rt_ns::WallSync>();
    parts.sensors = std::make_shared<rt_ns::SensorReadings>();
    parts.sensor_mode = mode_;
    parts.commands = sensing_.errands;
    sensing_.link->realtime_url = realtime_->url();
    boot(sensing_, parts, veth_sensing_id, lab_->name(2));
  }

  void boot(Booted& b, rt_ns::RuntimeParts parts, const std::string& device, const std::string& netns) {
    auto config = bx_player::testing::test_runtime_config(cloud_->base_url(), b.dir.path(), device);
    config.lan_enabled = true;
    ASSERT_TRUE(bx_test::NetnsLab::run_in(netns, [&] {
      b.tx = rt_ns::Runtime::boot(config, b.host,
                                  rt_ns::RuntimeServices{std::make_shared<rt_ns::SystemTime>(), nullptr, b.spawner, bx_player::testing::with_null_parts(parts)});
    }));
  }

  // ---- the sensing computer's link to "lobby"
  il::LinkReport link_report() {
    auto r = sensing_.on_loop<il::LinkReport>([mode = mode_](rt_ns::Runtime&) {
      auto it = mode->record().target_links.find("lobby");
      return it == mode->record().target_links.end() ? il::LinkReport{} : it->second.status();
    });
    return r.value_or(il::LinkReport{});
  }
  bool via_cloud() {
    return sensing_.on_loop<bool>([mode = mode_](rt_ns::Runtime&) {
                     auto it = mode->record().target_links.find("lobby");
                     return it != mode->record().target_links.end() && it->second.via_cloud();
                   })
        .value_or(false);
  }
  // Hands the link a pointer "down" at a quarter of the stage's height, `n`
  // pixels from its left edge (so `n` tells the presses apart on the page);
  // false when the link did not take it.
  static std::string press_frame(std::int64_t n) {
    const std::int64_t at = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
    const double x = static_cast<double>(n) / 1920.0;
    Json ev{{"kind", "pointer"}, {"phase", "down"}, {"x", x}, {"y", 0.25}, {"source", "mouse"}};
    return bx_player::input_stream::frame_json(bx_player::input_stream::In{n, at, std::move(ev)});
  }
  bool press(std::int64_t n) {
    std::string text = press_frame(n);
    return sensing_
        .on_loop<bool>([mode = mode_, text](rt_ns::Runtime&) {
          auto it = mode->record().target_links.find("lobby");
          return it != mode->record().target_links.end() && it->second.send(il::item::Frame{text});
        })
        .value_or(false);
  }

  // What the two runtimes show, for a failure's message.
  std::string both_sides() {
    auto sensing = sensing_.on_loop<std::string>([mode = mode_](rt_ns::Runtime& rt) {
      auto status = mode->sensing_status(rt);
      std::size_t heard = 0;
      {
        std::lock_guard g(mode->record().lan_peers->lock);
        heard = mode->record().lan_peers->peers.size();
      }
      return "sensing: " + (status ? status->dump() : std::string("off")) + ", screens heard " +
             std::to_string(heard) + ", link " + rt.link_state;
    });
    auto screen = screen_.on_loop<std::string>([remote = remote_](rt_ns::Runtime& rt) {
      const auto port = rt.parts.sensors->endpoint_port(rt);
      return "screen: listener " + (port ? std::to_string(*port) : std::string("none")) +
             ", key " + remote->task().input_key() + ", path " + remote->task().input_path() + ", errors " +
             rt.errors.dump();
    });
    return sensing.value_or("sensing: no answer") + "\n" + screen.value_or("screen: no answer");
  }

  // ---- the screen
  ScreenView screen_view() {
    return screen_
        .on_loop<ScreenView>([remote = remote_](rt_ns::Runtime&) {
          const auto& task = remote->task();
          return ScreenView{task.input_path(), task.input_streams().contains({"cam", "lobby"}),
                            task.input_channels().size(), remote->task().routing().held_pointers.size()};
        })
        .value_or(ScreenView{});
  }
  // The pointer events the screen's page was handed for press `n`.
  std::vector<Json> applied(std::int64_t n) {
    std::vector<Json> out;
    for (const auto& m : screen_.host->rendered()) {
      if (m.value("type", "") != "input" || !m.contains("event") || !m["event"].is_object()) continue;
      const Json& x = m["event"]["x"];
      if (x.is_number() && std::abs(x.get<double>() - static_cast<double>(n)) < 1e-6) out.push_back(m["event"]);
    }
    return out;
  }
  // Presses with rising tags, ten a second, until one reaches the page; the
  // tag, or none within `within`.
  std::optional<std::int64_t> press_until_applied(std::chrono::milliseconds within) {
    std::optional<std::int64_t> got;
    std::optional<std::chrono::steady_clock::time_point> pressed;
    eventually(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (!pressed || now - *pressed >= 100ms) {
            pressed = now;
            press(++next_tag_);
          }
          const std::int64_t n = next_tag_;
          for (std::int64_t k = first_open_tag_; k <= n; ++k)
            if (!applied(k).empty()) {
              got = k;
              return true;
            }
          return false;
        },
        within);
    return got;
  }

  std::unique_ptr<bx_test::NetnsLab> lab_;
  std::string proof_;
  il::LinkPauses saved_;
  bool paused_ = false;
  std::unique_ptr<bx_player::testing::FakeCloud> cloud_;
  std::unique_ptr<bx_player::testing::FakeRealtime> realtime_;
  std::unique_ptr<bx_player::testing::FakeSensing> service_;
  Booted screen_;
  Booted sensing_;
  std::shared_ptr<rt_ns::remote_input::RemoteInputRuntime> remote_;
  std::shared_ptr<sm::SensorMode> mode_;
  std::int64_t next_tag_ = 100;
  std::int64_t first_open_tag_ = 101;
};

TEST_F(RuntimesOverVeth, PointerFramesTakeTheServiceWhileTheVenueLinkIsDownAndTheStreamAfter) {
  boot_sensing();
  if (HasFatalFailure()) return;
  // Over the venue network: the screen's hello leads the link to it, the
  // signed stream opens and the screen takes the service's channel too.
  il::LinkReport report;
  ASSERT_TRUE(eventually(
      [&] {
        report = link_report();
        return report.transport == "lan";
      },
      20s))
      << both_sides();
  EXPECT_EQ(report.device_id, veth_screen_id);
  auto lan_tag = press_until_applied(10s);
  ASSERT_TRUE(lan_tag) << "no pointer frame reached the screen's page over the stream";
  const auto lan_event = applied(*lan_tag).front();
  // Fractions of the stage become its pixels; the event's other members travel unchanged.
  EXPECT_NEAR(lan_event["x"].get<double>(), static_cast<double>(*lan_tag), 1e-6);
  EXPECT_EQ(lan_event["y"], 270.0);
  EXPECT_EQ(lan_event["source"], "mouse");
  EXPECT_EQ(lan_event["phase"], "down");
  ScreenView view;
  ASSERT_TRUE(eventually(
      [&] {
        view = screen_view();
        return view.path == "lan" && view.stream_open && view.channels == 1;
      },
      10s))
      << view.path << " open " << view.stream_open << " channels " << view.channels;
  // The screen acknowledges what it took: the link shows the lag it reported.
  ASSERT_TRUE(eventually([&] { return link_report().lag_ms.has_value(); }, 30s));
  EXPECT_EQ(view.held, 1u) << "the pressed pointer is held";

  // The screen's venue link goes down; its link to the service stays. Within
  // 25 s the link gives up the stream and frames go through the service.
  ASSERT_TRUE(lab_->set_venue_link(1, false));
  // The screen ends the silent stream, and with it lets go of its pointer.
  ASSERT_TRUE(eventually([&] { return !screen_view().stream_open; }, 25s)) << both_sides();
  EXPECT_EQ(screen_view().held, 0u);
  ASSERT_TRUE(eventually([&] { return via_cloud(); }, 25s)) << link_report().detail.value_or("(no detail)");
  first_open_tag_ = next_tag_ + 1;
  auto cloud_tag = press_until_applied(15s);
  ASSERT_TRUE(cloud_tag) << "no pointer frame reached the screen through the service";
  const auto cloud_event = applied(*cloud_tag).front();
  EXPECT_EQ(cloud_event["y"], 270.0);
  EXPECT_EQ(cloud_event["source"], "mouse");
  EXPECT_EQ(applied(*cloud_tag).size(), 1u) << "a frame is applied once";
  view = screen_view();
  EXPECT_EQ(view.path, "cloud");
  EXPECT_FALSE(view.stream_open);
  // The screen read them on the private channel of its grant.
  EXPECT_TRUE(screen_subscribed());

  // The venue link comes back: the stream returns and carries the frames again.
  ASSERT_TRUE(lab_->set_venue_link(1, true));
  ASSERT_TRUE(eventually([&] { return link_report().transport == "lan"; }, 20s))
      << link_report().detail.value_or("(no detail)");
  EXPECT_FALSE(via_cloud());
  first_open_tag_ = next_tag_ + 1;
  auto back_tag = press_until_applied(10s);
  ASSERT_TRUE(back_tag) << "no pointer frame reached the screen over the stream again";
  ASSERT_TRUE(eventually(
      [&] {
        view = screen_view();
        return view.path == "lan" && view.stream_open;
      },
      10s))
      << view.path;
}

}  // namespace runtimes_over_veth_cases

namespace runtimes_over_veth_cases {

// Frames a sensing computer posts to the service's frames route reach the
// screen as signed relay records on the channel of its grant; the screen
// applies each once, a repeated one not again.
TEST_F(RuntimesOverVeth, FramesPostedToTheServiceReachTheScreenOnce) {
  ASSERT_TRUE(eventually([&] { return subscriptions().size() == 1; }, 30s)) << both_sides();
  const std::string first = press_frame(400);
  ASSERT_TRUE(post({first}));
  ASSERT_TRUE(eventually([&] { return !applied(400).empty(); }, 30s)) << both_sides();
  // The same frame again, then a new one: once the new one is applied, the
  // repeated one has been refused.
  ASSERT_TRUE(post({first, press_frame(401)}));
  ASSERT_TRUE(eventually([&] { return !applied(401).empty(); }, 30s)) << both_sides();
  EXPECT_EQ(applied(400).size(), 1u);
  EXPECT_EQ(applied(401).front()["y"], 270.0);
  EXPECT_EQ(screen_view().path, "cloud");
}

}  // namespace runtimes_over_veth_cases

namespace runtimes_over_veth_cases {

// The service drops the screen's realtime connection: the screen connects
// again and subscribes once more, now with a token it asks the service for
// (the first one was spent), and posted frames reach its page again.
TEST_F(RuntimesOverVeth, AfterADroppedConnectionTheScreenSubscribesWithAFreshToken) {
  ASSERT_TRUE(eventually([&] { return subscriptions().size() == 1; }, 30s)) << both_sides();
  const std::size_t asked = cloud_->count("/api/player/input-token");
  realtime_->drop_all();
  std::vector<std::string> tokens;
  ASSERT_TRUE(eventually(
      [&] {
        tokens = subscriptions();
        return tokens.size() == 2;
      },
      20s))
      << both_sides();
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_GT(cloud_->count("/api/player/input-token"), asked);
  // The service hands on what it takes only to subscribers it knows; the
  // subscription is in place once a frame gets through. A frame may reach the
  // page after later ones were posted, so any of them counts.
  const std::int64_t first = 601;
  std::int64_t n = first - 1;
  std::optional<std::chrono::steady_clock::time_point> posted;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!posted || now - *posted >= 100ms) {
          posted = now;
          post({press_frame(++n)});
        }
        for (std::int64_t k = first; k <= n; ++k)
          if (!applied(k).empty()) return true;
        return false;
      },
      30s))
      << both_sides();
}

}  // namespace runtimes_over_veth_cases
