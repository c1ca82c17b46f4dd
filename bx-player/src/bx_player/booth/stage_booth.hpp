#pragma once
// What the stage hands the photo booth and how it reaches it: the booth's
// placement on each show selection, the zone entries of "booth.which", a
// booth view's touch read as a pointer, and `BoothDriver`, the one interface
// through which the runtime calls the booth host and its loop (the booth
// loop's driver in the program; `RecordingBoothDriver` records what it was
// asked, for the tests).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::booth_host {

using core_wasm::Json;

// A booth view's pointer message {"t": "pointer", "kind": "down" | "move" | "up" |
// "cancel", "x", "y"} with finite numbers: the kind and x, y bounded to 0 ... 1.
struct PointerTouch {
  std::string kind;
  double x = 0;
  double y = 0;
};
std::optional<PointerTouch> pointer_kind(const Json& message);

}  // namespace bx_player::booth_host

namespace bx_player::runtime {

struct Runtime;

// The booth part of one show selection, as the booth host takes it over.
struct BoothPlacement {
  std::optional<std::array<double, 4>> zone_rect;  // x, y, w, h as shares of the stage canvas
  std::string booth_key;                           // the manifest's "stage"."_id"; empty when none
  std::string device_id;                           // this screen's device id
  std::optional<std::string> facet_mode;
  std::optional<std::string> zone;  // the zone that holds the booth
  Json config = nullptr;            // the booth settings document
  std::int64_t clock_offset_ms = 0;
  bool has_camera = false;     // presence or hands want the camera, and this is no wall panel
  bool can_choose = false;     // the input configuration allows touch or hands
  bool camera_usable = false;  // the camera is allowed and no widget holds it
};
Json placement_json(const BoothPlacement& placement);

// The entry of one zone for "booth.which": {"zone_id", "booth", "facet_mode"};
// none when the stage document has no zone of that id.
std::optional<Json> zone_booth_entry(const zones::Zone& zone, const Json& stage_document, const Json& selection);

// The booth host and its loop, as the stage calls them on the main loop.
// Each operation carries out the booth's actions itself.
class BoothDriver {
 public:
  virtual ~BoothDriver() = default;
  // The booth part of a new show selection.
  virtual void apply_settings(Runtime&, const BoothPlacement&, bool content_changed, std::int64_t now) = 0;
  // One booth event (ticks, camera frames, faces, stills, engagement notices, task answers).
  virtual void booth_event(Runtime&, const BoothEvent&, std::int64_t now) = 0;
  // A story step that asks the booth for a shot.
  virtual void booth_shot_step(Runtime&, const Json& step, std::int64_t now) = 0;
  // The service's test flash: one flash at this colour temperature and strength.
  virtual void test_flash(Runtime&, double kelvin, double strength, std::int64_t now) = 0;
  // The camera became usable or unusable for the booth.
  virtual void camera_switched(Runtime&, bool usable, std::int64_t now) = 0;
  // The camera the booth waits for could not be opened.
  virtual void camera_open_failed(Runtime&, std::int64_t now) = 0;
  // The renderer page (no zone) or a zone view shows or stops showing the booth view.
  virtual void view_shown(Runtime&, const std::optional<std::string>& zone, bool shown, std::int64_t now) = 0;
  // A page's booth step ("booth_start", "booth_shoot", "booth_retry", "booth_keep", "booth_cancel", "booth_rect").
  virtual void page_message(Runtime&, const std::optional<std::string>& zone, const Json& message,
                            std::int64_t now) = 0;
  // The booth page attached its picture channel: the overlay state and pictures again.
  virtual void page_attached(Runtime&) = 0;
  // The booth page painted its first frame since it was placed.
  virtual void page_painting(Runtime&) = 0;
  // ---- what the stage reads of the booth
  virtual bool camera_usable() const = 0;
  virtual bool waits_for_camera() const = 0;
  virtual bool camera_borrowed() const = 0;
  virtual std::optional<camera::StillRequest> pending_still() const = 0;
  // The booth settings' "engagement_id" when their "mode" is "photobooth"; none otherwise.
  virtual std::optional<std::string> engagement_key() const = 0;
  // The remote booth camera's health entry at that Unix ms, for the status
  // snapshot; none while the booth drives no remote camera.
  virtual std::optional<Json> remote_camera_health(std::int64_t now) const = 0;
};

// The stage's input as the booth loop that drives its booth asks it.
class BoothStage {
 public:
  virtual ~BoothStage() = default;
  // Decides the camera's consumer again and starts or stops the camera threads.
  virtual void start_camera_threads(Runtime&) = 0;
  // The shared camera state while the camera threads run; none otherwise.
  virtual std::shared_ptr<camera::Shared> booth_camera() = 0;
  // Visitor activity for the interaction machine, from the source heard last.
  virtual void booth_activity(Runtime&) = 0;
};

// Stands in for the booth host: records every call as {"op", ...} and answers as set.
class RecordingBoothDriver : public BoothDriver {
 public:
  struct Answers {
    bool camera_usable = false;
    bool waits_for_camera = false;
    bool camera_borrowed = false;
    std::optional<camera::StillRequest> pending_still;
    std::optional<std::string> engagement_key;
    std::optional<Json> remote_camera_health;
  };
  Answers answers;

  void apply_settings(Runtime&, const BoothPlacement& placement, bool content_changed, std::int64_t now) override;
  void booth_event(Runtime&, const BoothEvent& event, std::int64_t now) override;
  void booth_shot_step(Runtime&, const Json& step, std::int64_t now) override;
  void test_flash(Runtime&, double kelvin, double strength, std::int64_t now) override;
  void camera_switched(Runtime&, bool usable, std::int64_t now) override;
  void camera_open_failed(Runtime&, std::int64_t now) override;
  void view_shown(Runtime&, const std::optional<std::string>& zone, bool shown, std::int64_t now) override;
  void page_message(Runtime&, const std::optional<std::string>& zone, const Json& message, std::int64_t now) override;
  void page_attached(Runtime&) override;
  void page_painting(Runtime&) override;
  bool camera_usable() const override { return answers.camera_usable; }
  bool waits_for_camera() const override { return answers.waits_for_camera; }
  bool camera_borrowed() const override { return answers.camera_borrowed; }
  std::optional<camera::StillRequest> pending_still() const override { return answers.pending_still; }
  std::optional<std::string> engagement_key() const override { return answers.engagement_key; }
  std::optional<Json> remote_camera_health(std::int64_t) const override { return answers.remote_camera_health; }

  std::vector<Json> calls() const;
  std::vector<Json> calls(std::string_view op) const;
  void clear();

 private:
  void record(Json call);
  mutable std::mutex lock_;
  std::vector<Json> calls_;
};

}  // namespace bx_player::runtime
