#pragma once
// The booth loop: carries out the booth host's actions on the runtime's main
// loop, in list order. It hands page messages, the overlay state and
// pictures to the host interface, borrows and hands back the screen's camera,
// orders stills, reports visitor activity, starts the request tasks and the
// photo upload, writes commands onto a remote camera's input stream, runs the
// booth face detector off the main loop and drives the 50 ms ticker.
// Whatever comes back (answers, ticks, faces, frames, stills) arrives as a
// BoothEvent, which `BoothLoopDriver::booth_event` hands to the host
// operation of its kind before running the returned actions again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "bx_player/booth/host/host.hpp"
#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/audience/detect.hpp"
#include "bx_player/content/render/upload_policy.hpp"
#include "bx_player/booth/booth_requests.hpp"
#include "bx_player/booth/booth_ticker.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "bx_player/booth/camera/booth_link.hpp"

namespace bx_player::runtime::booth_loop {

// The last non-empty picture handed to the page on one layer.
struct RememberedFrame {
  std::uint32_t seq = 0;
  Picture frame;
};

// The loop's own part of the runtime, written only by the loop.
struct LoopState {
  // The last overlay state handed to the host (none before the first; a held null hides).
  std::optional<Json> booth_overlay;
  std::map<std::uint8_t, RememberedFrame> booth_frames;
  bool camera_borrowed = false;
  std::optional<camera::StillRequest> pending_still;
  TickerGeneration ticker_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The booth's face detector, loaded on first use; one detection at a time.
  std::shared_ptr<presence::BoothSlot> booth_detector = std::make_shared<presence::BoothSlot>();
};

// What the loop reaches beyond the runtime record. `attach_stage` fills those
// unset from the stage's input; tests set their own.
struct LoopHooks {
  // The runtime decides the camera's consumer again and starts or stops the camera threads.
  std::function<void(Runtime&)> start_camera_threads;
  // The current shared camera state, when the camera threads run.
  std::function<std::shared_ptr<camera::Shared>(Runtime&)> camera_state;
  // Visitor activity for the interaction machine.
  std::function<void(Runtime&)> activity;
  // Writes a screen message onto a remote camera's input stream; unset: nothing is delivered.
  booth_host::SensorSender send_to_sensor;
  // Where photos may be uploaded.
  render::UploadPolicy upload_policy = render::standard_upload_policy();
};

class BoothLoopDriver : public BoothDriver {
 public:
  explicit BoothLoopDriver(LoopHooks hooks = {});
  ~BoothLoopDriver() override;

  // Takes the camera and interaction hooks that are unset from the stage's input.
  void attach_stage(const std::shared_ptr<BoothStage>& stage);

  booth_host::BoothHost host;
  LoopState loop;
  LoopHooks hooks;

  // Carries out every action, in order; a failing one never stops the rest.
  void run_actions(Runtime& rt, booth_host::BoothActions actions);

  // ---- BoothDriver
  void apply_settings(Runtime& rt, const BoothPlacement& placement, bool content_changed, std::int64_t now) override;
  void booth_event(Runtime& rt, const BoothEvent& event, std::int64_t now) override;
  void booth_shot_step(Runtime& rt, const Json& step, std::int64_t now) override;
  void test_flash(Runtime& rt, double kelvin, double strength, std::int64_t now) override;
  void camera_switched(Runtime& rt, bool usable, std::int64_t now) override;
  void camera_open_failed(Runtime& rt, std::int64_t now) override;
  void view_shown(Runtime& rt, const std::optional<std::string>& zone, bool shown, std::int64_t now) override;
  void page_message(Runtime& rt, const std::optional<std::string>& zone, const Json& message,
                    std::int64_t now) override;
  void page_attached(Runtime& rt) override;
  void page_painting(Runtime& rt) override;
  bool camera_usable() const override { return host.camera_usable; }
  bool waits_for_camera() const override { return host.camera_opening; }
  bool camera_borrowed() const override { return loop.camera_borrowed; }
  std::optional<camera::StillRequest> pending_still() const override { return loop.pending_still; }
  std::optional<std::string> engagement_key() const override;
  std::optional<Json> remote_camera_health(std::int64_t now) const override;

 private:
  void request_action(Runtime& rt, booth_host::BoothAction& action);
  std::unique_ptr<TickerClock> ticker_;
};

// What a remote camera's stream hands the booth (attached, a message, an
// opened preview) as the runtime's booth event of kind "remote_message"; a
// preview's picture travels beside the JSON, unopened and uncopied.
BoothEvent remote_camera_event(const sensor_http::BoothEvent& event);

// The answers of the booth face detector on a picture, as the booth event
// {"kind": "faces", "faces", "width", "height"}; none without a result.
std::optional<BoothEvent> detect_frame_faces(presence::BoothSlot& detector, const Picture& frame);

}  // namespace bx_player::runtime::booth_loop
