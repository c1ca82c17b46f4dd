#include "brastelline_desktop/app/lib.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "brastelline_desktop/media/audio.hpp"
#include "brastelline_desktop/windows/app_assets.hpp"
#include "brastelline_desktop/host/content.hpp"
#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/platform/folders.hpp"
#include "brastelline_desktop/platform/logger.hpp"
#include "brastelline_desktop/platform/processes.hpp"
#include "brastelline_desktop/commands/menu.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/platform/bus/session_bus.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "brastelline_desktop/platform/stop_signals.hpp"
#include "brastelline_desktop/app/setup.hpp"
#include "brastelline_desktop/process/supervisor.hpp"
#include "bx_player/loop/runtime.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/program_end.hpp"
#include "bx_player/base/tasks.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/print/station_part.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/store/write_behind.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "bx_player/booth/booth_loop.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "bx_player/wall/wall.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/show/zone_play.hpp"

namespace brastelline_desktop {
namespace {


// The primary monitor's size in physical pixels (the monitor at 0,0 when
// there is no primary one). Main thread only.
std::optional<std::pair<std::uint32_t, std::uint32_t>> monitor_size() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return std::pair<std::uint32_t, std::uint32_t>(area.width * scale, area.height * scale);
}

// Asks the session's screen saver not to blank the display while the program
// runs (the request ends with the process). Without a session bus nothing
// can be asked; that is logged and the start goes on.
void keep_awake() {
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      bus != nullptr && std::string_view(bus) == platform::session_bus::no_bus_address) {
    bx_player::log::debug(log_target, "keep awake: no session bus");
    return;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    bx_player::log::debug(log_target, std::string("keep awake: ") + (error ? error->message : "no session bus"));
    if (error) g_error_free(error);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
      g_variant_new("(ss)", "Brastelline Player", "playing content"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    bx_player::log::debug(log_target, std::string("keep awake: ") + (error ? error->message : "refused"));
    if (error) g_error_free(error);
  } else {
    g_variant_unref(reply);
  }
  // The connection stays open: closing it would end the request.
}

// The built-in application configuration.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
};

AppConfig context_thread_body() {
  return AppConfig{std::string(brastelline_desktop::product_name), std::string(app_version),
                   std::string(app_identifier), "brastelline-desktop",
                   "Brastelline Live Player for Windows, macOS and Linux"};
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
std::optional<AppConfig> build_config() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  struct Slot {
    std::optional<AppConfig> config;
  } slot;
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Slot*>(arg)->config = context_thread_body();
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    std::fputs("brastelline_desktop: cannot create the configuration thread with an 8 MiB stack\n", stderr);
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!slot.config) std::fputs("brastelline_desktop: the configuration failed during creation\n", stderr);
  return slot.config;
}

}  // namespace

platform::Grant event_grant() {
  return platform::Grant{"events",
                         {"setup", "player", "player-window"},
                         {"player-zones", "player-booth"},
                         {std::string(platform::kEventListen), std::string(platform::kEventUnlisten),
                          std::string(platform::kEventEmit)}};
}

void on_second_instance(platform::Platform& app) {
  for (const char* label : {"setup", "player"}) {
    if (!app.window_exists(label)) continue;
    (void)app.show_window(label);
    (void)app.focus_window(label);
    return;
  }
}

bool on_exit_requested(platform::Platform& app, const std::shared_ptr<Shared>& shared, std::optional<int> code) {
  if (!shared) return false;
  // Every end but a restart's is a quit: a restart still to come gives way to it.
  if (code) {
    if (*code != supervisor::restart_exit_code) shared->quit_asked = true;
    return false;
  }
  const bool hold = is_paired(shared->store->config()) &&
                    (app.window_exists("player") || app.window_exists("player-window"));
  if (!hold) shared->quit_asked = true;
  return hold;
}

namespace {

struct StopRequest {
  platform::Platform* app;
  std::shared_ptr<Shared> shared;
};

// The audio thread, started before the display's set-up so that the output
// opens beside it (the player's start waits for that try): only where a
// display is named, as the start ends at once without one. None when no
// thread can be started; the set-up step then tries again.
std::shared_ptr<audio::AudioHandle> start_audio_early() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return nullptr;
  try {
    return std::make_shared<audio::AudioHandle>(audio::start_output_thread());
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Ends an audio thread the program will not use, after its try at the output
// and its close: no thread is left opening the output as the process ends.
void end_unused_audio(std::shared_ptr<audio::AudioHandle>& handle) {
  if (!handle) return;
  handle->opened.wait_for(std::chrono::seconds(5));
  auto ended = handle->ended;
  handle.reset();
  ended.wait_for(std::chrono::seconds(5));
}

// A start that ends before its set-up step (another copy runs, or one is
// still ending) leaves what it said in the log too, not only on standard
// error: why nothing came up.
void keep_early_records() {
  if (auto data_dir = resolve_data_dir()) install_player_log(*data_dir);
}

// Quits like the setup window's Quit.
gboolean quit_on_stop(gpointer data) {
  auto* stop = static_cast<StopRequest*>(data);
  platform::stop_signals::take();
  bx_player::log::info(log_target, "stop signal: quitting");
  bx_player::runtime::begin_program_end();
  if (stop->shared) {
    stop->shared->quit_asked = true;
    stop->shared->quitting.set();
    stop_player(*stop->shared);
  }
  stop->app->exit(0);
  return G_SOURCE_CONTINUE;
}

// A stop signal, caught since the start: read once the main loop runs (at
// once for one that came during the set-up).
gboolean on_stop_signal(gint fd, GIOCondition, gpointer data) {
  char drained[64];
  while (::read(fd, drained, sizeof drained) > 0) {
  }
  return quit_on_stop(data);
}

// Waits at most `limit` for the shell's task pools to finish their tasks.
bool join_within(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds limit) {
  return bx_player::runtime::ends_within([shared] { shared->join_tasks(); }, limit);
}

// What the shell's tasks have to end in once the program ends.
constexpr std::chrono::seconds shell_tasks_limit{1};

// How long the end waits for a save of the pairing record under way.
constexpr std::chrono::seconds record_save_limit{10};

// How long a stop may wait for the start to take it.
constexpr std::chrono::seconds stop_take_limit{5};

// The files written behind the loops (the cache's index among them) reach the
// disk, within what is left of the end: a file the writer has not reached
// keeps what it held, whole.
void flush_written_files() {
  const auto limit = bx_player::runtime::within_program_end(std::chrono::seconds(30));
  if (!bx_player::store::flush_shared_writer(limit))
    bx_player::log::warn(log_target, "store: the last changes were not written within " +
                                         std::to_string(limit.count()) + " ms");
}

// Ends the process with `code` at once, without the clean-up at exit: work
// still runs that would meet the libraries' clean-up (the crypto library's
// among them) and crash there. The files written behind reach the disk
// first; the log writes each line at once.
[[noreturn]] void end_without_clean_up(int code) {
  flush_written_files();
  std::fflush(nullptr);
  ::_exit(code);
}

// A stop the start did not take: it is held inside a library call or a wait.
void end_held_start() {
  bx_player::log::warn(log_target, "stop signal: the start is held and did not take the stop within " +
                                       std::to_string(stop_take_limit.count()) + " s; the program ends without it");
  keep_early_records();
  end_without_clean_up(0);
}

// A start asked to stop before its main loop ran ends here, with 0.
bool stopped_during_start() {
  const int sig = platform::stop_signals::received();
  if (sig == 0) return false;
  platform::stop_signals::take();
  bx_player::log::info(log_target, std::string("stop signal: quitting during the start (") + ::strsignal(sig) + ")");
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  // A user's or a session's stop ends the start, at any moment of it, with 0.
  platform::stop_signals::catch_stops();
  // Before any thread: the toolkit's environment, with the session bus asked
  // within a bound (a stop ends that wait).
  const auto bus = platform::session_bus::settle();
  std::vector<std::string> args(argv, argv + argc);
  set_process_arguments(args);
  // Records made before the log folder is set up reach its file too.
  logger::hold_early_records();
  for (const auto& line : bus.lines) {
    if (line.warning) bx_player::log::warn(log_target, line.text);
    else bx_player::log::info(log_target, line.text);
  }
  // A stop while the start is held (inside a library call that waits on a
  // bus or a display, or a wait of its own) ends the program all the same.
  platform::stop_signals::StartWatch held_start(stop_take_limit, end_held_start);
  auto audio = start_audio_early();
  if (auto problem = platform::GtkPlatform::display_problem()) {
    std::fprintf(stderr, "brastelline_desktop: %s\n", problem->c_str());
    end_unused_audio(audio);
    return 1;
  }
  auto gtk = std::make_shared<platform::GtkPlatform>();
  App app = gtk;
  platform::Platform* raw = gtk.get();

  // A second copy hands over to the running one and ends (its supervisor too).
  auto first = app->acquire_single_instance(std::string(app_identifier),
                                            std::vector<std::string>(args.begin() + 1, args.end()),
                                            [raw](const std::vector<std::string>&, const std::string&) {
                                              on_second_instance(*raw);
                                            });
  if (first && *first != platform::InstanceClaim::first) {
    if (*first == platform::InstanceClaim::stopped) platform::stop_signals::take();
    end_unused_audio(audio);
    keep_early_records();
    // Handed over, or stopped meanwhile: 0. One that cannot run says so to its supervisor, which ends too.
    return *first == platform::InstanceClaim::gave_up ? supervisor::not_started_exit_code : 0;
  }
  // Without the guard this copy still runs, but a second one would run beside it: say why.
  if (!first)
    bx_player::log::warn(log_target, first.error() + "; this copy runs without a guard against a second one");

  // The shell's local content and the views' rules, before any web view.
  auto content = register_content(*app);
  if (!content) {
    std::fprintf(stderr, "brastelline_desktop: %s\n", content.error().c_str());
    end_unused_audio(audio);
    return 1;
  }
  // The menu and the page commands are in place before the first window; they
  // find the shell's state once the set-up step has made it. The platform
  // outlives them, so they hold it without owning it.
  App unowned(std::shared_ptr<void>(), raw);
  auto state_slot = std::make_shared<std::shared_ptr<Shared>>();
  app->set_menu(menu::build_app_menu(), [unowned, state_slot](const std::string& id) {
    menu::on_menu_event(unowned, *state_slot, id);
  });
  app->set_command_handler(make_command_handler(unowned, [state_slot] { return *state_slot; }));
  app->set_app_assets(app_assets::find);
  std::vector<platform::Grant> grants{event_grant()};
  for (auto& grant : command_grants()) grants.push_back(std::move(grant));
  app->set_grants(std::move(grants));
  app->set_command_origins({std::string(kNavigationBase)});

  auto config = build_config();
  if (!config) return 1;
  if (stopped_during_start()) {
    end_unused_audio(audio);
    keep_early_records();
    return 0;
  }

  SetupServices services;
  services.boot_runtime = [](const bx_player::runtime::RuntimeConfig& record,
                             std::shared_ptr<bx_player::runtime::PlayerHost> host) {
    // The player's own parts: its link, content cache, stage playback, show runner and wall sync.
    bx_player::runtime::RuntimeServices parts;
    parts.parts.link = std::make_shared<bx_player::runtime::PlayerLink>();
    parts.parts.cache = std::make_shared<bx_player::cache::RuntimeCache>();
    // Stage playback and the zone deck share the stage's input: camera, presence, hands, touch, booth, interaction.
    // The photo booth's host and loop drive the booth through the stage's camera and interaction glue.
    auto booth = std::make_shared<bx_player::runtime::booth_loop::BoothLoopDriver>();
    bx_player::runtime::StageInputHooks stage_hooks;
    stage_hooks.booth = booth;
    auto stage_input = std::make_shared<bx_player::runtime::StageInput>(std::move(stage_hooks));
    booth->attach_stage(stage_input);
    parts.parts.show = std::make_shared<bx_player::runtime::run_show::ShowRunner>(
        std::make_shared<bx_player::runtime::InputZoneDeck>(stage_input));
    parts.parts.playback = std::make_shared<bx_player::runtime::InputPlayback>(stage_input);
    parts.parts.wall = std::make_shared<bx_player::runtime::WallSync>();
    // The print station, when the host gives a print back end.
    parts.parts.print = std::make_shared<bx_player::print::station::StationPart>();
    // The venue sensors: proof, keys, readings, relays and the outbox.
    auto sensors = std::make_shared<bx_player::runtime::SensorReadings>();
    parts.parts.sensors = sensors;
    // The booth's commands to a remote camera go onto its open input stream (main loop only).
    booth->hooks.send_to_sensor = [weak = std::weak_ptr(sensors)](const std::string& sensor_id, const std::string& target,
                                                                  const core_wasm::Json& message) {
      auto readings = weak.lock();
      return readings && bx_player::sensor_http::send_to_sensor(readings->endpoint(), sensor_id, target, message);
    };
    // Remote input: frames of sensing devices from local streams, the wall and the service, onto the stage.
    parts.parts.remote_input = std::make_shared<bx_player::runtime::remote_input::RemoteInputRuntime>();
    // Sensor mode: this computer sensing for other screens under its own sensor key.
    parts.parts.sensor_mode = std::make_shared<bx_player::runtime::sensor_mode::SensorMode>();
    // The service's commands: the player's own kinds, the held device kinds and their acknowledgements.
    parts.parts.commands = std::make_shared<bx_player::runtime::CommandDispatcher>();
    // The program allows the venue network for wall sync.
    auto with_lan = record;
    with_lan.lan_enabled = true;
    return std::optional(bx_player::runtime::Runtime::boot(with_lan, std::move(host), std::move(parts)));
  };
  services.monitor_size = monitor_size;
  services.keep_awake = keep_awake;
  services.audio = std::move(audio);
  auto shared = setup_app(app, std::move(services));
  if (!shared) {
    std::fprintf(stderr, "error while building the Brastelline player: %s\n", shared.error().c_str());
    return 1;
  }
  std::shared_ptr<Shared> state = *shared;
  (*content)->attach(state);
  *state_slot = state;
  app->set_exit_request_handler([raw, state](std::optional<int> code) { return on_exit_requested(*raw, state, code); });
  // SIGTERM, SIGINT and SIGHUP (the supervisor passes them on) quit like the
  // setup window's Quit: the runtime stops, then the program ends with 0. One
  // that came during the set-up is acted on as the loop starts. The handlers
  // again, in case a library's set-up put its own in their place.
  platform::stop_signals::catch_stops();
  StopRequest stop{raw, state};
  std::vector<guint> sources;
  if (platform::stop_signals::wake_fd() >= 0) {
    sources.push_back(g_unix_fd_add(platform::stop_signals::wake_fd(), G_IO_IN, on_stop_signal, &stop));
  } else {
    // No pipe to wake the loop with: the toolkit's own signal sources.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sources.push_back(g_unix_signal_add(number, quit_on_stop, &stop));
  }
  // The player's runtime ends before the loop does: what its stop carries out
  // (a screenshot the service asked for just before) and its last steps still
  // find the windows up.
  // The end's time runs from here, for all of its waits.
  app->hold_end(
      [state] {
        bx_player::runtime::begin_program_end();
        if (!state) return;
        state->quitting.set();
        stop_player(*state);
      },
      [] { return !bx_player::runtime::runtime_loops_running() || bx_player::runtime::program_end_over(); },
      bx_player::runtime::program_end_limit);
  const int code = app->run();
  // A stop from now on finds the program on its way to its end.
  platform::stop_signals::take();
  for (guint source : sources) g_source_remove(source);
  const int ended_with = end_program(state, code);
  stop.shared.reset();
  return ended_with;
}

int end_program(const std::shared_ptr<Shared>& state, int code) {
  using bx_player::runtime::within_program_end;
  bx_player::runtime::begin_program_end();
  // The browsers of a running channel test or monitor end with the program.
  processes::end_all_groups();
  // The runtime's last steps (the live line, sounds, wall sync, the print
  // station) still call on the shell: it ends before the shell's objects go.
  // A start still under way (a stop during the start) starts no player now.
  if (state) {
    state->quitting.set();
    stop_player(*state);
  }
  const auto runtime_limit = within_program_end(bx_player::runtime::runtime_stop_limit);
  const bool runtime_ended = bx_player::runtime::wait_for_runtime_loops(runtime_limit);
  if (!runtime_ended)
    bx_player::log::warn(log_target, "the player's runtime did not stop within " +
                                         std::to_string(runtime_limit.count()) + " ms");
  // What a command asked for and the end cut short (an unpair's record) is
  // done before the program ends.
  const auto delayed_limit = within_program_end(bx_player::runtime::program_end_limit);
  const bool delayed_ended = !state || state->delayed.wait(delayed_limit);
  if (!delayed_ended)
    bx_player::log::warn(log_target, "the delayed steps of the commands did not end within " +
                                         std::to_string(delayed_limit.count()) + " ms");
  // The shell's own tasks (the player's start, pairing, bundle checks and
  // downloads among them) leave their work at the mark, their requests given
  // up at once: they end before the program does.
  const auto tasks_limit = within_program_end(shell_tasks_limit);
  const bool tasks_ended = !state || join_within(state, tasks_limit);
  if (!tasks_ended)
    bx_player::log::warn(log_target, "the shell's tasks did not end within " + std::to_string(tasks_limit.count()) +
                                         " ms");
  // Work still under way would meet the libraries' clean-up at the process's
  // end (the crypto library's among them) and crash there: the program ends
  // without that clean-up, its log and files written.
  // A save of the pairing record still under way (a pairing the service
  // confirmed as the end came, on a busy disk) ends first: the record is
  // written whole or not at all, and a pairing lost here would show a new
  // code at the next start while the service holds the old one.
  if (!tasks_ended) {
    const auto save_limit = within_program_end(record_save_limit);
    if (!bx_player::runtime::ends_within([state] { (void)state->store->config(); }, save_limit))
      bx_player::log::warn(log_target, "config: the pairing record was not written within " +
                                           std::to_string(save_limit.count()) + " ms; the program ends without it");
  }
  // A quit asked during a restart's own end ends the program: the supervisor
  // is told neither by the code nor by the marker.
  if (state && state->quit_asked.load()) {
    if (code == supervisor::restart_exit_code)
      bx_player::log::info(log_target, "restart: a quit came during the restart's end; the program ends");
    if (code == supervisor::restart_exit_code || std::getenv("BX_SUPERVISED") != nullptr)
      (void)supervisor::take_restart_marker(supervisor::data_dir());
    if (code == supervisor::restart_exit_code) code = 0;
  }
  if (!runtime_ended || !delayed_ended || !tasks_ended) end_without_clean_up(code);
  // The files written behind reach the disk before the end.
  flush_written_files();
  return code;
}

}  // namespace brastelline_desktop
