// The device settings record, the value rule of every settings key and the
// screen-off test.

#include <unicode/ucasemap.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "bx_player/base/helpers.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"

namespace reader = core_wasm::reader;
using bx_player::settings::DeviceSettings;

template <>
struct core_wasm::reader::Spec<DeviceSettings> {
  using S = DeviceSettings;
  static constexpr std::string_view name = "DeviceSettings";
  static constexpr auto fields = std::tuple{
      reader::required("rotation", &S::rotation, reader::u32),
      reader::position("rotation_override", &S::rotation_override, reader::optional(reader::u32)),
      reader::required("volume", &S::volume, reader::u32),
      reader::required("muted", &S::muted),
      reader::required("audio_output", &S::audio_output),
      reader::required("render_tier", &S::render_tier),
      reader::position("cache_limit_mb", &S::cache_limit_mb, reader::optional(reader::u64)),
      reader::position("cache_reserve_mb", &S::cache_reserve_mb, reader::optional(reader::u64)),
      reader::position("sync_transports", &S::sync_transports),
      reader::required("bundle_channel", &S::bundle_channel),
      reader::position("renderer_pin", &S::renderer_pin),
      reader::required("power", &S::power),
      reader::position("daily_restart_min", &S::daily_restart_min, reader::optional(reader::u32)),
      reader::required("log_level", &S::log_level),
      reader::position("net_check_host", &S::net_check_host),
      reader::position("display_name", &S::display_name),
      reader::position("notes", &S::notes),
      reader::required("boot_animation", &S::boot_animation),
      reader::required("camera", &S::camera),
      reader::required("camera_load", &S::camera_load),
      reader::required("engage_watch_max", &S::engage_watch_max, reader::u32),
      reader::required("restart_after_crash", &S::restart_after_crash),
      reader::required("memory_restart", &S::memory_restart),
      reader::required("daily_restart_full", &S::daily_restart_full),
      reader::required("firmware_auto_update", &S::firmware_auto_update),
      reader::position("display_mode", &S::display_mode),
      reader::position("display_mode_kept", &S::display_mode_kept),
      reader::required("environment", &S::environment),
  };
  // A missing optional key reads as none, not as the record's default.
  static S take(Json& v) {
    if (v.is_object()) {
      std::apply(
          [&](const auto&... f) {
            ((f.missing == reader::Missing::position && !v.contains(f.key) ? (void)(v[std::string(f.key)] = nullptr)
                                                                            : (void)0),
             ...);
          },
          fields);
    }
    return reader::take_fields<S>(v, name, fields);
  }
};

namespace bx_player::settings {
namespace {

// A JSON number with a finite whole value (5 and 5.0, not 5.5). Kept apart from
// core_wasm::whole_number, which rounds fractions down where this refuses them.
std::optional<double> exact_whole_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  return d;
}

std::optional<Json> whole_in(const Json& v, double lo, double hi) {
  auto d = exact_whole_number(v);
  if (!d || *d < lo || *d > hi) return std::nullopt;
  return Json(static_cast<std::int64_t>(*d));
}

// A decimal floating-point text: an optional sign, digits with an optional
// fraction and exponent, or the words for infinity and not-a-number.
std::optional<double> read_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  if (s.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, too large to infinity.
    auto e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A multiple of 90 reduced into 0..359; none for anything else.
std::optional<std::uint32_t> quarter_turn(double x) {
  if (!std::isfinite(x) || std::fmod(x, 90.0) != 0) return std::nullopt;
  double r = std::fmod(x, 360.0);
  if (r < 0) r += 360.0;
  return static_cast<std::uint32_t>(r);
}

std::optional<Json> rotation_rule(const Json& v) {
  std::optional<double> x;
  if (v.is_number()) x = v.get<double>();
  else if (v.is_string()) x = read_decimal(trim_white_space(v.get_ref<const std::string&>()));
  if (!x) return std::nullopt;
  auto r = quarter_turn(*x);
  if (!r) return std::nullopt;
  return Json(static_cast<std::int64_t>(*r));
}

// Full Unicode lower-casing of a UTF-8 text.
std::string lower_case(std::string_view s) {
  static UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_FAILURE(err) ? nullptr : m;
  }();
  if (map) {
    std::string out(s.size() * 3 + 16, '\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &err);
    if (U_SUCCESS(err)) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

const std::vector<std::string_view>& words_of(std::string_view key) {
  static const std::map<std::string_view, std::vector<std::string_view>> words{
      {"audio_output", {"auto", "hdmi", "usb", "analog", "bluetooth"}},
      {"render_tier", {"auto", "full", "lite"}},
      {"bundle_channel", {"stable", "beta"}},
      {"log_level", {"error", "warn", "info", "debug"}},
      {"boot_animation", {"cinematic", "simple", "off"}},
      {"camera", {"auto", "off"}},
      {"camera_load", {"low", "normal", "high"}},
  };
  static const std::vector<std::string_view> none;
  auto it = words.find(key);
  return it == words.end() ? none : it->second;
}

bool nullable(std::string_view key) {
  static constexpr std::array<std::string_view, 12> keys{
      "rotation",          "cache_limit_mb", "cache_reserve_mb", "sync_transports", "renderer_pin", "power",
      "daily_restart_min", "net_check_host", "display_name",     "notes",           "display_mode",
      "display_mode_kept"};
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One or more ASCII digits read as an unsigned 32-bit number.
std::optional<std::uint32_t> digits_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Json power_json(const std::vector<PowerWindow>& windows) {
  Json a = Json::array();
  for (const auto& w : windows) a.push_back(w.serialize());
  return a;
}

}  // namespace

bool is_layered_key(std::string_view key) {
  return std::find(layered_keys.begin(), layered_keys.end(), key) != layered_keys.end();
}

// ---------------------------------------------------------------- records

Json PowerWindow::serialize() const { return reader::write(*this); }

Result<PowerWindow> PowerWindow::read(const Json& value) {
  return reader::read_result([&] { return reader::read<PowerWindow>(value); });
}

std::optional<std::vector<PowerWindow>> PowerWindow::parse_list(const Json& value) {
  if (!value.is_array() || value.size() > 7) return std::nullopt;
  std::vector<PowerWindow> out;
  for (const auto& e : value) {
    if (!e.is_object()) return std::nullopt;
    const Json* days = core_wasm::array_member(e, "days");
    const Json* off = core_wasm::member(e, "off_min");
    const Json* on = core_wasm::member(e, "on_min");
    if (!days || !off || !on) return std::nullopt;
    PowerWindow w;
    for (const auto& d : *days) {
      auto n = whole_in(d, 0, 6);
      if (!n) return std::nullopt;
      w.days.push_back(static_cast<std::uint8_t>(n->get<std::int64_t>()));
    }
    auto off_min = whole_in(*off, 0, 1439);
    auto on_min = whole_in(*on, 0, 1439);
    if (!off_min || !on_min || *off_min == *on_min || w.days.empty()) return std::nullopt;
    std::sort(w.days.begin(), w.days.end());
    w.days.erase(std::unique(w.days.begin(), w.days.end()), w.days.end());
    w.off_min = static_cast<std::uint32_t>(off_min->get<std::int64_t>());
    w.on_min = static_cast<std::uint32_t>(on_min->get<std::int64_t>());
    out.push_back(std::move(w));
  }
  return out;
}

Json DeviceSettings::serialize() const { return reader::write(*this); }

Result<DeviceSettings> DeviceSettings::read(const Json& value) {
  return reader::read_result([&] { return reader::read<DeviceSettings>(value); });
}

Json DeviceSettings::to_map() const {
  auto opt = [](const auto& o) { return o ? Json(*o) : Json(nullptr); };
  Json m = Json::object();
  m["rotation"] = opt(rotation_override);
  m["volume"] = volume;
  m["muted"] = muted;
  m["audio_output"] = audio_output;
  m["render_tier"] = render_tier;
  m["cache_limit_mb"] = opt(cache_limit_mb);
  m["cache_reserve_mb"] = opt(cache_reserve_mb);
  m["sync_transports"] = opt(sync_transports);
  m["bundle_channel"] = bundle_channel;
  m["renderer_pin"] = opt(renderer_pin);
  m["power"] = power.empty() ? Json(nullptr) : power_json(power);
  m["daily_restart_min"] = opt(daily_restart_min);
  m["log_level"] = log_level;
  m["net_check_host"] = opt(net_check_host);
  m["display_name"] = opt(display_name);
  m["notes"] = opt(notes);
  m["boot_animation"] = boot_animation;
  m["camera"] = camera;
  m["camera_load"] = camera_load;
  m["engage_watch_max"] = engage_watch_max;
  m["restart_after_crash"] = restart_after_crash;
  m["memory_restart"] = memory_restart;
  m["daily_restart_full"] = daily_restart_full;
  m["firmware_auto_update"] = firmware_auto_update;
  m["display_mode"] = opt(display_mode);
  m["display_mode_kept"] = opt(display_mode_kept);
  return m;
}

// ---------------------------------------------------------------- value rules

std::optional<std::string> parse_display_mode(std::string_view text) {
  std::string t(trim_white_space(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "auto") return t;
  std::string_view s(t);
  std::string_view size = s;
  std::string_view rate = "60";
  if (auto at = s.find('@'); at != std::string_view::npos) {
    size = s.substr(0, at);
    rate = s.substr(at + 1);
  }
  auto x = size.find('x');
  if (x == std::string_view::npos || x == 0) return std::nullopt;
  auto width = digits_u32(size.substr(0, x));
  auto height = digits_u32(size.substr(x + 1));
  auto hz = digits_u32(rate);
  if (!width || !height || !hz) return std::nullopt;
  if (*width < 640 || *width > 7680 || *height < 480 || *height > 4320 || *hz < 24 || *hz > 120)
    return std::nullopt;
  return std::to_string(*width) + "x" + std::to_string(*height) + "@" + std::to_string(*hz);
}

std::optional<Json> truncate_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  std::string_view t = trim_white_space(value.get_ref<const std::string&>());
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < t.size(); ++n) {
    char32_t c = core_wasm::text::next_code_point(t, pos);
    core_wasm::text::append_utf8(out, is_control(c) ? U' ' : c);
  }
  if (out.empty()) return Json(nullptr);
  return Json(std::move(out));
}

std::optional<Json> pick_word(const Json& value, const std::vector<std::string_view>& words) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (std::find(words.begin(), words.end(), s) == words.end()) return std::nullopt;
  return value;
}

bool check_renderer_pin_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool check_host_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == ':'; });
}

Json make_sync_transports(const std::vector<std::string>& words) {
  Json out = Json::array();
  for (std::string_view w : {"realtime", "lan", "media"})
    if (std::find(words.begin(), words.end(), w) != words.end()) out.push_back(std::string(w));
  return out;
}

std::optional<Json> validate_value(std::string_view key, const Json& v) {
  if (!is_layered_key(key)) return std::nullopt;
  if (v.is_null()) return nullable(key) ? std::optional<Json>(Json(nullptr)) : std::nullopt;

  if (key == "rotation") return rotation_rule(v);
  if (key == "volume") return whole_in(v, 0, 100);
  if (key == "cache_limit_mb") return whole_in(v, 256, 1048576);
  if (key == "cache_reserve_mb") return whole_in(v, 0, 1048576);
  if (key == "daily_restart_min") return whole_in(v, 0, 1439);
  if (key == "engage_watch_max") {
    if (!v.is_number()) return std::nullopt;
    double d = std::round(v.get<double>());  // halves away from zero
    if (!(d >= 1)) d = 1;
    if (d > 500) d = 500;
    return Json(static_cast<std::int64_t>(d));
  }
  if (key == "muted" || key == "restart_after_crash" || key == "memory_restart" || key == "daily_restart_full" ||
      key == "firmware_auto_update") {
    if (!v.is_boolean()) return std::nullopt;
    return v;
  }
  if (const auto& words = words_of(key); !words.empty()) return pick_word(v, words);
  if (key == "sync_transports") {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> words;
    for (const auto& e : v) {
      if (!e.is_string()) return std::nullopt;
      const auto& w = e.get_ref<const std::string&>();
      if (w != "lan" && w != "media" && w != "realtime") return std::nullopt;
      words.push_back(w);
    }
    return make_sync_transports(words);
  }
  if (key == "renderer_pin") {
    if (!v.is_string()) return std::nullopt;
    std::string_view t = trim_white_space(v.get_ref<const std::string&>());
    if (t.empty() || t.size() > 64 || !ascii_alnum(t[0]) || !check_renderer_pin_chars(t)) return std::nullopt;
    return Json(std::string(t));
  }
  if (key == "net_check_host") {
    if (!v.is_string()) return std::nullopt;
    std::string t = lower_case(trim_white_space(v.get_ref<const std::string&>()));
    if (t.empty() || t.size() > 253 || !check_host_chars(t)) return std::nullopt;
    return Json(std::move(t));
  }
  if (key == "display_name") return truncate_text(v, 80);
  if (key == "notes") return truncate_text(v, 500);
  if (key == "power") {
    auto windows = PowerWindow::parse_list(v);
    if (!windows) return std::nullopt;
    return power_json(*windows);
  }
  if (key == "display_mode" || key == "display_mode_kept") {
    if (!v.is_string()) return std::nullopt;
    auto mode = parse_display_mode(v.get_ref<const std::string&>());
    if (!mode) return std::nullopt;
    return Json(std::move(*mode));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- screen off

bool screen_off_at(const std::vector<PowerWindow>& windows, std::int64_t now_ms,
                   const std::optional<std::string>& time_zone) {
  if (windows.empty()) return false;
  auto local = time::local_time(now_ms, time_zone);
  if (!local) return false;
  const unsigned d = local->weekday;
  const unsigned p = d == 0 ? 6 : d - 1;
  const std::uint32_t m = local->minute_of_day();
  auto has = [](const PowerWindow& w, unsigned day) {
    return std::find(w.days.begin(), w.days.end(), day) != w.days.end();
  };
  for (const auto& w : windows) {
    const std::uint32_t off = w.off_min;
    const std::uint32_t on = w.on_min;
    if (has(w, d) && m >= off && (m < on || off >= on)) return true;
    if (off >= on && has(w, p) && m < on) return true;
  }
  return false;
}

// ---------------------------------------------------------------- update times

TimeMap read_update_times(const Json& value) {
  TimeMap out;
  for (std::string_view key : layered_keys) {
    const Json* v = core_wasm::member(value, key);
    // Negative and infinite times are skipped; the rest are read as whole numbers.
    if (!v || (v->is_number_float() && !std::isfinite(v->get<double>()))) continue;
    auto t = core_wasm::whole_number(v);
    if (t && *t >= 0) out.emplace(key, *t);
  }
  return out;
}

}  // namespace bx_player::settings
