#include "core_wasm/lib.hpp"

#include <array>
#include <cmath>
#include <exception>

#include "core_wasm/op.hpp"
#include "core_wasm/audience/interaction.hpp"
#include "core_wasm/audience/presence.hpp"
#include "core_wasm/booth/booth.hpp"
#include "core_wasm/connectivity/cache.hpp"
#include "core_wasm/connectivity/degraded.hpp"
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
// input is read as In; a refusal answers "<op>: invalid input: <text>"),
// booth::handler<Run> for a booth operation (the whole input handed over, its
// own error texts returned unchanged), an operation's own OpFn when it reads
// its input itself ("interaction.refusal"), or not_built for an operation the
// player does not have yet.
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
    {"presence.step", op<presence::step_answer>},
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
    {"interaction.step", op<interaction::step>},
    {"interaction.refusal", interaction::refusal_op},
    {"zones.resolve", op<zones::resolve>},
    {"booth.settings", booth::handler<booth::settings_answer>},
    {"booth.which", booth::handler<booth::which>},
    {"booth.unavailable", booth::handler<booth::unavailable_reason>},
    {"booth.message", booth::handler<booth::message>},
    {"booth.step", booth::handler<booth::step_answer>},
    {"booth.effects", booth::handler<booth::effects_answer>},
    {"booth.view", booth::handler<booth::view_answer>},
    {"booth.countdown", booth::handler<booth::countdown>},
    {"booth.flash", booth::handler<booth::flash_plan>},
    {"booth.live_crop", booth::handler<booth::live_crop_answer>},
    {"booth.ease_crop", booth::handler<booth::ease_crop_answer>},
    {"booth.mirror_crop", booth::handler<booth::mirror_crop_answer>},
    {"booth.text", booth::handler<booth::text_answer>},
    {"booth.constants", booth::handler<booth::constants_answer>},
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

// The answer of "version" never changes: it is built once, and each call
// hands out a copy (a caller may change its answer).
const Json& version_answer() {
  static const Json answer = [] {
    Json ops(Json::value_t::array);
    ops.get_ref<Json::array_t&>().reserve(std::size(table));
    for (const auto& entry : table) ops.push_back(entry.name);
    return json_object("ops", std::move(ops), "version", core_version);
  }();
  return answer;
}

Result<Json> dispatch(std::string_view name, Json&& input) {
  if (name == "version") return Json(version_answer());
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
