/*
 * Gives the null parts their bodies and fills a set of runtime parts with them. A body here does
 * nothing, returns a fixed value, hands its argument back or, for versions_in_force, asks another
 * hook of its own class. None reads the runtime it is given or keeps what it is handed, so the
 * hooks can be called in any order and as often as a test likes. The two fill functions at the end
 * look at each pointer of the set, make an object only where it is empty, and leave a part the
 * test put there in place.
 */
#include "support/null_parts.hpp"

#include "bx_player/content/render/zones.hpp"

namespace bx_player::testing::null_parts {

// The link's hooks all return void, so a caller gets no sign that nothing was done. A test that
// waits for a session or a manifest after calling these has to post the answer itself.
void NullLink::start_link(Runtime&) {}
void NullLink::supervise(Runtime&) {}
void NullLink::start_due_requests(Runtime&) {}
void NullLink::restart_session(Runtime&) {}
void NullLink::maybe_fetch_manifest(Runtime&) {}
void NullLink::maybe_fetch_data(Runtime&) {}
void NullLink::fetch_triggers(Runtime&) {}
void NullLink::start_stage(Runtime&, SessionStarted&) {}
// The three answers come in by reference and are left as they are, so the caller still holds the
// whole answer after the call.
void NullLink::heartbeat_answer(Runtime&, HeartbeatAnswer&) {}
void NullLink::due_answer(Runtime&, DueAnswer&) {}
void NullLink::sync_answer(Runtime&, SyncAnswer&) {}
void NullLink::set_marker(Runtime&) {}
void NullLink::push_boot_progress(Runtime&) {}
void NullLink::refresh_live_line(Runtime&) {}
void NullLink::presenters(Runtime&, const std::string& /*session_id*/, const Json& /*media*/) {}
// The report is taken by value and destroyed on return. A caller that moved its report in has lost
// it, as it would with a part that sends it.
void NullLink::send_heartbeat(Runtime&, Json) {}
void NullLink::apply_channel_theme(Runtime&, const Json&) {}
void NullLink::cast_media(Runtime&, Json) {}

void NullPlayback::renderer_message(Runtime&, Json&) {}
void NullPlayback::renderer_loaded(Runtime&, const RendererLoaded&) {}
void NullPlayback::manifest_answer(Runtime&, ManifestAnswer&) {}
void NullPlayback::refresh_sensor_view(Runtime&) {}
void NullPlayback::data_answer(Runtime&, DataAnswer&) {}
void NullPlayback::program_answer(Runtime&, ProgramAnswer&) {}
void NullPlayback::session_media_answer(Runtime&, SessionMediaAnswer&) {}
// An empty optional, not an empty string: no version is in force at all. versions_in_force below
// builds on this answer.
std::optional<std::string> NullPlayback::manifest_in_force_version(Runtime&) { return std::nullopt; }
// An unqualified call to a virtual hook, so a test class that derives from this one and overrides
// only manifest_in_force_version changes both answers. If its override returns "v7", this returns
// "v7" too; with the null hook both are empty.
std::optional<std::string> NullPlayback::versions_in_force(Runtime& rt) { return manifest_in_force_version(rt); }
std::optional<std::string> NullPlayback::staged_versions(Runtime&) { return std::nullopt; }
void NullPlayback::apply_programmes(Runtime&, Json&) {}
// False for every key, the empty one included. This agrees with session_id and playing_run_key,
// which name no session and no run.
bool NullPlayback::is_current_session_key(Runtime&, const std::string&) { return false; }
void NullPlayback::forget_run_key(Runtime&) {}
void NullPlayback::views_ready(Runtime&) {}
void NullPlayback::refresh_playing(Runtime&) {}
void NullPlayback::run_keys(Runtime&) {}
bool NullPlayback::asset_tally(Runtime&) { return false; }
void NullPlayback::staged_ready(Runtime&) {}
void NullPlayback::story_step(Runtime&, Json&, bool /*synced*/) {}
void NullPlayback::booth_pointer(Runtime&, BoothPointer&) {}
void NullPlayback::booth_attach(Runtime&, const BoothAttach&) {}
void NullPlayback::booth_status(Runtime&, BoothStatus&) {}
void NullPlayback::camera_status(Runtime&, CameraStatus&) {}
std::optional<Json> NullPlayback::last_camera_status(Runtime&) { return std::nullopt; }
void NullPlayback::presence_step(Runtime&, Presence&) {}
void NullPlayback::hand_pointer(Runtime&, HandFrame&) {}
void NullPlayback::booth_host_event(Runtime&, BoothEvent&) {}
void NullPlayback::extensions_changed(Runtime&) {}
void NullPlayback::widget_media(Runtime&) {}
void NullPlayback::push_status(Runtime&) {}
// Both documents stay as the caller passed them: the second is not filled when it is empty and not
// cleared when it holds something. Nothing is staged, so current_data_doc stays empty afterwards.
void NullPlayback::stage_data(Runtime&, Json&, std::optional<Json>&) {}
void NullPlayback::forget_stage(Runtime&) {}
std::optional<Json> NullPlayback::current_data_doc(Runtime&) { return std::nullopt; }
std::optional<std::string> NullPlayback::manifest_version_to_confirm(Runtime&) { return std::nullopt; }
// The one playback hook without a runtime argument. Both settings are dropped, and renderer_facts
// answers the same before and after this call.
void NullPlayback::configure_renderer(bool, const std::string&) {}
void NullPlayback::send_vars(Runtime&) {}
void NullPlayback::send_position(Runtime&) {}
void NullPlayback::visitor_event(Runtime&, const Json&, std::string_view, std::int64_t) {}
bool NullPlayback::interactive(Runtime&) { return false; }
// A null shared pointer, so a caller has to test it before it looks inside. start_camera_threads
// does not change that, because it starts no thread and makes no shared state.
std::shared_ptr<camera::Shared> NullPlayback::camera_shared(Runtime&) { return nullptr; }
// The empty braces value-initialise the result, so its members hold their defaults and not
// leftover memory.
RendererFacts NullPlayback::renderer_facts(Runtime&) { return {}; }
// Stays empty even after wall_commit was given a version and a time, because that hook stores
// neither.
std::optional<std::int64_t> NullPlayback::manifest_switch_at(Runtime&) { return std::nullopt; }
void NullPlayback::play_or_unload(Runtime&, Playing) {}
void NullPlayback::play_shots(Runtime&, std::int64_t /*epoch*/) {}
void NullPlayback::shot_list_duration(Runtime&) {}
void NullPlayback::fetch_session_program(Runtime&, const std::string& /*session_id*/) {}
void NullPlayback::maybe_fetch_session_media(Runtime&, const std::string& /*session_id*/, bool /*force*/) {}
// Neither the manifest nor the data is looked at, so a null data pointer does no harm here, and
// the same holds for cached_asset_ids.
AssetUrls NullPlayback::widget_requests(Runtime&, const Json& /*manifest*/, const Json* /*data*/) { return {}; }

std::vector<std::string> NullPlayback::cached_asset_ids(Runtime&, const Json& /*manifest*/, const Json* /*data*/) {
  return {};
}

std::optional<Json> NullPlayback::read_channel_theme(Runtime&, const Json& /*vars*/) { return std::nullopt; }
// These lookups return plain pointers, and null means there is no such document. Nothing is
// allocated, so the caller has nothing to free, but it must test the pointer before reading
// through it.
const Json* NullPlayback::current_manifest(Runtime&) { return nullptr; }
const Json* NullPlayback::next_manifest(Runtime&) { return nullptr; }
const Json* NullPlayback::programmes_manifest(Runtime&) { return nullptr; }
const Json* NullPlayback::fallback_manifest(Runtime&) { return nullptr; }
std::optional<std::string> NullPlayback::playing_run_key(Runtime&) { return std::nullopt; }
const Json* NullPlayback::playing_content(Runtime&) { return nullptr; }
std::optional<std::string> NullPlayback::session_id(Runtime&) { return std::nullopt; }
// The return type has no empty state of its own as an optional has, so absence is told by a Json
// built from nullptr. A caller checks the value for null, not the presence of a result.
Json NullPlayback::session_doc(Runtime&) { return nullptr; }
std::optional<std::int64_t> NullPlayback::content_urls_expire_at(Runtime&) { return std::nullopt; }
std::optional<std::int64_t> NullPlayback::assets_refreshed_at(Runtime&) { return std::nullopt; }
std::optional<Json> NullPlayback::current_assets(Runtime&) { return std::nullopt; }
std::optional<std::string> NullPlayback::venue_tz(Runtime&) { return std::nullopt; }
// Returns a copy of the session with nothing added or taken out. An empty result here would lose
// the caller's document, since the caller goes on with what comes back.
Json NullPlayback::media_deck_assets(Runtime&, const Json& session) { return session; }
// Facts that are present come back as a copy; absent ones become a Json built from nullptr. So
// {"a": 1} gives {"a": 1}, and an empty optional gives JSON null, never an empty object.
Json NullPlayback::read_facts(Runtime&, const std::optional<Json>& facts) { return facts.value_or(Json(nullptr)); }
void NullPlayback::interaction_tick(Runtime&) {}
void NullPlayback::start_camera_threads(Runtime&) {}
void NullPlayback::refresh_manifest_assets(Runtime&) {}
void NullPlayback::media_retry(Runtime&, const std::string& /*session_id*/) {}
void NullPlayback::maybe_fetch_kind(Runtime&, const std::string& /*session_id*/) {}
void NullPlayback::apply_stage_data_doc(Runtime&) {}
void NullPlayback::send_clock(Runtime&) {}
void NullPlayback::apply_stage_presence(Runtime&) {}
void NullPlayback::spawn_engage_thread(Runtime&) {}
void NullPlayback::resync(Runtime&) {}
void NullPlayback::cache_cleared(Runtime&) {}
void NullPlayback::test_flash(Runtime&, double /*kelvin*/, double /*strength*/) {}
// The sources are left untouched, so whatever other parts wrote there before this call is still
// there after it.
void NullPlayback::status(Runtime&, status::StatusSources&) {}
std::optional<Json> NullPlayback::manifest_in_force(Runtime&) { return std::nullopt; }
void NullPlayback::wall_commit(Runtime&, const std::string& /*manifest_version*/, std::int64_t /*at*/) {}
void NullPlayback::wall_seek(Runtime&, std::int64_t /*position_ms*/) {}

void NullShow::load_run_order(Runtime&) {}
void NullShow::zone_message(Runtime&, ZoneMessage&) {}
void NullShow::zones_loaded(Runtime&) {}
void NullShow::zone_fetch_answer(Runtime&, ZoneFetchAnswer&) {}
void NullShow::zone_media_answer(Runtime&, ZoneMediaAnswer&) {}
void NullShow::status(Runtime&, status::StatusSources&) {}
void NullShow::select_show(Runtime&) {}
void NullShow::accept_programme_keys(Runtime&, Json&) {}
void NullShow::take_run_order(Runtime&, Json&) {}
void NullShow::notify_shell(Runtime&, const Json&) {}
// The message comes in by value and goes out the same way. Returning a by-value parameter moves
// it, so the document is not copied a second time, and no alias is added to it.
Json NullShow::with_programme_aliases(Runtime&, Json message) { return message; }
void NullShow::select(Runtime&, bool /*force*/) {}
// An empty list of zones, matched by the null deck below: code that goes through the zones has no
// round to make, and code that asks for the deck finds none.
std::vector<zones::Zone> NullShow::zone_rects(Runtime&) { return {}; }
zone_deck::ZoneDeck* NullShow::zone_deck(Runtime&) { return nullptr; }

void NullWall::start_sync(Runtime&, std::int64_t, const std::vector<std::string>&) {}
void NullWall::received(Runtime&, Json&, const std::string&, std::int64_t) {}
void NullWall::peer_left(Runtime&, const std::string&, const std::string&) {}
void NullWall::leader_position(Runtime&) {}
void NullWall::lan_tick(Runtime&) {}
void NullWall::send_lan(Runtime&, Json&) {}
std::optional<std::string> NullWall::sensor_group(Runtime&) { return std::nullopt; }
// Empty rather than a number, because nothing was put on the local network. Zero would be a value
// like any other to a caller that tests the optional.
std::optional<std::uint64_t> NullWall::relay_on_lan(Runtime&, const Json&) { return std::nullopt; }
void NullWall::shut_down(Runtime&) {}
void NullWall::leave_realtime(Runtime&) {}
// No handle exists, whatever open_stage_channel or apply_transports was called with before. A
// caller has to test the pointer first.
std::shared_ptr<realtime::Handle> NullWall::realtime_handle(Runtime&) { return nullptr; }
void NullWall::apply_transports(Runtime&, const std::optional<Json>&) {}
void NullWall::announce_presence(Runtime&) {}
std::optional<std::int64_t> NullWall::staged_switch_at(Runtime&) { return std::nullopt; }
void NullWall::supervise(Runtime&) {}
void NullWall::open_stage_channel(Runtime&, const api::Session&) {}
// True for any wall document and any panel, also when no panel is named. Most yes-or-no hooks of
// the null parts say false; this one does not withhold audio on the wall's account.
bool NullWall::wall_panel_audio(const Json& /*wall*/, const std::optional<std::string>& /*panel*/) { return true; }
void NullWall::link_revoked(Runtime&) {}
void NullWall::staged(Runtime&, const std::string&) {}
void NullWall::local_ready(Runtime&, const std::string&) {}
// Accepts any manifest without looking at it or at the flag. A test about refused manifests needs
// a wall part of its own.
bool NullWall::accept_lan_manifest(Runtime&, const Json&, bool) { return true; }
std::optional<Json> NullWall::status(Runtime&) { return std::nullopt; }
// The role is a plain string and so always has to be filled: "solo". The second value is empty, in
// line with content_leader_base and lan_peer_address, which know no other device either.
std::pair<std::string, std::optional<std::string>> NullWall::wall_role(Runtime&) { return {"solo", std::nullopt}; }
std::optional<std::string> NullWall::lan_peer_address(Runtime&, const std::string& /*device*/) { return std::nullopt; }
std::optional<std::string> NullWall::content_leader_base(Runtime&) { return std::nullopt; }

// The event sender is taken by value and destroyed on return, so this part keeps no way to post an
// event later.
void NullCache::open(Runtime&, EventSender) {}
// The return type stands before the class scope is entered, which is why Listening needs its class
// name in front here but not in the header. The port is ignored and no server is started.
NullCache::Listening NullCache::start_follower_http(Runtime&, std::uint16_t) { return {}; }
void NullCache::build_fetch_client(Runtime&) {}
void NullCache::publish_manifest(Runtime&, const std::optional<Json>&) {}
void NullCache::set_server_base(Runtime&, const std::string&) {}
void NullCache::wake_planner(Runtime&) {}
void NullCache::retry_downloads(Runtime&) {}
void NullCache::set_wall_source(Runtime&, const std::optional<std::string>&) {}
void NullCache::clear(Runtime&) {}
void NullCache::status(Runtime&, status::StatusSources&) {}

// False tells the caller that printing did not open. The shared pointer to the print system is
// released on return, so this part does not keep that system alive.
bool NullPrint::open(Runtime&, std::shared_ptr<print::PrintSystem>, EventSender) { return false; }
void NullPrint::refresh(Runtime&) {}
void NullPrint::stop(Runtime&) {}
void NullPrint::jobs_waiting(Runtime&, std::int64_t) {}
void NullPrint::status(Runtime&, status::StatusSources&) {}

void NullSensors::ensure_proof(Runtime&) {}
void NullSensors::open_keys(Runtime&) {}
// This hook and start_service each drop the sender they get. No listener runs, which is why
// endpoint_port below has no port to give and sensor_keys has no admission.
void NullSensors::endpoint_state(Runtime&, EventSender) {}
void NullSensors::start_service(Runtime&, EventSender) {}
void NullSensors::accept_reading(Runtime&, SensorReading&) {}
void NullSensors::accept_relayed_reading(Runtime&, Json&) {}
void NullSensors::keys_answer(Runtime&, SensorKeysAnswer&) {}
void NullSensors::readings_answer(Runtime&, ReadingsAnswer&) {}
void NullSensors::manifest_applied(Runtime&) {}
void NullSensors::supervise(Runtime&) {}
void NullSensors::stage_started(Runtime&) {}
void NullSensors::stop_listener(Runtime&) {}
std::shared_ptr<sensor_http::LockedAdmission> NullSensors::sensor_keys(Runtime&) { return nullptr; }
std::optional<std::uint16_t> NullSensors::endpoint_port(Runtime&) { return std::nullopt; }
void NullSensors::set_input_view(Runtime&, bool /*wall*/, bool /*leads*/, std::optional<std::string> /*leader*/) {}
void NullSensors::close_all_streams(Runtime&, std::uint16_t /*code*/) {}
void NullSensors::link_revoked(Runtime&) {}
void NullSensors::status(Runtime&, status::StatusSources&) {}
void NullSensors::queue_reading(Runtime&, const local_sensors::OutItem&) {}
// Goes with queue_reading above, which drops its item: a caller that asks here first is told that
// local readings are not wanted.
bool NullSensors::takes_local_readings(Runtime&) { return false; }
void NullSensors::fetch_keys_now(Runtime&) {}
void NullSensors::keys_stale(Runtime&) {}
void NullSensors::tell_streams(Runtime&, const std::optional<std::string>&, bool) {}

void NullRemoteInput::lan_intake(Runtime&, LanInput&) {}
void NullRemoteInput::cloud_intake(Runtime&, CloudInput&) {}
void NullRemoteInput::stream_intake(Runtime&, StreamInputEvent&) {}
void NullRemoteInput::route_frame(Runtime&, Json&) {}
void NullRemoteInput::token_answer(Runtime&, InputTokenAnswer&) {}
void NullRemoteInput::supervise(Runtime&) {}
void NullRemoteInput::cancel_pointers(Runtime&) {}
void NullRemoteInput::refresh_tokens(Runtime&) {}
void NullRemoteInput::status(Runtime&, status::StatusSources&) {}
// False for whatever name is asked, the empty one included.
bool NullRemoteInput::offers(Runtime&, std::string_view) { return false; }
// The wall leader's usual wait before it sends a relayed frame again.
std::int64_t NullRemoteInput::relay_repeat_ms(Runtime&) { return 30; }

// Empty means this part has no wish for the camera, which differs from a wants object whose fields
// all say no.
std::optional<SensingCameraWants> NullSensorMode::camera_wants(Runtime&) { return std::nullopt; }
void NullSensorMode::calibration_save(Runtime&, CalibrationSave&) {}
void NullSensorMode::calibration_answer(Runtime&, CalibrationAnswer&) {}
void NullSensorMode::token_answer(Runtime&, SensorTokenAnswer&) {}
void NullSensorMode::channel_refused(Runtime&, SensorChannelRefused&) {}
void NullSensorMode::photo_uploaded(Runtime&, BoothPhotoUploaded&) {}
void NullSensorMode::load_report(Runtime&, Presence&) {}
void NullSensorMode::hand_frames(Runtime&, HandFrame&) {}
void NullSensorMode::calibration_frame(Runtime&, CalibrationFrame&) {}
void NullSensorMode::target_status(Runtime&, CameraTargetStatus&) {}
void NullSensorMode::shot_reply(Runtime&, SensorShotReply&) {}
void NullSensorMode::link_event(Runtime&, SensingLink&) {}
void NullSensorMode::upload_still(Runtime&, SensingStill&) {}
void NullSensorMode::relay_preview(Runtime&, SensingPreview&) {}
void NullSensorMode::supervise(Runtime&) {}
// The kind is not compared with anything, so an unknown command and a known one end alike: no
// effect, no reply, and the command document unchanged.
void NullSensorMode::command(Runtime&, const std::string& /*kind*/, Json& /*command*/) {}
void NullSensorMode::status(Runtime&, status::StatusSources&) {}
std::optional<std::string> NullSensorMode::sensing_id(Runtime&) { return std::nullopt; }
std::vector<std::string> NullSensorMode::sensing_targets(Runtime&) { return {}; }
std::optional<std::string> NullSensorMode::sensing_key(Runtime&) { return std::nullopt; }
void NullSensorMode::areas(Runtime&) {}
void NullSensorMode::apply(Runtime&) {}
void NullSensorMode::stage_realtime(Runtime&) {}

// fill_null_parts does not use this class. Commands given to it are dropped, and no event follows
// to say that they were done or recorded, so a test that waits for one would wait in vain.
void NullCommands::handle_command(Runtime&, Json&) {}
void NullCommands::commands_done(Runtime&, CommandsDone&) {}
void NullCommands::commands_recorded(Runtime&, CommandsRecorded&) {}
void NullCommands::stop(Runtime&) {}
void NullCommands::finish_stop(Runtime&) {}
std::optional<Json> NullCommands::status_snapshot(Runtime&) { return std::nullopt; }
// The batch is moved or copied in and destroyed unread on return; its commands are not passed on
// to handle_command one by one.
void NullCommands::handle_batch(Runtime&, std::vector<Json>) {}
bool NullCommands::monitor_on(Runtime&) { return false; }

}  // namespace bx_player::testing::null_parts

namespace bx_player::testing {

// Every part the test left empty gets its null part; the commands get the runtime's dispatcher.
runtime::RuntimeParts& fill_null_parts(runtime::RuntimeParts& parts) {
  // Testing the pointer first is what keeps the test's own part. With only the wall set, nine
  // parts are made and the wall pointer stays the same; a second call finds all ten set and
  // changes nothing.
  if (!parts.link) parts.link = std::make_shared<NullLink>();
  if (!parts.playback) parts.playback = std::make_shared<NullPlayback>();
  if (!parts.show) parts.show = std::make_shared<NullShow>();
  if (!parts.wall) parts.wall = std::make_shared<NullWall>();
  if (!parts.cache) parts.cache = std::make_shared<NullCache>();
  if (!parts.print) parts.print = std::make_shared<NullPrint>();
  if (!parts.sensors) parts.sensors = std::make_shared<NullSensors>();
  if (!parts.remote_input) parts.remote_input = std::make_shared<NullRemoteInput>();
  if (!parts.sensor_mode) parts.sensor_mode = std::make_shared<NullSensorMode>();
  // The exception among the ten: commands given to this set are really dispatched. A test that
  // wants them ignored puts a NullCommands here before it fills the rest.
  if (!parts.commands) parts.commands = std::make_shared<runtime::CommandDispatcher>();
  // The same object that came in, not a copy, so the call can stand inside a larger expression.
  // The reference lives as long as the caller's set does.
  return parts;
}
// The same, on a copy.
runtime::RuntimeParts with_null_parts(runtime::RuntimeParts parts) {
  // Fills the by-value copy, so the caller's set keeps its empty pointers. Parts that were already
  // set are shared between both sets, because copying the set copies pointers and not the parts
  // behind them.
  fill_null_parts(parts);
  // Returning the parameter by name moves it out. Returning the reference that fill_null_parts
  // gives back would copy the set again.
  return parts;
}

}  // namespace bx_player::testing
