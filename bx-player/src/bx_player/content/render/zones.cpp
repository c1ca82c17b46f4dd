/*
 * Turns service-supplied JSON into a checked arrangement, fits its zones to the canvas and builds
 * or reads the JSON exchanged with the zones page. Reading is tolerant: a bad zone is dropped and
 * a bad option falls back to its default, while a missing id rejects the whole arrangement.
 * Layouts are built from gap-adjusted copies of the zones, so an arrangement keeps its original
 * rectangles. Nothing is kept between calls; the set of seen ids lives only while one arrangement
 * is read.
 */
#include "bx_player/content/render/zones.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/js.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::zones {

namespace {

// A finite JSON number as a double; none for anything else.
std::optional<double> finite_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A coordinate from its short key when present, else from its long one.
std::optional<double> coordinate(const Json& object, const char* short_key, const char* long_key) {
  // The long key is tried only when the short one is absent: {"x": "a", "left": 5} gives none, not
  // 5.
  auto it = object.find(short_key);
  if (it == object.end()) it = object.find(long_key);
  if (it == object.end()) return std::nullopt;
  return finite_number(*it);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_colour(const std::string& text) {
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex);
}

Json number(double x) { return core_wasm::js::number_value(x); }

Json rect_json(const Rect& r) {
  return Json{{"h", number(r.h)}, {"w", number(r.w)}, {"x", number(r.x)}, {"y", number(r.y)}};
}

}  // namespace

Arrangement full_arrangement() { return Arrangement{"full", {}, std::nullopt, 0}; }

// All four parts are required, but zero and negative sizes pass here; read_zone turns those away.
std::optional<Rect> read_rect(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = coordinate(value, "x", "left");
  auto y = coordinate(value, "y", "top");
  auto w = coordinate(value, "w", "width");
  auto h = coordinate(value, "h", "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

std::optional<Zone> read_zone(const Json& value, std::set<std::string>& seen) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("zone_id");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  auto rect_member = value.find("rect");
  if (rect_member == value.end()) return std::nullopt;
  auto rect = read_rect(*rect_member);
  if (!rect || !(rect->w > 0) || !(rect->h > 0)) return std::nullopt;
  const std::string& zone_id = id->get_ref<const std::string&>();
  // The id is taken only after every other check has passed, so a broken element does not block a
  // later valid one with the same id. Among valid duplicates the first wins.
  if (seen.contains(zone_id)) return std::nullopt;
  seen.insert(zone_id);
  auto audio = value.find("audio");
  // Only a JSON true gives sound; 1 or "true" leaves the zone silent.
  return Zone{zone_id, *rect, audio != value.end() && audio->is_boolean() && audio->get<bool>()};
}

std::optional<Arrangement> read_arrangement(const Json& selection) {
  if (!selection.is_object()) return std::nullopt;
  auto member = selection.find("arrangement");
  if (member == selection.end() || !member->is_object()) return std::nullopt;
  const Json& a = *member;
  auto id = a.find("id");
  if (id == a.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  Arrangement out;
  out.id = id->get<std::string>();
  if (auto zones = a.find("zones"); zones != a.end() && zones->is_array()) {
    std::set<std::string> seen;
    for (const Json& element : *zones) {
      // The limit counts zones taken, not elements read, so skipped elements use up no place.
      if (out.zones.size() >= max_zones) break;
      if (auto zone = read_zone(element, seen)) out.zones.push_back(std::move(*zone));
    }
  }
  if (auto gap = a.find("gap"); gap != a.end()) {
    // Out-of-range gaps are held, not refused: 250 becomes 200 and -5 becomes 0.
    if (auto g = finite_number(*gap)) out.gap = std::clamp(*g, 0.0, 200.0);
  }
  if (auto bg = a.find("background"); bg != a.end() && bg->is_string() && is_colour(bg->get_ref<const std::string&>())) {
    out.background = bg->get<std::string>();
  }
  return out;
}

Rect place_rect(const Rect& r, double gap, double canvas_w, double canvas_h) {
  if (!(gap > 0)) return r;
  const double half = gap / 2;
  // With canvas width 1920 and gap 20, a zone at x 0 and 960 wide keeps its outer edge and becomes
  // 950 wide, its neighbour at 960 moves to 970, and 20 lies between them. The 0.5 tolerance lets
  // edges with small rounding errors count as canvas edges.
  const double left = std::fabs(r.x) < 0.5 ? 0 : half;
  const double top = std::fabs(r.y) < 0.5 ? 0 : half;
  const double right = std::fabs(r.x + r.w - canvas_w) < 0.5 ? 0 : half;
  const double bottom = std::fabs(r.y + r.h - canvas_h) < 0.5 ? 0 : half;
  // A zone 5 wide with 10 taken from both sides would come to -15; the floor of 1 keeps the size
  // positive.
  return Rect{r.x + left, r.y + top, std::max(r.w - left - right, 1.0), std::max(r.h - top - bottom, 1.0)};
}

std::vector<Zone> place_zones(const Arrangement& arrangement, double canvas_w, double canvas_h) {
  std::vector<Zone> out = arrangement.zones;
  for (Zone& zone : out) zone.rect = place_rect(zone.rect, arrangement.gap, canvas_w, canvas_h);
  return out;
}

Json layout(const Arrangement& arrangement, double canvas_w, double canvas_h, const std::string& fit,
            const std::optional<PanelPlace>& panel, std::int64_t at, std::int64_t offset_ms) {
  Json views = Json::array();
  for (const Zone& zone : place_zones(arrangement, canvas_w, canvas_h)) {
    views.push_back(Json{{"audio", zone.audio}, {"rect", rect_json(zone.rect)}, {"zone", zone.zone_id}});
  }
  // Stays null without a panel, so the member is present in every record. The panel's id is not
  // passed on.
  Json panel_json = nullptr;
  if (panel) {
    panel_json = rect_json(Rect{panel->x, panel->y, panel->w, panel->h});
    panel_json["rotation"] = panel->rotation;
  }
  return Json{{"arrangement", arrangement.id},
              {"at", at},
              {"background", arrangement.background ? Json(*arrangement.background) : Json(nullptr)},
              {"canvas", Json{{"h", number(canvas_h)}, {"w", number(canvas_w)}}},
              {"fit", fit},
              {"offset_ms", offset_ms},
              {"panel", std::move(panel_json)},
              {"type", "zones"},
              {"views", std::move(views)}};
}

Json layout_message(const Json& layout, const std::string& renderer) {
  // Works on a copy, so the caller's layout stays free of the renderer; a layout that is no object
  // is wrapped unchanged.
  Json record = layout;
  if (record.is_object()) record["renderer"] = renderer;
  return Json{{"layout", std::move(record)}, {"t", "layout"}};
}

Json zone_message_payload(const std::optional<std::string>& zone, const Json& msg) {
  return Json{{"msg", msg}, {"t", "msg"}, {"zone", zone ? Json(*zone) : Json(nullptr)}};
}

ZoneMessage message_text(const std::string& zone, const Json& envelope) {
  ZoneMessage out;
  out.kind = ZoneMessage::Kind::message;
  out.zone = zone;
  if (envelope.is_object())
    if (auto m = envelope.find("msg"); m != envelope.end()) out.msg = *m;
  return out;
}

ZoneMessage read_zone_message(const Json& envelope) {
  // A default ZoneMessage has the kind ignored, so each failed check below ends that way.
  if (!envelope.is_object()) return {};
  auto t = envelope.find("t");
  if (t == envelope.end() || !t->is_string()) return {};
  const std::string& kind = t->get_ref<const std::string&>();
  if (kind == "loaded") return ZoneMessage{ZoneMessage::Kind::loaded, {}, nullptr};
  if (kind != "msg") return {};
  auto zone = envelope.find("zone");
  auto msg = envelope.find("msg");
  if (zone == envelope.end() || !zone->is_string() || msg == envelope.end() || !msg->is_object()) return {};
  const std::string& id = zone->get_ref<const std::string&>();
  // The length is in bytes, so 65 two-byte characters (130 bytes) are already too many.
  if (id.empty() || id.size() > 128) return {};
  return message_text(id, envelope);
}

Arrangement cut_to(const Arrangement& arrangement, std::size_t keep) {
  Arrangement out = arrangement;
  if (out.zones.size() <= keep) return out;
  // Has to be worked out before the resize drops those zones. The early return above keeps begin()
  // + keep inside the list.
  bool cut_audio = std::any_of(out.zones.begin() + static_cast<std::ptrdiff_t>(keep), out.zones.end(),
                               [](const Zone& z) { return z.audio; });
  out.zones.resize(keep);
  bool kept_audio = std::any_of(out.zones.begin(), out.zones.end(), [](const Zone& z) { return z.audio; });
  // With zones a, b and c, sound on c alone and keep 2, a takes the sound. With keep 0 no zone is
  // left to take it.
  if (!out.zones.empty() && !kept_audio && cut_audio) out.zones.front().audio = true;
  return out;
}

std::string layout_key(const Arrangement& arrangement) {
  using core_wasm::js::number_to_string;
  // An example key is main|a@0,0,960,1080*|g10|#000000. The rectangles are those before the gap is
  // taken off, and canvas, fit and panel are not part of the key.
  std::string key = arrangement.id;
  for (const Zone& zone : arrangement.zones) {
    key += '|';
    key += zone.zone_id;
    key += '@';
    key += number_to_string(zone.rect.x) + ',' + number_to_string(zone.rect.y) + ',' +
           number_to_string(zone.rect.w) + ',' + number_to_string(zone.rect.h);
    if (zone.audio) key += '*';
  }
  key += "|g" + number_to_string(arrangement.gap) + '|';
  if (arrangement.background) key += *arrangement.background;
  return key;
}

std::optional<std::int64_t> deck_part_offset(std::uint64_t part) {
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing the limit avoids a product that could wrap. The last part accepted is 2^46 - 1, with
  // offset 2^63 - 131072.
  if (part > limit / deck_part_bytes) return std::nullopt;
  return static_cast<std::int64_t>(part * deck_part_bytes);
}

std::int64_t shots_total_ms(const Json& play_document) {
  // A document without a shots array counts as 0, which makes loop_position use the time since the
  // epoch.
  const Json* shots = core_wasm::array_member(play_document, "shots");
  if (!shots) return 0;
  std::int64_t sum = 0;
  for (const Json& shot : *shots)
    if (auto v = core_wasm::integer_number(core_wasm::member(shot, "durationMs")))
      sum = core_wasm::arith::sat_add(sum, *v);
  return sum;
}

std::int64_t loop_position_ms(std::int64_t now, std::int64_t epoch, std::int64_t total) {
  if (total < 1) return 0;
  // The difference of two 64-bit times needs 65 bits: held to 64 it would
  // put a far epoch at the wrong place in the loop.
  __int128 r = (static_cast<__int128>(now) - epoch) % total;
  // The remainder takes the sign of the dividend: now 1000, epoch 3000 and total 1500 give -500,
  // which becomes 1000.
  if (r < 0) r += total;
  return static_cast<std::int64_t>(r);
}

std::int64_t loop_position(const Json& program, std::optional<std::int64_t> epoch, std::int64_t now) {
  if (!epoch) return 0;
  const std::int64_t total = shots_total_ms(program);
  if (total >= 1) return loop_position_ms(now, *epoch, total);
  // Without a usable total there is no loop to wrap, so times before the epoch give 0 here,
  // whereas loop_position_ms places them inside the loop.
  const std::int64_t elapsed = core_wasm::arith::sat_sub(now, *epoch);
  return elapsed > 0 ? elapsed : 0;
}

}  // namespace bx_player::zones
