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
inline runtime::Json cmd(const std::string& id, const std::string& kind, runtime::Json args = runtime::Json::object()) {
  return runtime::Json{{"id", id}, {"kind", kind}, {"args", std::move(args)}};
}

using core_wasm::Json;

// One log of named steps, in the order they happened, from any thread.
class StepLog {
 public:
  void add(std::string step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    changed_.notify_all();
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // The steps that begin with `prefix`, in order.
  std::vector<std::string> with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& s : steps())
      if (s.starts_with(prefix)) out.push_back(s);
    return out;
  }
  std::size_t count(std::string_view step) const {
    std::size_t n = 0;
    for (auto& s : steps())
      if (s == step) ++n;
    return n;
  }
  // Waits (up to 30 s) until the condition on the log holds.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(steps_); });
  }
  bool wait_count(std::string_view step, std::size_t n) const {
    return wait_for([&](const std::vector<std::string>& steps) {
      std::size_t k = 0;
      for (auto& s : steps)
        if (s == step) ++k;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> steps_;
};

// Runs tasks at once on the calling thread and the main loop on a thread the test joins.
class TestSpawner : public runtime::TaskSpawner {
 public:
  ~TestSpawner() override { join(); }
  void spawn(runtime::Pool, std::function<void()> task) override { task(); }
  void spawn_loop(std::function<void()> loop) override {
    std::lock_guard lock(mutex_);
    loops_.emplace_back(std::move(loop));
  }
  void join() {
    std::vector<std::thread> loops;
    {
      std::lock_guard lock(mutex_);
      loops.swap(loops_);
    }
    for (auto& t : loops)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> loops_;
};

// A host that also logs the answers the runtime asks for at start and at the end.
class LoggingHost : public RecordingHost {
 public:
  explicit LoggingHost(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  unsigned zone_budget() override {
    log_->add("host.zone_budget");
    return RecordingHost::zone_budget();
  }
  std::shared_ptr<print::PrintSystem> print_system() override {
    log_->add("host.print_system");
    return RecordingHost::print_system();
  }
  bool booth_ok() override {
    log_->add("host.booth_ok");
    return RecordingHost::booth_ok();
  }
  runtime::LiveLineCaps live_line_caps() override {
    log_->add("host.live_line_caps");
    return RecordingHost::live_line_caps();
  }
  void set_live_line(const Json& line) override {
    log_->add("host.set_live_line " + line.dump());
    RecordingHost::set_live_line(line);
  }
  void play_sound(const runtime::SoundRequest& r) override {
    log_->add("host.play_sound " + r.action);
    RecordingHost::play_sound(r);
  }

 private:
  std::shared_ptr<StepLog> log_;
};

// Parts that log each call as "<part>.<operation>".
struct LoggingParts {
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();

  struct Link : bx_player::testing::NullLink {
    std::shared_ptr<StepLog> log;
    std::function<void(runtime::Runtime&)> on_start;
    void start_link(runtime::Runtime& rt) override {
      log->add("link.start_link " + rt.link_state);
      if (on_start) on_start(rt);
    }
    void supervise(runtime::Runtime&) override { log->add("link.supervise"); }
    void restart_session(runtime::Runtime&) override { log->add("link.restart_session"); }
    void maybe_fetch_manifest(runtime::Runtime&) override { log->add("link.maybe_fetch_manifest"); }
    void maybe_fetch_data(runtime::Runtime&) override { log->add("link.maybe_fetch_data"); }
    void fetch_triggers(runtime::Runtime&) override { log->add("link.fetch_triggers"); }
    void start_stage(runtime::Runtime&, runtime::SessionStarted&) override { log->add("link.start_stage"); }
    void set_marker(runtime::Runtime&) override { log->add("link.set_marker"); }
    void push_boot_progress(runtime::Runtime&) override { log->add("link.push_boot_progress"); }
  };
  struct Playback : bx_player::testing::NullPlayback {
    std::shared_ptr<StepLog> log;
    std::function<void(runtime::Runtime&, Json&)> on_message;
    std::optional<std::string> version_in_force;
    std::optional<Json> manifest_in_force;  // the programmes manifest in force
    std::string current_session_key;
    void renderer_message(runtime::Runtime& rt, Json& m) override {
      log->add("playback.renderer_message " + m.dump());
      if (on_message) on_message(rt, m);
    }
    void renderer_loaded(runtime::Runtime&, const runtime::RendererLoaded&) override {
      log->add("playback.renderer_loaded");
    }
    std::optional<std::string> manifest_in_force_version(runtime::Runtime&) override { return version_in_force; }
    const Json* programmes_manifest(runtime::Runtime&) override {
      return manifest_in_force ? &*manifest_in_force : nullptr;
    }
    void apply_programmes(runtime::Runtime&, Json& m) override {
      log->add("playback.apply_programmes " + m.value("manifest_version", std::string()));
    }
    bool is_current_session_key(runtime::Runtime&, const std::string& key) override {
      return key == current_session_key;
    }
    void forget_run_key(runtime::Runtime&) override { log->add("playback.forget_run_key"); }
    void refresh_playing(runtime::Runtime&) override { log->add("playback.refresh_playing"); }
    void run_keys(runtime::Runtime&) override { log->add("playback.run_keys"); }
    void presence_step(runtime::Runtime&, runtime::Presence&) override { log->add("playback.presence_step"); }
    void hand_pointer(runtime::Runtime&, runtime::HandFrame&) override { log->add("playback.hand_pointer"); }
    void story_step(runtime::Runtime&, Json&, bool synced) override {
      log->add(std::string("playback.story_step ") + (synced ? "synced" : "public"));
    }
  };
  struct Show : bx_player::testing::NullShow {
    std::shared_ptr<StepLog> log;
    void load_run_order(runtime::Runtime&) override { log->add("show.load_run_order"); }
    void accept_programme_keys(runtime::Runtime&, Json&) override { log->add("show.accept_programme_keys"); }
    void select_show(runtime::Runtime&) override { log->add("show.select_show"); }
  };
  struct Wall : bx_player::testing::NullWall {
    std::shared_ptr<StepLog> log;
    void start_sync(runtime::Runtime&, std::int64_t now, const std::vector<std::string>& caps) override {
      log->add("wall.start_sync " + std::to_string(now) + " " + Json(caps).dump());
    }
    void received(runtime::Runtime&, Json& m, const std::string& transport, std::int64_t) override {
      log->add("wall.received " + m.dump() + " " + transport);
    }
    void peer_left(runtime::Runtime&, const std::string& d, const std::string& t) override {
      log->add("wall.peer_left " + d + " " + t);
    }
    void leader_position(runtime::Runtime&) override { log->add("wall.leader_position"); }
    void lan_tick(runtime::Runtime&) override { log->add("wall.lan_tick"); }
    void shut_down(runtime::Runtime&) override { log->add("wall.shut_down"); }
    void leave_realtime(runtime::Runtime&) override { log->add("wall.leave_realtime"); }
  };
  struct Cache : bx_player::testing::NullCache {
    std::shared_ptr<StepLog> log;
    Listening listening;
    void open(runtime::Runtime&, runtime::EventSender) override { log->add("cache.open"); }
    Listening start_follower_http(runtime::Runtime&, std::uint16_t port) override {
      log->add("cache.start_follower_http " + std::to_string(port));
      return listening;
    }
    void build_fetch_client(runtime::Runtime&) override { log->add("cache.build_fetch_client"); }
    void wake_planner(runtime::Runtime&) override { log->add("cache.wake_planner"); }
  };
  struct Print : bx_player::testing::NullPrint {
    std::shared_ptr<StepLog> log;
    bool open(runtime::Runtime&, std::shared_ptr<print::PrintSystem>, runtime::EventSender) override {
      log->add("print.open");
      return true;
    }
    void refresh(runtime::Runtime&) override { log->add("print.refresh"); }
    void stop(runtime::Runtime&) override { log->add("print.stop"); }
  };
  struct Sensors : bx_player::testing::NullSensors {
    std::shared_ptr<StepLog> log;
    void ensure_proof(runtime::Runtime&) override { log->add("sensors.ensure_proof"); }
    void open_keys(runtime::Runtime&) override { log->add("sensors.open_keys"); }
    void endpoint_state(runtime::Runtime&, runtime::EventSender) override { log->add("sensors.endpoint_state"); }
    void start_service(runtime::Runtime&, runtime::EventSender) override { log->add("sensors.start_service"); }
    void accept_relayed_reading(runtime::Runtime&, Json&) override { log->add("sensors.accept_relayed_reading"); }
    void stop_listener(runtime::Runtime&) override { log->add("sensors.stop_listener"); }
  };
  struct RemoteInput : bx_player::testing::NullRemoteInput {
    std::shared_ptr<StepLog> log;
    void route_frame(runtime::Runtime&, Json&) override { log->add("remote_input.route_frame"); }
  };
  struct SensorMode : bx_player::testing::NullSensorMode {
    std::shared_ptr<StepLog> log;
    void load_report(runtime::Runtime&, runtime::Presence&) override { log->add("sensor_mode.load_report"); }
    void hand_frames(runtime::Runtime&, runtime::HandFrame&) override { log->add("sensor_mode.hand_frames"); }
    void calibration_save(runtime::Runtime&, runtime::CalibrationSave& e) override {
      log->add("sensor_mode.calibration_save " + e.target);
      e.reply.send(Json{{"saved", e.target}});
    }
  };
  struct Commands : bx_player::testing::NullCommands {
    std::shared_ptr<StepLog> log;
    std::vector<Json> commands;
    void handle_command(runtime::Runtime&, Json& c) override {
      commands.push_back(c);
      log->add("commands.handle_command");
    }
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

  runtime::RuntimeParts parts() const {
    return {link, playback, show, wall, cache, print, sensors, remote_input, sensor_mode, commands};
  }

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
inline runtime::RuntimeConfig test_runtime_config(std::string server_url, std::filesystem::path data_dir,
                                                  std::string device_id = "dev-1") {
  runtime::RuntimeConfig c;
  c.device_id = std::move(device_id);
  c.server_url = std::move(server_url);
  c.player_key = "bxd.key_1.s3cret";
  c.data_dir = std::move(data_dir);
  return c;
}

// A runtime of `c` on the test's clock and task spawner; parts left empty get their
// defaults. Its events arrive at `rx`.
inline std::unique_ptr<runtime::Runtime> make_test_runtime(const runtime::RuntimeConfig& c,
                                                           std::shared_ptr<runtime::PlayerHost> host,
                                                           std::shared_ptr<runtime::TimeSource> time,
                                                           std::shared_ptr<runtime::TaskSpawner> spawner,
                                                           runtime::RuntimeParts parts,
                                                           std::optional<runtime::EventReceiver>& rx) {
  auto [tx, receiver] = runtime::event_channel();
  rx.emplace(std::move(receiver));
  api::HttpClient http = api::http_client("test");
  api::ApiClient client(http, c.server_url, c.device_id, c.player_key, c.cell);
  client.set_wall_clock([time] { return time->wall_ms(); });
  bx_player::testing::fill_null_parts(parts);
  runtime::RuntimeServices services{time, [] { return 0.5; }, std::move(spawner), std::move(parts)};
  return std::make_unique<runtime::Runtime>(c, std::move(host), std::move(services), tx, http, client);
}

}  // namespace bx_player::testing
