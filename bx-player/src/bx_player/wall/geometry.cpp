/*
 * Reads wall descriptions in JSON and works out where each panel sits, which panel a reference
 * names and which one plays the sound. A wall is either a mosaic with listed panels or, for any
 * other layout value, a grid computed from columns, rows, panel size and bezel. References of
 * several shapes are first brought to one key, "1,0" for a cell or a lower-case name, and then
 * matched against the panel ids in either spelling of a cell, "1,0" or "c1r0". Unusable values
 * lead to a fallback, a limit or an empty result. The rest builds a rotation script and narrows a
 * transport list.
 */
#include "bx_player/wall/geometry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::geometry {

namespace {

constexpr std::size_t max_mosaic_panels = 32;
constexpr std::size_t max_name_chars = 24;

using core_wasm::member;
using core_wasm::text_member;

std::optional<double> finite_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A decimal number written as text: sign, digits, fraction and exponent.
double read_decimal(std::string_view s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  // from_chars takes no leading plus, so the sign is stripped here and put back at the end. The
  // test of the next character turns away "inf", "nan" and a second sign, which from_chars would
  // accept. A number too large for a double, such as 1e999, ends as NaN through the error code.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) return nan;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size()) return nan;
  return s.front() == '-' ? -v : v;
}

// A layout value as a float: absent, arrays and objects are not numbers.
double layout_number(const Json* value) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!value) return nan;
  // A null counts as 0, not as absent: with fallback 2 and limits 1 to 16, layout_int() makes 1 of
  // a null and 2 of a missing member.
  if (value->is_null()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    std::string_view t = core_wasm::text::trim_white_space(value->get_ref<const std::string&>());
    if (t.empty()) return 0;
    return read_decimal(t);
  }
  return nan;
}

std::int64_t saturate(double v) {
  // As a double this literal is 2^63, so a number that gets past both tests fits the integer and
  // the cast is defined. NaN would pass both as well, so the caller has to test for finite values
  // first.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using core_wasm::text::ascii_lower;

// 1 to 24 of a-z, 0-9 and "-", the first a letter or digit, at least one letter.
bool is_name_id(std::string_view s) {
  if (s.empty() || s.size() > max_name_chars || s.front() == '-') return false;
  bool letter = false;
  for (char c : s) {
    const bool l = c >= 'a' && c <= 'z';
    if (!l && !is_digit(c) && c != '-') return false;
    letter = letter || l;
  }
  return letter;
}

// One or two ASCII digits, nothing around them; their value.
std::optional<unsigned> two_digits(std::string_view s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string position_text(std::uint64_t col, std::uint64_t row) {
  return std::to_string(col) + "," + std::to_string(row);
}

// A reference number: finite, whole, 0 to 63.
std::optional<std::uint64_t> small_index(const Json* v) {
  auto d = finite_number(v);
  if (!d || std::floor(*d) != *d || *d < 0 || *d > 63) return std::nullopt;
  return static_cast<std::uint64_t>(*d);
}

// The key resolved against the panel ids: the canonical text, else its other form.
std::optional<std::string> match_panel_key(const std::string& key, const std::vector<std::string>& ids) {
  auto parsed = read_panel_id(key);
  if (!parsed) return std::nullopt;
  std::string canonical = parsed->text();
  for (const auto& id : ids)
    if (id == canonical) return canonical;
  // The list may spell a cell the other way: the key "1,0" finds the id "c1r0". The answer is in
  // the list's spelling, so callers can compare it with the ids directly.
  if (auto other = convert_panel_id(canonical))
    for (const auto& id : ids)
      if (id == *other) return other;
  return std::nullopt;
}

// A rectangle given as {x|left, y|top, w|width, h|height}, all finite numbers.
std::optional<std::array<double, 4>> read_rect(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto pick = [&](std::string_view a, std::string_view b) {
    // The first spelling decides if it is present, even with an unusable value: an "x" that holds
    // text is not replaced by "left".
    const Json* m = member(v, a);
    return finite_number(m ? m : member(v, b));
  };
  auto x = pick("x", "left");
  auto y = pick("y", "top");
  auto w = pick("w", "width");
  auto h = pick("h", "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return std::array<double, 4>{*x, *y, *w, *h};
}

// The four members "x", "y", "width", "height", each a JSON number.
std::optional<std::array<double, 4>> read_xywh(const Json& v) {
  const Json* x = member(v, "x");
  const Json* y = member(v, "y");
  const Json* w = member(v, "width");
  const Json* h = member(v, "height");
  if (!x || !y || !w || !h || !x->is_number() || !y->is_number() || !w->is_number() || !h->is_number())
    return std::nullopt;
  return std::array<double, 4>{x->get<double>(), y->get<double>(), w->get<double>(), h->get<double>()};
}

}  // namespace

std::int64_t layout_int(const Json* value, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  const double v = layout_number(value);
  if (!std::isfinite(v)) return fallback;
  // Halves round upward, 2.5 to 3 and -2.5 to -2. Saturating before the clamp lets a value like
  // 1e300 end at the upper limit, where a direct cast would be undefined.
  return std::clamp(saturate(std::floor(v + 0.5)), min, max);
}

std::int32_t rotation_of(const Json* value) {
  const double v = layout_number(value);
  if (!std::isfinite(v)) return 0;
  // Counts in quarter turns. 100 gives floor(1.61) = 1 and so 90; -90 gives -1, which fmod leaves
  // negative, and adding 4 makes it 3 and so 270. The result is one of 0, 90, 180 and 270.
  double quarters = std::fmod(std::floor(v / 90 + 0.5), 4.0);
  if (quarters < 0) quarters += 4;
  return static_cast<std::int32_t>(quarters) * 90;
}

std::string panel_name(const Json* value, std::string_view fallback) {
  std::string text;
  if (value && value->is_number()) {
    text = value->dump();
  } else if (value && value->is_string()) {
    text = value->get<std::string>();
  }
  text = ascii_lower(core_wasm::text::trim_white_space(text));
  std::string out;
  bool in_run = false;
  // A run of other characters becomes one dash, while dashes in the input are kept: "Left
  // Screen!" gives "left-screen-", trimmed below to "left-screen", and "a - b" gives "a---b".
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || is_digit(static_cast<char>(c)) || c == '-') {
      out.push_back(static_cast<char>(c));
      in_run = false;
      ++i;
      continue;
    }
    // One character of another kind (a whole UTF-8 sequence).
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += len;
    if (!in_run) out.push_back('-');
    in_run = true;
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return std::string(fallback);
  std::size_t e = out.find_last_not_of('-');
  out = out.substr(b, e - b + 1);
  if (out.size() > max_name_chars) out.resize(max_name_chars);
  if (is_name_id(out)) return out;
  return std::string(fallback);
}

std::vector<Panel> wall_panels(const Json& wall) {
  std::vector<Panel> panels;
  if (!wall.is_object()) return panels;
  const std::string* layout = text_member(wall, "layout");
  if (!layout || *layout != "mosaic") {
    const std::int64_t cols = layout_int(member(wall, "cols"), 2, 1, 16);
    const std::int64_t rows = layout_int(member(wall, "rows"), 1, 1, 16);
    const std::int64_t pw = layout_int(member(wall, "panel_width"), 1920, 64, 8192);
    const std::int64_t ph = layout_int(member(wall, "panel_height"), 1080, 64, 8192);
    const std::int64_t bezel = layout_int(member(wall, "bezel_px"), 0, 0, 400);
    if (cols * rows < 2) return panels;
    // Panels go row by row, so the first is "0,0". With a width of 1920 and a bezel of 10, column
    // 1 starts at x 1930.
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c)
        panels.push_back(Panel{position_text(static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(r)),
                               static_cast<double>(c * (pw + bezel)), static_cast<double>(r * (ph + bezel)),
                               static_cast<double>(pw), static_cast<double>(ph), 0});
    return panels;
  }
  const Json* list = member(wall, "panels");
  if (!list || !list->is_array()) return panels;
  std::size_t n = 0;
  for (const Json& entry : *list) {
    // n also counts entries that are skipped, so the default name "p3" means the third place in
    // the list, and the limit applies to places, not to panels made.
    if (++n > max_mosaic_panels) break;
    if (!entry.is_object()) continue;
    const std::string base = panel_name(member(entry, "id"), "p" + std::to_string(n));
    std::string id = base;
    auto taken = [&](const std::string& candidate) {
      for (const auto& p : panels)
        if (p.id == candidate) return true;
      return false;
    };
    // A second "left" becomes "left-2", a third "left-3". The base is clipped first so that the
    // dash and the number fit within the name limit; with a base of full length, panel_name()
    // would cut the number off again, the id would stay taken and the loop would not end.
    for (std::int64_t k = 2; taken(id); ++k) {
      const std::string text = runtime::clip_chars(base, 20) + "-" + std::to_string(k);
      const Json value = text;
      id = panel_name(&value, text);
    }
    panels.push_back(Panel{std::move(id),
                           static_cast<double>(layout_int(member(entry, "x"), 0, -32768, 32768)),
                           static_cast<double>(layout_int(member(entry, "y"), 0, -32768, 32768)),
                           static_cast<double>(layout_int(member(entry, "width"), 1920, 64, 8192)),
                           static_cast<double>(layout_int(member(entry, "height"), 1080, 64, 8192)),
                           rotation_of(member(entry, "rotation"))});
  }
  if (panels.size() < 2) return {};
  // Moves the origin to the smallest x and y: panels at x -1920 and 0 end at 0 and 1920, and no
  // coordinate stays negative.
  double min_x = panels.front().x;
  double min_y = panels.front().y;
  for (const auto& p : panels) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
  }
  for (auto& p : panels) {
    p.x -= min_x;
    p.y -= min_y;
  }
  return panels;
}

std::optional<std::string> panel_key(const Json& reference) {
  if (reference.is_object()) {
    // An "id" decides alone: if it gives no key, the column and row are not tried.
    if (const Json* id = member(reference, "id")) return panel_key(*id);
    const Json* col = member(reference, "col");
    if (!col) col = member(reference, "c");
    const Json* row = member(reference, "row");
    if (!row) row = member(reference, "r");
    auto c = small_index(col);
    auto r = small_index(row);
    if (!c || !r) return std::nullopt;
    return position_text(*c, *r);
  }
  if (reference.is_array()) {
    if (reference.size() != 2) return std::nullopt;
    auto c = small_index(&reference[0]);
    auto r = small_index(&reference[1]);
    if (!c || !r) return std::nullopt;
    return position_text(*c, *r);
  }
  if (reference.is_string()) {
    std::string_view t = core_wasm::text::trim_white_space(reference.get_ref<const std::string&>());
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the last character to push the final part. "01/2" gives "1,2".
    // The parts are not trimmed, so "1, 0" gives no key: the space stops two_digits(), and a comma
    // cannot stand in a name. "c1r0" has one part and passes as a name.
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || t[i] == ',' || t[i] == '/') {
        parts.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() == 2) {
      auto c = two_digits(parts[0]);
      auto r = two_digits(parts[1]);
      if (c && r) return position_text(*c, *r);
    }
    std::string name = ascii_lower(t);
    if (is_name_id(name)) return name;
  }
  return std::nullopt;
}

std::optional<Panel> this_panel(const Json& wall, const Json& reference) {
  // A reference that carries its own rectangle needs no wall. It is taken as given, without the
  // limits or the shift to the origin that wall_panels() applies. A missing side or a size of zero
  // or less falls through to the lookup by key.
  if (reference.is_object() && member(reference, "x") && member(reference, "y")) {
    if (auto r = read_rect(reference); r && (*r)[2] > 0 && (*r)[3] > 0)
      return Panel{panel_key(reference).value_or("panel"), (*r)[0], (*r)[1], (*r)[2], (*r)[3],
                   rotation_of(member(reference, "rotation"))};
  }
  std::vector<Panel> panels = wall_panels(wall);
  auto key = panel_key(reference);
  if (!key) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(panels.size());
  for (const auto& p : panels) ids.push_back(p.id);
  auto matched = match_panel_key(*key, ids);
  if (!matched) return std::nullopt;
  for (const auto& p : panels)
    if (p.id == *matched) return p;
  return std::nullopt;
}

std::optional<PanelRect> panel_rect(const Json& wall, const std::optional<std::string>& id_text) {
  if (!wall.is_object() || !id_text) return std::nullopt;
  auto id = read_panel_id(*id_text);
  if (!id) return std::nullopt;
  const std::string* layout = text_member(wall, "layout");
  if (layout && *layout == "mosaic") {
    const Json* list = member(wall, "panels");
    if (!list || !list->is_array()) return std::nullopt;
    // Entries with a readable rectangle widen the canvas even without an id, and it is measured
    // from 0,0: panels at x 0 and 1920, each 1920 wide, make it 3840 wide.
    double cw = 0;
    double ch = 0;
    std::vector<std::string> ids;
    for (const Json& p : *list) {
      if (!p.is_object()) continue;
      if (auto r = read_xywh(p)) {
        cw = std::max(cw, (*r)[0] + (*r)[2]);
        ch = std::max(ch, (*r)[1] + (*r)[3]);
      }
      if (const std::string* pid = text_member(p, "id")) ids.push_back(*pid);
    }
    auto key = match_panel_key(id->text(), ids);
    if (!key) return std::nullopt;
    for (const Json& p : *list) {
      const std::string* pid = text_member(p, "id");
      if (!p.is_object() || !pid || *pid != *key) continue;
      auto r = read_xywh(p);
      if (!r) return std::nullopt;
      return PanelRect{cw, ch, (*r)[0], (*r)[1], (*r)[2], (*r)[3]};
    }
    return std::nullopt;
  }
  // The grid arithmetic needs column and row numbers, so a cell spelled like "c1r0" is converted
  // to "1,0" and read again. A name without such a form belongs to no grid cell.
  if (std::holds_alternative<NamedCell>(id->value)) {
    auto other = convert_panel_id(id->text());
    if (!other) return std::nullopt;
    id = read_panel_id(*other);
    if (!id || !std::holds_alternative<GridCell>(id->value)) return std::nullopt;
  }
  const GridCell cell = std::get<GridCell>(id->value);
  auto cols = finite_number(member(wall, "cols"));
  auto rows = finite_number(member(wall, "rows"));
  auto pw = finite_number(member(wall, "panel_width"));
  auto ph = finite_number(member(wall, "panel_height"));
  // There are no defaults here as in wall_panels(): a missing count or size gives no rectangle,
  // and the bezel alone may be absent.
  if (!cols || !rows || !pw || !ph) return std::nullopt;
  const double bezel = finite_number(member(wall, "bezel_px")).value_or(0);
  const double col = cell.col;
  const double row = cell.row;
  if (!(col < *cols) || !(row < *rows) || !(*pw > 0) || !(*ph > 0)) return std::nullopt;
  // Bezels lie between panels, so there is one fewer than columns. With 2 columns, 1 row, panels
  // of 1920 by 1080 and a bezel of 10, the canvas is 3850 by 1080; cell "1,0" starts at 1930 and
  // its right edge meets 3850.
  return PanelRect{(*cols - 1) * bezel + *cols * *pw, (*rows - 1) * bezel + *rows * *ph, (*pw + bezel) * col,
                   (*ph + bezel) * row, *pw, *ph};
}

std::string rotation_css(std::int64_t rotation) {
  std::string style;
  // A quarter turn swaps the sides: on a 1920 by 1080 screen the body is laid out 1080 wide and
  // 1920 high, centred, and covers the screen once turned. translate stands before rotate so that
  // the shift follows the screen's axes, not the turned ones.
  if (rotation == 90 || rotation == 270) {
    style =
        "html,body{overflow:hidden!important;background:#000}body{position:fixed!important;left:50%;top:50%;"
        "width:100vh!important;height:100vw!important;margin:0;transform:translate(-50%,-50%) rotate(" +
        std::to_string(rotation) + "deg)}";
  } else if (rotation == 180) {
    style = "body{transform:rotate(180deg)}";
  }
  // The script looks for its own style element first, so running it again replaces the former
  // rule, and the empty style of an unturned panel clears it. dump() makes the CSS a quoted and
  // escaped string literal.
  return "(function(){var s=document.getElementById('bx-mount');if(!s){s=document.createElement('style');s.id='bx-"
         "mount';(document.head||document.documentElement).appendChild(s);}s.textContent=" +
         Json(style).dump() + ";})();";
}

std::optional<Json> restrict_transports(const std::optional<Json>& config,
                                        const std::optional<std::vector<std::string>>& allowed) {
  if (!config || !allowed) return config;
  const Json* list = member(*config, "transports");
  if (!list || !list->is_array()) return config;
  // The config's order is kept: ["a","b","c"] with "c" and "a" allowed gives ["a","c"]. An allowed
  // list that is present but empty leaves an empty array, while an absent one returns the config
  // unchanged.
  Json narrowed = Json::array();
  for (const Json& name : *list) {
    if (!name.is_string()) continue;
    for (const auto& a : *allowed)
      if (a == name.get_ref<const std::string&>()) {
        narrowed.push_back(name);
        break;
      }
  }
  Json out = *config;
  out["transports"] = std::move(narrowed);
  return out;
}

std::optional<std::string> convert_panel_id(std::string_view text) {
  std::string_view t = core_wasm::text::trim_white_space(text);
  std::size_t sep = t.find_first_of(",/");
  if (sep != std::string_view::npos) {
    auto c = two_digits(core_wasm::text::trim_white_space(t.substr(0, sep)));
    auto r = two_digits(core_wasm::text::trim_white_space(t.substr(sep + 1)));
    if (!c || !r) return std::nullopt;
    return "c" + std::to_string(*c) + "r" + std::to_string(*r);
  }
  if (t.empty() || t.front() != 'c') return std::nullopt;
  // The search starts behind the "c". In "center" the r is at index 5, and the "ente" before it is
  // not one or two digits, so an ordinary name gives nothing.
  std::size_t r_at = t.find('r', 1);
  if (r_at == std::string_view::npos) return std::nullopt;
  auto c = two_digits(t.substr(1, r_at - 1));
  auto r = two_digits(t.substr(r_at + 1));
  if (!c || !r) return std::nullopt;
  return position_text(*c, *r);
}

std::optional<std::string> wall_audio_panel(const Json& wall) {
  if (!wall.is_object()) return std::nullopt;
  std::vector<std::string> ids;
  const std::string* layout = text_member(wall, "layout");
  if (layout && *layout == "mosaic") {
    const Json* list = member(wall, "panels");
    if (!list || !list->is_array()) return std::nullopt;
    for (const Json& p : *list)
      if (const std::string* id = text_member(p, "id")) ids.push_back(*id);
  } else {
    // Integers alone are read; a fraction or a string takes the fallback. An unsigned value above
    // the signed range does too, since the conversion could turn it negative and the clamp would
    // make it 1.
    auto count = [&](std::string_view key, std::int64_t fallback) {
      const Json* v = member(wall, key);
      std::int64_t n = fallback;
      if (v && v->is_number_integer()) {
        if (v->is_number_unsigned())
          n = v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? fallback
                  : v->get<std::int64_t>();
        else
          n = v->get<std::int64_t>();
      }
      return std::clamp<std::int64_t>(n, 1, 16);
    };
    const std::int64_t cols = count("cols", 2);
    const std::int64_t rows = count("rows", 1);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c)
        ids.push_back(position_text(static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(r)));
  }
  if (ids.size() < 2) return std::nullopt;
  // The id has to match as exact text; one that fits no panel leaves the sound with the first.
  if (const std::string* audio = text_member(wall, "audio_panel"))
    for (const auto& id : ids)
      if (id == *audio) return id;
  return ids.front();
}

}  // namespace bx_player::geometry

namespace bx_player::runtime {

bool wall_panel_audio(const core_wasm::Json& wall, const std::optional<std::string>& panel_id) {
  // Without a panel id, or on a wall that yields no audio panel, there is nothing to choose
  // between and the sound stays on. An id that cannot be read is silent.
  if (!panel_id || panel_id->empty()) return true;
  auto audio = geometry::wall_audio_panel(wall);
  if (!audio) return true;
  auto id = geometry::read_panel_id(*panel_id);
  if (!id) return false;
  const std::string text = id->text();
  if (text == *audio) return true;
  // The wall and the caller may spell the same cell differently, so "c1r0" is also compared as
  // "1,0" before the answer is no.
  auto other = geometry::convert_panel_id(text);
  return other && *other == *audio;
}

std::optional<geometry::PanelRect> panel_placement(const core_wasm::Json* manifest,
                                                   const std::optional<std::string>& cell) {
  // Used when the manifest has no wall: a null value is not an object, so panel_rect() answers
  // with nothing.
  static const core_wasm::Json null_wall;
  const core_wasm::Json* wall = &null_wall;
  if (manifest && manifest->is_object()) {
    auto stage = manifest->find("stage");
    if (stage != manifest->end() && stage->is_object()) {
      auto w = stage->find("wall");
      if (w != stage->end()) wall = &*w;
    }
  }
  return geometry::panel_rect(*wall, cell);
}

}  // namespace bx_player::runtime
