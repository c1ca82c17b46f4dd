#pragma once
// Fakes for driving the runtime in tests: a spawner whose main loop the test
// can join, parts that write what they are asked into one shared step log,
// and a host that writes its start-up and shut-down answers into that log too.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/loop/runtime.hpp"
#include "support/recording_host.hpp"
#include "support/null_parts.hpp"

namespace bx_player::testing {

// The wall clock at which the runtime tests start their injected clocks.
inline constexpr std::int64_t wall_start = 1'700'000'000'000;

// One command of the service, as a heartbeat answer carries it.
runtime::Json cmd(const std::string& id, const std::string& kind, runtime::Json args = runtime::Json::object());

using core_wasm::Json;

// One log of named steps, in the order they happened, from any thread.
class StepLog {
 public:
  void add(std::string step);
  std::vector<std::string> steps() const;
  // The steps that begin with `prefix`, in order.
  std::vector<std::string> with(std::string_view prefix) const;
  std::size_t count(std::string_view step) const;
  // Waits (up to 30 s) until the condition on the log holds.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) const;
  bool wait_count(std::string_view step, std::size_t n) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> steps_;
};

// Runs tasks at once on the calling thread and the main loop on a thread the test joins.
class TestSpawner : public runtime::TaskSpawner {
 public:
  ~TestSpawner() override;
  void spawn(runtime::Pool, std::function<void()> task) override;
  void spawn_loop(std::function<void()> loop) override;
  void join();

 private:
  std::mutex mutex_;
  std::vector<std::thread> loops_;
};

// A host that also logs the answers the runtime asks for at start and at the end.
class LoggingHost : public RecordingHost {
 public:
  explicit LoggingHost(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  unsigned zone_budget() override;
  std::shared_ptr<print::PrintSystem> print_system() override;
  bool booth_ok() override;
  runtime::LiveLineCaps live_line_caps() override;
  void set_live_line(const Json& line) override;
  void play_sound(const runtime::SoundRequest& r) override;

 private:
  std::shared_ptr<StepLog> log_;
};

// Parts that log each call as "<part>.<operation>".
struct LoggingParts {
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();

  struct Link : bx_player::testing::NullLink {
    std::shared_ptr<StepLog> log;
    std::function<void(runtime::Runtime&)> on_start;
    void start_link(runtime::Runtime& rt) override;
    void supervise(runtime::Runtime&) override;
    void restart_session(runtime::Runtime&) override;
    void maybe_fetch_manifest(runtime::Runtime&) override;
    void maybe_fetch_data(runtime::Runtime&) override;
    void fetch_triggers(runtime::Runtime&) override;
    void start_stage(runtime::Runtime&, runtime::SessionStarted&) override;
    void set_marker(runtime::Runtime&) override;
    void push_boot_progress(runtime::Runtime&) override;
  };
  struct Playback : bx_player::testing::NullPlayback {
    std::shared_ptr<StepLog> log;
    std::function<void(runtime::Runtime&, Json&)> on_message;
    std::optional<std::string> version_in_force;
    std::optional<Json> manifest_in_force;  // the programmes manifest in force
    std::string current_session_key;
    void renderer_message(runtime::Runtime& rt, Json& m) override;
    void renderer_loaded(runtime::Runtime&, const runtime::RendererLoaded&) override;
    std::optional<std::string> manifest_in_force_version(runtime::Runtime&) override;
    const Json* programmes_manifest(runtime::Runtime&) override;
    void apply_programmes(runtime::Runtime&, Json& m) override;
    bool is_current_session_key(runtime::Runtime&, const std::string& key) override;
    void forget_run_key(runtime::Runtime&) override;
    void refresh_playing(runtime::Runtime&) override;
    void run_keys(runtime::Runtime&) override;
    void presence_step(runtime::Runtime&, runtime::Presence&) override;
    void hand_pointer(runtime::Runtime&, runtime::HandFrame&) override;
    void story_step(runtime::Runtime&, Json&, bool synced) override;
  };
  struct Show : bx_player::testing::NullShow {
    std::shared_ptr<StepLog> log;
    void load_run_order(runtime::Runtime&) override;
    void accept_programme_keys(runtime::Runtime&, Json&) override;
    void select_show(runtime::Runtime&) override;
  };
  struct Wall : bx_player::testing::NullWall {
    std::shared_ptr<StepLog> log;
    void start_sync(runtime::Runtime&, std::int64_t now, const std::vector<std::string>& caps) override;
    void received(runtime::Runtime&, Json& m, const std::string& transport, std::int64_t) override;
    void peer_left(runtime::Runtime&, const std::string& d, const std::string& t) override;
    void leader_position(runtime::Runtime&) override;
    void lan_tick(runtime::Runtime&) override;
    void shut_down(runtime::Runtime&) override;
    void leave_realtime(runtime::Runtime&) override;
  };
  struct Cache : bx_player::testing::NullCache {
    std::shared_ptr<StepLog> log;
    Listening listening;
    void open(runtime::Runtime&, runtime::EventSender) override;
    Listening start_follower_http(runtime::Runtime&, std::uint16_t port) override;
    void build_fetch_client(runtime::Runtime&) override;
    void wake_planner(runtime::Runtime&) override;
  };
  struct Print : bx_player::testing::NullPrint {
    std::shared_ptr<StepLog> log;
    bool open(runtime::Runtime&, std::shared_ptr<print::PrintSystem>, runtime::EventSender) override;
    void refresh(runtime::Runtime&) override;
    void stop(runtime::Runtime&) override;
  };
  struct Sensors : bx_player::testing::NullSensors {
    std::shared_ptr<StepLog> log;
    void ensure_proof(runtime::Runtime&) override;
    void open_keys(runtime::Runtime&) override;
    void endpoint_state(runtime::Runtime&, runtime::EventSender) override;
    void start_service(runtime::Runtime&, runtime::EventSender) override;
    void accept_relayed_reading(runtime::Runtime&, Json&) override;
    void stop_listener(runtime::Runtime&) override;
  };
  struct RemoteInput : bx_player::testing::NullRemoteInput {
    std::shared_ptr<StepLog> log;
    void route_frame(runtime::Runtime&, Json&) override;
  };
  struct SensorMode : bx_player::testing::NullSensorMode {
    std::shared_ptr<StepLog> log;
    void load_report(runtime::Runtime&, runtime::Presence&) override;
    void hand_frames(runtime::Runtime&, runtime::HandFrame&) override;
    void calibration_save(runtime::Runtime&, runtime::CalibrationSave& e) override;
  };
  struct Commands : bx_player::testing::NullCommands {
    std::shared_ptr<StepLog> log;
    std::vector<Json> commands;
    void handle_command(runtime::Runtime&, Json& c) override;
  };

  std::shared_ptr<Link> link = make<Link>();
  std::shared_ptr<Playback> playback = make<Playback>();
  std::shared_ptr<Show> show = make<Show>();
  std::shared_ptr<Wall> wall = make<Wall>();
  std::shared_ptr<Cache> cache = make<Cache>();
  std::shared_ptr<Print> print = make<Print>();
  std::shared_ptr<Sensors> sensors = make<Sensors>();
  std::shared_ptr<RemoteInput> remote_input = make<RemoteInput>();
  std::shared_ptr<SensorMode> sensor_mode = make<SensorMode>();
  std::shared_ptr<Commands> commands = make<Commands>();

  runtime::RuntimeParts parts() const;

 private:
  template <class P>
  std::shared_ptr<P> make() {
    auto p = std::make_shared<P>();
    p->log = log;
    return p;
  }
};


// The configuration of a test runtime: device `device_id` with a test player key,
// talking to `server_url`, keeping its files in `data_dir`.
runtime::RuntimeConfig test_runtime_config(std::string server_url, std::filesystem::path data_dir,
                                           std::string device_id = "dev-1");

// Runs request tasks at once on the calling thread; downloads are left out
// (nothing is fetched into the cache), and no main loop is run.
class InlineRequests : public runtime::TaskSpawner {
 public:
  void spawn(runtime::Pool pool, std::function<void()> task) override;
  void spawn_loop(std::function<void()>) override {}
};

// What a runtime record driven by hand is made of.
struct TestRuntime {
  runtime::RuntimeConfig config;
  std::shared_ptr<runtime::PlayerHost> host;
  std::shared_ptr<runtime::TimeSource> time;
  std::shared_ptr<runtime::TaskSpawner> spawner;
  // Parts left empty get their null parts (fill_null_parts).
  runtime::RuntimeParts parts;
  // The random source; 0.5 when empty.
  std::function<double()> random;
  // Opens the key-value store and the documents folder of the player key in
  // the configuration's data folder, as boot does.
  bool open_store = false;
};

// The runtime record of `what`, talking to the service on the test's clock.
// Its events arrive at `rx`.
std::unique_ptr<runtime::Runtime> make_test_runtime(TestRuntime what, std::optional<runtime::EventReceiver>& rx);
// The same, of `c` on the test's clock and task spawner, without a store.
std::unique_ptr<runtime::Runtime> make_test_runtime(const runtime::RuntimeConfig& c,
                                                    std::shared_ptr<runtime::PlayerHost> host,
                                                    std::shared_ptr<runtime::TimeSource> time,
                                                    std::shared_ptr<runtime::TaskSpawner> spawner,
                                                    runtime::RuntimeParts parts,
                                                    std::optional<runtime::EventReceiver>& rx);

}  // namespace bx_player::testing
