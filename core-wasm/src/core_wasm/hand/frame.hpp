#pragma once
// The frame operation ("hand.frame"): the hands of one camera picture turned
// into hand input for one screen, with the screen's hand tracker and presence
// machine kept by the core between frames under the screen's slot number; and
// "hand.forget", which drops a slot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "core_wasm/audience/presence.hpp"
#include "core_wasm/hand/hand.hpp"
#include "core_wasm/hand/calibration.hpp"
#include "core_wasm/hand/hand_track.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::calibration {

// The memory of one screen between its frames.
struct FrameSlot {
  hand::HandStepper stepper;
  std::optional<presence::State> presence;  // none: the next step starts a fresh machine
  bool face_near = false;                   // the presence machine's last near
};

// The process-wide slot memory of the frame operation: at most 16 slots behind
// one lock. An unexpected fault while the lock is held poisons the memory for
// the rest of the process: frames are then refused and nothing is forgotten.
class FrameSlots {
 public:
  static constexpr std::size_t capacity = 16;

  // Takes the lock and runs work(*this) unless the memory is poisoned; an
  // exception leaving `work` poisons it and goes on to the caller. False when
  // the memory was poisoned (work not run).
  template <class Work>
  bool locked(Work&& work) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      work(*this);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // With the lock held: the slot's entry, made when missing. A new slot when
  // 16 are held evicts the one with the smallest number first.
  FrameSlot& slot_for_frame(std::uint32_t slot);
  // With the lock held: drops the slot's entry; whether there was one.
  bool remove(std::uint32_t slot);
  // With the lock held: the entry of a slot, or none.
  const FrameSlot* find(std::uint32_t slot) const;
  std::size_t size() const { return slots_.size(); }
  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Called by the frame operation with the lock held, before its slot is
  // looked up: lets a test fault under the lock. Empty in the player.
  std::function<void(std::uint32_t slot)> on_frame;

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::uint32_t, FrameSlot> slots_;
};

// The slot memory the operations use.
FrameSlots& frame_slots();

// Puts `slots` in place of the process's slot memory while it lives (tests).
class ScopedFrameSlots {
 public:
  explicit ScopedFrameSlots(FrameSlots& slots);
  ~ScopedFrameSlots();
  ScopedFrameSlots(const ScopedFrameSlots&) = delete;
  ScopedFrameSlots& operator=(const ScopedFrameSlots&) = delete;

 private:
  FrameSlots* previous_;
};

// ---------------------------------------------------------------- the frame

// A member whose null and absence differ: absent stays none, null is kept.
struct PresentKind {
  using type = std::optional<Json>;
  type operator()(Json& v) const { return std::move(v); }
  Json write(const type& o) const { return o ? *o : Json(nullptr); }
};

// The frame's time drives the tracker: a finite number.
struct FiniteKind {
  using type = double;
  type operator()(Json& v) const;
  Json write(type d) const;
};

// The input of "hand.frame".
struct FrameInput {
  std::uint32_t slot = 0;
  double now = 0.0;
  std::optional<double> at;        // presence time; `now` when none
  Json hands;                      // only an array is used
  hand::Canvas canvas;
  std::optional<double> aspect;    // camera width / height
  Json stage;                      // the stage's hand settings object
  Json trial;                      // a calibration under trial (not null)
  Json tuning;                     // tuning overrides (an object)
  std::optional<double> max_hands;
  std::optional<Json> face;        // absent: presence not stepped; null: no face
  bool face_on = false;
  bool reset = false;
  bool measure = false;
  Json steering;                   // "move", "tilt" or "hybrid" overrides the stage's
};

// What one frame runs with: the settings, presence source and calibration of
// the stage (or the trial), the tuning with the calibration applied, the aspect.
struct FrameSetup {
  hand::HandSettings settings;
  PresenceSource presence_by = PresenceSource::unset;
  std::optional<CalibrationRecord> record;
  hand::HandTuning tuning;
  double aspect = 1.0;
  double min_face = 0.1;  // the face threshold handed to presence
};
FrameSetup setup_frame(const FrameInput& in);

// The reset of a frame's `reset`: confirmed active tracks are remembered (one
// memory entry per hand, the newest kept), all tracks dropped, closing 0 and
// seeing false; pointer and built tuning stay.
void reset_stepper(hand::HandStepper& stepper);

// "hand.frame": the answer of one frame, or the text of an unreadable landmark
// or of a poisoned slot memory.
Result<Json> frame(FrameInput in);
// "hand.forget" (any value): {"released": bool}, or its refusal.
Result<Json> forget_op(std::string_view op, Json&& input);

}  // namespace core_wasm::calibration

namespace core_wasm::reader {
template <>
struct Spec<calibration::FrameInput> {
  using R = calibration::FrameInput;
  static constexpr std::string_view name = "FrameInput";
  static constexpr auto fields = std::tuple{
      required("slot", &R::slot, u32),
      required("now", &R::now, calibration::FiniteKind{}),
      position("at", &R::at),
      position("hands", &R::hands),
      required("canvas", &R::canvas),
      field("aspect", &R::aspect),
      field("stage", &R::stage),
      field("trial", &R::trial),
      field("tuning", &R::tuning),
      field("max_hands", &R::max_hands),
      field("face", &R::face, calibration::PresentKind{}),
      field("face_on", &R::face_on),
      field("reset", &R::reset),
      field("measure", &R::measure),
      field("steering", &R::steering)};
};
}  // namespace core_wasm::reader
