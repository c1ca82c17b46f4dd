#pragma once
// The pointer updates of an active track (v1: palm centre, box or relative
// mapping, One-Euro smoothing; v2: gated alpha-beta prediction, palm-normalised
// filter, rest lock, speed-gated mapping, tilt and hybrid steering) and the
// gesture step that turns a frame into the track's events.

#include <vector>

#include "core_wasm/hand/track.hpp"

namespace core_wasm::hand {

// The aspect a step uses: the settings' when given and above 0, else 1.
double step_aspect(const HandSettings& settings);

// Alpha-beta correction, palm-size smoothing and bookkeeping.
void plain_update(Track& t, const HandMeasure& m, double now, double dt, const HandTuning& tuning);

void pointer_update(Track& t, const std::vector<Landmark>& landmarks, double now, const HandSettings& settings,
                    const Canvas& canvas, std::vector<HandEvent>& events, double gap);

// False when the observation was held back as an outlier.
bool pointer_update_v2(Track& t, const Observation& o, double now, double dt, const HandSettings& settings,
                       const Canvas& canvas, const HandTuning& tuning, std::vector<HandEvent>& events,
                       double gap);

void emit_track_events(Track& t, const PinchOutcome& outcome, bool pinch_clicks, Point pos, Point swipe_pos,
                       double now, Click click, bool swipe, std::vector<HandEvent>& events);

}  // namespace core_wasm::hand
