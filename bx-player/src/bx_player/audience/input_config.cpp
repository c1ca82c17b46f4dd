/*
 * Turns loose JSON settings into a complete InputConfig that starts from its defaults. A member
 * replaces its default only when it has the expected type, and a wrong type or an unknown word is
 * passed over without an error. Numbers outside their range are moved to the nearest bound instead
 * of being dropped. Nothing is kept between calls.
 */
#include "bx_player/audience/input_config.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::interaction {

namespace {

void read_flag_ic(const Json& o, std::string_view key, bool& field) {
  if (const Json* v = core_wasm::member(o, key); v && v->is_boolean()) field = v->get<bool>();
}

void read_bounded_ic(const Json& o, std::string_view key, double lo, double hi, double& field) {
  const Json* v = core_wasm::member(o, key);
  if (!v || !v->is_number()) return;
  const double d = v->get<double>();
  // NaN would pass through both max and min below and land in the field, so it is dropped here and
  // the default stays.
  if (!std::isfinite(d)) return;
  // With the idle_timeout_s range of 3 to 600, a 1 becomes 3 and a 1000 becomes 600.
  field = std::min(std::max(d, lo), hi);
}

// A text trimmed of white space at both ends; none when missing, not a text or empty.
std::optional<std::string> trimmed_text_ic(const Json& o, std::string_view key) {
  const std::string* s = core_wasm::text_member(o, key);
  if (!s) return std::nullopt;
  std::string_view t = core_wasm::text::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

InputConfig read_input_config(const Json& value) {
  InputConfig c;
  if (!value.is_object()) return c;
  read_flag_ic(value, "enabled", c.enabled);
  read_flag_ic(value, "touch", c.touch);
  read_flag_ic(value, "hand", c.hand);
  read_flag_ic(value, "presence", c.presence);
  read_bounded_ic(value, "engage_after_s", 0, 120, c.engage_after_s);
  read_bounded_ic(value, "idle_timeout_s", 3, 600, c.idle_timeout_s);
  if (const std::string* click = core_wasm::text_member(value, "click"); click && (*click == "pinch" || *click == "dwell"))
    c.click = *click;
  read_flag_ic(value, "swipe", c.swipe);
  // The default is already "relative", so only the other word needs a test.
  if (const std::string* p = core_wasm::text_member(value, "pointing"); p && *p == "absolute") c.pointing = "absolute";
  read_bounded_ic(value, "gain", 0.3, 3, c.gain);
  if (const Json* look = core_wasm::member(value, "look"); look && look->is_object()) c.look = *look;
  if (const Json* hints = core_wasm::member(value, "hints"); hints && hints->is_object()) {
    Json h = Json::object();
    // Both keys are written whatever the hints object holds, so a reader of non-null hints finds
    // them without a check.
    h["attract"] = core_wasm::optional_json(trimmed_text_ic(*hints, "attract"));
    h["coach"] = core_wasm::optional_json(trimmed_text_ic(*hints, "coach"));
    c.hints = std::move(h);
  }
  if (const Json* cam = core_wasm::member(value, "camera"); cam && cam->is_object()) {
    read_flag_ic(*cam, "mirror", c.mirror);
    if (const Json* box = core_wasm::member(*cam, "box"); box && box->is_object()) {
      // With 0.45 as the upper bound, two opposite sides add up to 0.9 at most, so they cannot
      // meet.
      read_bounded_ic(*box, "top", 0, 0.45, c.top);
      read_bounded_ic(*box, "right", 0, 0.45, c.right);
      read_bounded_ic(*box, "bottom", 0, 0.45, c.bottom);
      read_bounded_ic(*box, "left", 0, 0.45, c.left);
    }
    CameraChoice choice{trimmed_text_ic(*cam, "device_id"), trimmed_text_ic(*cam, "label")};
    // A camera that is set therefore names a device id, a label or both.
    if (choice.device_id || choice.label) c.camera = std::move(choice);
  }
  return c;
}

// Only a boolean false or a missing member turns an object's flag off: {"hand": 0} gives true for
// "hand". In a list, entries that are not texts are skipped.
bool flag_of(const Json& value, std::string_view name) {
  if (value.is_object()) {
    const Json* m = core_wasm::member(value, name);
    if (!m) return false;
    return m->is_boolean() ? m->get<bool>() : true;
  }
  if (value.is_array()) {
    for (const auto& e : value)
      if (e.is_string() && e.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

}  // namespace bx_player::interaction
