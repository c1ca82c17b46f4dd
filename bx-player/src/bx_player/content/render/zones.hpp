#pragma once
// Zones of a stage: the arrangement the programme selection chose (up to six
// rectangles of the stage canvas), the layout record the zones page is given,
// its layout message, the layout key that tells a real change, and the small
// pieces of zone arithmetic that read service-supplied numbers (deck part
// offsets, the play position over a list of shots). All pure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::zones {

using Json = core_wasm::Json;

// The most zones an arrangement carries.
inline constexpr std::size_t max_zones = 6;

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const Rect&) const = default;
};

struct Zone {
  std::string zone_id;
  Rect rect;
  bool audio = false;
  bool operator==(const Zone&) const = default;
};

struct Arrangement {
  std::string id;
  std::vector<Zone> zones;
  std::optional<std::string> background;  // "#" and six hexadecimal digits
  double gap = 0;                         // 0..200
  bool operator==(const Arrangement&) const = default;
};

// This screen's panel of a wall: the part of the canvas it shows.
struct PanelPlace {
  std::string id;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::int32_t rotation = 0;
};

// The arrangement "full" with no zones: what a stage without zones shows.
Arrangement full_arrangement();

// The arrangement of a selection answer's member "arrangement".
std::optional<Arrangement> read_arrangement(const Json& selection);
// One element of "zones"; takes its id into `seen` when the zone is taken.
std::optional<Zone> read_zone(const Json& value, std::set<std::string>& seen);
// A rectangle from "x"/"left", "y"/"top", "w"/"width", "h"/"height".
std::optional<Rect> read_rect(const Json& value);

// A zone placed on the canvas, with the size its own content is laid out in.
struct ZonePlacement {
  std::string zone;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  double stage_w = 0;
  double stage_h = 0;
};

// One zone's rectangle with half the gap taken off each side that does not
// lie on the canvas edge (within 0.5); at least 1 wide and high. Unchanged
// when the gap is 0 or less.
Rect place_rect(const Rect& rect, double gap, double canvas_w, double canvas_h);
// The zones with the gap taken off their inner sides, on a canvas of w × h.
std::vector<Zone> place_zones(const Arrangement& arrangement, double canvas_w, double canvas_h);
// The layout record the zones page is given.
Json layout(const Arrangement& arrangement, double canvas_w, double canvas_h, const std::string& fit,
            const std::optional<PanelPlace>& panel, std::int64_t at, std::int64_t offset_ms);
// The zones page's layout message: {"t": "layout", "layout": record with "renderer"}.
Json layout_message(const Json& layout, const std::string& renderer);
// A message for one zone (or every zone: none) as the zones page takes it:
// {"msg", "t": "msg", "zone"}.
Json zone_message_payload(const std::optional<std::string>& zone, const Json& msg);

// What the zones page sent with the command bx_zone.
struct ZoneMessage {
  enum class Kind { loaded, message, ignored };
  Kind kind = Kind::ignored;
  std::string zone;
  Json msg;
};
// {"t": "loaded"} is Loaded; {"t": "msg", "zone": 1 to 128 bytes, "msg": object} a Message; anything else Ignored.
ZoneMessage read_zone_message(const Json& envelope);
// The Message of a zone: the zone and the envelope's "msg" (null when missing).
ZoneMessage message_text(const std::string& zone, const Json& envelope);

// The first `keep` zones; when none of them has sound and a zone cut away had,
// the first kept zone takes it.
Arrangement cut_to(const Arrangement& arrangement, std::size_t keep);
// The text that tells two layouts apart: id, then "|zone@x,y,w,h" ("*" with
// sound) per zone, then "|g", the gap, "|" and the background. Numbers in
// their shortest form ("960", "12.5").
std::string layout_key(const Arrangement& arrangement);

// ---- arithmetic on numbers the service and pages send
// Bytes of one deck part.
inline constexpr std::uint64_t deck_part_bytes = 131072;
// The file offset of a deck part; none when it does not fit a signed 64-bit
// file offset (a huge part number must never wrap round to the file's start).
std::optional<std::int64_t> deck_part_offset(std::uint64_t part);
// The total of the shots' "durationMs" (non-objects, missing, non-integer or
// out-of-range values count 0), saturating at the signed 64-bit bounds.
std::int64_t shots_total_ms(const Json& play_document);
// Where a loop of `total` ms started at `epoch` stands at `now`: 0..total-1,
// computed without overflow; 0 when the total is zero or negative.
std::int64_t loop_position_ms(std::int64_t now, std::int64_t epoch, std::int64_t total);
// Where a programme whose loop started at `epoch` stands at `now`: its place
// in the loop of its shots when they last 1 ms or more, else the time since
// the epoch (0 before it, held at the 64-bit limit); 0 without an epoch.
std::int64_t loop_position(const Json& program, std::optional<std::int64_t> epoch, std::int64_t now);

}  // namespace bx_player::zones
