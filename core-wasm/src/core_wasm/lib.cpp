#include "core_wasm/lib.hpp"

#include <array>
#include <cmath>
#include <exception>

#include "core_wasm/op.hpp"
#include "core_wasm/connectivity/cache.hpp"
#include "core_wasm/connectivity/degraded.hpp"
#include "core_wasm/audience/presence.hpp"
#include "core_wasm/hand/calibration.hpp"
#include "core_wasm/hand/frame.hpp"
#include "core_wasm/hand/hand.hpp"
#include "core_wasm/selection/manifest.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/selection/zones.hpp"
#include "core_wasm/connectivity/realtime.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/connectivity/sync.hpp"
#include "core_wasm/run_order/run_host.hpp"
#include "core_wasm/run_order/run_order.hpp"

namespace core_wasm {
namespace {

// ---------------------------------------------------------------- the operation table
// The one list of the core's operations, in the order "version" lists them.
// Each row is a name and its handler: op<Run> for a typed function
// Run(In) -> Json or Result<Json> whose In is a record the reader knows (the
// input is read as In; a refusal answers "<op>: invalid input: <text>"), or
// not_built for an operation the player does not have yet.
//
// Adding an operation: write its Run in its family's module, then change its
// row here (or add one) — `{"hand.step", op<hand::step>},`. Nothing else lists it.
struct OpEntry {
  std::string_view name;
  OpFn run;
};

// Operations whose machines are not in the player yet answer this text.
Result<Json> not_built(std::string_view op, Json&&) {
  return Error{std::string(op) + ": not built yet", ErrorKind::not_built};
}

constexpr OpEntry table[] = {
    {"resolve", op<resolve::resolve>},
    {"manifest.select", op<manifest::select>},
    {"cache.plan", op<cache::plan>},
    {"sync.step", op<sync::step>},
    {"realtime.step", op<realtime::step>},
    {"clock.estimate", op<sync::estimate>},
    {"degraded.step", op<degraded::step>},
    {"backoff.next", op<degraded::backoff>},
    {"presence.step", presence::step_op},
    // The hand operations read their input themselves: hand records word their
    // refusals their own way, and "hand.tuning" and "hand.release" take any value.
    {"hand.step", hand::step_op},
    {"hand.tuning", hand::tuning_op},
    {"hand.release", hand::release_op},
    {"hand.frame", op<calibration::frame>},
    {"hand.forget", calibration::forget_op},
    {"calibration.box", op<calibration::fit_box>},
    {"calibration.pinch", calibration::pinch_op},
    {"calibration.face", calibration::face_op},
    {"calibration.tilt", calibration::tilt_op},
    {"interaction.step", not_built},
    {"interaction.refusal", not_built},
    {"zones.resolve", op<zones::resolve>},
    {"booth.settings", not_built},
    {"booth.which", not_built},
    {"booth.unavailable", not_built},
    {"booth.message", not_built},
    {"booth.step", not_built},
    {"booth.effects", not_built},
    {"booth.view", not_built},
    {"booth.countdown", not_built},
    {"booth.flash", not_built},
    {"booth.live_crop", not_built},
    {"booth.ease_crop", not_built},
    {"booth.mirror_crop", not_built},
    {"booth.text", not_built},
    {"booth.constants", not_built},
    {"run_order.view", op<run_order::view>},
    {"run_order.apply", op<run_order::apply>},
    {"run_order.take", op<run_host::take>},
    {"run_order.step", op<run_host::step>},
    {"run_order.screen", op<run_host::screen>},
    {"run_order.report", op<run_host::report>},
};

constexpr auto table_names = [] {
  std::array<std::string_view, std::size(table)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = table[i].name;
  return names;
}();

Json version_answer() {
  Json ops = Json::array();
  for (const auto& entry : table) ops.push_back(entry.name);
  return Json{{"version", core_version}, {"ops", std::move(ops)}};
}

Result<Json> dispatch(std::string_view name, Json&& input) {
  if (name == "version") return version_answer();
  for (const auto& entry : table)
    if (entry.name == name) return entry.run(name, std::move(input));
  return Error{"unknown op '" + std::string(name) + "'", ErrorKind::unknown_op};
}

}  // namespace

const std::span<const std::string_view> op_names{table_names};

Result<Json> call_op(std::string_view op, Json input) {
  try {
    return dispatch(op, std::move(input));
  } catch (const reader::ReadError& e) {
    // An operation reading part of its own input reports the reader's text.
    return Error{std::string(op) + ": invalid input: " + e.text(), ErrorKind::invalid_input};
  } catch (const std::exception& e) {
    // A fault inside an operation must not take the player down with it.
    return Error{std::string(op) + ": internal fault: " + e.what(), ErrorKind::internal};
  }
}

// ---------------------------------------------------------------- field readers

std::int64_t deserialize_lenient_i64(const Json& v) {
  Json copy = v;
  return reader::lenient(copy);
}

std::optional<std::int64_t> deserialize_lenient_i64_opt(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return deserialize_lenient_i64(v);
}

ElementText next_element_option_text(const Json& array, std::size_t index) {
  if (!array.is_array() || index >= array.size()) return {true, std::nullopt};
  const Json& e = array[index];
  if (e.is_null()) return {false, std::nullopt};
  if (!e.is_string()) reader::invalid_type(e, "a string");
  return {false, e.get<std::string>()};
}

Json read_json_map(const Json& v) { return v; }

std::map<std::string, Json, std::less<>> deserialize_map_field(const Json& v) {
  Json copy = v;
  return reader::value_map(copy);
}

}  // namespace core_wasm
