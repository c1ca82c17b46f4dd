#pragma once
// Everything sent to the runtime's main loop: one RuntimeEvent per happening,
// from the shell (page messages, notices), from the runtime's own request
// tasks, the realtime channel, the LAN, the content cache, the sensor
// endpoint, the camera threads, the booth loop and the runtime's timers.
// Texts are UTF-8; times are Unix milliseconds.

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/api/error.hpp"
#include "bx_player/api/session.hpp"
#include "bx_player/loop/sound.hpp"
#include "core_wasm/base/json.hpp"

// What an input stream of the local sensor endpoint hands the runtime (its own record).
namespace bx_player::sensor_http {
struct StreamInput;
}

namespace bx_player::runtime {

using api::ApiResult;
using core_wasm::Json;

// A one-shot answer channel: the main loop answers exactly once, or drops it
// (the waiting side then sees a broken promise). Copies share one answer.
template <class T>
class Reply {
 public:
  Reply() : state_(std::make_shared<State>()) {}
  // The waiting side; take it once, before the reply travels.
  std::future<T> receiver() const { return state_->promise.get_future(); }
  // True for the first answer; later answers are dropped.
  bool send(T value) const {
    bool expected = false;
    if (!state_->sent.compare_exchange_strong(expected, true)) return false;
    state_->promise.set_value(std::move(value));
    return true;
  }

 private:
  struct State {
    std::promise<T> promise;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<State> state_;
};

// A JSON value or an error text: the calibration save's answer.
using JsonOrError = std::variant<Json, std::string>;

// ---------------------------------------------------------------- from the shell

// A message of the renderer page (command bx_render).
struct RenderMessage {
  Json message;
};
// The renderer page has loaded.
struct RendererLoaded {
  std::optional<std::string> bundle;  // the renderer bundle's version
  std::optional<std::string> sha256;  // its digest
  bool custom = false;                // a workspace renderer, not the stock one
};
// The machine's address list changed (online: it is not empty), or the user asked to reconnect.
struct NetworkChanged {
  bool online = false;
};
// Ends the main loop; events queued behind it are never handled.
struct Stop {};
// A zone message of the zones page (command bx_zone).
struct ZoneMessage {
  std::string zone;
  Json msg;
};
// The zones page reports it has loaded.
struct ZonesLoaded {};
// The shell has built or rebuilt the player's views.
struct ViewsReady {};
// The setup page saves an input calibration (sensor mode); answered once on `reply`.
struct CalibrationSave {
  std::string target;
  Json corners;
  Reply<JsonOrError> reply;
};
// A pointer message of the booth view.
struct BoothPointer {
  Json message;
};
// The booth view has attached its picture channel (the shell keeps the channel).
// `painting`: the page tells of its first painted frame since it was placed.
struct BoothAttach {
  bool painting = false;
};
// A cloud command given locally (menu, setup page).
struct LocalCommand {
  Json command;
};
// The page extensions changed; apply them again.
struct ExtensionsChanged {};
// A widget's web view asked for camera or microphone access.
struct WidgetMedia {};
// A sound the shell played has stopped sounding by itself: it played to its
// end, or it could not be played at all. `play` is its play's number.
struct SoundEnded {
  std::string id;
  std::uint64_t play = 0;
};

// ---------------------------------------------------------------- answers of request tasks

struct SessionStarted {
  ApiResult<api::Session> result;
};
struct ClockSample {
  std::int64_t sent_at = 0;      // local Unix ms just before the request
  std::int64_t server_now = 0;   // the service's time from the answer
  std::int64_t received_at = 0;  // local Unix ms after the answer
  bool operator==(const ClockSample&) const = default;
};
struct ClockSamples {
  std::vector<ClockSample> samples;  // 0 to 3, in the order taken
};
struct ManifestAnswer {
  ApiResult<Json> result;
  std::int64_t started_at = 0;
};
// The wall leader's manifest, read over the LAN; `verified`: from a leader
// whose hellos verified with the wall's keys.
struct LanManifest {
  Json manifest;
  bool verified = false;
};
struct DataAnswer {
  ApiResult<std::optional<Json>> result;  // a good result may be no document
};
struct ProgramAnswer {
  std::string key;
  ApiResult<Json> result;
  std::optional<std::string> story_id;
  std::optional<std::string> session_id;
  std::int64_t started_at = 0;
};
struct SessionMediaAnswer {
  std::string session_id;
  ApiResult<Json> result;
};
// A zone's programme fetch.
struct ZoneFetchAnswer {
  std::string zone;
  std::string key;
  ApiResult<Json> result;
  std::optional<std::string> story_id;
  std::optional<std::string> session_id;
  std::int64_t started_at = 0;
};
// A zone's session-media fetch.
struct ZoneMediaAnswer {
  std::string zone;
  std::string session_id;
  ApiResult<Json> result;
};
struct HeartbeatAnswer {
  ApiResult<Json> result;
  std::int64_t started_at = 0;
};
struct DueAnswer {
  ApiResult<Json> result;
};
// What the combined sync request asked for besides the heartbeat.
struct SyncWants {
  bool manifest = false;
  bool data = false;
  bool due = false;
  bool operator==(const SyncWants&) const = default;
};
struct SyncAnswer {
  ApiResult<Json> result;
  std::optional<Json> heartbeat;  // the report that went into the request
  SyncWants wants;
  std::int64_t started_at = 0;
};
// The command runner and the acknowledgement task have finished; `not_run`
// holds the ids of held device commands that were not handed to their runner.
struct CommandsDone {
  std::vector<std::string> not_run;
};
// What became of the record of the commands a batch took (its batch number):
// it is on the disk, its write failed, or it did not end within its bound.
struct CommandsRecorded {
  enum class Record { written, failed, late };
  std::uint64_t batch = 0;
  Record record = Record::written;
};
// The host has carried out a device-level command.
struct DeviceCommandDone {
  std::string id;
  std::string kind;
  std::string message;
  bool ok = false;
};
struct PlayedAnswer {
  std::optional<std::string> session_key;
};
struct SensorKeysAnswer {
  ApiResult<Json> result;
};
struct ReadingsAnswer {
  std::vector<std::string> ids;
  ApiResult<Json> result;
};
// The cloud input tokens of the stage.
struct InputTokenAnswer {
  ApiResult<Json> result;
};
// Sensor mode's input token, with the generation its request was started for.
struct SensorTokenAnswer {
  ApiResult<Json> result;
  std::uint64_t generation = 0;
};
// An input calibration was saved for a sensed target.
struct CalibrationAnswer {
  std::string target;
  Json area;
};
// Sensor mode's booth photo upload has ended.
struct BoothPhotoUploaded {
  std::string shot;
  std::optional<std::string> error;
};

// ---------------------------------------------------------------- realtime channel, LAN, wall sync

// A message of a wall-sync transport: "realtime", or the LAN transport's name.
struct RealtimeMessage {
  Json message;
  std::string transport;
};
struct PresenceLeave {
  std::string device;
  std::string transport;
};
// The realtime channel went up or down.
struct RealtimeState {
  bool up = false;
};
// A wall-sync message to send over the "lan" transport.
struct LanSyncMessage {
  Json message;
};
// Signed input from the venue network.
struct LanInput {
  Json input;
};
// Input relayed through the service.
struct CloudInput {
  Json input;
};
// The live line's next change is due.
struct LiveLineTick {
  std::uint64_t timer = 0;  // the generation of the timer that fired
};
// The show selection asked to run again now.
struct SelectShow {};

// ---------------------------------------------------------------- cache, sensors, camera, booth, timers

struct FetchFailure {
  std::string code;
  std::string message;
};
// A content download: success (no failure) or a failure.
struct FetchReport {
  std::optional<FetchFailure> failure;
};
// The cache's downloads changed what can play.
struct CacheChanged {};
// The staged manifest's assets are all in the cache.
struct StagedReady {};
// A reading the local sensor endpoint took; the endpoint waits on `reply`.
struct SensorReading {
  Json reading;
  Reply<Json> reply;
};
// The camera's audience presence figures.
struct Presence {
  std::optional<double> face;
  double detect_ms = 0;
};
// The status of the camera threads.
struct CameraStatus {
  Json status;
};
// A booth status from the camera threads.
struct BoothStatus {
  Json status;
};
// One hand the camera found: landmarks [x, y, z] with x and y as fractions of
// the picture's width and height.
struct HandResult {
  std::string handedness;
  std::vector<std::array<double, 3>> landmarks;
  double score = 0;
};
// The hands found in one camera frame.
struct HandFrame {
  std::vector<HandResult> hands;
  double now_ms = 0;  // the frame's time, Unix ms, strictly increasing
  double aspect = 0;  // the picture's width over its height
  bool gated = false;  // the face gate governs hand detection for this frame
};
struct CalibrationFrame {
  Json result;
};
// The status of one sensed target.
struct CameraTargetStatus {
  Json status;
};
struct SensorShotReply {
  Json reply;
};
// A granted realtime channel of sensor mode was refused.
struct SensorChannelRefused {
  Json refusal;
};
// News of a sensed target's input link: "engaged" (flag), "keys_stale",
// "booth" (a booth request) or "connected" (flag).
struct SensingLink {
  std::string what;
  std::string stage_id;
  bool flag = false;
  Json booth;
};
// A still of the camera for a remote booth shot.
struct SensingStill {
  std::string shot;
  std::shared_ptr<const std::string> jpeg;
};
// One booth preview item of the camera, shared by every receiver.
struct SensingPreview {
  std::shared_ptr<const Json> item;
};
// An event of the photo booth.
struct BoothEvent {
  Json event;
  // The picture of a camera frame or still, shared with the camera threads.
  std::shared_ptr<const std::vector<std::uint8_t>> frame;
  // A picture the booth's own tasks fetched (a remote camera's photo, the keepsake logo).
  std::shared_ptr<const std::string> picture = nullptr;
};
// A message of the stage's public realtime channel.
struct StoryStep {
  Json message;
};
// A message of the stage's private realtime channel.
struct StoryStepSynced {
  Json message;
};
// A sound request planned by the audio timers, with the version of its
// planned sound and the audio generation it was planned in.
struct AudioAction {
  SoundRequest request;
  std::optional<std::string> version;
  std::uint64_t generation = 0;
};
// The print station wants an early heartbeat.
struct Wake {};
// An input stream of the local sensor endpoint opened, delivered a verified
// frame or ended.
// The input is the endpoint's record, held by pointer (never null once sent).
struct StreamInputEvent {
  std::shared_ptr<sensor_http::StreamInput> input;
};

using RuntimeEvent = std::variant<
    // from the shell
    RenderMessage, RendererLoaded, NetworkChanged, Stop, ZoneMessage, ZonesLoaded, ViewsReady, CalibrationSave,
    BoothPointer, BoothAttach, LocalCommand, ExtensionsChanged, WidgetMedia, SoundEnded,
    // answers of request tasks
    SessionStarted, ClockSamples, ManifestAnswer, LanManifest, DataAnswer, ProgramAnswer, SessionMediaAnswer,
    ZoneFetchAnswer, ZoneMediaAnswer, HeartbeatAnswer, DueAnswer, SyncAnswer, CommandsDone, CommandsRecorded,
    DeviceCommandDone, PlayedAnswer, SensorKeysAnswer, ReadingsAnswer, InputTokenAnswer, SensorTokenAnswer,
    CalibrationAnswer, BoothPhotoUploaded,
    // realtime channel, LAN, wall sync
    RealtimeMessage, PresenceLeave, RealtimeState, LanSyncMessage, LanInput, CloudInput, LiveLineTick, SelectShow,
    // cache, sensors, camera, booth, timers
    FetchReport, CacheChanged, StagedReady, SensorReading, Presence, CameraStatus, BoothStatus, HandFrame,
    CalibrationFrame, CameraTargetStatus, SensorShotReply, SensorChannelRefused, SensingLink, SensingStill,
    SensingPreview, BoothEvent, StoryStep, StoryStepSynced, AudioAction, Wake,
    // the local sensor endpoint's input streams
    StreamInputEvent>;

// The kind's name, as in the code ("RenderMessage"), for logs and tests.
std::string_view event_name(const RuntimeEvent& event);

}  // namespace bx_player::runtime
