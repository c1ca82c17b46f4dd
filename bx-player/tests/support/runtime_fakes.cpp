#include "support/runtime_fakes.hpp"

#include "bx_player/store/store.hpp"

namespace bx_player::testing {

runtime::Json cmd(const std::string& id, const std::string& kind, runtime::Json args) {
  return runtime::Json{{"id", id}, {"kind", kind}, {"args", std::move(args)}};
}

void StepLog::add(std::string step) {
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  changed_.notify_all();
}

std::vector<std::string> StepLog::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

std::vector<std::string> StepLog::with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& s : steps())
    if (s.starts_with(prefix)) out.push_back(s);
  return out;
}

std::size_t StepLog::count(std::string_view step) const {
  std::size_t n = 0;
  for (auto& s : steps())
    if (s == step) ++n;
  return n;
}

bool StepLog::wait_for(const std::function<bool(const std::vector<std::string>&)>& done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(steps_); });
}

bool StepLog::wait_count(std::string_view step, std::size_t n) const {
  return wait_for([&](const std::vector<std::string>& steps) {
    std::size_t k = 0;
    for (auto& s : steps)
      if (s == step) ++k;
    return k >= n;
  });
}

TestSpawner::~TestSpawner() { join(); }
void TestSpawner::spawn(runtime::Pool, std::function<void()> task) { task(); }

void TestSpawner::spawn_loop(std::function<void()> loop) {
  std::lock_guard lock(mutex_);
  loops_.emplace_back(std::move(loop));
}

void TestSpawner::join() {
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(mutex_);
    loops.swap(loops_);
  }
  for (auto& t : loops)
    if (t.joinable()) t.join();
}

unsigned LoggingHost::zone_budget() {
  log_->add("host.zone_budget");
  return RecordingHost::zone_budget();
}

std::shared_ptr<print::PrintSystem> LoggingHost::print_system() {
  log_->add("host.print_system");
  return RecordingHost::print_system();
}

bool LoggingHost::booth_ok() {
  log_->add("host.booth_ok");
  return RecordingHost::booth_ok();
}

runtime::LiveLineCaps LoggingHost::live_line_caps() {
  log_->add("host.live_line_caps");
  return RecordingHost::live_line_caps();
}

void LoggingHost::set_live_line(const Json& line) {
  log_->add("host.set_live_line " + line.dump());
  RecordingHost::set_live_line(line);
}

void LoggingHost::play_sound(const runtime::SoundRequest& r) {
  log_->add("host.play_sound " + r.action);
  RecordingHost::play_sound(r);
}

void LoggingParts::Link::start_link(runtime::Runtime& rt) {
  log->add("link.start_link " + rt.link_state);
  if (on_start) on_start(rt);
}

void LoggingParts::Link::supervise(runtime::Runtime&) { log->add("link.supervise"); }
void LoggingParts::Link::restart_session(runtime::Runtime&) { log->add("link.restart_session"); }
void LoggingParts::Link::maybe_fetch_manifest(runtime::Runtime&) { log->add("link.maybe_fetch_manifest"); }
void LoggingParts::Link::maybe_fetch_data(runtime::Runtime&) { log->add("link.maybe_fetch_data"); }
void LoggingParts::Link::fetch_triggers(runtime::Runtime&) { log->add("link.fetch_triggers"); }
void LoggingParts::Link::start_stage(runtime::Runtime&, runtime::SessionStarted&) { log->add("link.start_stage"); }
void LoggingParts::Link::set_marker(runtime::Runtime&) { log->add("link.set_marker"); }
void LoggingParts::Link::push_boot_progress(runtime::Runtime&) { log->add("link.push_boot_progress"); }

void LoggingParts::Playback::renderer_message(runtime::Runtime& rt, Json& m) {
  log->add("playback.renderer_message " + m.dump());
  if (on_message) on_message(rt, m);
}

void LoggingParts::Playback::renderer_loaded(runtime::Runtime&, const runtime::RendererLoaded&) {
  log->add("playback.renderer_loaded");
}

std::optional<std::string> LoggingParts::Playback::manifest_in_force_version(runtime::Runtime&) {
  return version_in_force;
}

const Json* LoggingParts::Playback::programmes_manifest(runtime::Runtime&) {
  return manifest_in_force ? &*manifest_in_force : nullptr;
}

void LoggingParts::Playback::apply_programmes(runtime::Runtime&, Json& m) {
  log->add("playback.apply_programmes " + m.value("manifest_version", std::string()));
}

bool LoggingParts::Playback::is_current_session_key(runtime::Runtime&, const std::string& key) {
  return key == current_session_key;
}

void LoggingParts::Playback::forget_run_key(runtime::Runtime&) { log->add("playback.forget_run_key"); }
void LoggingParts::Playback::refresh_playing(runtime::Runtime&) { log->add("playback.refresh_playing"); }
void LoggingParts::Playback::run_keys(runtime::Runtime&) { log->add("playback.run_keys"); }
void LoggingParts::Playback::presence_step(runtime::Runtime&, runtime::Presence&) {
  log->add("playback.presence_step");
}
void LoggingParts::Playback::hand_pointer(runtime::Runtime&, runtime::HandFrame&) { log->add("playback.hand_pointer"); }

void LoggingParts::Playback::story_step(runtime::Runtime&, Json&, bool synced) {
  log->add(std::string("playback.story_step ") + (synced ? "synced" : "public"));
}

void LoggingParts::Show::load_run_order(runtime::Runtime&) { log->add("show.load_run_order"); }
void LoggingParts::Show::accept_programme_keys(runtime::Runtime&, Json&) { log->add("show.accept_programme_keys"); }
void LoggingParts::Show::select_show(runtime::Runtime&) { log->add("show.select_show"); }

void LoggingParts::Wall::start_sync(runtime::Runtime&, std::int64_t now, const std::vector<std::string>& caps) {
  log->add("wall.start_sync " + std::to_string(now) + " " + Json(caps).dump());
}

void LoggingParts::Wall::received(runtime::Runtime&, Json& m, const std::string& transport, std::int64_t) {
  log->add("wall.received " + m.dump() + " " + transport);
}

void LoggingParts::Wall::peer_left(runtime::Runtime&, const std::string& d, const std::string& t) {
  log->add("wall.peer_left " + d + " " + t);
}

void LoggingParts::Wall::leader_position(runtime::Runtime&) { log->add("wall.leader_position"); }
void LoggingParts::Wall::lan_tick(runtime::Runtime&) { log->add("wall.lan_tick"); }
void LoggingParts::Wall::shut_down(runtime::Runtime&) { log->add("wall.shut_down"); }
void LoggingParts::Wall::leave_realtime(runtime::Runtime&) { log->add("wall.leave_realtime"); }

void LoggingParts::Cache::open(runtime::Runtime&, runtime::EventSender) { log->add("cache.open"); }

LoggingParts::Cache::Listening LoggingParts::Cache::start_follower_http(runtime::Runtime&, std::uint16_t port) {
  log->add("cache.start_follower_http " + std::to_string(port));
  return listening;
}

void LoggingParts::Cache::build_fetch_client(runtime::Runtime&) { log->add("cache.build_fetch_client"); }
void LoggingParts::Cache::wake_planner(runtime::Runtime&) { log->add("cache.wake_planner"); }

bool LoggingParts::Print::open(runtime::Runtime&, std::shared_ptr<print::PrintSystem>, runtime::EventSender) {
  log->add("print.open");
  return true;
}

void LoggingParts::Print::refresh(runtime::Runtime&) { log->add("print.refresh"); }
void LoggingParts::Print::stop(runtime::Runtime&) { log->add("print.stop"); }

void LoggingParts::Sensors::ensure_proof(runtime::Runtime&) { log->add("sensors.ensure_proof"); }
void LoggingParts::Sensors::open_keys(runtime::Runtime&) { log->add("sensors.open_keys"); }
void LoggingParts::Sensors::endpoint_state(runtime::Runtime&, runtime::EventSender) {
  log->add("sensors.endpoint_state");
}
void LoggingParts::Sensors::start_service(runtime::Runtime&, runtime::EventSender) {
  log->add("sensors.start_service");
}
void LoggingParts::Sensors::accept_relayed_reading(runtime::Runtime&, Json&) {
  log->add("sensors.accept_relayed_reading");
}
void LoggingParts::Sensors::stop_listener(runtime::Runtime&) { log->add("sensors.stop_listener"); }

void LoggingParts::RemoteInput::route_frame(runtime::Runtime&, Json&) { log->add("remote_input.route_frame"); }

void LoggingParts::SensorMode::load_report(runtime::Runtime&, runtime::Presence&) {
  log->add("sensor_mode.load_report");
}
void LoggingParts::SensorMode::hand_frames(runtime::Runtime&, runtime::HandFrame&) {
  log->add("sensor_mode.hand_frames");
}

void LoggingParts::SensorMode::calibration_save(runtime::Runtime&, runtime::CalibrationSave& e) {
  log->add("sensor_mode.calibration_save " + e.target);
  e.reply.send(Json{{"saved", e.target}});
}

void LoggingParts::Commands::handle_command(runtime::Runtime&, Json& c) {
  commands.push_back(c);
  log->add("commands.handle_command");
}

runtime::RuntimeParts LoggingParts::parts() const {
  return {link, playback, show, wall, cache, print, sensors, remote_input, sensor_mode, commands};
}

runtime::RuntimeConfig test_runtime_config(std::string server_url, std::filesystem::path data_dir,
                                           std::string device_id) {
  runtime::RuntimeConfig c;
  c.device_id = std::move(device_id);
  c.server_url = std::move(server_url);
  c.player_key = "bxd.key_1.s3cret";
  c.data_dir = std::move(data_dir);
  return c;
}

void InlineRequests::spawn(runtime::Pool pool, std::function<void()> task) {
  if (pool != runtime::Pool::downloads) task();
}

std::unique_ptr<runtime::Runtime> make_test_runtime(TestRuntime what, std::optional<runtime::EventReceiver>& rx) {
  const runtime::RuntimeConfig& c = what.config;
  auto [tx, receiver] = runtime::event_channel();
  rx.emplace(std::move(receiver));
  api::HttpClient http = api::http_client("test");
  api::ApiClient client(http, c.server_url, c.device_id, c.player_key, c.cell);
  client.set_wall_clock([time = what.time] { return time->wall_ms(); });
  bx_player::testing::fill_null_parts(what.parts);
  if (!what.random) what.random = [] { return 0.5; };
  runtime::RuntimeServices services{what.time, std::move(what.random), std::move(what.spawner), std::move(what.parts)};
  auto rt = std::make_unique<runtime::Runtime>(c, std::move(what.host), std::move(services), tx, http, client);
  if (what.open_store) {
    rt->store = store::KvStore::open_kv(c.data_dir);
    rt->docs_dir = store::docs_dir(c.data_dir, c.player_key);
  }
  return rt;
}

std::unique_ptr<runtime::Runtime> make_test_runtime(const runtime::RuntimeConfig& c,
                                                    std::shared_ptr<runtime::PlayerHost> host,
                                                    std::shared_ptr<runtime::TimeSource> time,
                                                    std::shared_ptr<runtime::TaskSpawner> spawner,
                                                    runtime::RuntimeParts parts,
                                                    std::optional<runtime::EventReceiver>& rx) {
  return make_test_runtime(
      TestRuntime{.config = c, .host = std::move(host), .time = std::move(time), .spawner = std::move(spawner),
                  .parts = std::move(parts)},
      rx);
}

}  // namespace bx_player::testing
