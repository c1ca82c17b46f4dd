/*
 * Declares one stand-alone class for each part interface of the runtime, along with the functions
 * that put them into a set of parts. The classes add no data members, so an object remembers
 * nothing between calls and the answers of one part agree with each other at any time. A test puts
 * the part it is about into the set, has the rest filled, and gives the set to the runtime. Most
 * bodies are in the source file; a few hooks with long parameter lists have theirs here. The
 * declarations at the end lift the class names into the testing namespace, so tests need not name
 * the inner one.
 */
#pragma once
// The runtime's parts that do nothing: each hook of each part interface
// answers as a part with nothing to do would (no value, no effect). Tests
// that exercise one part fill the others with these; `fill_null_parts` fills
// every part a test left empty (the commands with the real dispatcher, which
// the runtime's own command tests rely on).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bx_player/service/commands.hpp"
#include "bx_player/loop/parts.hpp"

namespace bx_player::testing::null_parts {
using namespace bx_player::runtime;

// A link that asks the service for nothing and reports nothing to it. Like the other classes here
// it is not final, so a test can derive from it and override just the hook it watches, for example
// send_heartbeat to collect the reports, and inherit the silence of the rest.
class NullLink : public LinkPart {
 public:
  // Each hook is marked override, so a changed signature in the interface stops the build here
  // instead of leaving a function that nobody calls.
  void start_link(Runtime&) override;
  void supervise(Runtime&) override;
  void start_due_requests(Runtime&) override;
  void restart_session(Runtime&) override;
  void maybe_fetch_manifest(Runtime&) override;
  void maybe_fetch_data(Runtime&) override;
  void fetch_triggers(Runtime&) override;
  // The started session is not taken over: the argument is a plain reference, and it is the same
  // after the call as before.
  void start_stage(Runtime&, SessionStarted&) override;
  void heartbeat_answer(Runtime&, HeartbeatAnswer&) override;
  void due_answer(Runtime&, DueAnswer&) override;
  void sync_answer(Runtime&, SyncAnswer&) override;
  void set_marker(Runtime&) override;
  void push_boot_progress(Runtime&) override;
  void refresh_live_line(Runtime&) override;
  // The names in comments say what an argument is while leaving it unnamed, so a hook that ignores
  // its arguments raises no warning about unused ones.
  void presenters(Runtime&, const std::string& /*session_id*/, const Json& /*media*/) override;
  void send_heartbeat(Runtime&, Json /*report*/) override;
  void apply_channel_theme(Runtime&, const Json&) override;
  void cast_media(Runtime&, Json /*report*/) override;
};

// Playback with no content and no renderer. Each question is answered with "none" in the form its
// return type allows: an empty optional, a null pointer, JSON null, an empty list or false. A
// derived class that makes one of these answers real, say current_manifest, leaves the related
// ones, such as manifest_in_force, empty unless it overrides them as well.
class NullPlayback : public PlaybackPart {
 public:
  void configure_renderer(bool /*native_audio*/, const std::string& /*tier*/) override;
  void send_vars(Runtime&) override;
  void send_position(Runtime&) override;
  void visitor_event(Runtime&, const Json&, std::string_view, std::int64_t) override;
  // Always false, which fits visitor_event above: an event handed in there goes nowhere.
  bool interactive(Runtime&) override;
  std::shared_ptr<camera::Shared> camera_shared(Runtime&) override;
  RendererFacts renderer_facts(Runtime&) override;
  std::optional<std::int64_t> manifest_switch_at(Runtime&) override;
  void renderer_message(Runtime&, Json&) override;
  void renderer_loaded(Runtime&, const RendererLoaded&) override;
  void manifest_answer(Runtime&, ManifestAnswer&) override;
  void refresh_sensor_view(Runtime&) override;
  void data_answer(Runtime&, DataAnswer&) override;
  void program_answer(Runtime&, ProgramAnswer&) override;
  void session_media_answer(Runtime&, SessionMediaAnswer&) override;
  std::optional<std::string> manifest_in_force_version(Runtime&) override;
  // Follows manifest_in_force_version, so overriding that one is enough to change both.
  // staged_versions is separate and stays empty.
  std::optional<std::string> versions_in_force(Runtime& rt) override;
  std::optional<std::string> staged_versions(Runtime&) override;
  void apply_programmes(Runtime&, Json&) override;
  bool is_current_session_key(Runtime&, const std::string&) override;
  void forget_run_key(Runtime&) override;
  void views_ready(Runtime&) override;
  void refresh_playing(Runtime&) override;
  void run_keys(Runtime&) override;
  bool asset_tally(Runtime&) override;
  void staged_ready(Runtime&) override;
  void story_step(Runtime&, Json&, bool /*synced*/) override;
  void booth_pointer(Runtime&, BoothPointer&) override;
  void booth_attach(Runtime&, const BoothAttach&) override;
  void booth_status(Runtime&, BoothStatus&) override;
  void camera_status(Runtime&, CameraStatus&) override;
  // Empty even after camera_status was called, because that hook does not store the status it
  // gets.
  std::optional<Json> last_camera_status(Runtime&) override;
  void presence_step(Runtime&, Presence&) override;
  void hand_pointer(Runtime&, HandFrame&) override;
  void booth_host_event(Runtime&, BoothEvent&) override;
  void extensions_changed(Runtime&) override;
  void widget_media(Runtime&) override;
  void push_status(Runtime&) override;
  void stage_data(Runtime&, Json&, std::optional<Json>&) override;
  void forget_stage(Runtime&) override;
  std::optional<Json> current_data_doc(Runtime&) override;
  std::optional<std::string> manifest_version_to_confirm(Runtime&) override;
  // Takes what to play by value and lets go of it on return. playing_content and playing_run_key
  // answer "nothing" afterwards just as they did before.
  void play_or_unload(Runtime&, Playing) override;
  void play_shots(Runtime&, std::int64_t /*epoch*/) override;
  void shot_list_duration(Runtime&) override;
  // Builds no addresses and gives no result. The data pointer is not read, so it may be null, and
  // an empty story id is treated like any other.
  void program_urls(Runtime&, const Json& /*manifest*/, const Json* /*data*/, const std::string& /*key*/,
                    const std::optional<std::string>& /*story_id*/) override {}
  // No request goes out, so no program answer follows from this call; a test that needs one hands
  // it to program_answer of its own playback part.
  void fetch_story_program(Runtime&, const std::string& /*story_id*/, const Json& /*clock*/,
                           const std::optional<std::string>& /*layout*/) override {}
  void fetch_session_program(Runtime&, const std::string& /*session_id*/) override;
  // The force flag makes no difference: a forced fetch is dropped like an ordinary one.
  void maybe_fetch_session_media(Runtime&, const std::string& /*session_id*/, bool /*force*/) override;
  AssetUrls widget_requests(Runtime&, const Json& /*manifest*/, const Json* /*data*/) override;
  std::vector<std::string> cached_asset_ids(Runtime&, const Json& /*manifest*/, const Json* /*data*/) override;
  std::optional<Json> read_channel_theme(Runtime&, const Json& /*vars*/) override;
  // The pointers from these four lookups are null and own nothing. They are separate hooks, so a
  // test that offers a current manifest still has no next, programmes or fallback manifest.
  const Json* current_manifest(Runtime&) override;
  const Json* next_manifest(Runtime&) override;
  const Json* programmes_manifest(Runtime&) override;
  const Json* fallback_manifest(Runtime&) override;
  std::optional<std::string> playing_run_key(Runtime&) override;
  const Json* playing_content(Runtime&) override;
  std::optional<std::string> session_id(Runtime&) override;
  // Returns a value, not an optional, so "no session" shows as JSON null while session_id shows it
  // as an empty optional.
  Json session_doc(Runtime&) override;
  std::optional<std::int64_t> content_urls_expire_at(Runtime&) override;
  std::optional<std::int64_t> assets_refreshed_at(Runtime&) override;
  std::optional<Json> current_assets(Runtime&) override;
  std::optional<std::string> venue_tz(Runtime&) override;
  // Gives the same default line whatever the cast state, the audio flag, the time or the tier. The
  // cast state is not read and may be null.
  LiveLine live_media_line(Runtime&, const Json* /*cast_state*/, bool /*plays_audio*/, std::int64_t /*now*/,
                           int /*tier*/) override {
    // Value-initialises the line, so its members hold their defaults.
    return {};
  }
  // One of the few hooks that answer with their argument: the session comes back as it was given.
  // read_facts does the same with facts that are present.
  Json media_deck_assets(Runtime&, const Json& session) override;
  Json read_facts(Runtime&, const std::optional<Json>& facts) override;
  void interaction_tick(Runtime&) override;
  void start_camera_threads(Runtime&) override;
  void refresh_manifest_assets(Runtime&) override;
  void media_retry(Runtime&, const std::string& /*session_id*/) override;
  void maybe_fetch_kind(Runtime&, const std::string& /*session_id*/) override;
  void apply_stage_data_doc(Runtime&) override;
  void send_clock(Runtime&) override;
  void apply_stage_presence(Runtime&) override;
  void spawn_engage_thread(Runtime&) override;
  void resync(Runtime&) override;
  void cache_cleared(Runtime&) override;
  void test_flash(Runtime&, double /*kelvin*/, double /*strength*/) override;
  void status(Runtime&, status::StatusSources&) override;
  // A copy inside an optional, unlike the pointers of current_manifest and its neighbours, so
  // there is no lifetime for a caller to watch.
  std::optional<Json> manifest_in_force(Runtime&) override;
  // Neither the version nor the time is kept, so no switch is planned and manifest_switch_at stays
  // empty.
  void wall_commit(Runtime&, const std::string& /*manifest_version*/, std::int64_t /*at*/) override;
  void wall_seek(Runtime&, std::int64_t /*position_ms*/) override;
};

// A show that selects nothing and has no zones. Run orders and programme keys given to it are left
// unread, so a later select, forced or not, has the same lack of effect.
class NullShow : public ShowPart {
 public:
  void load_run_order(Runtime&) override;
  void zone_message(Runtime&, ZoneMessage&) override;
  void zones_loaded(Runtime&) override;
  void zone_fetch_answer(Runtime&, ZoneFetchAnswer&) override;
  void zone_media_answer(Runtime&, ZoneMediaAnswer&) override;
  void status(Runtime&, status::StatusSources&) override;
  void select_show(Runtime&) override;
  void accept_programme_keys(Runtime&, Json&) override;
  void take_run_order(Runtime&, Json&) override;
  void notify_shell(Runtime&, const Json&) override;
  // Must give the message back, because the caller uses the result in place of what it passed in.
  // The null part returns it with no aliases added.
  Json with_programme_aliases(Runtime&, Json message) override;
  void select(Runtime&, bool /*force*/) override;
  std::vector<zones::Zone> zone_rects(Runtime&) override;
  // A pointer without ownership, and null here. It agrees with the empty list of zone_rects; a
  // derived class that makes up zones has to override both if its test uses both.
  zone_deck::ZoneDeck* zone_deck(Runtime&) override;
};

// The wall as a player on its own sees it: the role "solo", no leader, no known peer and no
// realtime handle. Two answers are positive, wall_panel_audio and accept_lan_manifest, so that
// audio and manifests are not turned down by a wall that does not exist.
class NullWall : public WallPart {
 public:
  std::optional<std::string> content_leader_base(Runtime&) override;
  void start_sync(Runtime&, std::int64_t, const std::vector<std::string>&) override;
  void received(Runtime&, Json&, const std::string&, std::int64_t) override;
  void peer_left(Runtime&, const std::string&, const std::string&) override;
  void leader_position(Runtime&) override;
  void lan_tick(Runtime&) override;
  void send_lan(Runtime&, Json&) override;
  std::optional<std::string> sensor_group(Runtime&) override;
  std::optional<std::uint64_t> relay_on_lan(Runtime&, const Json&) override;
  void shut_down(Runtime&) override;
  void leave_realtime(Runtime&) override;
  // Null, and leave_realtime and shut_down have nothing to close, so they can be called without a
  // channel having been opened.
  std::shared_ptr<realtime::Handle> realtime_handle(Runtime&) override;
  void apply_transports(Runtime&, const std::optional<Json>&) override;
  void announce_presence(Runtime&) override;
  std::optional<std::int64_t> staged_switch_at(Runtime&) override;
  void supervise(Runtime&) override;
  void open_stage_channel(Runtime&, const api::Session&) override;
  // The six numbers come as a whole or not at all.
  std::optional<std::array<double, 6>> panel_placement(const Json& /*wall*/,
                                                       const std::optional<std::string>& /*panel*/) override {
    // Says that the panel has no placement. An array of six zeros would be a placement, and a
    // caller would go on to use it.
    return std::nullopt;
  }
  bool wall_panel_audio(const Json& /*wall*/, const std::optional<std::string>& /*panel*/) override;
  void link_revoked(Runtime&) override;
  void staged(Runtime&, const std::string&) override;
  void local_ready(Runtime&, const std::string&) override;
  // Called with what plays and where it stands, the loop length being optional. Nothing is sent to
  // other panels and the position is not kept.
  void playing(Runtime&, const std::string& /*manifest_version*/, std::int64_t /*epoch*/, std::int64_t /*position_ms*/,
               std::optional<std::int64_t> /*loop_ms*/) override {}
  bool accept_lan_manifest(Runtime&, const Json&, bool) override;
  void named_by_service(Runtime&, const Json&) override {}
  std::optional<Json> status(Runtime&) override;
  // The pairs are only referred to and the caps are passed by value; both are forgotten on return,
  // so a later call has no earlier list to replace.
  void input_admission(Runtime&, const std::vector<std::pair<std::string, std::string>>& /*pairs*/,
                       std::vector<std::string> /*caps*/) override {}
  // The first value is always filled, the second only where there is one to name, so a caller has
  // to test the second before using it.
  std::pair<std::string, std::optional<std::string>> wall_role(Runtime&) override;
  std::optional<std::string> lan_peer_address(Runtime&, const std::string& /*device*/) override;
};

// A cache that stores and serves nothing. The calls that set a server base, a wall source or a
// manifest leave no trace, so their order does not matter and clear has nothing to remove.
class NullCache : public CachePart {
 public:
  void open(Runtime&, EventSender) override;
  // Listening is a name taken over from the interface. The result is a default one for any port,
  // since no socket is opened.
  Listening start_follower_http(Runtime&, std::uint16_t) override;
  void build_fetch_client(Runtime&) override;
  void publish_manifest(Runtime&, const std::optional<Json>&) override;
  void set_server_base(Runtime&, const std::string&) override;
  void wake_planner(Runtime&) override;
  void retry_downloads(Runtime&) override;
  void set_wall_source(Runtime&, const std::optional<std::string>&) override;
  void clear(Runtime&) override;
  void status(Runtime&, status::StatusSources&) override;
};

// Printing that is not there. open says so with false, and refresh, stop and jobs_waiting can
// still be called after that without effect.
class NullPrint : public PrintPart {
 public:
  bool open(Runtime&, std::shared_ptr<print::PrintSystem>, EventSender) override;
  void refresh(Runtime&) override;
  void stop(Runtime&) override;
  void jobs_waiting(Runtime&, std::int64_t) override;
  void status(Runtime&, status::StatusSources&) override;
};

// Sensors with no listener, no keys and no streams. Readings that arrive by any of its hooks are
// dropped, and those the caller passed by reference are left unchanged.
class NullSensors : public SensorsPart {
 public:
  void tell_streams(Runtime&, const std::optional<std::string>&, bool) override;
  void ensure_proof(Runtime&) override;
  void open_keys(Runtime&) override;
  void endpoint_state(Runtime&, EventSender) override;
  void start_service(Runtime&, EventSender) override;
  void accept_reading(Runtime&, SensorReading&) override;
  void accept_relayed_reading(Runtime&, Json&) override;
  void keys_answer(Runtime&, SensorKeysAnswer&) override;
  void readings_answer(Runtime&, ReadingsAnswer&) override;
  void manifest_applied(Runtime&) override;
  void supervise(Runtime&) override;
  void stage_started(Runtime&) override;
  void stop_listener(Runtime&) override;
  // Null, because no keys are held; open_keys, keys_answer and fetch_keys_now do not change this.
  std::shared_ptr<sensor_http::LockedAdmission> sensor_keys(Runtime&) override;
  std::optional<std::uint16_t> endpoint_port(Runtime&) override;
  void set_input_view(Runtime&, bool /*wall*/, bool /*leads*/, std::optional<std::string> /*leader*/) override;
  void close_all_streams(Runtime&, std::uint16_t /*code*/) override;
  // There is no stream to compare with the map, so an empty map, which leaves no key at all, and a
  // full one come to the same thing.
  void close_streams_without_key(Runtime&, std::uint16_t /*code*/,
                                 const std::map<std::string, std::string>& /*kids*/) override {}
  // Likewise for the targets: no stream is open, so none can be off its target, and the close code
  // is sent to nobody.
  void close_streams_off_target(Runtime&, std::uint16_t /*code*/,
                                const std::map<std::string, std::vector<std::string>>& /*targets*/) override {}
  void link_revoked(Runtime&) override;
  void status(Runtime&, status::StatusSources&) override;
  void queue_reading(Runtime&, const local_sensors::OutItem&) override;
  bool takes_local_readings(Runtime&) override;
  void fetch_keys_now(Runtime&) override;
  void keys_stale(Runtime&) override;
};

// Remote input that offers nothing and lets every frame fall, whichever of the three intakes it
// comes through. No pointer is ever begun here, so cancel_pointers has none to end.
class NullRemoteInput : public RemoteInputPart {
 public:
  bool offers(Runtime&, std::string_view) override;
  // The only hook here that answers with a number. The value is fixed at 30 milliseconds and does
  // not depend on the runtime; a test about repeat timing overrides it.
  std::int64_t relay_repeat_ms(Runtime&) override;
  void lan_intake(Runtime&, LanInput&) override;
  void cloud_intake(Runtime&, CloudInput&) override;
  void stream_intake(Runtime&, StreamInputEvent&) override;
  void route_frame(Runtime&, Json&) override;
  void token_answer(Runtime&, InputTokenAnswer&) override;
  void supervise(Runtime&) override;
  void cancel_pointers(Runtime&) override;
  void refresh_tokens(Runtime&) override;
  void status(Runtime&, status::StatusSources&) override;
};

// A player that does no sensing for others: no id, no key, no targets and no claim on the camera.
// Stills, previews and calibration frames that reach it are neither uploaded nor relayed.
class NullSensorMode : public SensorModePart {
 public:
  std::optional<SensingCameraWants> camera_wants(Runtime&) override;
  void calibration_save(Runtime&, CalibrationSave&) override;
  void calibration_answer(Runtime&, CalibrationAnswer&) override;
  void token_answer(Runtime&, SensorTokenAnswer&) override;
  void channel_refused(Runtime&, SensorChannelRefused&) override;
  void photo_uploaded(Runtime&, BoothPhotoUploaded&) override;
  void load_report(Runtime&, Presence&) override;
  void hand_frames(Runtime&, HandFrame&) override;
  void calibration_frame(Runtime&, CalibrationFrame&) override;
  void target_status(Runtime&, CameraTargetStatus&) override;
  void shot_reply(Runtime&, SensorShotReply&) override;
  void link_event(Runtime&, SensingLink&) override;
  void upload_still(Runtime&, SensingStill&) override;
  void relay_preview(Runtime&, SensingPreview&) override;
  void supervise(Runtime&) override;
  void command(Runtime&, const std::string& /*kind*/, Json& /*command*/) override;
  void status(Runtime&, status::StatusSources&) override;
  // This, sensing_targets and sensing_key are three separate answers that agree on "none". A
  // derived class that gives only an id still has an empty target list and no key.
  std::optional<std::string> sensing_id(Runtime&) override;
  std::vector<std::string> sensing_targets(Runtime&) override;
  std::optional<std::string> sensing_key(Runtime&) override;
  void areas(Runtime&) override;
  void apply(Runtime&) override;
  void stage_realtime(Runtime&) override;
};

// Commands that are swallowed. This is the one class here that has to be put into the set by hand,
// since the fill functions choose the real dispatcher. stop and finish_stop do nothing either, so
// a stop requested through this part does not take place.
class NullCommands : public CommandsPart {
 public:
  void handle_command(Runtime&, Json&) override;
  void commands_done(Runtime&, CommandsDone&) override;
  void commands_recorded(Runtime&, CommandsRecorded&) override;
  void stop(Runtime&) override;
  void finish_stop(Runtime&) override;
  // Empty, so a caller has to do without a snapshot; it is not an empty document.
  std::optional<Json> status_snapshot(Runtime&) override;
  void handle_batch(Runtime&, std::vector<Json>) override;
  bool monitor_on(Runtime&) override;
};

}  // namespace bx_player::testing::null_parts

namespace bx_player::testing {
using null_parts::NullCache;
using null_parts::NullCommands;
using null_parts::NullLink;
using null_parts::NullPlayback;
using null_parts::NullPrint;
using null_parts::NullRemoteInput;
using null_parts::NullSensorMode;
using null_parts::NullSensors;
using null_parts::NullShow;
using null_parts::NullWall;

// Every part the test left empty gets its null part; the commands get the runtime's dispatcher.
runtime::RuntimeParts& fill_null_parts(runtime::RuntimeParts& parts);
// The same, on a copy.
runtime::RuntimeParts with_null_parts(runtime::RuntimeParts parts);

}  // namespace bx_player::testing
