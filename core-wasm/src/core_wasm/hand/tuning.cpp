/*
 * Builds a complete HandTuning from any JSON value, starting from the defaults and overwriting
 * only what reads well. Numbers go through one table that pairs a dotted key with its limits and
 * the field it sets, while the two choices and the one flag are read by hand. Rounding and the
 * check of pinch.close against pinch.open come last, because they need the final values.
 */
#include "core_wasm/hand/tuning.hpp"

#include <cmath>

#include "core_wasm/base/lookup.hpp"

namespace core_wasm::hand {

// The path is pasted as a member expression, so a misspelt field fails to compile. The lambda
// captures nothing, which lets it convert to the plain function pointer in TuningLimit.
#define BX_ROW(key, lo, hi, path) \
  TuningLimit { key, lo, hi, [](HandTuning& t) -> double& { return t.path; } }

// The array size must match the number of rows: a larger one would leave trailing rows with a null
// field function. The optional jump and regrip of the relative options have no row, since field
// must return a double&, so they keep their defaults.
const std::array<TuningLimit, 41> tuning_limits{{
    BX_ROW("max_hands", 1, 2, max_hands),
    BX_ROW("relative.px_per_palm", 400, 4000, relative.px_per_palm),
    BX_ROW("relative.acceleration", 0, 2, relative.acceleration),
    BX_ROW("relative.deadzone", 0, 0.05, relative.deadzone),
    BX_ROW("relative.lock", 0, 0.3, relative.lock),
    BX_ROW("smoothing.min_cutoff", 0.2, 5, smoothing.min_cutoff),
    BX_ROW("smoothing.beta", 0, 0.3, smoothing.beta),
    BX_ROW("filter.min_cutoff", 0.2, 5, filter.min_cutoff),
    BX_ROW("filter.beta", 0, 60, filter.beta),
    BX_ROW("motion.v0", 0, 1, motion.v0),
    BX_ROW("motion.v1", 0.05, 2, motion.v1),
    BX_ROW("motion.v_acc", 0.5, 10, motion.v_acc),
    BX_ROW("motion.swipe_px_per_palm", 100, 1500, motion.swipe_px_per_palm),
    BX_ROW("motion.noise_ref", 0, 0.1, motion.noise_ref),
    BX_ROW("gate.g_min", 0.1, 2, gate.g_min),
    BX_ROW("hands.confirm_frames", 1, 10, hands.confirm_frames),
    BX_ROW("hands.activate_palms", 0, 1, hands.activate_palms),
    BX_ROW("pinch.close", 0.15, 0.9, pinch.close),
    BX_ROW("pinch.open", 0.2, 1.2, pinch.open),
    BX_ROW("pinch.commit_ms", 0, 300, pinch.commit_ms),
    BX_ROW("pinch.lookback_ms", 0, 400, pinch.lookback_ms),
    BX_ROW("sticky", 0, 1, sticky),
    BX_ROW("sticky_pinched", 0, 1.5, sticky_pinched),
    BX_ROW("pinch.intent_speed", 0, 5, pinch.intent_speed),
    BX_ROW("pinch.arm_ms", 0, 500, pinch.arm_ms),
    BX_ROW("pinch.close_within_ms", 0, 3000, pinch.close_within_ms),
    BX_ROW("pinch.min_facing", 0, 0.6, pinch.min_facing),
    BX_ROW("pinch.min_score", 0, 1, pinch.min_score),
    BX_ROW("snap_px", 0, 200, snap_px),
    BX_ROW("tilt.range_x", 0.1, 1.5, tilt.range_x),
    BX_ROW("tilt.range_y", 0.1, 1.5, tilt.range_y),
    BX_ROW("tilt.min_cutoff", 0.1, 10, tilt.min_cutoff),
    BX_ROW("tilt.beta", 0, 20, tilt.beta),
    BX_ROW("tilt.deadzone", 0, 0.1, tilt.deadzone),
    BX_ROW("tilt.hybrid_reach", 0, 1, tilt.hybrid_reach),
    BX_ROW("tilt.hybrid_move", 0, 1.5, tilt.hybrid_move),
    BX_ROW("snap_tau_ms", 0, 300, snap_tau_ms),
    BX_ROW("lost_grace_ms", 0, 1000, lost_grace_ms),
    BX_ROW("dwell.hold_ms", 300, 3000, dwell.hold_ms),
    BX_ROW("swipe.distance_px", 80, 900, swipe.distance_px),
    BX_ROW("swipe.return_ms", 0, 3000, swipe.return_ms),
}};

#undef BX_ROW

namespace {

// The member at a dotted path, when every step is an object holding the next key.
const Json* find_path(const Json& v, std::string_view key) {
  // For "relative.lock" the first pass finds "relative" and the second finds "lock" inside it; a
  // missing step makes cur null and ends the loop.
  const Json* cur = &v;
  while (cur) {
    auto dot = key.find('.');
    cur = member(cur, key.substr(0, dot));
    if (dot == std::string_view::npos) return cur;
    key.remove_prefix(dot + 1);
  }
  return nullptr;
}

}  // namespace

HandTuning tuning_from_value(const Json& v) {
  HandTuning t;
  if (v.is_object()) {
    for (const auto& row : tuning_limits) {
      const Json* found = find_path(v, row.key);
      if (!found || !found->is_number()) continue;
      double d = found->get<double>();
      // A number outside the limits is ignored, not clamped: a relative.lock of 0.5 leaves the
      // default 0.06.
      if (!std::isfinite(d) || d < row.lowest || d > row.highest) continue;
      row.field(t) = d;
    }
    if (const std::string* a = text_member(v, "algorithm"); a && *a == "v1") t.algorithm = Algorithm::v1;
    if (const Json* onset = find_path(v, "pinch.onset"); onset && onset->is_string() && *onset == "fixed")
      t.pinch.onset = Onset::fixed;
    if (const Json* swap = find_path(v, "hands.label_swap"); swap && swap->is_boolean())
      t.hands.label_swap = swap->get<bool>();
  }
  // Halves round up, so a max_hands of 1.5 becomes 2 and 1.4 becomes 1.
  t.max_hands = std::floor(t.max_hands + 0.5);
  t.hands.confirm_frames = std::floor(t.hands.confirm_frames + 0.5);
  // Each value can be within its own limits and the pair still be out of order. Close wins: with
  // close 0.9 and open 0.5, open becomes 1.05.
  if (!(t.pinch.close < t.pinch.open)) t.pinch.open = std::min(t.pinch.close + 0.15, 1.2);
  return t;
}

Result<Json> tuning_op(std::string_view, Json&& input) {
  return write_record(tuning_from_value(input));
}

}  // namespace core_wasm::hand
