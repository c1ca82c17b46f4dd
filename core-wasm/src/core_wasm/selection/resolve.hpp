#pragma once
// The schedule resolution of one stage ("resolve"): what plays there now and
// why (an operator's take, a conditional rule that holds, the call sheet's
// booking, or nothing booked), with the channel and theme, the next change
// of the call sheet today, and the layout side (arrangement, layout, booth).
// Also its input, the venue clock, and the lists it derives from its input and
// from the day slots.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"
#include "core_wasm/selection/rules.hpp"

namespace core_wasm::rules {
struct ConditionalMatch;
}

namespace core_wasm::resolve {

using TextMap = std::map<std::string, std::string, std::less<>>;
using ValueMap = std::map<std::string, Json, std::less<>>;

// The venue's local clock as the player worked it out. The reader checks
// neither the form of the date nor the ranges of the numbers.
struct VenueClock {
  std::string date;      // year-month-day
  std::int64_t day = 0;  // weekday, 0 = Sunday
  std::int64_t min = 0;  // minute of the local day, 0 at midnight

  static Result<VenueClock> deserialize(Json value);
};

// What the resolution of one stage reads. Its keys are camel case
// ("stageId", "callSheet", "storyTitles", "defaultArrangement").
struct ResolveInput {
  std::string stage_id;
  VenueClock clock;
  ValueMap takes;                      // by stage id, what an operator took to air
  std::vector<rules::Entry> call_sheet;
  std::vector<rules::Override> overrides;
  TextMap story_titles;
  std::vector<Json> conditional;       // the conditional rules
  std::optional<Json> sensors;         // the facts the conditions see
  std::optional<Json> vars;            // the operator's channel and theme
  std::optional<Json> facets;
  std::optional<Json> arrangements;
  std::optional<Json> default_arrangement;

  static Result<ResolveInput> deserialize(Json value);
};

// ---------------------------------------------------------------- list helpers

// Whether a day slot may play: not when its story id is empty while its
// booking's arrangement is a non-empty text (a booking that only sets the
// arrangement).
bool is_playback_slot(const rules::DaySlot& slot);
// The playback slots among the day slots, in their order.
std::vector<rules::DaySlot> drain_values(std::vector<rules::DaySlot> slots);
// The start and end minutes of the slots after `now_min` and below 1440,
// ascending, each once: where the playback may change later today.
std::vector<std::int64_t> sorted_playback_items(const std::vector<rules::DaySlot>& slots,
                                                std::int64_t now_min);
// The arrangement ids on offer: the "id" texts of the object items of a list,
// neither empty nor "full", in byte order, each once. Not a list: none.
std::vector<std::string> sorted_layout_items(const Json& arrangements);
std::vector<std::string> sorted_layout_items(const std::optional<Json>& arrangements);
// Copies of the text items of a list, in order (a layout's "keep" list); not a
// list: the empty list.
Json collect_layout_values(const Json& list);

// ---------------------------------------------------------------- resolution

// The playback object of the stage at the venue clock: {"epoch", "label",
// "layer", "next", "rule", "rule_change_at", "source", "take", "until_min",
// "vars"}, plus "facets" when the layout side decides anything. Never fails.
Json resolve(const ResolveInput& input);
// The playback object without "facets".
Json resolve_playback(const ResolveInput& input);
// The layout side: {"arrangement", "layout", "booth"}, each only when decided,
// from the stage's cue in `facets`, the winning rules, the day slots
// (unfiltered, ordered by start) and the stage's default arrangement. None
// when nothing is decided.
std::optional<Json> resolve_layout(const ResolveInput& input, std::span<const rules::DaySlot> slots,
                                   const rules::ConditionalMatch& rules);

// The operator's choice of a channel or theme (`layer` "channel" or "theme",
// `id_key` "channel_id" or "theme_id") when `vars` names one, else the winning
// rule's (nullptr: none): null, or {id_key, "by", "rule"}.
Json resolve_source(const ResolveInput& input, std::string_view layer, std::string_view id_key,
                    const Json* rule);
// The reference of a conditional rule: {"group_id", and "id" and "label" when
// the rule has them}.
Json source_ref(const Json& rule);
// The title of a story, or "Missing story".
std::string story_label(const TextMap& titles, std::string_view story_id);
// {"kind": "story", "story_id": id}
Json story_source(std::string_view story_id);

// The operation "resolve" as the core's entry calls it.

}  // namespace core_wasm::resolve

namespace core_wasm::reader {

template <>
struct Spec<resolve::VenueClock> {
  using R = resolve::VenueClock;
  static constexpr std::string_view name = "VenueClock";
  static constexpr auto fields = std::tuple{required("date", &R::date),
                                            required("day", &R::day, lenient),
                                            required("min", &R::min, lenient)};
};

template <>
struct Spec<resolve::ResolveInput> {
  using R = resolve::ResolveInput;
  static constexpr std::string_view name = "ResolveInput";
  static constexpr auto fields = std::tuple{
      required("stageId", &R::stage_id),
      required("clock", &R::clock),
      field("takes", &R::takes, value_map),
      field("callSheet", &R::call_sheet),
      field("overrides", &R::overrides),
      field("storyTitles", &R::story_titles, text_map),
      field("conditional", &R::conditional, list(value)),
      field("sensors", &R::sensors, optional(value)),
      field("vars", &R::vars, optional(value)),
      field("facets", &R::facets, optional(value)),
      field("arrangements", &R::arrangements, optional(value)),
      field("defaultArrangement", &R::default_arrangement, optional(value))};
};

}  // namespace core_wasm::reader
