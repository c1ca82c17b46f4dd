// The booth's shared conventions and its settings.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::booth {

// ---------------------------------------------------------------- conventions

bool is_truthy(const Json* v) {
  // An absent member counts as false, so callers can pass on what member returns without a test of
  // their own.
  if (v == nullptr) return false;
  switch (v->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v->get<double>() != 0;
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    // Arrays and objects end up here, empty ones too: {} and [] count as true, as in JavaScript.
    default: return true;
  }
}

// Trimming comes first, so blanks around an id neither count towards the 64 nor appear in the
// result. A blank inside it makes the whole id invalid; nothing is repaired.
std::optional<std::string> valid_id(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view id = js::trim_js_whitespace(v->get_ref<const std::string&>());
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

// NaN stands for "no number" here. Every ordered comparison with it is false, so a caller has to
// test for it, as view does with std::isnan.
double number_or_nan(const Json* v) {
  return v != nullptr && v->is_number() ? v->get<double>() : std::numeric_limits<double>::quiet_NaN();
}

std::optional<std::string> text_or_none(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json option_string_to_value(const std::optional<std::string>& s) { return optional_json(s); }

Json option_number_value(const std::optional<double>& d) { return d ? js::number_value(*d) : Json(nullptr); }

// Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2, where std::round would give
// -3. Comparing the remainder avoids floor(x + 0.5), whose sum can itself round up for values just
// below a half.
double round_half_up(double x) {
  const double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

// Only the first two letters count, in either case, so "en-GB" and "EN" both give English.
// Everything else, also an empty or one-letter code, gives German.
Lang Lang::from_code(std::string_view code) {
  const std::string lower = text::to_lower(code);
  if (lower.size() >= 2) {
    const std::string_view head = std::string_view(lower).substr(0, 2);
    if (head == "en") return {en};
    if (head == "fr") return {fr};
  }
  return {de};
}

Lang Lang::from_value(const Json* v) {
  if (v == nullptr || !v->is_string()) return {de};
  return from_code(v->get_ref<const std::string&>());
}

std::string_view Lang::name() const {
  switch (code) {
    case en: return "en";
    case fr: return "fr";
    default: return "de";
  }
}

// ---------------------------------------------------------------- settings

namespace {

// A number of the configuration: JSON numbers as they are, texts by the page
// script's conversion (blank keeps the default), clamped, then rounded half up.
double setting_number(const Json* v, double fallback, double lo, double hi) {
  // Starting from NaN sends absent, blank and unsuitable values down the same path to the
  // fallback.
  double x = std::numeric_limits<double>::quiet_NaN();
  if (v != nullptr && v->is_number()) {
    x = v->get<double>();
  } else if (v != nullptr && v->is_string()) {
    std::string_view t = js::trim_js_whitespace(v->get_ref<const std::string&>());
    if (!t.empty()) x = js::string_to_number(t);
  }
  // The finite test has to come first, since std::clamp passes NaN through. For kelvin, 9000
  // becomes 6500 while true becomes the fallback 3200; infinity also takes the fallback, not the
  // limit. Rounding is left to the caller.
  x = std::isfinite(x) ? std::clamp(x, lo, hi) : fallback;
  return x;
}

}  // namespace

// Never fails: each bad field falls back by itself and leaves the others as given.
Settings Settings::from_value(const Json* booth) {
  Settings s;
  if (booth == nullptr || !booth->is_object()) return s;
  const Json* mode = member(booth, "mode");
  s.photobooth = mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "photobooth";
  s.engagement_id = valid_id(member(booth, "engagement_id"));
  // The two lengths are 3 and 5; any other number, 4 or 10 for instance, gives 3.
  s.countdown_s = js::to_number(member(booth, "countdown_s")) == 5 ? 5 : 3;
  if (const Json* flash = member(booth, "flash"); flash != nullptr && flash->is_object()) {
    const Json* on = member(flash, "on");
    // A flash object without "on" means on. If "on" is present, only a real true will do: 1 or
    // "true" turns the flash off.
    s.flash_on = on == nullptr || (on->is_boolean() && on->get<bool>());
    s.kelvin = setting_number(member(flash, "kelvin"), 3200, 2700, 6500);
    s.strength = setting_number(member(flash, "strength"), 0.85, 0.3, 1.0);
  }
  // Outside the block above, so the defaults are rounded as well. Strength keeps two decimals:
  // 0.856 becomes 85.6, then 86, then 0.86.
  s.kelvin = round_half_up(s.kelvin);
  s.strength = round_half_up(s.strength * 100) / 100;
  // The limits are whole numbers, so rounding after the clamp can't leave the range: 2.5 gives 3
  // and 7 gives 5.
  s.retries = round_half_up(setting_number(member(booth, "retries"), 2, 0, 5));
  s.keep_timeout_s = round_half_up(setting_number(member(booth, "keep_timeout_s"), 20, 5, 120));
  s.qr_s = round_half_up(setting_number(member(booth, "qr_s"), 30, 10, 120));
  const Json* mirror = member(booth, "mirror_preview");
  // Only a literal false turns mirroring off; null, 0 or "false" leave it on.
  s.mirror_preview = !(mirror != nullptr && mirror->is_boolean() && !mirror->get<bool>());
  s.input_device = valid_id(member(booth, "input_device"));
  return s;
}

Json Settings::to_value() const {
  Json o = {{"mode", photobooth ? "photobooth" : "display"},
            {"engagement_id", option_string_to_value(engagement_id)},
            {"countdown_s", js::number_value(countdown_s)},
            {"flash", Json{{"on", flash_on}, {"kelvin", js::number_value(kelvin)},
                           {"strength", js::number_value(strength)}}},
            {"retries", js::number_value(retries)},
            {"keep_timeout_s", js::number_value(keep_timeout_s)},
            {"qr_s", js::number_value(qr_s)},
            {"mirror_preview", mirror_preview}};
  // This key is left out when there is no valid id, whereas "engagement_id" is written in either
  // case.
  if (input_device) o["input_device"] = *input_device;
  return o;
}

// A text other than these two leaves the mode as it was.
void Settings::apply_facet(const Json* facet_mode) {
  if (facet_mode == nullptr || !facet_mode->is_string()) return;
  const auto& m = facet_mode->get_ref<const std::string&>();
  if (m == "photobooth") photobooth = true;
  if (m == "display") photobooth = false;
}

Json InputDevice::from_value(const Json* booth) {
  const Json* camera = member(booth, "camera");
  if (camera == nullptr || !camera->is_object()) return nullptr;
  const Json* type = member(camera, "type");
  const Json* key = member(camera, "key");
  // Without the right type and a non-empty text key there is no device at all, and the answer is
  // null. Label, sensor and problem are optional and can't cause this.
  if (type == nullptr || *type != "input_device" || key == nullptr || !key->is_string() ||
      key->get_ref<const std::string&>().empty())
    return nullptr;
  const Json* label = member(camera, "label");
  const bool has_label = label != nullptr && label->is_string() && !label->get_ref<const std::string&>().empty();
  std::optional<std::string> problem;
  if (const Json* p = member(camera, "problem"); p != nullptr && p->is_string()) {
    const auto& t = p->get_ref<const std::string&>();
    // A problem outside this list is dropped, so the answer never carries an unknown reason.
    if (t == "not_player" || t == "photos_off" || t == "not_target" || t == "not_input" || t == "gone") problem = t;
  }
  // The key stands in, uncut, for an absent or empty label, so "label" always holds a text.
  return Json{{"type", "input_device"},
              {"key", *key},
              {"sensor_id", option_string_to_value(text_or_none(member(camera, "sensor_id")))},
              {"label", has_label ? Json(js::utf16_text(label->get_ref<const std::string&>(), 80)) : *key},
              {"problem", option_string_to_value(problem)}};
}

}  // namespace core_wasm::booth
