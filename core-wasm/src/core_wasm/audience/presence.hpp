#pragma once
// Audience presence ("presence.step"): whether someone is near the screen,
// from the face share the camera's detector measures, with hysteresis on
// arrival and on leaving; and when the detector should run next so that it
// keeps to its share of the processor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::presence {

// Kept by the caller between steps. Times are whole milliseconds.
struct State {
  bool near = false;
  std::int64_t since = 0;  // when `near` last changed (near: when the arrival began)
  std::optional<std::int64_t> arriving_at;  // an arrival in progress
  std::optional<std::int64_t> seen_at;      // last measurement with a face big enough
};

struct Settings {
  std::optional<std::string> distance;  // "room", "near" (default), "close"
  std::optional<double> min_face;       // used only when 0 < min_face < 1
  std::optional<double> arrive_s;       // default 1
  std::optional<double> leave_s;        // default 10
  std::optional<std::string> load;      // "high", "normal" (default), "low"
  std::optional<bool> hands;
};

struct StepInput {
  std::optional<State> state;  // none: a fresh state
  std::int64_t at = 0;
  std::optional<double> face;  // face share measured now; none when no face was found
  Settings settings;
  std::optional<double> detect_ms;  // how long this detection took
};

struct StepResult {
  bool changed = false;
  bool hands = false;
  double min_face = 0;
  std::int64_t next_ms = 0;  // 125 .. 5000
  State state;
};

// A gap between two sightings up to this long keeps an arrival going.
inline constexpr std::int64_t arrival_gap_ms = 1000;
// The detector never waits longer than this.
inline constexpr std::int64_t max_next_ms = 5000;

StepResult step(const StepInput& input);
// {"changed", "hands", "min_face", "next_ms", "presence": {"near", "since"}, "state"}
Json result_value(const StepResult& result);
// "presence.step": one step, written.
Json step_answer(const StepInput& input);

}  // namespace core_wasm::presence

namespace core_wasm::reader {

template <>
struct Spec<presence::State> {
  using R = presence::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::tuple{
      required("near", &R::near), required("since", &R::since, lenient),
      field("arriving_at", &R::arriving_at, lenient_opt), field("seen_at", &R::seen_at, lenient_opt)};
};

template <>
struct Spec<presence::Settings> {
  using R = presence::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("distance", &R::distance), field("min_face", &R::min_face),
      field("arrive_s", &R::arrive_s),  field("leave_s", &R::leave_s),
      field("load", &R::load),          field("hands", &R::hands)};
};

template <>
struct Spec<presence::StepInput> {
  using R = presence::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields = std::tuple{
      field("state", &R::state), required("at", &R::at, lenient), field("face", &R::face),
      field("settings", &R::settings), field("detect_ms", &R::detect_ms)};
};

}  // namespace core_wasm::reader
