#pragma once
// The geometry of a wall of screens: the panels of the stage's wall document
// (grid or mosaic), this screen's panel, the canvas and this panel's place in
// it, panel rotations and the style script that turns a view, which panel
// plays the wall's sound, the two written forms of a grid panel id, and the
// narrowing of the wall's sync transports to what the device allows. All pure
// functions of their input; bad input gives a default or nothing, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/store/cell.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::geometry {

using core_wasm::Json;

// The panel id read from a text: a grid position or a name (see parse_cell).
using PanelId = CellRef;
inline std::optional<PanelId> read_panel_id(std::string_view text) { return parse_cell(text); }

// One computed panel of a wall.
struct Panel {
  std::string id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int32_t rotation = 0;  // 0, 90, 180 or 270
  bool operator==(const Panel&) const = default;
};

// The canvas of the whole wall and this panel's rectangle in it.
struct PanelRect {
  double canvas_width = 0;
  double canvas_height = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PanelRect&) const = default;
};

// A layout number: absent, not a number or infinite gives `fallback`; else
// rounded half up and clamped to [min, max]. Texts are read as decimals.
std::int64_t layout_int(const Json* value, std::int64_t fallback, std::int64_t min, std::int64_t max);
// A rotation brought to the nearest quarter turn in 0..270; not a number gives 0.
std::int32_t rotation_of(const Json* value);
// A panel name made from a mosaic panel's "id", or `fallback` when none can be made.
std::string panel_name(const Json* value, std::string_view fallback);
// The panels of a wall document, for the zone layout (lenient: defaults and clamps).
std::vector<Panel> wall_panels(const Json& wall);
// The canonical id of a panel reference (object, pair, text), or none.
std::optional<std::string> panel_key(const Json& reference);
// This screen's panel: a rectangle given outright, or the wall's panel the reference names.
std::optional<Panel> this_panel(const Json& wall, const Json& reference);
// The canvas and this panel's rectangle, for the renderer (strict: no defaults but the bezel).
std::optional<PanelRect> panel_rect(const Json& wall, const std::optional<std::string>& id_text);
// The script that installs the rotation as the style element "bx-mount" of a view.
std::string rotation_css(std::int64_t rotation);
// The configuration with its "transports" narrowed to the allowed names.
std::optional<Json> restrict_transports(const std::optional<Json>& config,
                                        const std::optional<std::vector<std::string>>& allowed);

// The other written form of a grid panel id ("1,2" <-> "c1r2"), or none.
std::optional<std::string> convert_panel_id(std::string_view text);
// The id of the wall's audio panel; none when the wall has no choice to make.
std::optional<std::string> wall_audio_panel(const Json& wall);

}  // namespace bx_player::geometry

namespace bx_player::runtime {

// Whether this screen plays the wall's sound: true without a panel id or an
// audio panel to choose; else whether its id, in either grid form, is that panel.
bool wall_panel_audio(const core_wasm::Json& wall, const std::optional<std::string>& panel_id);

// The boot screen's placement of this screen in the wall: the "wall" member of
// the manifest's "stage" (null without one) and the screen's cell; none when
// either is missing or the wall has no such panel.
std::optional<geometry::PanelRect> panel_placement(const core_wasm::Json* manifest,
                                                   const std::optional<std::string>& cell);

}  // namespace bx_player::runtime
