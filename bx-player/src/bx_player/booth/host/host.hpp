#pragma once
// The player side of the photo booth: `BoothHost`, the record that keeps a
// screen's booth (the core machine's record, the show's booth settings, the
// camera, crop, flash and overlay bookkeeping), and the host operations that
// feed the core's booth machine and turn its answers into `BoothAction`s.
//
// Every operation runs on the runtime's main loop, takes the record by
// reference and the current time `now` (Unix ms, local clock) and only
// appends actions: the booth loop carries them out (camera, pages, cloud).
// No operation blocks or does input or output of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime {
struct BoothPlacement;
}

namespace bx_player::booth_host {

using core_wasm::Json;

inline constexpr std::string_view log_target = "bx_player::booth_host";

// A JPEG picture shared by reference count between the host, the loop, the
// overlay and the face detector; never copied on its way.
using SharedJpeg = std::shared_ptr<const std::string>;
SharedJpeg share_jpeg(std::string bytes);

// ---------------------------------------------------------------- actions

namespace action {
// A message for the zone page of `zone`, or for the renderer page when none.
struct Message {
  std::optional<std::string> zone;
  Json msg;
};
// The overlay state of the booth view over the player window; none hides it.
struct Overlay {
  std::optional<Json> state;
};
// A picture for the booth page under `seq`; empty bytes clear the layer.
// Layers: 1 live frame, 2 still, 3 keepsake logo.
struct Frame {
  SharedJpeg frame;
  std::uint32_t seq = 0;
  std::uint8_t layer = 0;
};
// Borrow (true) or hand back (false) the screen's camera.
struct Camera {
  bool borrow = false;
};
// Order a still from the camera thread at `at` (Unix ms); no id cancels.
struct StillRequest {
  std::optional<std::string> id;
  std::int64_t at = 0;
};
// Somebody is busy at the booth (for the visitor-interaction machine).
struct Activity {};
struct FetchEngagement {
  std::string engagement_id;
};
// Upload the screen's own still and post it to the engagement.
struct UploadStill {
  std::string engagement_id;
  std::optional<std::string> zone;
  Json crop;
  std::string shot;
  SharedJpeg still;
};
// Announce a photo that the remote camera already uploaded.
struct PostRemoteShot {
  std::string engagement_id;
  std::optional<std::string> zone;
  Json crop;
  std::string upload_id;
  std::string shot;
};
// Ask the cloud to have the remote camera take the shot.
struct CloudShot {
  std::string engagement_id;
  Json body;
};
struct AskUploadStatus {
  std::string engagement_id;
  std::optional<std::string> zone;
  std::string shot;
};
struct FetchRemoteStill {
  std::string shot;
  std::string image_url;
};
struct CancelShot {
  std::string engagement_id;
  std::string shot;
  std::optional<std::string> zone;
};
// A screen message (the JSON object with its "t") for the remote camera's
// input stream of `sensor_id` and `target`.
struct RemoteCommand {
  std::string sensor_id;
  std::string target;
  Json message;
};
// Run the booth face detector on this frame, off the main loop.
struct DetectFaces {
  SharedJpeg frame;
};
struct FetchLogo {
  std::string url;
};
// Start (true) or stop (false) the 50 ms booth ticker.
struct Ticker {
  bool run = false;
};
}  // namespace action

// The order is the variant number.
using BoothAction =
    std::variant<action::Message, action::Overlay, action::Frame, action::Camera, action::StillRequest,
                 action::Activity, action::FetchEngagement, action::UploadStill, action::PostRemoteShot,
                 action::CloudShot, action::AskUploadStatus, action::FetchRemoteStill, action::CancelShot,
                 action::RemoteCommand, action::DetectFaces, action::FetchLogo, action::Ticker>;
using BoothActions = std::vector<BoothAction>;

// The variant's name ("Message", "Frame", ...).
std::string_view action_name(const BoothAction& action);
// The action as {"action": name, ...payload}; pictures as their byte count
// ("bytes") and, for tests, nothing else of them. For logs and tests.
Json action_json(const BoothAction& action);

// A failed cloud call as the request tasks report it: the error code, the
// error body (null when none) and the HTTP status when there was an answer.
struct ApiFailure {
  std::string code;
  Json body = nullptr;
  std::optional<int> status;
};
// The answer of a cloud call, or its failure.
using BoothResult = std::variant<Json, ApiFailure>;

// ---------------------------------------------------------------- the record

// Where a remote shot stands.
namespace shot_stage {
struct Requested {
  std::string_view via;  // "lan" or "cloud"
};
struct Busy {
  std::int64_t retry_at = 0;  // local ms
};
struct LanAck {
  std::int64_t deadline = 0;  // local ms
};
struct UploadWait {
  std::int64_t deadline = 0;  // local ms
};
struct StatusAsked {};
struct StillFetched {};
}  // namespace shot_stage
using ShotStage = std::variant<shot_stage::Requested, shot_stage::Busy, shot_stage::LanAck, shot_stage::UploadWait,
                               shot_stage::StatusAsked, shot_stage::StillFetched>;

// The one remote shot in flight.
struct PendingShot {
  std::optional<std::int64_t> shoot_at;    // server clock
  std::optional<std::int64_t> expires_at;  // server clock
  ShotStage stage = shot_stage::Requested{"cloud"};
  std::string shot;  // 32 lower-case hex digits
  std::optional<std::string> token;
  std::optional<std::string> upload_id;
  std::int64_t requested_at = 0;  // local ms
  bool busy_retried = false;
  bool sent_on_lan = false;
};
// A shot given up while its request's answer was still due.
struct AbandonedShot {
  std::string shot;
  std::string engagement_id;
  std::optional<std::string> zone;
};

struct BoothHost {
  // ---- the show's selection (replaced as a whole by apply_settings)
  std::optional<std::array<double, 4>> zone_rect;  // x, y, w, h on the stage
  std::string booth_key;                           // the stage's id: the booth's target without a zone
  std::string device_id;
  std::optional<std::string> facet_mode;
  std::optional<std::string> zone;  // the zone carrying the booth; none: the renderer draws it
  Json config = nullptr;            // the show's booth block
  std::int64_t clock_offset_ms = 0;  // shared clock minus local clock
  bool has_camera = false;
  bool can_choose = false;
  bool camera_usable = false;

  // ---- core state
  Json settings = nullptr;  // settled settings; the booth is on while this is an object
  Json camera = nullptr;    // the remote camera device, or null for the screen's own camera
  Json machine;             // the booth machine record
  std::string lang = "de";

  // ---- engagement
  std::optional<Json> engagement;
  std::optional<std::int64_t> engagement_asked_at;
  std::optional<std::string> logo_url;
  bool logo_ready = false;
  std::uint32_t logo_seq = 0;

  // ---- shots and camera
  std::optional<PendingShot> pending;
  std::vector<AbandonedShot> abandoned;  // at most 4, oldest first
  std::optional<std::string> still_id;
  std::optional<std::int64_t> last_flash_at;
  Json face_boxes = Json::array();
  double frame_w = 0;
  double frame_h = 0;
  std::int64_t faces = 0;
  bool faces_ok = true;
  std::optional<Json> crop;
  std::int64_t crop_at = 0;
  bool camera_open = false;
  bool camera_opening = false;
  bool ticking = false;
  bool posting = false;
  std::int64_t activity_at = 0;
  bool remote_preview = false;
  std::int64_t preview_renew_at = 0;
  bool remote_lan = false;
  bool remote_live = false;
  std::int64_t remote_frame_at = 0;

  // ---- frames and overlay
  std::uint32_t frame_seq = 0;  // shared by live frames, stills and the logo
  bool live_shown = false;
  std::int64_t detect_at = 0;
  std::optional<Json> still_crop;  // set together with still and still_seq
  SharedJpeg still;
  std::uint32_t still_seq = 0;
  std::optional<Json> rect;   // the booth page's camera window, in stage terms
  std::optional<Json> flash;  // the shot flash record
  std::optional<Json> test;   // the test flash record
  Json words = nullptr;
  std::string words_lang;
  std::vector<std::string> zones;  // zone views that show the booth
  bool publish_unzoned = false;    // the renderer shows the booth
  std::optional<std::string> last_zone_view;
  std::optional<std::string> last_overlay;

  // ---- the booth page over the player window
  // A booth page paints the overlay state: set when a page tells of its
  // first painted frame while an overlay is up, cleared when the overlay is
  // hidden (the view goes with its page).
  bool page_ready = false;
  // The command's moment of a test flash that waits for the booth page: a
  // view made for the flash loads its page and is placed first, and a curve
  // timed from the command would be over before the page paints it.
  std::optional<std::int64_t> test_held_since;

  // An idle booth; `machine` is the idle machine of time 0.
  BoothHost();
};

// ---------------------------------------------------------------- core access

// Calls a core operation; an error is logged ("[booth] {op}: {error}") and answers null.
Json core_op(std::string_view op, Json input);
// The "booth.constants" answer, asked once per process (null when it failed).
const Json& booth_constants();
// A constant of the cached constants' `group`: a JSON integer within the signed
// 64-bit range, else the default.
std::int64_t booth_constant(std::string_view group, std::string_view key, std::int64_t fallback);
// The same in the "remote" group.
std::int64_t remote_constant(std::string_view key, std::int64_t fallback);

// The machine's "phase" text; "idle" when it has none.
std::string phase(const BoothHost& host);
// The machine record of an idle booth since `now`.
Json initial_machine(std::int64_t now);

// ---------------------------------------------------------------- operations

// Feeds one booth event ({"type", ...}) to the machine; a change runs its effects.
void step(BoothHost& host, const Json& event, std::int64_t now, BoothActions& out);
// Puts a still on the overlay (layer 2) under the next sequence number.
void store_still(BoothHost& host, SharedJpeg jpeg, Json crop, BoothActions& out);

struct JpegSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
// The size in a JPEG's frame header; none when the bytes are no readable JPEG.
std::optional<JpegSize> jpeg_info(std::string_view bytes);

// View and overlay: sends the zone view and the overlay state when their text changed.
void publish_view(BoothHost& host, std::int64_t now, BoothActions& out);
// The overlay state; none when nothing is to be shown.
std::optional<Json> view_model(BoothHost& host, std::int64_t now);
// The "booth.text" of a key in a language, or null.
Json booth_text(std::string_view lang, std::string_view key);
// The flash record of a "booth.flash" answer and the flash moment.
Json effect_levels(const Json& answer, std::int64_t at);
// The keepsake date of a Unix ms moment in a language ("5. März 2026",
// "5 mars 2026", "March 5, 2026"); empty outside the calendar's range.
std::string keepsake_date(std::int64_t at_ms, std::string_view lang);

// The show's selection: settles the settings, cancels a booth that cannot go on.
BoothActions apply_settings(BoothHost& host, const runtime::BoothPlacement& selection, bool content_changed,
                            std::int64_t now);

// Page events: a booth page's message, and whether a view shows the booth.
BoothActions handle_message(BoothHost& host, const std::optional<std::string>& zone, const Json& msg,
                            std::int64_t now);
// A page's rectangle inside the booth's zone (x, y, w, h of the stage) in stage
// terms: a missing or non-numeric part counts 0, a non-finite result is null.
Json rect_on_stage(const Json& rect, const std::array<double, 4>& zone_rect);
BoothActions set_view_shown(BoothHost& host, const std::optional<std::string>& zone, bool shown, std::int64_t now);
// The booth page over the player window painted its first frame (it shows
// the overlay state that is up): a test flash held for it starts now, its
// whole curve from this moment.
BoothActions page_painting(BoothHost& host, std::int64_t now);

// The screen's own camera.
BoothActions camera_frame(BoothHost& host, SharedJpeg frame, std::int64_t now);
BoothActions camera_open_failed(BoothHost& host, std::int64_t now);
BoothActions still_taken(BoothHost& host, const std::string& id, SharedJpeg still, std::int64_t now);
void camera_switched_off(BoothHost& host, std::int64_t now, BoothActions& out);
// NaN or infinite kelvin / strength mean absent. Without a booth page that
// paints the flash is held for it (`page_painting`), at most 10 s.
BoothActions test_flash(BoothHost& host, double kelvin, double strength, std::int64_t now);
// Whether a test flash still waits for its page at `now`; past the wait it
// waits no more (and says so in the log).
bool test_flash_waits(BoothHost& host, std::int64_t now);

// Engagement status.
BoothActions engagement_notice(BoothHost& host, const std::string& engagement_id, std::int64_t now);
// `answer`: the cloud's answer; none when the fetch failed or gave no value.
BoothActions engagement_answer(BoothHost& host, const std::string& engagement_id, const std::optional<Json>& answer,
                               std::int64_t now);
// The reason of "booth.unavailable" (a text), or null when the booth is usable.
Json unavailable_view(const BoothHost& host);

// Faces found on a camera frame of `width` x `height` pixels.
BoothActions faces_crop(BoothHost& host, double width, double height, const Json& faces, std::int64_t now);
// One easing step of the live crop (part of the tick).
void ease_crop(BoothHost& host, std::int64_t now);

// The effects of a machine change.
void flash_and_effects(BoothHost& host, const Json& before, const Json& after, std::int64_t now,
                       BoothActions& out);

// One 50 ms tick of a busy booth.
BoothActions tick(BoothHost& host, std::int64_t now);

// The zone page's booth view ("booth.view"), or none.
std::optional<Json> view_label(BoothHost& host, std::int64_t now);
// The keepsake logo picture that a FetchLogo asked for.
BoothActions logo_image(BoothHost& host, const std::string& url, SharedJpeg picture, std::int64_t now);

// ---------------------------------------------------------------- remote camera and posting

// The settings' "engagement_id" when it is a non-empty text.
std::optional<std::string> engagement_id(const BoothHost& host);
struct CameraTarget {
  std::string sensor_id;
  std::string target;  // the zone, else the booth key
};
// The remote camera's sensor id with the target of commands to it; none without one.
std::optional<CameraTarget> camera_target(const BoothHost& host);
// The screen message that switches the remote camera's preview for `booth`.
Json preview_message(bool on, const std::string& booth);

// Shot scheduling of a remote camera (its requests, answers and deadlines).
void plan_shot_timing(BoothHost& host, std::int64_t now, bool keep_id, BoothActions& out);
void abandon_shot(BoothHost& host, BoothActions& out);
void ask_upload_status(BoothHost& host, const std::string& shot, BoothActions& out);
// Removes the still on show (a cleared layer 2).
void drop_still(BoothHost& host, BoothActions& out);
// Sends the pending shot through the cloud.
void send_via_cloud(BoothHost& host, BoothActions& out);

// Writes a screen message onto a remote camera's input stream: true when the
// stream took it. The loop sets it (the sensor endpoint's sender).
using SensorSender = std::function<bool(const std::string& sensor_id, const std::string& target, const Json& message)>;
// A `RemoteCommand` the stream did not take: the remote camera is off the local
// link; a shot waiting for its acknowledgement goes through the cloud; the view
// is published again.
void remote_command_undelivered(BoothHost& host, std::int64_t now, BoothActions& out);

// The "post" effect: upload the screen's still, or announce the remote camera's photo.
void post_photo(BoothHost& host, std::int64_t now, BoothActions& out);

}  // namespace bx_player::booth_host
