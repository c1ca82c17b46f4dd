#pragma once
// Zones of a screen: a stage can be split into zone stages that share the
// screen. The service sends the stage's arrangements (which zones, which one
// carries the sound, the gap between them, the background behind them); this
// module cleans them into layouts, lays the chosen arrangement out over the
// zones' rectangles, names a layout value by its key, and answers the
// operation "zones.resolve", which resolves a parent stage and each of its
// laid-out zone stages in one call. Pure: JSON in, JSON out.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::zones {

// Input of "zones.resolve".
struct ZonesInput {
  // The resolution input of the whole screen's stage; an explicit null stays null.
  Json parent;
  // One resolution input per zone stage: its `stageId` names the zone, and its
  // `rect` (beside the resolution fields) is the zone's rectangle.
  std::vector<Json> zones;

  // Reads the object form or the array form [parent, zones]; any other value is
  // refused ("invalid type: ..., expected struct ZonesInput"). Gives the
  // reader's text unchanged on a refusal.
  static Result<ZonesInput> from_value(Json value);
};

// The rectangle of one zone stage. `rect` is passed through unchanged (null
// when the zone has none); only its "w" and "h" are read, to pick the sound zone.
struct ZoneRect {
  std::string key;  // the zone's stage id
  Json rect;
};

// Cleans a stage's `arrangements` value into at most 8 layouts (a JSON array of
// objects with "id", "name", "zone_ids" and, when set, "audio_zone_id", "gap"
// and "background"). A value that is not a list, and every item that does not
// give a usable id, adds nothing. Never fails.
Json build_layout(const Json& arrangements);
Json build_layout(const std::optional<Json>& arrangements);

// The "arrangement" member of a resolution answer's "facets" (the arrangement
// the schedule chose), when the answer and its "facets" are objects that hold
// one; else nullptr.
const Json* chosen_arrangement(const Json& resolution);

// Lays out the chosen arrangement (nullptr or a non-object: none, which means
// "full") with the layouts of build_layout over the zones' rectangles. Answers
// {"background", "by", "gap", "id", "name", "rule", "zones"}, each zone being
// {"audio", "rect", "zone_id"}; only zones of the layout that have a ZoneRect
// are laid out, and exactly one of them carries the sound. Never fails.
Json split_zones(const Json& layouts, const Json* chosen, std::span<const ZoneRect> rects);

// The zone ids of the layout that split_zones lays out for the chosen
// arrangement, in order, before it keeps those that have a ZoneRect: only these
// zones' rectangles are read. None for "full" or a layout it does not find.
std::vector<std::string> layout_zone_ids(const Json& layouts, const Json* chosen);

// The zone objects of a laid-out zone list: the rect of the first ZoneRect with
// each id (null when none) and "audio" true for the sound zone.
Json zone_rects(std::span<const std::string> zone_ids, std::span<const ZoneRect> rects,
                std::optional<std::string_view> sound_zone);

// The key of a layout value ({"layout_id", "keep"}): "side", "side:a,b", "-:a";
// "-" for a value that is not an object or has no text layout id.
std::string layout_id_of(const Json& layout);

// Resolves one stage's resolution input. A value that does not read as a
// resolution input throws reader::ReadError with the reader's text; an error
// result is any other failure, passed on unchanged.
using StageResolver = std::function<Result<Json>(Json input)>;

// The core's own resolution ("resolve") of one resolution input.
Result<Json> resolve_stage(Json input);

// "zones.resolve" on a read input: {"arrangement", "parent", "zones"}, or
// "zones.resolve: invalid parent: <text>" / "zones.resolve: invalid zone <id>: <text>".
Result<Json> resolve_zones(ZonesInput input, const StageResolver& resolve = resolve_stage);

// "zones.resolve": resolve_zones with the schedule resolution of the core.
Result<Json> resolve(ZonesInput input);

}  // namespace core_wasm::zones

namespace core_wasm::reader {
template <>
struct Spec<zones::ZonesInput> {
  static constexpr std::string_view name = "ZonesInput";
  static constexpr auto fields = std::tuple{
      required("parent", &zones::ZonesInput::parent, value),
      field("zones", &zones::ZonesInput::zones, list(value))};
};
}  // namespace core_wasm::reader
