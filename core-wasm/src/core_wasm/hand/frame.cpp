/*
 * Runs one camera picture through the tracker and presence machine stored for a screen, and builds
 * the JSON answer. The frame operation first merges stage, tuning and calibration into a
 * FrameSetup and parses the hands, both before taking the lock, so an unreadable hand leaves the
 * slot untouched. Under the lock it steps the tracker, then presence, then assembles the answer
 * from both. The slot memory is shared by all callers and reached through frame_slots(), which
 * forget_op uses as well.
 */
#include "core_wasm/hand/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/hand/calibration.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"
#include "core_wasm/op.hpp"
#include "core_wasm/base/reader.hpp"

namespace core_wasm::calibration {

using hand::clamp;
using hand::number_or_null;

// ---------------------------------------------------------------- slot memory

FrameSlot& FrameSlots::slot_for_frame(std::uint32_t slot) {
  // The map is ordered by number, so begin() is the smallest slot. Testing for the slot first
  // keeps a known screen from evicting another: with 1 to 16 held, a frame for 5 drops nothing and
  // one for 17 drops 1.
  if (slots_.size() >= capacity && !slots_.contains(slot)) slots_.erase(slots_.begin());
  return slots_[slot];
}

bool FrameSlots::remove(std::uint32_t slot) { return slots_.erase(slot) > 0; }

// Never creates an entry, unlike slot_for_frame. The pointer is good only until the entry is
// erased, so it should not outlive the lock.
const FrameSlot* FrameSlots::find(std::uint32_t slot) const {
  auto it = slots_.find(slot);
  return it == slots_.end() ? nullptr : &it->second;
}

namespace {

// Built on first use; the language makes that initialisation happen once even with several
// threads.
FrameSlots& process_slots() {
  static FrameSlots slots;
  return slots;
}

// Null means no replacement is installed and the process's own memory is used.
std::atomic<FrameSlots*> current_slots{nullptr};

}  // namespace

FrameSlots& frame_slots() {
  FrameSlots* installed = current_slots.load(std::memory_order_acquire);
  return installed ? *installed : process_slots();
}

// The exchange installs the new memory and keeps the old pointer in one step. Nested scopes must
// end in reverse order for each to restore the right one.
ScopedFrameSlots::ScopedFrameSlots(FrameSlots& slots)
    : previous_(current_slots.exchange(&slots, std::memory_order_acq_rel)) {}

ScopedFrameSlots::~ScopedFrameSlots() { current_slots.store(previous_, std::memory_order_release); }

void reset_stepper(hand::HandStepper& stepper) {
  // The tracks are taken out first because the loop needs them after the stepper's list is
  // emptied.
  std::vector<hand::Track> old = std::move(stepper.tracks);
  stepper.tracks.clear();
  for (const auto& track : old) {
    if (!track.confirmed || !track.active) continue;
    // Removing the hand's older entry before adding the new one keeps one per hand; if two tracks
    // share a hand, the later in the list wins.
    std::erase_if(stepper.memory, [&](const hand::Remembered& r) { return r.hand == track.hand; });
    hand::Remembered r;
    r.hand = track.hand;
    // The time the hand was last seen, not the time of the reset.
    r.at = track.seen_at;
    r.x = track.cursor.x;
    r.y = track.cursor.y;
    stepper.memory.push_back(r);
  }
  stepper.closing = 0.0;
  stepper.seeing = false;
}

// ---------------------------------------------------------------- input

double FiniteKind::operator()(Json& v) const {
  const double d = reader::f64(v);
  if (!std::isfinite(d)) reader::invalid_value(v, "a finite number");
  return d;
}

Json FiniteKind::write(double d) const { return reader::f64.write(d); }

// ---------------------------------------------------------------- steps

FrameSetup setup_frame(const FrameInput& in) {
  // Later steps override earlier ones: stage settings, then tuning, then the calibration on top of
  // both, with max_hands and steering from the frame itself.
  FrameSetup a;
  // A missing, zero, negative or NaN aspect gives 1.
  a.aspect = in.aspect && *in.aspect > 0.0 ? *in.aspect : 1.0;
  StageHands stage = settings_from_calibration(in.stage, a.aspect);
  a.settings = std::move(stage.settings);
  a.presence_by = stage.presence_by;
  // A trial replaces the stage's calibration as a whole. If it cannot be read the record is empty;
  // the stage's own is not used instead.
  a.record = in.trial.is_null() ? std::move(stage.calibration) : read_calibration(in.trial);

  a.tuning = in.tuning.is_object() ? hand::tuning_from_value(in.tuning) : hand::HandTuning{};
  if (a.record) {
    if (a.record->pinch) {
      a.tuning.pinch.close = (*a.record->pinch)[0];
      a.tuning.pinch.open = (*a.record->pinch)[1];
    }
    if (a.record->tilt) {
      const auto& t = *a.record->tilt;
      a.tuning.tilt.neutral_x = t[0];
      a.tuning.tilt.neutral_y = t[1];
      a.tuning.tilt.range_x = t[2];
      a.tuning.tilt.range_y = t[3];
    }
  }
  if (in.max_hands) {
    // Rounded into 1 ... 2, then allowed only to lower the tuning's limit: 5 becomes 2, and stays
    // 1 where the tuning permits one hand.
    const double m = clamp(std::round(*in.max_hands), 1.0, 2.0);
    a.tuning.max_hands = std::min(a.tuning.max_hands, m);
  }
  if (in.steering.is_string()) {
    const auto& s = in.steering.get_ref<const std::string&>();
    // Any other word keeps the stage's steering.
    if (s == "move") a.settings.steering = hand::Steering::move;
    else if (s == "tilt") a.settings.steering = hand::Steering::tilt;
    else if (s == "hybrid") a.settings.steering = hand::Steering::hybrid;
  }
  if (a.record) {
    if (a.record->box) a.settings.box = *a.record->box;
    // Read after the tuning overrides, so the gain fits the px_per_palm this frame really uses.
    const double px_per_palm = a.tuning.relative.px_per_palm;
    if (a.record->reach && a.settings.pointing == hand::Pointing::relative && px_per_palm > 0.0) {
      const auto& r = *a.record->reach;
      // The gain that lets the calibrated reach cover the canvas, taking the more demanding axis.
      // For 1920 × 1080, a reach of 4 by 3 and 300 px per palm: max(480, 360) / 300 / 1.3 gives
      // 1.231. The floor of 1.5 palms keeps a tiny reach from inflating it.
      const double gain = std::max(in.canvas.width / std::max(r[0], 1.5), in.canvas.height / std::max(r[1], 1.5)) /
                          px_per_palm / 1.3;
      a.settings.gain = round_to(clamp(gain, 0.3, 3.0), 3);
    }
    if (a.record->min_face) a.min_face = *a.record->min_face;
  }
  return a;
}

namespace {

// The first four elements of `hands`, whatever they hold; an element
// that is no hand still counts among the four.
Result<std::vector<hand::SeenHand>> read_hands(const Json& hands) {
  std::vector<hand::SeenHand> out;
  if (!hands.is_array()) return out;
  const std::size_t n = std::min<std::size_t>(hands.size(), 4);
  for (std::size_t i = 0; i < n; ++i) {
    // Three outcomes: an error ends the whole frame, an empty result is skipped, and a hand is
    // added.
    auto hand = hand::parse_hands(hands[i]);
    if (!hand) return Error{hand.error()};
    if (*hand) out.push_back(std::move(**hand));
  }
  return out;
}

// One step of the slot's presence machine through the core's entry.
void step_presence(FrameSlot& slot, const FrameInput& in, double min_face) {
  // Stays null when the width is missing, not a number or not finite. The caller must have checked
  // that in.face holds a value.
  Json face = nullptr;
  if (const Json* w = member(*in.face, "w"); w && w->is_number() && std::isfinite(w->get<double>()))
    face = w->get<double>();
  const double at = in.at ? *in.at : in.now;
  // The machine's state travels in the input and comes back in the answer; a null state starts it
  // afresh.
  Json input = {{"state", slot.presence ? reader::write(*slot.presence) : Json(nullptr)},
                {"settings", {{"min_face", min_face}, {"arrive_s", 0.5}, {"leave_s", 3.0}}},
                {"face", std::move(face)},
                {"at", arith::saturate_trunc(std::round(at))}};
  auto answer = call_op("presence.step", std::move(input));
  // Cleared before the answer is examined, so a failed step leaves a fresh machine and no near
  // face instead of stale values.
  slot.presence.reset();
  slot.face_near = false;
  if (!answer) return;
  const Json& a = *answer;
  if (const Json* state_value = member(a, "state")) {
    auto state = reader::read_result([&] { return reader::read<presence::State>(*state_value); });
    if (state) slot.presence = std::move(*state);
  }
  if (const Json* near = member(member(a, "presence"), "near"); near && near->is_boolean())
    slot.face_near = near->get<bool>();
}

// Palm centre, size, pinch gap, facing and tilt of the first hand.
Json measure_hand(const hand::SeenHand& first, const FrameSetup& a) {
  const auto& lm = first.landmarks;
  auto palm = hand::measure_hand(lm, a.aspect, a.settings.mirror, a.tuning.measure.width_k);
  if (!palm) return nullptr;
  // Brings horizontal differences to the same unit as vertical ones; mirroring flips their sign.
  const double s = a.settings.mirror ? -a.aspect : a.aspect;
  const double dx = s * (lm[9].x - lm[0].x);
  const double dy = lm[9].y - lm[0].y;
  Json tilt = nullptr;
  // When both landmarks coincide there is no direction to measure, and tilt stays null.
  if (dx * dx + dy * dy > 0.0) {
    const double dz = lm[9].z.value_or(0.0) - lm[0].z.value_or(0.0);
    // y grows downwards, hence -dy: the angle is 0 when landmark 9 is straight above landmark 0,
    // and dx 0.1 with dy -0.1 gives about 0.785 rad. A missing depth counts as 0.
    tilt = Json{{"x", number_or_null(std::atan2(dx, -dy))},
                {"y", number_or_null(std::atan2(-a.aspect * dz, std::sqrt(dx * dx + dy * dy)))}};
  }
  return Json{{"x", number_or_null(palm->x / a.aspect)},
              {"y", number_or_null(palm->y)},
              {"palm", number_or_null(palm->palm)},
              {"gap", number_or_null(palm->gap / palm->palm)},
              {"facing", number_or_null(palm->facing)},
              {"tilt", std::move(tilt)}};
}

}  // namespace

Result<Json> frame(FrameInput in) {
  const FrameSetup a = setup_frame(in);
  auto hands = read_hands(in.hands);
  if (!hands) return Error{hands.error()};

  Json answer;
  FrameSlots& slots = frame_slots();
  const bool ran = slots.locked([&](FrameSlots& memory) {
    if (memory.on_frame) memory.on_frame(in.slot);
    FrameSlot& slot = memory.slot_for_frame(in.slot);
    // Must come before the tracker step, so that this picture's hands start new tracks.
    if (in.reset) reset_stepper(slot.stepper);
    hand::TrackStepResult step =
        hand::step_tracks(slot.stepper, *hands, in.now, a.settings, in.canvas, a.tuning);

    const double min_face = a.min_face;
    // Face presence off forgets the machine. While it is on, a frame without a face member skips
    // the step and keeps the last face_near.
    if (!in.face_on) {
      slot.presence.reset();
      slot.face_near = false;
    } else if (in.face) {
      step_presence(slot, in, min_face);
    }
    bool present = step.seeing;
    if (in.face_on) {
      // Applies only while face presence is on; otherwise the tracker's seeing decides alone.
      switch (a.presence_by) {
        case PresenceSource::hand: present = step.seeing; break;
        case PresenceSource::face: present = slot.face_near; break;
        case PresenceSource::unset: present = step.seeing || slot.face_near; break;
      }
    }
    Json measure = nullptr;
    if (in.measure && !hands->empty()) measure = measure_hand(hands->front(), a);

    Json events = hand::events_json(step.events);
    Json pointers = hand::summaries_json(step.pointers);
    const auto& box = a.settings.box;
    // Built under the lock because it reads the slot. The applied part reports the values in force
    // after all overrides.
    answer = Json{
        {"events", std::move(events)},
        {"seeing", step.seeing},
        {"pinch", {{"pinched", step.pinched}, {"closing", number_or_null(step.closing)}}},
        {"pointer", step.pointer ? reader::write(*step.pointer) : Json(nullptr)},
        {"pointers", std::move(pointers)},
        {"visitor", {{"present", present}, {"face_near", slot.face_near}, {"face_on", in.face_on}}},
        {"applied",
         {{"box",
           {{"top", number_or_null(box.top)},
            {"right", number_or_null(box.right)},
            {"bottom", number_or_null(box.bottom)},
            {"left", number_or_null(box.left)}}},
          {"gain", number_or_null(a.settings.gain)},
          {"close", number_or_null(a.tuning.pinch.close)},
          {"open", number_or_null(a.tuning.pinch.open)},
          {"min_face", number_or_null(min_face)},
          {"steering", reader::write(a.settings.steering)}}},
        {"measure", std::move(measure)}};
  });
  if (!ran) return Error{"hand.frame: the core's state is poisoned", ErrorKind::internal};
  return answer;
}

namespace {

// hand.forget's slot: a non-negative JSON integer, its low 32 bits.
std::optional<std::uint32_t> forget_slot(const Json& input) {
  const Json* it = member(input, "slot");
  if (!it) return std::nullopt;
  // The cast keeps the low 32 bits: 4294967301 names slot 5. Negative numbers and fractions such
  // as 3.0 yield none.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
  }
  return std::nullopt;
}

}  // namespace

Result<Json> forget_op(std::string_view, Json&& input) {
  auto slot = forget_slot(input);
  if (!slot) return Error{"hand.forget: a slot number is required"};
  bool released = false;
  // On a poisoned memory the work does not run, so released stays false and no error is returned.
  frame_slots().locked([&](FrameSlots& memory) { released = memory.remove(*slot); });
  return Json{{"released", released}};
}

}  // namespace core_wasm::calibration
