#include "core_wasm/lib.hpp"

#include <cmath>
#include <exception>

#include "core_wasm/op.hpp"
#include "core_wasm/audience/presence.hpp"
#include "core_wasm/cache.hpp"
#include "core_wasm/degraded.hpp"
#include "core_wasm/hand/calibration.hpp"
#include "core_wasm/hand/frame.hpp"
#include "core_wasm/hand/hand.hpp"
#include "core_wasm/hand/tuning.hpp"
#include "core_wasm/manifest.hpp"
#include "core_wasm/reader.hpp"
#include "core_wasm/zones.hpp"
#include "core_wasm/realtime.hpp"
#include "core_wasm/resolve.hpp"
#include "core_wasm/sync.hpp"
#include "core_wasm/run_host.hpp"
#include "core_wasm/run_order.hpp"

namespace core_wasm {
namespace {

// Operations whose machines are not in the player yet answer this text.
Result<Json> not_built(std::string_view op, Json&&) {
  return Error{std::string(op) + ": not built yet"};
}

struct OpEntry {
  std::string_view name;
  OpFn run;
};

// The operations the dispatcher knows itself ("booth." names go to the booth
// dispatcher; "version" is answered here).
constexpr std::array<OpEntry, 27> table{{
    {"resolve", resolve::resolve_op},
    {"manifest.select", manifest::select_op},
    {"cache.plan", cache::plan_op},
    {"sync.step", sync::step_op},
    {"realtime.step", realtime::step_op},
    {"clock.estimate", sync::estimate_op},
    {"degraded.step", degraded::step_op},
    {"backoff.next", degraded::backoff_op},
    {"presence.step", presence::step_op},
    {"hand.step", hand::step_op},
    {"hand.tuning", hand::tuning_op},
    {"hand.release", hand::release_op},
    {"hand.frame", calibration::frame_op},
    {"hand.forget", calibration::forget_op},
    {"calibration.box", calibration::box_op},
    {"calibration.pinch", calibration::pinch_op},
    {"calibration.face", calibration::face_op},
    {"calibration.tilt", calibration::tilt_op},
    {"interaction.step", not_built},
    {"interaction.refusal", not_built},
    {"zones.resolve", zones::resolve_op},
    {"run_order.view", run_order::view_op},
    {"run_order.apply", run_order::apply_op},
    {"run_order.take", run_host::take_op},
    {"run_order.step", run_host::step_op},
    {"run_order.screen", run_host::screen_op},
    {"run_order.report", run_host::report_op},
}};

Result<Json> unknown(std::string_view op) { return Error{"unknown op '" + std::string(op) + "'"}; }

// The booth operations' own dispatcher.
Result<Json> booth_dispatch(std::string_view op, Json&& input) {
  for (std::size_t i = 21; i < 35; ++i)
    if (op_names[i] == op) return not_built(op, std::move(input));
  return unknown(op);
}

Json version_answer() {
  Json ops = Json::array();
  for (auto name : op_names) ops.push_back(name);
  return Json{{"version", core_version}, {"ops", std::move(ops)}};
}

Result<Json> dispatch(std::string_view op, Json&& input) {
  if (op == "version") return version_answer();
  for (const auto& entry : table)
    if (entry.name == op) return entry.run(op, std::move(input));
  if (op.starts_with("booth.")) return booth_dispatch(op, std::move(input));
  return unknown(op);
}

}  // namespace

Result<Json> call_op(std::string_view op, Json input) {
  try {
    return dispatch(op, std::move(input));
  } catch (const reader::ReadError& e) {
    // An operation reading part of its own input reports the reader's text.
    return Error{std::string(op) + ": invalid input: " + e.text()};
  } catch (const std::exception& e) {
    // A fault inside an operation must not take the player down with it.
    return Error{std::string(op) + ": internal fault: " + e.what()};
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

std::vector<double> collect_numbers(const Json& list) {
  std::vector<double> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_number()) continue;
    double d = e.get<double>();
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

Json texts_value(const std::vector<std::string>& texts) {
  Json a = Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

}  // namespace core_wasm
