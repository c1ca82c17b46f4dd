#pragma once
// The runtime's parts that live in modules of their own: the link and its
// requests, stage playback, the show runner, wall sync, the content cache and
// the follower HTTP server, the print station, the sensors, remote input,
// sensor mode and the cloud commands. The runtime opens them at boot, routes
// their events to them and stops them at shut-down through these small
// interfaces; each operation's default does nothing, so that a module plugs
// its part in without touching the loop. Every operation runs on the main
// loop with the runtime record in hand, and must return promptly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/runtime/channel.hpp"
#include "bx_player/runtime/events.hpp"
#include "bx_player/runtime/stage.hpp"

namespace bx_player::print {
class PrintSystem;
}

namespace bx_player::runtime {

struct Runtime;

// The player link, its supervision and its requests: session, stage start,
// due requests, heartbeat and sync answers, renderer watchdog, live line.
class LinkPart {
 public:
  virtual ~LinkPart() = default;
  // Once, when the main loop starts.
  virtual void start_link(Runtime&) {}
  // The one-second supervision, after the runtime's own steps.
  virtual void supervise(Runtime&) {}
  // After every turn of the loop.
  virtual void start_due_requests(Runtime&) {}
  // Start the session again at once (`link_retry_at` is already 0).
  virtual void restart_session(Runtime&) {}
  virtual void maybe_fetch_manifest(Runtime&) {}
  virtual void maybe_fetch_data(Runtime&) {}
  // Fetch what a session change needs.
  virtual void fetch_triggers(Runtime&) {}
  // A session came back (its "stage" document is written) or failed.
  virtual void start_stage(Runtime&, SessionStarted&) {}
  virtual void heartbeat_answer(Runtime&, HeartbeatAnswer&) {}
  virtual void due_answer(Runtime&, DueAnswer&) {}
  virtual void sync_answer(Runtime&, SyncAnswer&) {}
  // Push the link marker to the page after the degraded state changed.
  virtual void set_marker(Runtime&) {}
  virtual void push_boot_progress(Runtime&) {}
  virtual void refresh_live_line(Runtime&) {}
};

// Stage playback and the renderer link.
class PlaybackPart {
 public:
  virtual ~PlaybackPart() = default;
  virtual void renderer_message(Runtime&, Json&) {}
  // What the renderer's (re)load resets beyond the runtime's own fields:
  // presenter watch, mounted extensions, camera claims.
  virtual void renderer_loaded(Runtime&, const RendererLoaded&) {}
  virtual void manifest_answer(Runtime&, ManifestAnswer&) {}
  virtual void data_answer(Runtime&, DataAnswer&) {}
  virtual void program_answer(Runtime&, ProgramAnswer&) {}
  virtual void session_media_answer(Runtime&, SessionMediaAnswer&) {}
  // The "manifest_version" of the manifest in force; none when none is in force.
  virtual std::optional<std::string> manifest_in_force_version(Runtime&) { return std::nullopt; }
  virtual void apply_programmes(Runtime&, Json&) {}
  // Whether a session key is the current session's key.
  virtual bool is_current_session_key(Runtime&, const std::string&) { return false; }
  // Forget the run key that the session fetches work from.
  virtual void forget_run_key(Runtime&) {}
  virtual void views_ready(Runtime&) {}
  virtual void refresh_playing(Runtime&) {}
  virtual void run_keys(Runtime&) {}
  virtual void staged_ready(Runtime&) {}
  virtual void story_step(Runtime&, Json&, bool /*synced*/) {}
  virtual void booth_pointer(Runtime&, BoothPointer&) {}
  virtual void booth_attach(Runtime&) {}
  virtual void booth_status(Runtime&, BoothStatus&) {}
  virtual void camera_status(Runtime&, CameraStatus&) {}
  virtual void presence_step(Runtime&, Presence&) {}
  virtual void hand_pointer(Runtime&, HandFrame&) {}
  virtual void booth_host_event(Runtime&, BoothEvent&) {}
  virtual void extensions_changed(Runtime&) {}
  virtual void widget_media(Runtime&) {}
  // Shows the link's state again in the renderer's status overlay.
  virtual void push_status(Runtime&) {}
  // The cached manifest (programme keys accepted) and data document, as the stage's content.
  virtual void stage_data(Runtime&, Json&, std::optional<Json>&) {}
  // The link was revoked: forget the stage's content, apply the page
  // extensions from no manifest, unload the playback and give the follower
  // HTTP server no manifest.
  virtual void forget_stage(Runtime&) {}
  // The data document in use: the next pair's, else the current pair's, else
  // that of the last data refresh; none when none is held.
  virtual std::optional<Json> current_data_doc(Runtime&) { return std::nullopt; }
  // The manifest version the service may confirm as unchanged; none makes it send the whole manifest.
  virtual std::optional<std::string> manifest_version_to_confirm(Runtime&) { return std::nullopt; }

  // ---- what the show runner asks of playback (the record is `Runtime::stage`)
  // Makes the value current and sends what the change needs (unload, load, play).
  virtual void play_or_unload(Runtime&, Playing) {}
  // Restarts the current programme's shots at that epoch (service time).
  virtual void play_shots(Runtime&, std::int64_t /*epoch*/) {}
  // Reports the playing position to the wall sync and makes a status report due.
  virtual void shot_list_duration(Runtime&) {}
  // Applies the manifest programme with that key (with the asset URLs of the pair).
  virtual void program_urls(Runtime&, const Json& /*manifest*/, const Json* /*data*/, const std::string& /*key*/,
                            const std::optional<std::string>& /*story_id*/) {}
  // Starts the story programme fetch for the venue clock record {"date", "day", "min"}.
  virtual void fetch_story_program(Runtime&, const std::string& /*story_id*/, const Json& /*clock*/,
                                   const std::optional<std::string>& /*layout*/) {}
  virtual void fetch_session_program(Runtime&, const std::string& /*session_id*/) {}
  virtual void maybe_fetch_session_media(Runtime&, const std::string& /*session_id*/, bool /*force*/) {}
  // The asset URL map of the pair, as the pages load the assets now.
  virtual AssetUrls widget_requests(Runtime&, const Json& /*manifest*/, const Json* /*data*/) { return {}; }
  // The asset ids of the pair's assets that the content cache holds, in asset order.
  virtual std::vector<std::string> cached_asset_ids(Runtime&, const Json& /*manifest*/, const Json* /*data*/) {
    return {};
  }
  // The channel and theme message built from the selection's variables; none sends nothing.
  virtual std::optional<Json> read_channel_theme(Runtime&, const Json& /*vars*/) { return std::nullopt; }
};

// The show runner and the zone deck.
class ShowPart {
 public:
  virtual ~ShowPart() = default;
  // At boot: load the saved running order.
  virtual void load_run_order(Runtime&) {}
  virtual void zone_message(Runtime&, ZoneMessage&) {}
  virtual void zones_loaded(Runtime&) {}
  virtual void zone_fetch_answer(Runtime&, ZoneFetchAnswer&) {}
  virtual void zone_media_answer(Runtime&, ZoneMediaAnswer&) {}
  // Clears the pending selection time, then selects the show.
  virtual void select_show(Runtime&) {}
  // Accepts the other spellings of programme keys in a manifest.
  virtual void accept_programme_keys(Runtime&, Json&) {}
  // A running order pushed with the heartbeat.
  virtual void take_run_order(Runtime&, Json&) {}
  // Hands a document to the shell when it asked for such documents.
  virtual void notify_shell(Runtime&, const Json&) {}
  // A copy of a page message with the programme spellings added.
  virtual Json with_programme_aliases(Runtime&, Json message) { return message; }
  // Selects the show now; force applies the view even when its key is unchanged
  // or a programme fetch is pending (link start, new stage record or programmes).
  virtual void select(Runtime&, bool /*force*/) {}
};

// Wall sync, its transports and the LAN tick.
class WallPart {
 public:
  virtual ~WallPart() = default;
  // At boot: the wall-sync state for the device, now and the capabilities.
  virtual void start_sync(Runtime&, std::int64_t, const std::vector<std::string>&) {}
  // A wall message that arrived on a transport, stamped with server time.
  virtual void received(Runtime&, Json&, const std::string&, std::int64_t) {}
  virtual void peer_left(Runtime&, const std::string&, const std::string&) {}
  // The wall leader position after a wall-sync step.
  virtual void leader_position(Runtime&) {}
  // The quarter-second tick, after the runtime's own steps.
  virtual void lan_tick(Runtime&) {}
  // Send over the "lan" transport while it is up.
  virtual void send_lan(Runtime&, Json&) {}
  // Shut-down: clear the configuration and stop every transport.
  virtual void shut_down(Runtime&) {}
  // Shut-down: send the stage's realtime channel the leave command, when open.
  virtual void leave_realtime(Runtime&) {}
  // The manifest's "sync" member (none: the manifest has none) as the sync transports.
  virtual void apply_transports(Runtime&, const std::optional<Json>&) {}
  // The link was revoked: no sync configuration, the stage channel left.
  virtual void link_revoked(Runtime&) {}
};

// The content cache, the pages' fetch client and the follower HTTP server.
class CachePart {
 public:
  virtual ~CachePart() = default;
  // At boot: take the shell's cache or open one; fetch reports go to `events`.
  virtual void open(Runtime&, EventSender) {}
  // At boot: the follower HTTP server on that port, or any free one. Gives
  // the port it listens on, or the error text; none when there is no server.
  struct Listening {
    std::optional<std::uint16_t> port;
    std::optional<std::string> error;
  };
  virtual Listening start_follower_http(Runtime&, std::uint16_t) { return {}; }
  virtual void build_fetch_client(Runtime&) {}
  // The server base the cache fetches assets from.
  virtual void set_server_base(Runtime&, const std::string&) {}
  // Shut-down: wake the download planner so that it sees the end.
  virtual void wake_planner(Runtime&) {}
};

// The print journal and station.
class PrintPart {
 public:
  virtual ~PrintPart() = default;
  // At boot, with the host's back end; `wake` posts Wake. True when a station runs.
  virtual bool open(Runtime&, std::shared_ptr<print::PrintSystem>, EventSender) { return false; }
  virtual void refresh(Runtime&) {}
  // Shut-down: raise the station's stop flag.
  virtual void stop(Runtime&) {}
};

// The sensor proof, keys, outbox, readings and the local sensor endpoint.
class SensorsPart {
 public:
  virtual ~SensorsPart() = default;
  virtual void ensure_proof(Runtime&) {}
  // At boot: sensor_keys.json and sensor_outbox.json.
  virtual void open_keys(Runtime&) {}
  // At boot: the endpoint's shared state; signed input is posted as LanInput.
  virtual void endpoint_state(Runtime&, EventSender) {}
  // At boot, when the host's booth_ok: the endpoint's service; booth events posted as BoothEvent.
  virtual void start_service(Runtime&, EventSender) {}
  virtual void accept_reading(Runtime&, SensorReading&) {}
  virtual void accept_relayed_reading(Runtime&, Json&) {}
  virtual void keys_answer(Runtime&, SensorKeysAnswer&) {}
  virtual void readings_answer(Runtime&, ReadingsAnswer&) {}
  // Shut-down: stop a running listener and wait for its threads.
  virtual void stop_listener(Runtime&) {}
  // The link was revoked: the local sensor keys deleted, relay state and outbox emptied.
  virtual void link_revoked(Runtime&) {}
};

// Remote input: signed input over the venue network and through the service.
class RemoteInputPart {
 public:
  virtual ~RemoteInputPart() = default;
  virtual void lan_intake(Runtime&, LanInput&) {}
  virtual void cloud_intake(Runtime&, CloudInput&) {}
  virtual void route_frame(Runtime&, Json&) {}
  virtual void token_answer(Runtime&, InputTokenAnswer&) {}
};

// Sensor mode: this computer sensing for other screens.
class SensorModePart {
 public:
  virtual ~SensorModePart() = default;
  // Answers on the event's reply once, or drops it.
  virtual void calibration_save(Runtime&, CalibrationSave&) {}
  virtual void calibration_answer(Runtime&, CalibrationAnswer&) {}
  virtual void token_answer(Runtime&, SensorTokenAnswer&) {}
  virtual void channel_refused(Runtime&, SensorChannelRefused&) {}
  virtual void photo_uploaded(Runtime&, BoothPhotoUploaded&) {}
  virtual void load_report(Runtime&, Presence&) {}
  virtual void hand_frames(Runtime&, HandFrame&) {}
  virtual void calibration_frame(Runtime&, CalibrationFrame&) {}
  virtual void target_status(Runtime&, CameraTargetStatus&) {}
  virtual void shot_reply(Runtime&, SensorShotReply&) {}
  virtual void link_event(Runtime&, SensingLink&) {}
  virtual void upload_still(Runtime&, SensingStill&) {}
  virtual void relay_preview(Runtime&, SensingPreview&) {}
};

// The dispatcher of cloud commands.
class CommandsPart {
 public:
  virtual ~CommandsPart() = default;
  // One command given locally, with its id set.
  virtual void handle_command(Runtime&, Json&) {}
  // The acknowledgement of a batch has ended.
  virtual void commands_done(Runtime&, CommandsDone&) {}
};

// Every part; a missing one gets the do-nothing default at boot.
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
  // Fills every missing part with its default.
  void fill_defaults();
};

}  // namespace bx_player::runtime
