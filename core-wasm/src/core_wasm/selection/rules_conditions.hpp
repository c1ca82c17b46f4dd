#pragma once
// The conditional schedule: rules that take over what a stage plays while
// their conditions hold ("Saturday", "between 18:00 and 02:00", "the session
// is live", "someone stands near the screen", "a record is due within 15
// minutes").
//
// `facts` builds the facts view of a screen from the facts the player sends,
// walks the rules in list order and answers, for each category of source, the
// first rule whose conditions hold, since when the winning playback rule holds
// and when any rule may change next. `matches` decides one condition.
//
// Everything is pure and never fails: a condition, time or number that does
// not read makes a condition false or a time absent.
//
// A manifest is saved and read again at every start, so its conditions must
// not be able to hang or crash the player: groups and trait chains nest at most
// EvalLimits::max_depth deep, and one evaluation does at most
// EvalLimits::max_work units of work (a condition, a record or an instant
// looked at). A condition list whose evaluation reaches either bound does not
// hold and gives no times; `ConditionalMatch::limited` tells the caller so.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules_view.hpp"

namespace core_wasm::rules {

// ---------------------------------------------------------------- matching

// Whether a condition holds now: a group ({"all": text, "when": [...]}) or a
// leaf ({"sensor": kind, "op": operator, "value": {...}}).
bool matches(const Json& condition, const FactsView& view, const TraitGuard& guard = {});
// A list of conditions: any (stops at the first that holds) or all (stops at
// the first that does not). An empty list never holds.
bool matches_list(std::span<const Json> conditions, bool any, const FactsView& view,
                  const TraitGuard& guard = {});
// The instant since which the holding conditions of a list hold: the latest
// time their kinds give (presence, live camera, records, media folders).
std::optional<double> held_since(std::span<const Json> conditions, const FactsView& view,
                                 const TraitGuard& guard = {});
// An instant at which a leaf condition's truth may change.
std::optional<double> next_change(const Json& condition, const FactsView& view,
                                  const TraitGuard& guard = {});
// Appends the leaf conditions of a condition list, depth first: items that are
// not objects are dropped and groups stand for their members. Groups nested
// deeper than `max_depth` are dropped too; the answer is false then.
bool when_of(const Json& conditions, std::vector<const Json*>& leaves,
             std::size_t max_depth = EvalLimits{}.max_depth);

// ---------------------------------------------------------------- the schedule

// The answer of `facts`: the winning rules (pointers into the caller's list)
// and two instants (epoch ms).
struct ConditionalMatch {
  const Json* playback = nullptr;
  const Json* channel = nullptr;
  const Json* theme = nullptr;
  const Json* arrangement = nullptr;
  const Json* layout = nullptr;
  const Json* booth = nullptr;
  std::optional<double> since;           // since when the playback rule holds
  std::optional<double> next_change_at;  // the earliest change after now
  bool limited = false;                  // a bound cut the evaluation short
};

// Evaluates the conditional rules against the facts ("now", "dayparts",
// "traits", "records", "session", "presence", "collections", "live_camera",
// "media_folders"). Empty when the facts are no object or lack a numeric "now".
ConditionalMatch facts(std::span<const Json> rules, const resolve::VenueClock& clock,
                       const Json* facts_value, EvalLimits limits = {});
inline ConditionalMatch facts(std::span<const Json> rules, const resolve::VenueClock& clock,
                              const std::optional<Json>& facts_value, EvalLimits limits = {}) {
  return facts(rules, clock, facts_value ? &*facts_value : nullptr, limits);
}

}  // namespace core_wasm::rules
