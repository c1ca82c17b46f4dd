#pragma once
// The run of a show's running order hosted on one screen: taking pushed
// running orders ("run_order.take"), stepping the saved run through pushed
// commands and time ("run_order.step"), saying what the screen shows
// ("run_order.screen") and reporting the run's progress ("run_order.report").
//
// The hosted run is an entry of the manifest's run order list: {"order": a
// running order, "programs": [...], "sessions": {...}, "late_min", "show_id"}.
// Values looked up in it (and in views, takes and pushes) count as absent
// when missing or of another JSON type; only the operation's input record is
// ever refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::run_host {

// ---------------------------------------------------------------- records

struct TakeInput {
  Json held;
  Json push;
  std::vector<std::string> known;
};

// The hosted run's progress, kept by the player between steps.
struct Saved {
  std::string id;
  Json state;
  std::int64_t done = 0;
  std::optional<double> late_min;
  std::optional<std::int64_t> late_at;
};

struct StepInput {
  Json run;
  Json saved;
  Json push;
  std::int64_t generated_at = 0;
  std::int64_t now = 0;
  std::string stage_id;
  Json takes;
  std::optional<std::string> play_kind;
};

struct ScreenInput {
  Json run;
  std::string stage_id;
  Json saved;
  Json out;
  std::map<std::string, Json, std::less<>> urls;
  std::vector<std::string> local;
  bool next = false;
  std::int64_t now = 0;
};

struct ReportInput {
  Json run;
  Json saved;
  std::vector<Json> assets;
  std::vector<std::string> local;
  std::vector<std::string> failed;
};

// ---------------------------------------------------------------- texts

// Decimal digits, "-" in front of a negative value.
std::string decimal_text(std::int64_t n);

// ---------------------------------------------------------------- talk times

// Talk programmes are written against this placeholder time.
inline constexpr std::int64_t placeholder_epoch = 4000000000000;
// Whether v lies less than two days before or after the placeholder time.
bool in_placeholder_window(std::int64_t v);
// t on a programme's test-run clock {"anchor_sim", "anchor_real", "speed"};
// t itself without a usable clock or with a speed below 1.
std::int64_t test_run_time(const Json* clock, std::int64_t t);
// Moves every placeholder time of a talk programme onto `start`; objects that
// target a placeholder time also carry `hold` as "paused_at".
Json rebase_program(const Json& value, std::int64_t start, std::optional<std::int64_t> hold);

// ---------------------------------------------------------------- operations

Json take(const TakeInput& in);
Result<Json> step(StepInput in);
Json screen(const ScreenInput& in);
Json report(const ReportInput& in);

}  // namespace core_wasm::run_host

namespace core_wasm::reader {

template <>
struct Spec<run_host::TakeInput> {
  using T = run_host::TakeInput;
  static constexpr std::string_view name = "TakeInput";
  static constexpr auto fields = std::tuple{field("held", &T::held), required("push", &T::push),
                                            field("known", &T::known)};
};
template <>
struct Spec<run_host::Saved> {
  using T = run_host::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("state", &T::state), field("done", &T::done, lenient),
                 field("late_min", &T::late_min), field("late_at", &T::late_at, lenient_opt)};
};
template <>
struct Spec<run_host::StepInput> {
  using T = run_host::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields = std::tuple{
      required("run", &T::run),
      field("saved", &T::saved),
      field("push", &T::push),
      field("generated_at", &T::generated_at, lenient),
      required("now", &T::now, lenient),
      required("stage_id", &T::stage_id),
      field("takes", &T::takes),
      field("play_kind", &T::play_kind)};
};
template <>
struct Spec<run_host::ScreenInput> {
  using T = run_host::ScreenInput;
  static constexpr std::string_view name = "ScreenInput";
  static constexpr auto fields = std::tuple{
      required("run", &T::run),
      required("stage_id", &T::stage_id),
      required("saved", &T::saved),
      required("out", &T::out),
      field("urls", &T::urls, value_map),
      field("local", &T::local),
      field("next", &T::next),
      field("now", &T::now, lenient)};
};
template <>
struct Spec<run_host::ReportInput> {
  using T = run_host::ReportInput;
  static constexpr std::string_view name = "ReportInput";
  static constexpr auto fields =
      std::tuple{required("run", &T::run), field("saved", &T::saved), field("assets", &T::assets),
                 field("local", &T::local), field("failed", &T::failed)};
};

}  // namespace core_wasm::reader
