#pragma once
// Sensor mode, the runtime's part: the record the main loop keeps while this
// computer senses for other screens, and its handlers. `apply` rebuilds the
// record when this computer's sensor key changed; the grants keep the
// realtime path of every target's input link open; the status and the
// calibration view describe the sensing to the health report and the setup page.
//
// Log lines carry the target `bx_player::runtime::sensor_mode`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bx_player/api/client.hpp"
#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/content/render/upload_policy.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/wall/hello_listener.hpp"
#include "bx_player/sensors/sensor_mode/booth_shots.hpp"
#include "bx_player/sensors/sensor_mode/state.hpp"

namespace bx_player::runtime::sensor_mode {

// What the main loop keeps for sensor mode.
struct SensorModeRecord {
  // SHA-256 of the applied key's JSON; empty while no configuration is applied.
  std::string sensor_key_digest;
  std::vector<SensedTarget> sensed_targets;  // target i keeps its hands under slot 200 + i
  std::optional<SensorModeConfig> sensor_config;
  std::optional<PendingShot> pending_shot;
  // Screens following this camera's booth preview: stage id to service ms.
  std::map<std::string, std::int64_t, std::less<>> preview_watchers;
  // The running upload of a shot: its id and its stop signal.
  std::optional<std::pair<std::string, std::shared_ptr<ShotStop>>> shot_stop;
  // The input link of each target, by stage id; dropping a handle ends its link.
  std::map<std::string, input_link::LinkHandle, std::less<>> target_links;
  std::shared_ptr<SensorShared> sensor_shared = std::make_shared<SensorShared>();
  // The hello listener on the venue network (only while LAN use is allowed),
  // and the addresses it trusts, which every input link reads.
  std::unique_ptr<lan::HelloListener> hello_listener;
  std::shared_ptr<input_link::LanTable> lan_peers = std::make_shared<input_link::LanTable>();
  // Raised by every applied configuration and every grant request.
  std::uint64_t sensor_generation = 0;
  // Unix ms at which the last refusal asked for grants again.
  std::int64_t grant_request_at_ms = 0;
  // The admission of remote input: the leader last acted on, the summary last applied.
  std::optional<std::string> admitted_leader;
  std::string admission_key;
  // ---- the feeds and the booth camera
  // Shot outcomes remembered for repeated shot commands.
  ShotOutcomes shot_outcomes;
  // Wall-clock Unix ms of the latest face report, and its face value.
  std::int64_t face_seen_at = 0;
  std::optional<double> face_share;
  // The counter of the presence facts' reading ids.
  std::uint32_t reading_counter = 0;

  // The applied configuration's sensor id; none while sensor mode is off.
  std::optional<std::string> sensor_id() const;
  // The target of that stage id (exact text); none when it is not one.
  const SensedTarget* target(std::string_view stage_id) const;
};

class SensorMode : public SensorModePart {
 public:
  SensorMode() = default;

  std::optional<SensingCameraWants> camera_wants(Runtime&) override;
  // ---- handlers of the runtime's events
  void calibration_save(Runtime&, CalibrationSave&) override;
  // A target's area was saved: it maps that target's hands from now on.
  void calibration_answer(Runtime&, CalibrationAnswer&) override;
  void token_answer(Runtime&, SensorTokenAnswer&) override;
  void channel_refused(Runtime&, SensorChannelRefused&) override;
  void supervise(Runtime&) override;
  void status(Runtime&, status::StatusSources&) override;
  std::optional<std::string> sensing_id(Runtime&) override;
  std::vector<std::string> sensing_targets(Runtime&) override;
  void areas(Runtime&) override;
  void apply(Runtime&) override;
  void stage_realtime(Runtime&) override;
  std::optional<std::string> sensing_key(Runtime&) override;
  // ---- the feeds (feeds.cpp)
  void load_report(Runtime&, Presence&) override;
  void hand_frames(Runtime&, HandFrame&) override;
  // Left inert, nothing posts it: a target's area changes only by a saved calibration (`calibration_answer`).
  void calibration_frame(Runtime&, CalibrationFrame&) override {}
  // Left inert, nothing posts it: the targets' state goes out in the sensing status and their facts.
  void target_status(Runtime&, CameraTargetStatus&) override {}
  // Left inert, nothing posts it: booth replies go straight onto the target's link (`send_booth_message`).
  void shot_reply(Runtime&, SensorShotReply&) override {}
  // The presence step of the targets that sense "presence" (no face value: the supervision's step).
  void step_target_presence(Runtime&, std::optional<double> face, std::optional<double> detect_ms);
  // The presence fact of the sensed target at that index, when one is due.
  void engagement_level(Runtime&, std::size_t index);
  // ---- the booth camera (booth.cpp)
  void link_event(Runtime&, SensingLink&) override;
  void upload_still(Runtime&, SensingStill&) override;
  void relay_preview(Runtime&, SensingPreview&) override;
  void photo_uploaded(Runtime&, BoothPhotoUploaded&) override;
  void command(Runtime&, const std::string& kind, Json& command) override;
  // Decides a shot and, when accepted, has the camera take it.
  ShotDecision take_shot(Runtime&, const SensorModeConfig& config, const ShotCommand& command);
  void drop_shot(Runtime&, const std::string& shot);
  // Offers a booth reply to that target's link without waiting.
  void send_booth_message(Runtime&, const std::string& stage_id, const booth_camera::CameraMessage& reply);
  void sync_booth_camera(Runtime&);
  // The booth step of the one-second supervision: lapsed watchers, expired shots.
  void booth_tick(Runtime&);
  // Tells the service that a shot failed (a task of its own).
  void report_refused_shot(Runtime&, const std::string& shot, const std::string& token, const std::string& reason);
  // Where a booth still may be uploaded (tests let their local hosts through).
  render::UploadPolicy upload_policy = render::standard_upload_policy();

  // ---- operations (main loop)
  // The sensing status; none while no configuration is applied.
  std::optional<Json> sensing_status(Runtime&);
  // Answers of the input-token request for `generation`.
  void publish_grants(Runtime&, std::uint64_t generation, ApiResult<Json> result);
  // A granted channel was refused: asks again, at most once per 10 s.
  void token_task(Runtime&);
  // Raises the generation and starts the input-token request after `delay_ms`.
  void request_grants(Runtime&, std::uint64_t delay_ms);
  // A save of a target's area: refused at once, or sent by a task of its own.
  void calibrate_request(Runtime&, const std::string& target, const Json& corners, Reply<JsonOrError> reply);

  // One link object per sensed target: the path its input link takes.
  Json link_report(Runtime&);
  // The delay left before the scheduled grant request; none when none is scheduled.
  std::optional<std::int64_t> grant_fetch_delay(Runtime&) const;

  SensorModeRecord& record() { return record_; }
  const SensorModeRecord& record() const { return record_; }

 private:
  void start_due_grant_fetch(Runtime&);
  // The reset of a changed key: the old targets, hands, links and grants go;
  // the new configuration's come (none: sensor mode ends).
  void reset(Runtime&, std::optional<SensorModeConfig> next);
  void start_links(Runtime&, const SensorModeConfig&);
  void stop_links(Runtime&);
  void start_hello_listener(Runtime&, const SensorModeConfig&);
  void stop_hello_listener(Runtime&);
  // This screen's admission of remote input, refreshed on every apply.
  void admission_refresh(Runtime&);

  SensorModeRecord record_;
  // The delayed grant request: when it is due (system clock) and its generation.
  std::optional<std::pair<std::int64_t, std::uint64_t>> grant_fetch_at_;
};

// The digest of a configuration's key; empty without one.
std::string configuration_digest(const std::optional<SensorModeConfig>& config);
// The area entries of the calibration view, one per sensed target.
Json calibration_areas(const std::vector<SensedTarget>& targets);
// The reply text of a refused save.
std::string calibration_refusal_text(const api::ApiError& error);
// The area the service stored: its answer's "target"."area" when it reads, else the one sent.
Json saved_area(const Json& answer, const Json& body);
// The save task: sends the checked body, reports the saved area, answers the requester.
void calibrate_input(const api::ApiClient& api, const std::string& target, Json body, const EventSender& events,
                     const Reply<JsonOrError>& reply);
// The input-token request; its answer goes to the main loop with its generation.
void fetch_input_token(const api::ApiClient& api, const EventSender& events, std::uint64_t generation);
// The frame poster of the input links: one batch to the service's frames route.
ApiResult<Json> post_input_frames(const api::ApiClient& api, Json body);
// The refusal watch of a granted channel (called by the realtime connection's task).
void channel_refused(SensorShared& shared, const std::string& target, const std::string& reason,
                     const EventSender& events);

}  // namespace bx_player::runtime::sensor_mode
