#pragma once
#include <atomic>
#include <cassert>
#include <chrono>
// The player runtime: the one record that owns the player's state. The shell
// builds it with Runtime::boot, which opens everything in a fixed order,
// moves the record into the main loop and hands back the sending end of the
// runtime event channel. From then on only the main loop touches the record;
// everything else talks to it through events, and it asks the shell to act
// through the host (PlayerHost).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/api/client.hpp"
#include "bx_player/base/core.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/loop/boot_progress.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/loop/host.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/loop/spawner.hpp"
#include "bx_player/loop/stage.hpp"
#include "bx_player/loop/time_source.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::cache {
class Cache;
}
// Held by the record, kept by the parts that include their headers.
namespace bx_player::degraded {
class Degraded;
}

// The entry points of the parts that run on the main loop only check their
// caller in debug builds; NDEBUG compiles the check out.
#define BX_ASSERT_ON_LOOP(rt) assert((rt).on_loop() && "called off the runtime's main loop")

namespace bx_player::runtime {

class EventTimers;
struct PreviewShared;
struct PresenterWatch;

// Where the clock's relation to the service is kept between runs.
inline constexpr const char* held_clock_key = "bx.player.clock.held";

// The content cache's two limits from the device settings, handed on unchanged.
struct CacheLimits {
  std::optional<std::uint64_t> limit_bytes;
  std::optional<std::uint64_t> reserve_bytes;
};

// The start-up record the shell hands to boot.
struct RuntimeConfig {
  std::string device_id;
  std::optional<std::string> server_url;
  std::optional<std::string> player_key;
  std::optional<std::string> cell;
  CacheLimits cache_limits;
  std::filesystem::path data_dir;
  // "simple" or "cinematic"; anything else counts as absent.
  std::optional<std::string> boot_animation;
  // The content cache the shell already opened; boot opens one when absent.
  std::shared_ptr<cache::Cache> cache;
  // The follower HTTP server's port; 47771 when absent.
  std::optional<std::uint16_t> local_http_port;
  // Allows the venue network for wall sync, the LAN hello and local sensor serving.
  bool lan_enabled = false;
  // The shell plays sounds itself (its audio output opened): the renderer is
  // offered native audio and the health report shows it.
  bool native_audio = false;
  // The renderer's tier until the renderer names its own ("full" or "lite").
  std::string tier_default = "full";
  // The tier the device settings ask of the renderer; none for "auto", where
  // the renderer picks. Handed to the renderer pages in every load.
  std::optional<std::string> render_tier;
};

// What the runtime runs on, injected: clocks, the random source (uniform in
// [0, 1)), where tasks run and the parts of other modules. Empty clocks,
// generator and spawner get the real ones (the system clocks, a seeded
// generator, process-wide pools); every part must be given.
struct RuntimeServices {
  std::shared_ptr<TimeSource> time;
  std::function<double()> random;
  std::shared_ptr<TaskSpawner> spawner;
  RuntimeParts parts;
};

struct Runtime {
  Runtime(RuntimeConfig config, std::shared_ptr<PlayerHost> host, RuntimeServices services, EventSender events,
          api::HttpClient http, api::ApiClient api);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Builds the runtime, spawns its main loop and gives the shell its sender.
  // Throws std::invalid_argument when a part is missing.
  static EventSender boot(RuntimeConfig config, std::shared_ptr<PlayerHost> host, RuntimeServices services = {});

  // ---- the loop (main-loop thread only)
  // Whether the calling thread is the one that owns the record: the thread
  // that built it until the main loop starts (boot opens the parts there),
  // then the main loop's own. BX_ASSERT_ON_LOOP checks it in debug builds.
  bool on_loop() const { return owner_thread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  void main_loop(EventReceiver events_in);
  void shut_down();
  // One event; Stop is the loop's own.
  void handle_event(RuntimeEvent event);
  // The one-second supervision and the quarter-second LAN tick.
  void supervise();
  void lan_tick();

  // ---- services of the runtime for its parts
  // Server now: the wall clock plus the held offset (content, reports, wall timing).
  std::int64_t server_now() const { return clock.server_now(); }
  // System now: the wall clock itself (the runtime's own timers).
  std::int64_t system_now() const { return time->wall_ms(); }
  // Keeps the error as the last one and in the recent errors, logs it and makes a report due.
  void record_error(const std::string& code, const std::string& message);
  // Stores the clock's relation to the service under "bx.player.clock.held".
  void hold_clock();
  // The wall clock moved against the uptime clock by more than a second: the
  // clock samples are dropped and the time asked for again.
  void check_clock_jump();
  // The early heartbeat: due 2000 ms from now unless one is pending.
  void arm_early_heartbeat();
  // ---- the link (link.cpp)
  // A failed cloud request: changes the link state, the texts and the last error.
  void on_api_error(api::ApiError error, std::string_view what);
  // The link was revoked: forgets the session and the stage's content.
  void revoked_link(const std::string& message);
  // An authorised request was answered while the link stood revoked: the
  // service takes the device again, so a session starts now rather than at the
  // next retry (which keeps its pace while the session is refused).
  void link_answered();
  // Hands the link phase record to the host's pairing_phase.
  void report_link_phase();
  // Starts a session unless one is being started, the loop stops or the link is bad.
  void start_session();
  // Acknowledges executed cloud commands; local ones ("local:...") are not the service's.
  void ack_commands(std::vector<std::string> ids);
  // ---- supervision, heartbeat answer, boot screen and live line (link.cpp and neighbours)
  // Sends a message to the renderer page, with the programme spellings added.
  void emit_render(const Json& message);
  // The status snapshot the heartbeat carries; none when there is none.
  std::optional<Json> status_snapshot();
  // The session id of the content now playing; none when it belongs to no session.
  std::optional<std::string> session_key_of();
  // The next daily renderer reload after `now` (server time) in the venue's
  // zone; none when the setting is off.
  std::optional<std::int64_t> next_daily_restart_at(std::int64_t now);
  // Runs a task on one of the pools.
  void spawn(Pool pool, std::function<void()> task) const { spawner->spawn(pool, std::move(task)); }
  // Sends the event to the main loop once `delay_ms` of the runtime's clock
  // have passed (timers.cpp); the loop judges on arrival whether it still
  // counts. A keyed timer replaces the pending one of its key.
  void after(std::int64_t delay_ms, RuntimeEvent event, std::string key = {});

  // ---- start-up
  RuntimeConfig config;
  EventSender events;  // cloned into every task and callback that reports back
  std::shared_ptr<PlayerHost> host;
  std::shared_ptr<TimeSource> time;
  std::function<double()> random;
  std::shared_ptr<TaskSpawner> spawner;
  RuntimeParts parts;
  std::shared_ptr<EventTimers> timers;  // made by the first `after`

  // ---- cloud and storage
  api::HttpClient http;
  api::ApiClient api;
  std::shared_ptr<store::KvStore> store;
  std::filesystem::path data_dir;
  std::string key_id;  // of the player key; "none" without a usable key
  std::filesystem::path docs_dir;
  // Writes the store and the documents behind the main loop, which never waits
  // for the disk (none: they are written at once, as tests that run without
  // threads have them).
  store::WriteBehind* writer = nullptr;
  // The stored documents of this player, written through `writer`.
  store::DocStore docs() const { return store::DocStore(docs_dir, writer); }

  // ---- what boot found
  unsigned zone_budget = 0;
  bool print_station = false;
  std::optional<std::uint16_t> follower_http_port;
  std::vector<std::string> capabilities;  // "http:<port>" while the follower HTTP server runs
  std::optional<std::string> boot_animation;
  bool boot_finished = false;  // the boot progress screen has ended

  // ---- clock and connectivity
  core::Clock clock;
  std::unique_ptr<degraded::Degraded> degraded;  // made with the runtime
  bool time_request_pending = false;

  // ---- link
  std::string link_state = "booting";
  bool stage_started = false;  // a stage has started since the last revocation
  std::int64_t link_retry_at = 0;  // system clock: no session retry before
  std::int64_t link_attempts = 0;  // session retries since the HTTP side was last up
  std::optional<std::string> notice;      // the sentence about the link people see
  std::optional<std::string> stage_name;  // as the service named it in an error
  bool logged_in = false;                 // a service session is established
  bool session_request_pending = false;
  std::optional<std::int64_t> unreachable_since;  // system clock: first transient failure
  std::optional<std::string> server_error;        // the last transient failure
  std::int64_t cell_label_until = 0;              // server clock
  bool marker_shown = false;                      // the degraded marker as last seen
  std::string last_mode;                          // the degraded mode as last reported

  // ---- due requests
  // The combined "sync" route: untried at every session start, works once
  // answered, absent after a 404 (separate requests until the next session).
  enum class SyncRoute { untried, works, absent };
  SyncRoute sync_route = SyncRoute::untried;
  std::optional<std::int64_t> due_poll_at;  // system clock: the next due poll
  // What the next combined request carries.
  struct PendingSync {
    std::optional<Json> heartbeat;
    SyncWants wants;
    bool empty() const { return !heartbeat && !wants.manifest && !wants.data && !wants.due; }
  };
  PendingSync pending_sync;
  bool manifest_request_pending = false;
  bool data_request_pending = false;
  bool sync_request_pending = false;
  std::int64_t data_check_at = 0;      // server clock: the next data check
  std::int64_t last_heartbeat_at = 0;  // server clock
  std::int64_t manifest_confirmed_at = 0;  // server clock: the service last said "unchanged"
  bool resync_asked = false;                    // the service asked for the whole manifest again
  std::optional<std::string> wanted_manifest_version;  // announced by the wall, not held yet
  std::string asset_base;                   // the content cache's server base
  std::optional<Json> last_error;  // {"at", "code", "message"}
  Json errors = Json::array();     // the recent errors, oldest first

  // ---- commands and reports
  std::vector<std::string> commands_done;
  Json command_results = Json::array();  // the latest 10 device-command results
  std::optional<std::int64_t> report_due_at;
  std::optional<std::string> last_report_key;
  std::optional<std::int64_t> last_http4_refetch_at;

  // ---- renderer
  bool renderer_ready = false;
  bool renderer_loaded_once = false;
  std::int64_t renderer_loaded_at = 0;
  std::int64_t renderer_beat_at = 0;
  bool custom_renderer = false;
  std::optional<std::string> renderer_bundle;
  std::optional<std::string> renderer_sha256;

  // ---- sounds
  // The sounds the audio timers planned, by key, with the version planned.
  std::map<std::string, std::string, std::less<>> planned_sounds;
  // The plan of a sound the shell played to its end: it holds no place, and
  // its shot does not sound again.
  static constexpr std::string_view played_out = "played out";
  std::uint64_t audio_generation = 0;

  // ---- the stage: held documents, what plays and what the show runner chose
  StageRecord stage;

  // ---- live line
  Json live_line = Json::object();  // the record last handed to the host; empty: none

  // ---- supervision
  std::optional<std::int64_t> clock_gap;  // wall clock minus uptime clock, as last taken
  std::int64_t held_clock_saved_at = 0;   // server clock
  // A throttle: an action runs at most once per interval; one held back is pending.
  struct Gate {
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> pending;
    std::int64_t interval = 0;
    // Whether the action runs at `t`; when held back, `pending` is set once.
    bool pass(std::int64_t t);
  };
  Gate trigger_gate{std::nullopt, std::nullopt, 5000};
  Gate renewal_gate{std::nullopt, std::nullopt, 60000};
  std::int64_t identify_until = 0;  // server clock: the overlay identifies the screen until then; 0 none
  std::optional<std::int64_t> daily_restart_at;  // server clock
  std::int64_t booted_at = 0;                  // system clock
  std::optional<BootProgress> boot_progress;

  // ---- renderer watchdog and presenter check
  std::uint32_t renderer_restarts = 0;  // since the last hello
  bool stock_fallback = false;
  std::optional<std::string> fallback_reason;
  std::unique_ptr<PresenterWatch> presenter_watch;  // made with the runtime

  // ---- heartbeat answer
  std::optional<Json> channel_theme;
  std::optional<Json> facts;
  std::optional<Json> held_cast_report;
  bool monitoring_allowed = false;  // the stage allows live monitoring (heartbeat answer "monitoring")
  Json cast_state = Json::object();
  std::string cast_text;
  std::optional<Json> warm_session;

  // ---- presenter message and the live line's one pending timer
  std::string presenter_text;
  bool presenter_without_session = false;
  std::optional<std::int64_t> live_line_timer_at;  // server clock
  std::uint64_t live_line_timer = 0;               // the generation of the pending timer

  // ---- page extensions mounted by the renderer page and the zone views
  zone_deck::MountedExtensions mounted_extensions;

  // ---- the calibration preview (made with the runtime, held for its whole life)
  std::shared_ptr<PreviewShared> preview;

  bool stopping = false;
  // When the stop was taken (shut_down): the runtime's end is over
  // `runtime_stop_limit` later, or at the program's end when that comes first.
  std::chrono::steady_clock::time_point stop_taken{};
  // `limit`, or what is left of the runtime's end when that is less (its
  // whole limit before the stop).
  std::chrono::milliseconds within_stop(std::chrono::milliseconds limit) const;
  // The thread on_loop() answers for; main_loop takes the record over.
  std::atomic<std::thread::id> owner_thread{std::this_thread::get_id()};
};

// The latest device-command results: drops an earlier result of the same id,
// appends {"at", "id", "kind", "message" (first 300 characters), "ok"} and
// keeps the newest 10.
void record_command_result(Json& results, const std::string& id, const std::string& kind, bool ok,
                           const std::string& message, std::int64_t at);
// An object whose "manifest_version" is a non-empty text, "stage" an object,
// "programs" and "assets" arrays and "schedule" an object.
bool is_programmes_manifest(const Json& value);
// A string member of an object, none when it is missing, not a text or empty.
std::optional<std::string> json_string_field(const Json& value, std::string_view name);

// The periodic timer of the main loop: fires first at its start, then once
// per period; a tick missed while the loop was busy fires once, and the next
// falls on the following whole period counted from the start.
struct Ticker {
  std::int64_t start = 0;
  std::int64_t period = 0;
  std::int64_t next = 0;
  Ticker(std::int64_t start_ms, std::int64_t period_ms) : start(start_ms), period(period_ms), next(start_ms) {}
  bool due(std::int64_t now) const { return now >= next; }
  void fire(std::int64_t now);
};

// Waits up to `limit` for every runtime main loop of this process to end (a
// runtime ends once it has taken its Stop event and made its last steps);
// false when one is still running then.
bool wait_for_runtime_loops(std::chrono::milliseconds limit);
// Whether a runtime main loop of this process still runs.
bool runtime_loops_running();
// How long a runtime's end may take at most, from its stop: the wait for the
// records of the commands taken, then for what the stop carried out, then for
// the files it handed to the writer. Within the program's end, each of these
// waits takes what is left of that end's time too (base/program_end.hpp).
inline constexpr std::chrono::seconds runtime_stop_limit{25};

}  // namespace bx_player::runtime
