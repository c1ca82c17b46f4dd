#pragma once
// The runtime's parts that live in modules of their own: the link and its
// requests, stage playback, the show runner, wall sync, the content cache and
// the follower HTTP server, the print station, the sensors, remote input,
// sensor mode and the cloud commands. The runtime opens them at boot, routes
// their events to them and stops them at shut-down through these small
// interfaces. Every operation is one the part must give: a part that has
// nothing to do for one says so in its own override. Every operation runs on
// the main loop with the runtime record in hand, and must return promptly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/loop/stage.hpp"

namespace bx_player::print {
class PrintSystem;
}
namespace bx_player::realtime {
class Handle;
}
namespace bx_player::status {
struct StatusSources;
}
namespace bx_player::sensor_http {
struct LockedAdmission;
}
namespace bx_player::local_sensors {
struct OutItem;
}
namespace bx_player::camera {
class Shared;
}
namespace bx_player::zones {
struct Zone;
}
namespace bx_player::runtime::zone_deck {
class ZoneDeck;
}

namespace bx_player::runtime {

struct Runtime;

// The player link, its supervision and its requests: session, stage start,
// due requests, heartbeat and sync answers, renderer watchdog, live line.
class LinkPart {
 public:
  virtual ~LinkPart() = default;
  // Once, when the main loop starts.
  virtual void start_link(Runtime&) = 0;
  // The one-second supervision, after the runtime's own steps.
  virtual void supervise(Runtime&) = 0;
  // After every turn of the loop.
  virtual void start_due_requests(Runtime&) = 0;
  // Start the session again at once (`link_retry_at` is already 0).
  virtual void restart_session(Runtime&) = 0;
  virtual void maybe_fetch_manifest(Runtime&) = 0;
  virtual void maybe_fetch_data(Runtime&) = 0;
  // Fetch what a session change needs.
  virtual void fetch_triggers(Runtime&) = 0;
  // A session came back (its "stage" document is written) or failed.
  virtual void start_stage(Runtime&, SessionStarted&) = 0;
  virtual void heartbeat_answer(Runtime&, HeartbeatAnswer&) = 0;
  virtual void due_answer(Runtime&, DueAnswer&) = 0;
  virtual void sync_answer(Runtime&, SyncAnswer&) = 0;
  // Push the link marker to the page after the degraded state changed.
  virtual void set_marker(Runtime&) = 0;
  virtual void push_boot_progress(Runtime&) = 0;
  virtual void refresh_live_line(Runtime&) = 0;
  // The renderer page sent a presenter session's media.
  virtual void presenters(Runtime&, const std::string& /*session_id*/, const Json& /*media*/) = 0;

  // ---- what stage playback asks of the link
  // A heartbeat now, carrying this status report.
  virtual void send_heartbeat(Runtime&, Json /*report*/) = 0;
  // A stage message's channel and theme variables (bounded), applied as the selection's.
  virtual void apply_channel_theme(Runtime&, const Json& /*value*/) = 0;
  // The renderer's cast media record, reported to the service when it changed.
  virtual void cast_media(Runtime&, Json /*report*/) = 0;
};

// What the renderer link knows of the renderer, as the stage's input reads it.
struct RendererFacts {
  bool failed = false;         // the renderer failed
  bool offers_input = false;   // its hello's capability "input"
  bool multi_pointer = false;  // its hello's capability "multi_pointer"
  std::optional<std::int64_t> first_ready_at;
  // The page extensions' origin; none while none is set.
  std::optional<std::string> ext_origin;
};

// What boot sets in playback before the loop starts.
class PlaybackBoot {
 public:
  virtual ~PlaybackBoot() = default;
  // Whether the shell plays sounds natively, and the renderer tier to start with.
  virtual void configure_renderer(bool /*native_audio*/, const std::string& /*tier*/) = 0;
};

// What the input paths (hands, remote input, sensor mode, the stage's input) ask of playback.
class PlaybackInput {
 public:
  virtual ~PlaybackInput() = default;
  // The stage's variables (presence and hands among them) to the renderer page.
  virtual void send_vars(Runtime&) = 0;
  // The playing position to the renderer page.
  virtual void send_position(Runtime&) = 0;
  // One visitor-interaction event from `source` ("hand", a remote sensor's,
  // ...) at that service time: the interaction machine steps and its effects
  // are routed to the renderer page or the zones.
  virtual void visitor_event(Runtime&, const Json& /*event*/, std::string_view /*source*/, std::int64_t /*at*/) = 0;
  // Whether the visitor interacts now.
  virtual bool interactive(Runtime&) = 0;
  // The camera threads' shared state; none while the stage has no camera input.
  virtual std::shared_ptr<camera::Shared> camera_shared(Runtime&) = 0;
  virtual RendererFacts renderer_facts(Runtime&) = 0;
};

// What the show runner and the zone deck ask of playback (the record is `Runtime::stage`).
class PlaybackShow {
 public:
  virtual ~PlaybackShow() = default;
  // Makes the value current and sends what the change needs (unload, load, play).
  virtual void play_or_unload(Runtime&, Playing) = 0;
  // Restarts the current programme's shots at that epoch (service time).
  virtual void play_shots(Runtime&, std::int64_t /*epoch*/) = 0;
  // Reports the playing position to the wall sync and makes a status report due.
  virtual void shot_list_duration(Runtime&) = 0;
  // Applies the manifest programme with that key (with the asset URLs of the pair).
  virtual void program_urls(Runtime&, const Json& /*manifest*/, const Json* /*data*/, const std::string& /*key*/,
                            const std::optional<std::string>& /*story_id*/) = 0;
  // Starts the story programme fetch for the venue clock record {"date", "day", "min"}.
  virtual void fetch_story_program(Runtime&, const std::string& /*story_id*/, const Json& /*clock*/,
                                   const std::optional<std::string>& /*layout*/) = 0;
  virtual void fetch_session_program(Runtime&, const std::string& /*session_id*/) = 0;
  // The session media of that session, unless held and valid or a fetch runs;
  // force fetches it even when a valid token is held. The fetch address (the
  // session document's "media_token_url" or the standard route) is playback's choice.
  virtual void maybe_fetch_session_media(Runtime&, const std::string& /*session_id*/, bool /*force*/) = 0;
  // The asset URL map of the pair, as the pages load the assets now.
  virtual AssetUrls widget_requests(Runtime&, const Json& /*manifest*/, const Json* /*data*/) = 0;
  // The asset ids of the pair's assets that the content cache holds, in asset order.
  virtual std::vector<std::string> cached_asset_ids(Runtime&, const Json& /*manifest*/, const Json* /*data*/) = 0;
  // The channel and theme message built from the selection's variables; none sends nothing.
  virtual std::optional<Json> read_channel_theme(Runtime&, const Json& /*vars*/) = 0;
  // The manifests of the current and of the next manifest-and-data pair; none when not held.
  virtual const Json* current_manifest(Runtime&) = 0;
  virtual const Json* next_manifest(Runtime&) = 0;
  // The server time at which the wall's last common manifest switch took
  // effect; none before the first.
  virtual std::optional<std::int64_t> manifest_switch_at(Runtime&) = 0;
};

// Stage playback and the renderer link; what the show, the input paths and
// boot ask of it stand in interfaces of their own.
class PlaybackPart : public PlaybackBoot, public PlaybackInput, public PlaybackShow {
 public:
  virtual ~PlaybackPart() = default;
  virtual void renderer_message(Runtime&, Json&) = 0;
  // What the renderer's (re)load resets beyond the runtime's own fields:
  // presenter watch, mounted extensions, camera claims.
  virtual void renderer_loaded(Runtime&, const RendererLoaded&) = 0;
  virtual void manifest_answer(Runtime&, ManifestAnswer&) = 0;
  // The stage's local sensor rows changed: the show's view of them again.
  virtual void refresh_sensor_view(Runtime&) = 0;
  virtual void data_answer(Runtime&, DataAnswer&) = 0;
  virtual void program_answer(Runtime&, ProgramAnswer&) = 0;
  virtual void session_media_answer(Runtime&, SessionMediaAnswer&) = 0;
  // The "manifest_version" of the manifest in force; none when none is in force.
  virtual std::optional<std::string> manifest_in_force_version(Runtime&) = 0;
  // The versions text (`read_versions`) of the pair in force and of the staged
  // pair, as the wall names them; none when no such pair is held.
  virtual std::optional<std::string> versions_in_force(Runtime& rt) = 0;
  virtual std::optional<std::string> staged_versions(Runtime&) = 0;
  virtual void apply_programmes(Runtime&, Json&) = 0;
  // Whether a session key is the current session's key.
  virtual bool is_current_session_key(Runtime&, const std::string&) = 0;
  // Forget the run key that the session fetches work from.
  virtual void forget_run_key(Runtime&) = 0;
  virtual void views_ready(Runtime&) = 0;
  virtual void refresh_playing(Runtime&) = 0;
  virtual void run_keys(Runtime&) = 0;
  // While the boot screen shows: how many of the assets of the staged pair
  // (else the current one) the cache holds, as the boot progress record's
  // progress; true when it changed.
  virtual bool asset_tally(Runtime&) = 0;
  virtual void staged_ready(Runtime&) = 0;
  virtual void story_step(Runtime&, Json&, bool /*synced*/) = 0;
  virtual void booth_pointer(Runtime&, BoothPointer&) = 0;
  virtual void booth_attach(Runtime&, const BoothAttach&) = 0;
  virtual void booth_status(Runtime&, BoothStatus&) = 0;
  virtual void camera_status(Runtime&, CameraStatus&) = 0;
  // The last status of the camera threads; none when none came.
  virtual std::optional<Json> last_camera_status(Runtime&) = 0;
  virtual void presence_step(Runtime&, Presence&) = 0;
  virtual void hand_pointer(Runtime&, HandFrame&) = 0;
  virtual void booth_host_event(Runtime&, BoothEvent&) = 0;
  virtual void extensions_changed(Runtime&) = 0;
  virtual void widget_media(Runtime&) = 0;
  // Shows the link's state again in the renderer's status overlay.
  virtual void push_status(Runtime&) = 0;
  // The cached manifest (programme keys accepted) and data document, as the stage's content.
  virtual void stage_data(Runtime&, Json&, std::optional<Json>&) = 0;
  // The link was revoked: forget the stage's content, apply the page
  // extensions from no manifest, unload the playback and give the follower
  // HTTP server no manifest.
  virtual void forget_stage(Runtime&) = 0;
  // The data document in use: the next pair's, else the current pair's, else
  // that of the last data refresh; none when none is held.
  virtual std::optional<Json> current_data_doc(Runtime&) = 0;
  // The manifest version the service may confirm as unchanged; none makes it send the whole manifest.
  virtual std::optional<std::string> manifest_version_to_confirm(Runtime&) = 0;

  // ---- read by the supervision, the heartbeat answer and the live line
  // The programmes manifest in force, and the one used when none came from the service.
  virtual const Json* programmes_manifest(Runtime&) = 0;
  virtual const Json* fallback_manifest(Runtime&) = 0;
  // The renderer's playback record: its run key and the content now playing; none while nothing plays.
  virtual std::optional<std::string> playing_run_key(Runtime&) = 0;
  virtual const Json* playing_content(Runtime&) = 0;
  // The stage's current session: its id; its document (null when none).
  virtual std::optional<std::string> session_id(Runtime&) = 0;
  virtual Json session_doc(Runtime&) = 0;
  // Server time at which the signed media addresses of the content now playing expire.
  virtual std::optional<std::int64_t> content_urls_expire_at(Runtime&) = 0;
  // Server time at which the manifest's asset list last changed.
  virtual std::optional<std::int64_t> assets_refreshed_at(Runtime&) = 0;
  // The asset list of the manifest in force; none when the link is off or there is none.
  virtual std::optional<Json> current_assets(Runtime&) = 0;
  // The stage's venue time zone.
  virtual std::optional<std::string> venue_tz(Runtime&) = 0;
  // The live media line record for this screen from the cast state, and when it next changes.
  struct LiveLine {
    Json record = Json::object();
    std::optional<std::int64_t> next_change_at;  // server time
  };
  virtual LiveLine live_media_line(Runtime&, const Json* /*cast_state*/, bool /*plays_audio*/, std::int64_t /*now*/,
                                   int /*tier*/) = 0;
  // A session document with its media deck assets resolved for playback.
  virtual Json media_deck_assets(Runtime&, const Json& session) = 0;
  // The facts record handed to the shell.
  virtual Json read_facts(Runtime&, const std::optional<Json>& facts) = 0;

  // ---- steps of the supervision
  // The interaction machine's tick and the routing of its events.
  virtual void interaction_tick(Runtime&) = 0;
  virtual void start_camera_threads(Runtime&) = 0;
  virtual void refresh_manifest_assets(Runtime&) = 0;
  // The session-media retry for this session id once its failure delay has passed.
  virtual void media_retry(Runtime&, const std::string& /*session_id*/) = 0;
  // The programme step of a session ("s:" and the id).
  virtual void maybe_fetch_kind(Runtime&, const std::string& /*session_id*/) = 0;
  virtual void apply_stage_data_doc(Runtime&) = 0;
  virtual void send_clock(Runtime&) = 0;
  // Remote settings changed: the stage's presence settings again, the engagement thread again.
  virtual void apply_stage_presence(Runtime&) = 0;
  virtual void spawn_engage_thread(Runtime&) = 0;
  // The service's "resync" (after the saved "manifest" and "data" documents
  // were removed, before both are fetched again): forget the staged manifest
  // and the data beside it, the version of the last applied manifest (the
  // next manifest applies even when unchanged) and the manifests known to be
  // fully cached; when a stage is current, send the page the clock (forced)
  // and the playback position.
  virtual void resync(Runtime&) = 0;
  // The content cache was emptied by the service's "clear_cache": queue the
  // cache plan again; when a stage is current, build its playback message
  // again, send it to the page and keep it as the last one sent.
  virtual void cache_cleared(Runtime&) = 0;
  // The service's "test_flash" on a host that may run the booth: the booth
  // host's test flash (colour temperature in kelvin, strength) and its shot step.
  virtual void test_flash(Runtime&, double /*kelvin*/, double /*strength*/) = 0;
  // The status snapshot's share of playback: the playing and staged
  // manifests and data, the programme state, render, media and perf facts,
  // the camera status and the connected cameras' names.
  virtual void status(Runtime&, status::StatusSources&) = 0;
  // Wall sync: the programmes manifest in force, which the wall's leader serves to its followers.
  virtual std::optional<Json> manifest_in_force(Runtime&) = 0;
  // Wall sync: the wall plays this manifest version from `at` (server ms); called
  // when it is not the version in force, before the manifest and data fetches.
  virtual void wall_commit(Runtime&, const std::string& /*manifest_version*/, std::int64_t /*at*/) = 0;
  // Wall sync: the wall's programme is at this position now (server clock).
  virtual void wall_seek(Runtime&, std::int64_t /*position_ms*/) = 0;
};

// The show runner and the zone deck.
class ShowPart {
 public:
  virtual ~ShowPart() = default;
  // At boot: load the saved running order.
  virtual void load_run_order(Runtime&) = 0;
  virtual void zone_message(Runtime&, ZoneMessage&) = 0;
  virtual void zones_loaded(Runtime&) = 0;
  virtual void zone_fetch_answer(Runtime&, ZoneFetchAnswer&) = 0;
  virtual void zone_media_answer(Runtime&, ZoneMediaAnswer&) = 0;
  // The status snapshot's share of the show: the last selection answer, the
  // saved run state, the zones and the visitor interaction.
  virtual void status(Runtime&, status::StatusSources&) = 0;
  // Clears the pending selection time, then selects the show.
  virtual void select_show(Runtime&) = 0;
  // Accepts the other spellings of programme keys in a manifest.
  virtual void accept_programme_keys(Runtime&, Json&) = 0;
  // A running order pushed with the heartbeat.
  virtual void take_run_order(Runtime&, Json&) = 0;
  // Hands a document to the shell when it asked for such documents.
  virtual void notify_shell(Runtime&, const Json&) = 0;
  // A copy of a page message with the programme spellings added.
  virtual Json with_programme_aliases(Runtime&, Json message) = 0;
  // Selects the show now; force applies the view even when its key is unchanged
  // or a programme fetch is pending (link start, new stage record or programmes).
  virtual void select(Runtime&, bool /*force*/) = 0;
  // The zones on the stage: the current arrangement's, then the pending one's.
  virtual std::vector<zones::Zone> zone_rects(Runtime&) = 0;
  // The zone deck beside the show runner; none when the show has no zones.
  virtual zone_deck::ZoneDeck* zone_deck(Runtime&) = 0;
};

// Wall sync, its transports and the LAN tick.
class WallPart {
 public:
  virtual ~WallPart() = default;
  // At boot: the wall-sync state for the device, now and the capabilities.
  virtual void start_sync(Runtime&, std::int64_t, const std::vector<std::string>&) = 0;
  // A wall message that arrived on a transport, stamped with server time.
  virtual void received(Runtime&, Json&, const std::string&, std::int64_t) = 0;
  virtual void peer_left(Runtime&, const std::string&, const std::string&) = 0;
  // The wall leader position after a wall-sync step.
  virtual void leader_position(Runtime&) = 0;
  // The quarter-second tick, after the runtime's own steps.
  virtual void lan_tick(Runtime&) = 0;
  // Send over the "lan" transport while it is up.
  virtual void send_lan(Runtime&, Json&) = 0;
  // The wall group whose screens pass sensor readings on to each other; none without one.
  virtual std::optional<std::string> sensor_group(Runtime&) = 0;
  // Sends a relayed reading over the "lan" transport; the live wall peers when
  // it went, none when the transport is not up.
  virtual std::optional<std::uint64_t> relay_on_lan(Runtime&, const Json&) = 0;
  // Shut-down: clear the configuration and stop every transport.
  virtual void shut_down(Runtime&) = 0;
  // Shut-down: send the stage's realtime channel the leave command, when open.
  virtual void leave_realtime(Runtime&) = 0;
  // The stage's realtime channel, none while none runs.
  virtual std::shared_ptr<realtime::Handle> realtime_handle(Runtime&) = 0;
  // The manifest's "sync" member (none: the manifest has none) as the sync transports.
  virtual void apply_transports(Runtime&, const std::optional<Json>&) = 0;
  // The presence announcement on the stage channel.
  virtual void announce_presence(Runtime&) = 0;
  // The server time at which the staged switch of manifest takes effect; none without one.
  virtual std::optional<std::int64_t> staged_switch_at(Runtime&) = 0;
  // The wall's LAN presence and hello, once a second.
  virtual void supervise(Runtime&) = 0;
  // The stage's realtime channel for a new session: its subscription, the
  // engagement thread, the input tokens and the held sync configuration again.
  virtual void open_stage_channel(Runtime&, const api::Session&) = 0;
  // The canvas (width, height) and this panel's rectangle (x, y, width, height)
  // in a wall record; none when the wall has no such panel or no id is given.
  virtual std::optional<std::array<double, 6>> panel_placement(const Json& /*wall*/,
                                                               const std::optional<std::string>& /*panel*/) = 0;
  // Whether this panel plays the wall's audio (true without a wall layout).
  virtual bool wall_panel_audio(const Json& /*wall*/, const std::optional<std::string>& /*panel*/) = 0;
  // The link was revoked: no sync configuration, the stage channel left.
  virtual void link_revoked(Runtime&) = 0;
  // Stage playback's reports: a manifest version staged, ready to play, playing.
  virtual void staged(Runtime&, const std::string&) = 0;
  virtual void local_ready(Runtime&, const std::string&) = 0;
  virtual void playing(Runtime&, const std::string& /*manifest_version*/, std::int64_t /*epoch*/,
                       std::int64_t /*position_ms*/, std::optional<std::int64_t> /*loop_ms*/) = 0;
  // Whether a manifest read from the wall leader may be applied; `verified`:
  // the leader's hellos verified with the wall's keys.
  virtual bool accept_lan_manifest(Runtime&, const Json&, bool /*verified*/) = 0;
  // The service sent this screen that manifest (its version, asset and extension records).
  virtual void named_by_service(Runtime&, const Json& /*manifest*/) = 0;
  // The wall part of the health report; none while wall sync is off.
  virtual std::optional<Json> status(Runtime&) = 0;
  // Sensor mode's admission refresh: the input MAC pairs (kid, secret) the
  // wall's LAN hellos carry, and the capabilities fed to the driver, whose
  // output the wall then acts on.
  virtual void input_admission(Runtime&, const std::vector<std::pair<std::string, std::string>>& /*pairs*/,
                               std::vector<std::string> /*caps*/) = 0;
  // The wall-sync state's role ("solo" while it has none) and leader.
  virtual std::pair<std::string, std::optional<std::string>> wall_role(Runtime&) = 0;
  // The address the LAN recorded for a device; none without the LAN or the device.
  virtual std::optional<std::string> lan_peer_address(Runtime&, const std::string& /*device*/) = 0;
  // The local server ("http://host:port") of the wall leader whose assets
  // this follower's pages load straight from it: one whose hellos verified
  // with the wall's keys; none for any other leader, whose copies reach the
  // screen only through the cache (set_wall_source), and none without one.
  virtual std::optional<std::string> content_leader_base(Runtime&) = 0;
};

// The content cache, the pages' fetch client and the follower HTTP server.
class CachePart {
 public:
  virtual ~CachePart() = default;
  // At boot: take the shell's cache or open one; fetch reports go to `events`.
  virtual void open(Runtime&, EventSender) = 0;
  // At boot: the follower HTTP server on that port, or any free one. Gives
  // the port it listens on, or the error text; none when there is no server.
  struct Listening {
    std::optional<std::uint16_t> port;
    std::optional<std::string> error;
  };
  virtual Listening start_follower_http(Runtime&, std::uint16_t) = 0;
  virtual void build_fetch_client(Runtime&) = 0;
  // Publishes the manifest on the follower HTTP server for the wall's
  // followers (none withdraws it); the server keeps it across restarts.
  virtual void publish_manifest(Runtime&, const std::optional<Json>&) = 0;
  // The server base the cache fetches assets from.
  virtual void set_server_base(Runtime&, const std::string&) = 0;
  // Shut-down: wake the download planner so that it sees the end.
  virtual void wake_planner(Runtime&) = 0;
  // Once a second: a download run when the earliest retry has come.
  virtual void retry_downloads(Runtime&) = 0;
  // The wall leader's local server whose copies of assets the cache takes
  // while the service is out of reach, each only with the manifest's size and
  // digest (none: from the service alone); a new one starts a download run.
  virtual void set_wall_source(Runtime&, const std::optional<std::string>&) = 0;
  // The service's "clear_cache": empties the cache.
  virtual void clear(Runtime&) = 0;
  // The status snapshot's share of the cache: its status and its lookups.
  virtual void status(Runtime&, status::StatusSources&) = 0;
};

// The print journal and station.
class PrintPart {
 public:
  virtual ~PrintPart() = default;
  // At boot, with the host's back end; `wake` posts Wake. True when a station runs.
  virtual bool open(Runtime&, std::shared_ptr<print::PrintSystem>, EventSender) = 0;
  virtual void refresh(Runtime&) = 0;
  // Shut-down: raise the station's stop flag.
  virtual void stop(Runtime&) = 0;
  // The heartbeat's count of print jobs waiting at the service.
  virtual void jobs_waiting(Runtime&, std::int64_t) = 0;
  // The status snapshot's share of the station: its health value given the
  // host's printer scan (`printer_scan` of the sources).
  virtual void status(Runtime&, status::StatusSources&) = 0;
};

// The sensor proof, keys, outbox, readings and the local sensor endpoint.
class SensorsPart {
 public:
  virtual ~SensorsPart() = default;
  virtual void ensure_proof(Runtime&) = 0;
  // At boot: sensor_keys.json and sensor_outbox.json.
  virtual void open_keys(Runtime&) = 0;
  // At boot: the endpoint's shared state; signed input is posted as LanInput.
  virtual void endpoint_state(Runtime&, EventSender) = 0;
  // At boot, when the host's booth_ok: the endpoint's service; booth events posted as BoothEvent.
  virtual void start_service(Runtime&, EventSender) = 0;
  virtual void accept_reading(Runtime&, SensorReading&) = 0;
  virtual void accept_relayed_reading(Runtime&, Json&) = 0;
  virtual void keys_answer(Runtime&, SensorKeysAnswer&) = 0;
  virtual void readings_answer(Runtime&, ReadingsAnswer&) = 0;
  // A manifest was applied: the keys its "local_sensors" version asks for.
  virtual void manifest_applied(Runtime&) = 0;
  // Once a second: the clock offset for the endpoint, the venue-network
  // addresses, the keys, the outbox and the readings posts.
  virtual void supervise(Runtime&) = 0;
  // After a session answer: the keys and the readings posts when due.
  virtual void stage_started(Runtime&) = 0;
  // Shut-down: stop a running listener and wait for its threads.
  virtual void stop_listener(Runtime&) = 0;
  // The sensor keys document with its lock; none without a keys store.
  virtual std::shared_ptr<sensor_http::LockedAdmission> sensor_keys(Runtime&) = 0;
  // The local sensor endpoint's port while it listens.
  virtual std::optional<std::uint16_t> endpoint_port(Runtime&) = 0;
  // What the endpoint's input admission knows of the wall (none: no wall), and
  // its open input streams closed: all with `code`, those of sensors no longer
  // admitted with their key id, those of targets no longer their sensor's.
  virtual void set_input_view(Runtime&, bool /*wall*/, bool /*leads*/, std::optional<std::string> /*leader*/) = 0;
  virtual void close_all_streams(Runtime&, std::uint16_t /*code*/) = 0;
  virtual void close_streams_without_key(Runtime&, std::uint16_t /*code*/,
                                         const std::map<std::string, std::string>& /*kids*/) = 0;
  virtual void close_streams_off_target(Runtime&, std::uint16_t /*code*/,
                                        const std::map<std::string, std::vector<std::string>>& /*targets*/) = 0;
  // The link was revoked: the local sensor keys deleted, relay state and outbox emptied.
  virtual void link_revoked(Runtime&) = 0;
  // The status snapshot's share: the local sensor endpoint's addresses and port.
  virtual void status(Runtime&, status::StatusSources&) = 0;
  // A reading this computer made itself (a sensing computer's presence fact):
  // queued in the outbox, whose post starts when it is due.
  virtual void queue_reading(Runtime&, const local_sensors::OutItem&) = 0;
  // Whether the stage takes local sensor readings (its settings carry a version).
  virtual bool takes_local_readings(Runtime&) = 0;
  // The keys are wanted again at once: retry time cleared, fetched when the link runs.
  virtual void fetch_keys_now(Runtime&) = 0;
  // A screen closed a link because this computer's keys are stale: unless a
  // fetch is under way or the stage takes no local readings, the keys are
  // fetched within 5 s.
  virtual void keys_stale(Runtime&) = 0;
  // Tells the endpoint's open input streams of `target` (none: of every
  // target) whether the visitor interacts.
  virtual void tell_streams(Runtime&, const std::optional<std::string>& /*target*/, bool /*interacting*/) = 0;
};

// Remote input: signed input over the venue network and through the service.
class RemoteInputPart {
 public:
  virtual ~RemoteInputPart() = default;
  virtual void lan_intake(Runtime&, LanInput&) = 0;
  virtual void cloud_intake(Runtime&, CloudInput&) = 0;
  // An input stream of the local endpoint opened, delivered a frame or ended.
  virtual void stream_intake(Runtime&, StreamInputEvent&) = 0;
  virtual void route_frame(Runtime&, Json&) = 0;
  virtual void token_answer(Runtime&, InputTokenAnswer&) = 0;
  // Once a second: stale remote pointers and the idle hand.
  virtual void supervise(Runtime&) = 0;
  // The wall's leader changed: every remote pointer held down gets one cancel
  // with its device's next sequence number.
  virtual void cancel_pointers(Runtime&) = 0;
  // The stage's cloud input token requests, refreshed.
  virtual void refresh_tokens(Runtime&) = 0;
  // The status snapshot's share: the first remote input source and its paths.
  virtual void status(Runtime&, status::StatusSources&) = 0;
  // Whether a sender with an open stream or a live cloud channel senses
  // `what` ("hands", "presence") for this stage.
  virtual bool offers(Runtime&, std::string_view /*what*/) = 0;
  // How long a wall leader waits before it sends a relayed frame the second time.
  virtual std::int64_t relay_repeat_ms(Runtime&) = 0;
};

// What sensor mode wants of this computer's camera while it holds a sensing
// configuration; the camera plan reads it.
struct SensingCameraWants {
  struct Network {
    std::string url;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  // The sender source's network camera; it wins over a local camera.
  std::optional<Network> network;
  // The device name of the sender source's local camera; none picks any camera.
  std::optional<std::string> local_label;
  // Some target senses "presence" or measures.
  bool faces = false;
  // Some target senses "hands" or "signs"; `hands_asked` while one of them asks for hand frames now.
  bool hands = false;
  bool hands_asked = false;
  // Booth photos are on and a shot's still is pending or its upload runs.
  bool stills = false;
};

// Sensor mode: this computer sensing for other screens.
class SensorModePart {
 public:
  virtual ~SensorModePart() = default;
  // None while no sensing configuration is held.
  virtual std::optional<SensingCameraWants> camera_wants(Runtime&) = 0;
  // Answers on the event's reply once, or drops it.
  virtual void calibration_save(Runtime&, CalibrationSave&) = 0;
  virtual void calibration_answer(Runtime&, CalibrationAnswer&) = 0;
  virtual void token_answer(Runtime&, SensorTokenAnswer&) = 0;
  virtual void channel_refused(Runtime&, SensorChannelRefused&) = 0;
  virtual void photo_uploaded(Runtime&, BoothPhotoUploaded&) = 0;
  virtual void load_report(Runtime&, Presence&) = 0;
  virtual void hand_frames(Runtime&, HandFrame&) = 0;
  virtual void calibration_frame(Runtime&, CalibrationFrame&) = 0;
  virtual void target_status(Runtime&, CameraTargetStatus&) = 0;
  virtual void shot_reply(Runtime&, SensorShotReply&) = 0;
  virtual void link_event(Runtime&, SensingLink&) = 0;
  virtual void upload_still(Runtime&, SensingStill&) = 0;
  virtual void relay_preview(Runtime&, SensingPreview&) = 0;
  // Once a second, while sensor mode is on: previews, shots, the calibration preview and presence.
  virtual void supervise(Runtime&) = 0;
  // The service's commands of a sensing device: "booth_shoot", "booth_cancel",
  // "calibrate_input", "calibration_preview_start", "calibration_preview_stop".
  // A player that is not in sensor mode and has no camera does nothing with them.
  virtual void command(Runtime&, const std::string& /*kind*/, Json& /*command*/) = 0;
  // The status snapshot's share: the sensing status.
  virtual void status(Runtime&, status::StatusSources&) = 0;
  // The sensing identity: the sensor id this computer senses under (none
  // while it senses for no screen) and the stage ids of its targets.
  virtual std::optional<std::string> sensing_id(Runtime&) = 0;
  virtual std::vector<std::string> sensing_targets(Runtime&) = 0;
  // The key text of the sensor key this computer senses with (none while it senses for no screen).
  virtual std::optional<std::string> sensing_key(Runtime&) = 0;
  // Rebuilds the sensing document in the calibration slot (empties it while
  // this computer senses for no screen).
  virtual void areas(Runtime&) = 0;
  // The sensor keys, the wall's transports or its leader may have changed:
  // rebuilds sensing when this computer's sensor key changed.
  virtual void apply(Runtime&) = 0;
  // The stage's realtime channel was (re)started.
  virtual void stage_realtime(Runtime&) = 0;
};

// The dispatcher of cloud commands.
class CommandsPart {
 public:
  virtual ~CommandsPart() = default;
  // One command given locally, with its id set.
  virtual void handle_command(Runtime&, Json&) = 0;
  // The acknowledgement of a batch has ended.
  virtual void commands_done(Runtime&, CommandsDone&) = 0;
  // The record of a batch's commands reached the disk, or will not in time.
  virtual void commands_recorded(Runtime&, CommandsRecorded&) = 0;
  // The runtime stops: the commands taken and not yet carried out are.
  virtual void stop(Runtime&) = 0;
  // The runtime's other parts have stopped: waits, within a bound, for the
  // device commands that the stop carried out and those still running, and
  // acknowledges what ran before the runtime ends.
  virtual void finish_stop(Runtime&) = 0;
  // The status snapshot the heartbeat carries; none when there is none to send.
  virtual std::optional<Json> status_snapshot(Runtime&) = 0;
  // The commands of a heartbeat answer (already filtered to usable ones: an
  // object with a text "id" and a known text "kind"), carried out in order as
  // one batch and then acknowledged. Called with a non-empty list only.
  virtual void handle_batch(Runtime&, std::vector<Json>) = 0;
  // Whether a live monitor is on (the renderer page shows its mode).
  virtual bool monitor_on(Runtime&) = 0;
};

// Every part; the runtime boots only with all of them.
struct RuntimeParts {
  std::shared_ptr<LinkPart> link;
  std::shared_ptr<PlaybackPart> playback;
  std::shared_ptr<ShowPart> show;
  std::shared_ptr<WallPart> wall;
  std::shared_ptr<CachePart> cache;
  std::shared_ptr<PrintPart> print;
  std::shared_ptr<SensorsPart> sensors;
  std::shared_ptr<RemoteInputPart> remote_input;
  std::shared_ptr<SensorModePart> sensor_mode;
  std::shared_ptr<CommandsPart> commands;
  // The name of the first part not given ("link", "playback", ...); none when all are.
  std::optional<std::string> missing() const;
};

}  // namespace bx_player::runtime
