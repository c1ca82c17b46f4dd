#pragma once
// The track engine: one call of step_tracks advances a HandStepper by one
// camera frame (measure, match, confirm, activate, lose and re-identify
// tracks, run each active track's pointer and gestures) and gives the pointer,
// the frame's events and one summary per confirmed hand.

#include <vector>

#include "core_wasm/hand/track.hpp"

namespace core_wasm::hand {

// Never fails; looks at no more than the first four hands.
TrackStepResult step_tracks(HandStepper& stepper, const std::vector<SeenHand>& hands, double now,
                            const HandSettings& settings, const Canvas& canvas, const HandTuning& tuning);

// None for fewer than 18 landmarks, a palm size not above 0, or a measure
// that is not finite.
std::optional<HandMeasure> measure_hand(const std::vector<Landmark>& landmarks, double aspect, bool mirror,
                                        double width_k);

// The tuning-dependent parts of a track, rebuilt.
void retune_track(Track& t, const HandTuning& tuning, const Canvas& canvas, double gain);

}  // namespace core_wasm::hand
