// The runtime's start and its dispatch: boot opens everything in a fixed
// order and hands the record to the main loop; every event then goes to the
// part or the handler it is for; the shut-down stops them in order. This sits
// above every capability, which the loop below cannot include.
#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/log_target.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/tasks.hpp"
#include "bx_player/loop/realtime.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/stage/watchdog.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/write_behind.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::int64_t http4_refetch_gap_ms = 60000;
constexpr std::uint16_t follower_http_default_port = 47771;
constexpr const char* commands_done_key = "bx.player.commands.done";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::shared_ptr<TaskSpawner> process_pools() {
  // One set of pools per process, kept to its end: tasks may outlive any one runtime.
  static auto* pools = new std::shared_ptr<TaskPools>(std::make_shared<TaskPools>());
  return *pools;
}

std::function<double()> seeded_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [engine, mutex] {
    std::lock_guard lock(*mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
  };
}

// The commands already carried out: a JSON list of texts; anything else gives none.
std::vector<std::string> read_commands_done(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = core_wasm::parse_json(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The version a planned sound's play ("p<play>") or stop ("s<stop>") event
// carries, the sound planned as "<play>/<stop>"; a plan of another form is
// its own version.
std::string planned_version(const std::string& planned, bool play) {
  const auto slash = planned.find('/');
  if (slash == std::string::npos) return planned;
  return play ? "p" + planned.substr(0, slash) : "s" + planned.substr(slash + 1);
}

}  // namespace

bool wait_for_runtime_loops(std::chrono::milliseconds limit) {
  // Counted rather than joined: a second wait after one that gave up still waits.
  return std::static_pointer_cast<TaskPools>(process_pools())->wait_loops(limit);
}

bool runtime_loops_running() { return std::static_pointer_cast<TaskPools>(process_pools())->loops_running(); }

Runtime::Runtime(RuntimeConfig config_in, std::shared_ptr<PlayerHost> host_in, RuntimeServices services,
                 EventSender events_in, api::HttpClient http_in, api::ApiClient api_in)
    : config(std::move(config_in)),
      events(std::move(events_in)),
      host(std::move(host_in)),
      time(std::move(services.time)),
      random(std::move(services.random)),
      spawner(std::move(services.spawner)),
      parts(std::move(services.parts)),
      http(std::move(http_in)),
      api(std::move(api_in)),
      data_dir(config.data_dir),
      clock([t = time] { return t->wall_ms(); }, [t = time] { return t->monotonic_ms(); }, 0, false),
      degraded(std::make_unique<degraded::Degraded>(random)),
      presenter_watch(std::make_unique<PresenterWatch>()),
      preview(std::make_shared<PreviewShared>()) {
  stage.hand_presence = std::make_unique<sensor_mode::HandPresence>();
  stage.sources = std::make_unique<local_sensors::SourceTable>();
  if (parts.playback) parts.playback->configure_renderer(config.native_audio, config.tier_default);
  preview->uptime = [t = time] { return t->monotonic_ms(); };
}

Runtime::~Runtime() = default;

EventSender Runtime::boot(RuntimeConfig config, std::shared_ptr<PlayerHost> host, RuntimeServices services) {
  if (!services.time) services.time = std::make_shared<SystemTime>();
  if (!services.random) services.random = seeded_random();
  if (!services.spawner) services.spawner = process_pools();
  // A runtime without one of its parts would lose that part's events unseen.
  if (auto missing = services.parts.missing()) throw std::invalid_argument("runtime part missing: " + *missing);

  // 1. The channel: one sender for the runtime, one for the shell.
  auto [runtime_sender, receiver] = event_channel();
  EventSender shell_sender = runtime_sender;
  // 2. The key id.
  std::string key_id = config.player_key ? api::player_key_id(*config.player_key).value_or("none") : "none";
  // 3. The HTTP client and the API client, on the injected wall clock.
  api::HttpClient http = api::http_client(std::string(api::user_agent));
  api::ApiClient api(http, config.server_url, config.device_id, config.player_key, config.cell);
  api.set_wall_clock([t = services.time] { return t->wall_ms(); });

  auto rt = std::make_unique<Runtime>(std::move(config), std::move(host), std::move(services),
                                      std::move(runtime_sender), std::move(http), std::move(api));
  Runtime& r = *rt;
  r.key_id = std::move(key_id);
  // 4. The local sensor proof.
  r.parts.sensors->ensure_proof(r);
  // 5. The key-value store, written behind the main loop as the documents are.
  r.writer = &store::WriteBehind::shared();
  r.store = store::KvStore::open_kv(r.data_dir);
  r.store->write_behind(r.writer);
  if (auto settings = r.host->settings()) settings->write_behind(r.writer);
  // 6. The saved running order.
  r.parts.show->load_run_order(r);
  // 7. The content cache; its fetch reports come back as FetchReport.
  r.parts.cache->open(r, r.events);
  // 8. The follower HTTP server.
  auto listening = r.parts.cache->start_follower_http(r, r.config.local_http_port.value_or(follower_http_default_port));
  if (listening.port) {
    r.follower_http_port = listening.port;
    r.capabilities.push_back("http:" + std::to_string(*listening.port));
  } else if (listening.error) {
    log::warn(log_target, "follower HTTP server: " + *listening.error);
  }
  // 9. The held clock: never behind the last server time held.
  if (auto held = realtime::ClockSample::parse(r.store->kv_get(held_clock_key))) {
    std::int64_t now = r.time->wall_ms();
    std::int64_t offset = held->offset_ms;
    if (core_wasm::arith::sat_add(now, offset) < held->server_at) offset = core_wasm::arith::sat_sub(held->server_at, now);
    r.clock = core::Clock([t = r.time] { return t->wall_ms(); }, [t = r.time] { return t->monotonic_ms(); }, offset,
                          true);
  }
  // 10. The wall-sync state.
  r.parts.wall->start_sync(r, r.server_now(), r.capabilities);
  // 11. The commands already carried out.
  r.commands_done = read_commands_done(r.store->kv_get(commands_done_key));
  // 12. The sensor keys and the outbox.
  r.parts.sensors->open_keys(r);
  // 13. The zone budget and the print station.
  r.zone_budget = r.host->zone_budget();
  if (auto backend = r.host->print_system()) r.print_station = r.parts.print->open(r, std::move(backend), r.events);
  // 14. The local sensor endpoint's state, and its service when the booth may run.
  r.parts.sensors->endpoint_state(r, r.events);
  if (r.host->booth_ok()) r.parts.sensors->start_service(r, r.events);
  // 15. The page fetch client.
  r.parts.cache->build_fetch_client(r);
  // 16. The boot animation.
  if (r.config.boot_animation && (*r.config.boot_animation == "simple" || *r.config.boot_animation == "cinematic")) {
    r.boot_animation = r.config.boot_animation;
    r.boot_progress.emplace();
    r.boot_progress->mode = *r.boot_animation;
  }
  // 17. The documents folder.
  r.docs_dir = store::docs_dir(r.data_dir, r.config.player_key);
  // 18. Start values.
  r.link_state = "booting";
  r.booted_at = r.system_now();
  // 19. The main loop takes the record and the receiving end.
  auto spawner = r.spawner;
  auto shared_rt = std::shared_ptr<Runtime>(std::move(rt));
  auto shared_rx = std::make_shared<EventReceiver>(std::move(receiver));
  spawner->spawn_loop([shared_rt, shared_rx]() mutable {
    std::shared_ptr<Runtime> owned = std::move(shared_rt);
    owned->main_loop(std::move(*shared_rx));
    shared_rx.reset();
    owned.reset();  // releases the clients, the store and every shared handle, on the loop's thread
  });
  // 20. The shell's sender.
  return shell_sender;
}

void Runtime::shut_down() {
  BX_ASSERT_ON_LOOP(*this);
  // 1. Link start, supervision, session restart and the LAN tick do nothing from here.
  stopping = true;
  stop_taken = std::chrono::steady_clock::now();
  // The commands taken and still waiting for their record are carried out.
  parts.commands->stop(*this);
  // 2. The local sensor endpoint's listener.
  parts.sensors->stop_listener(*this);
  // 3. The live line the host plays.
  if (host->live_line_caps().plays_lines() && !(live_line.is_object() && live_line.empty())) {
    live_line = Json::object();
    host->set_live_line(live_line);
  }
  // 4. Wall sync: configuration cleared, transports stopped.
  parts.wall->shut_down(*this);
  // 5. The download planner sees the end.
  parts.cache->wake_planner(*this);
  // 6. The print station.
  if (print_station) parts.print->stop(*this);
  // The calibration preview ends: the console hears it, and the loop task
  // ends within one sleep instead of keeping the task pools busy until it lapses.
  publish_state(*preview, std::nullopt, "stopped");
  {
    std::lock_guard lock(preview->channel_mutex);
    preview->channel.reset();
  }
  // 7. The stage's realtime channel.
  parts.wall->leave_realtime(*this);
  // 8. Every sound.
  host->play_sound(SoundRequest::stop_all());
  // The camera: planned while stopping, it is nobody's; its threads end here
  // and the camera program with them, instead of running on into the program's end.
  parts.playback->start_camera_threads(*this);
}

void Runtime::handle_event(RuntimeEvent event) {
  BX_ASSERT_ON_LOOP(*this);
  Runtime& rt = *this;
  auto& p = parts;
  std::visit(
      Overloaded{
          // ---- from the shell
          [&](RenderMessage& e) { p.playback->renderer_message(rt, e.message); },
          [&](RendererLoaded& e) {
            if (renderer_loaded_once) {
              boot_finished = true;  // a reloaded renderer shows no boot screen
              if (boot_progress) boot_progress->finished = true;
            }
            renderer_loaded_once = true;
            renderer_ready = false;
            renderer_loaded_at = system_now();
            renderer_beat_at = 0;
            custom_renderer = e.custom;
            presenter_watch->reset();
            p.playback->renderer_loaded(rt, e);
            if (e.sha256) renderer_sha256 = e.sha256;
            if (e.bundle) renderer_bundle = e.bundle;
          },
          [&](NetworkChanged& e) {
            if (!e.online || degraded->http_ok()) return;
            if (link_state == "running" && stage_started) {
              p.link->maybe_fetch_manifest(rt);
              return;
            }
            link_retry_at = 0;
            p.link->restart_session(rt);
          },
          [&](Stop&) { stopping = true; },
          [&](ZoneMessage& e) { p.show->zone_message(rt, e); },
          [&](ZonesLoaded&) { p.show->zones_loaded(rt); },
          [&](ViewsReady&) { p.playback->views_ready(rt); },
          [&](CalibrationSave& e) { p.sensor_mode->calibration_save(rt, e); },
          [&](BoothPointer& e) { p.playback->booth_pointer(rt, e); },
          [&](BoothAttach& e) { p.playback->booth_attach(rt, e); },
          [&](LocalCommand& e) {
            Json& command = e.command;
            if (command.is_null()) command = Json::object();
            if (!command.is_object()) {
              log::warn(log_target, "command: a local command that is no object is dropped");
              return;
            }
            auto id = command.find("id");
            if (id == command.end() || !id->is_string()) command["id"] = "local:" + std::to_string(system_now());
            p.commands->handle_command(rt, command);
          },
          [&](ExtensionsChanged&) { p.playback->extensions_changed(rt); },
          [&](WidgetMedia&) { p.playback->widget_media(rt); },
          [&](SoundEnded& e) {
            // A sound that has played out holds its place no longer; a late
            // word of an earlier play of the same id frees nothing.
            auto planned = planned_sounds.find(e.id);
            if (planned != planned_sounds.end() && e.play != 0 &&
                planned_version(planned->second, true) == "p" + std::to_string(e.play))
              planned->second = std::string(played_out);
          },
          // ---- answers of request tasks
          [&](SessionStarted& e) {
            if (e.result && !docs().write_doc("stage", Json{{"stage_id", e.result->stage_id}}))
              log::warn(log_target, "stage: the stage record is not saved; the file keeps the one before");
            p.link->start_stage(rt, e);
          },
          [&](ClockSamples& e) {
            time_request_pending = false;
            for (const auto& s : e.samples) clock.estimate(s.sent_at, s.server_now, s.received_at);
            hold_clock();
            spawn(Pool::requests, [client = api, offset = clock.offset_ms()] { session_update_task(client, offset); });
          },
          [&](ManifestAnswer& e) { p.playback->manifest_answer(rt, e); },
          [&](LanManifest& e) {
            p.show->accept_programme_keys(rt, e.manifest);
            if (!is_programmes_manifest(e.manifest)) return;
            if (!p.wall->accept_lan_manifest(rt, e.manifest, e.verified)) return;
            const Json* in_force = p.playback->programmes_manifest(rt);
            if (!in_force || manifest_version_differs(e.manifest, *in_force))
              p.playback->apply_programmes(rt, e.manifest);
          },
          [&](DataAnswer& e) { p.playback->data_answer(rt, e); },
          [&](ProgramAnswer& e) { p.playback->program_answer(rt, e); },
          [&](SessionMediaAnswer& e) { p.playback->session_media_answer(rt, e); },
          [&](ZoneFetchAnswer& e) { p.show->zone_fetch_answer(rt, e); },
          [&](ZoneMediaAnswer& e) { p.show->zone_media_answer(rt, e); },
          [&](HeartbeatAnswer& e) { p.link->heartbeat_answer(rt, e); },
          [&](DueAnswer& e) { p.link->due_answer(rt, e); },
          [&](SyncAnswer& e) { p.link->sync_answer(rt, e); },
          [&](CommandsDone& e) { p.commands->commands_done(rt, e); },
          [&](CommandsRecorded& e) { p.commands->commands_recorded(rt, e); },
          [&](DeviceCommandDone& e) {
            if (print_station && e.kind.starts_with("printer_")) p.print->refresh(rt);
            std::string line = "action " + log_safe(e.kind) + ": " + log_safe(e.message);
            if (e.ok)
              log::info(log_target, std::move(line));
            else
              log::warn(log_target, std::move(line));
            record_command_result(command_results, e.id, e.kind, e.ok, e.message, server_now());
            last_report_key.reset();
            arm_early_heartbeat();
          },
          [&](PlayedAnswer& e) {
            if (!e.session_key) {
              p.playback->forget_run_key(rt);
              p.link->maybe_fetch_manifest(rt);
              p.link->maybe_fetch_data(rt);
            } else if (p.playback->is_current_session_key(rt, *e.session_key)) {
              p.link->fetch_triggers(rt);
            }
          },
          [&](SensorKeysAnswer& e) { p.sensors->keys_answer(rt, e); },
          [&](ReadingsAnswer& e) { p.sensors->readings_answer(rt, e); },
          [&](InputTokenAnswer& e) { p.remote_input->token_answer(rt, e); },
          [&](SensorTokenAnswer& e) { p.sensor_mode->token_answer(rt, e); },
          [&](CalibrationAnswer& e) { p.sensor_mode->calibration_answer(rt, e); },
          [&](BoothPhotoUploaded& e) { p.sensor_mode->photo_uploaded(rt, e); },
          // ---- realtime channel, LAN, wall sync
          [&](RealtimeMessage& e) {
            auto t = json_string_field(e.message, "t");
            if (t == "sensor") {
              p.sensors->accept_relayed_reading(rt, e.message);
            } else if (t == "input") {
              p.remote_input->route_frame(rt, e.message);
            } else {
              p.wall->received(rt, e.message, e.transport, server_now());
              p.wall->leader_position(rt);
            }
          },
          [&](PresenceLeave& e) {
            p.wall->peer_left(rt, e.device, e.transport);
            p.wall->leader_position(rt);
          },
          [&](RealtimeState& e) {
            degraded->on_realtime(server_now(), e.up);
            p.link->set_marker(rt);
            if (e.up) {
              p.link->maybe_fetch_manifest(rt);
              p.link->maybe_fetch_data(rt);
            }
          },
          [&](LanSyncMessage& e) { p.wall->send_lan(rt, e.message); },
          [&](LanInput& e) { p.remote_input->lan_intake(rt, e); },
          [&](CloudInput& e) { p.remote_input->cloud_intake(rt, e); },
          [&](LiveLineTick& e) {
            // Only the pending timer counts; one replaced by an earlier one is stale.
            if (!live_line_timer_at || e.timer != live_line_timer) return;
            live_line_timer_at.reset();
            p.link->refresh_live_line(rt);
          },
          [&](SelectShow&) { p.show->select_show(rt); },
          // ---- cache, sensors, camera, booth, timers
          [&](FetchReport& e) {
            if (!e.failure) {
              p.playback->asset_tally(rt);
              if (p.playback->manifest_in_force_version(rt) && link_state == "running")
                p.link->push_boot_progress(rt);
              p.playback->refresh_playing(rt);
              p.playback->staged_ready(rt);
              arm_early_heartbeat();
              p.playback->run_keys(rt);
              return;
            }
            record_error(e.failure->code, e.failure->message);
            if (!e.failure->code.starts_with("http_4")) return;
            const std::int64_t now = system_now();
            if (last_http4_refetch_at && now - *last_http4_refetch_at <= http4_refetch_gap_ms) return;
            last_http4_refetch_at = now;
            p.link->maybe_fetch_manifest(rt);
            p.link->maybe_fetch_data(rt);
          },
          [&](CacheChanged&) {
            p.playback->refresh_playing(rt);
            // The staged pair may be complete now: the wall hears it once.
            p.playback->staged_ready(rt);
            p.playback->run_keys(rt);
          },
          [&](StagedReady&) { p.playback->staged_ready(rt); },
          [&](SensorReading& e) { p.sensors->accept_reading(rt, e); },
          [&](Presence& e) {
            p.sensor_mode->load_report(rt, e);
            p.playback->presence_step(rt, e);
          },
          [&](CameraStatus& e) { p.playback->camera_status(rt, e); },
          [&](BoothStatus& e) { p.playback->booth_status(rt, e); },
          [&](HandFrame& e) {
            p.sensor_mode->hand_frames(rt, e);
            p.playback->hand_pointer(rt, e);
          },
          [&](CalibrationFrame& e) { p.sensor_mode->calibration_frame(rt, e); },
          [&](CameraTargetStatus& e) { p.sensor_mode->target_status(rt, e); },
          [&](SensorShotReply& e) { p.sensor_mode->shot_reply(rt, e); },
          [&](SensorChannelRefused& e) { p.sensor_mode->channel_refused(rt, e); },
          [&](SensingLink& e) { p.sensor_mode->link_event(rt, e); },
          [&](SensingStill& e) { p.sensor_mode->upload_still(rt, e); },
          [&](SensingPreview& e) { p.sensor_mode->relay_preview(rt, e); },
          [&](BoothEvent& e) { p.playback->booth_host_event(rt, e); },
          [&](StoryStep& e) { p.playback->story_step(rt, e.message, false); },
          [&](StoryStepSynced& e) { p.playback->story_step(rt, e.message, true); },
          [&](AudioAction& e) {
            const auto& r = e.request;
            if (r.action == "play" || r.action == "stop") {
              auto planned = planned_sounds.find(r.id);
              if (planned == planned_sounds.end() || !e.version) return;
              if (planned_version(planned->second, r.action == "play") != *e.version) return;
            }
            if (e.generation != audio_generation) return;
            if (r.action == "stop") planned_sounds.erase(r.id);
            host->play_sound(r);
          },
          [&](Wake&) { arm_early_heartbeat(); },
          [&](StreamInputEvent& e) { p.remote_input->stream_intake(rt, e); },
      },
      event);
}

}  // namespace bx_player::runtime
