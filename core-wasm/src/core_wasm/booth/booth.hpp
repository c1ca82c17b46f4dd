#pragma once
// The photo booth of the core: fourteen "booth." operations around one visit's
// machine record, which the player keeps and hands back with every call. Each
// is a pure function of its JSON input; the caller passes the time as "now"
// (milliseconds). Errors are plain texts that the core's entry returns as they
// are (no "<op>: invalid input: " prefix).
//
// Shared conventions: a key is looked up only when the input is an object (a
// missing key or a non-object input reads as missing); answers are fresh JSON
// objects; numbers are written by js::number_value (whole values below 2^53 as
// integers, other finite values as floats, the rest as null) and absent texts
// as null.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/framing.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::booth {

// ---------------------------------------------------------------- conventions

// Missing, null, false, 0 and "" are falsy; everything else is truthy.
bool is_truthy(const Json* v);
// A JSON string that, trimmed, is 1 to 64 ASCII letters, digits, "-" or "_".
std::optional<std::string> valid_id(const Json* v);
// Any JSON number as a double; anything else NaN.
double number_or_nan(const Json* v);
// "now" of an input.
inline double read_now(const Json& input) { return number_or_nan(member(input, "now")); }
// A JSON string's text (the empty text included), else none.
std::optional<std::string> text_or_none(const Json* v);
// A text or null.
Json option_string_to_value(const std::optional<std::string>& s);
// A number or null (not finite).
Json option_number_value(const std::optional<double>& d);
// Half up: floor(x), plus 1 when the remainder is at least 0.5.
double round_half_up(double x);

// de, en or fr.
struct Lang {
  enum Code { de, en, fr };
  Code code = de;
  // Lower-cased; "de", "en" or "fr" at the start of a text of two bytes or
  // more chooses that language, anything else gives de.
  static Lang from_code(std::string_view text);
  // A JSON string by from_code; any other value (or none) gives de.
  static Lang from_value(const Json* v);
  std::string_view name() const;
};

// ---------------------------------------------------------------- settings

struct Settings {
  bool photobooth = false;  // mode: photobooth or display
  std::optional<std::string> engagement_id;
  double countdown_s = 3;  // 3 or 5
  bool flash_on = true;
  double kelvin = 3200;
  double strength = 0.85;
  double retries = 2;
  double keep_timeout_s = 20;
  double qr_s = 30;
  bool mirror_preview = true;
  std::optional<std::string> input_device;

  // Never fails: a missing or non-object value gives all defaults.
  static Settings from_value(const Json* booth);
  // {"countdown_s", "engagement_id", "flash": {"kelvin", "on", "strength"},
  //  ["input_device",] "keep_timeout_s", "mirror_preview", "mode", "qr_s", "retries"}
  Json to_value() const;
  // "photobooth" or "display" given by a show's facet overrides the mode; any
  // other value leaves it.
  void apply_facet(const Json* facet_mode);
};

// The remote camera device a booth configuration names under "camera", as
// {"key", "label", "problem", "sensor_id", "type"}, or null.
struct InputDevice {
  static Json from_value(const Json* booth);
};

// ---------------------------------------------------------------- machine

enum class Phase { idle, opening, preview, countdown, develop, review, posting, posted, error };
inline constexpr std::array<std::string_view, 9> phase_names{
    "idle", "opening", "preview", "countdown", "develop", "review", "posting", "posted", "error"};
std::optional<Phase> phase_from_name(std::string_view name);
inline std::string_view phase_name(Phase p) { return phase_names[static_cast<std::size_t>(p)]; }

// Fixed timings of a visit (milliseconds).
inline constexpr double open_ms = 12000;
inline constexpr double preview_auto_ms = 8000;
inline constexpr double develop_ms = 2600;
inline constexpr double shot_grace_ms = 4000;
inline constexpr double remote_shot_grace_ms = 14000;  // a remote camera uploads before it reports
inline constexpr double error_ms = 5000;
inline constexpr double post_ms = 30000;
inline constexpr double min_gap_ms = 3000;  // between two full flashes
inline constexpr double grab_ms = 120;      // the still is grabbed this long into the full flash

struct Event {
  enum Type {
    start, opened, open_failed, shoot, shot, shot_failed, keep, retry, cancel, posted,
    post_failed, reschedule, tick
  };
  Type type = tick;
  std::string block;                 // start
  std::optional<std::string> reason;  // shot_failed, post_failed
  std::optional<std::string> post_id;
  std::optional<std::string> take_home_url;
  bool pending = false;
  std::optional<double> shot_at;  // reschedule

  // "event: no type", "event: unknown type '<type>'", "event start: no block".
  static Result<Event> from_value(const Json* v);
};

struct Machine {
  Phase phase = Phase::idle;
  double since = 0;
  std::optional<std::string> block;
  double retries_left = 0;
  std::optional<double> shot_at;
  std::optional<double> flashed_at;  // survives resets: the flash gap holds across visits
  std::optional<std::string> error;
  std::optional<std::string> post_id;
  std::optional<std::string> take_home_url;
  bool pending = false;

  // "machine: unknown phase" unless an object with one of the nine phase names.
  static Result<Machine> from_value(const Json* v);
  Json to_value() const;
  // The machine after one event at `now` (NaN: no timed test fires). An event
  // that fits no transition gives the machine unchanged.
  Machine advance(const Event& event, double now, const Settings& settings) const;
};

// ---------------------------------------------------------------- operations
// Each takes the whole input value and answers JSON or its own error text;
// the core's operation table lists them, one per "booth." name.

// A booth operation in the core's table: the input handed over whole, the
// answer or the operation's own error text returned unchanged.
template <auto Run>
Result<Json> handler(std::string_view, Json&& input) {
  return Run(input);
}

// "booth.step": {"machine": the machine after the event}
Result<Json> step_answer(const Json& input);
// "booth.effects": {"effects": [...]}
Result<Json> effects_answer(const Json& input);
// "booth.which": the zone that hosts the booth, {"booth_id": text or null}.
Json which(const Json& input);
// "booth.countdown": {"digit", "fraction", "grab_due"}
Result<Json> countdown(const Json& input);
// "booth.unavailable": {"reason": text or null}
Json unavailable_reason(const Json& input);
// "booth.settings": {"booth": settings or null, "camera": input device or null}
Json settings_answer(const Json& input);
// "booth.constants": the constants object, whatever the input.
const Json& constants();
Json constants_answer(const Json& input);
// The view record; "booth.view" answers {"view": record}.
Result<Json> view(const Json& input);
Result<Json> view_answer(const Json& input);
// "booth.text": {"text": text or null}
Json text_answer(const Json& input);
// "booth.live_crop", "booth.ease_crop", "booth.mirror_crop"
Json live_crop_answer(const Json& input);
Json ease_crop_answer(const Json& input);
Json mirror_crop_answer(const Json& input);

// ---- texts
struct TextRow {
  std::string_view key;
  std::array<std::string_view, 3> text;  // de, en, fr
};
extern const std::array<TextRow, 36> TEXTS;
// The text for a key, language and variables (each possibly missing).
std::optional<std::string> texts(const Json* key, const Json* lang, const Json* vars);
std::string_view consent_text(Lang lang);
// One pass, left to right: {name} with a known name is replaced by its text
// or number; inserted values are not scanned again.
std::string fill_text(std::string_view tmpl, const Json& vars);

// ---- page messages
Result<Json> message(const Json& input);
// A valid rectangle rewritten as {"h", "w", "x", "y"}, else none.
std::optional<Json> message_check(const Json* rect);
Json message_reply(const Machine& machine);

// ---- flash and effects
Json flash_plan(const Json& input);
std::array<double, 3> kelvin_to_rgb(double kelvin);
Json rgb_value(const std::array<double, 3>& rgb);
Json effects(const Machine& before, const Machine& after, bool remote, bool camera_open, bool flash_on);
void push_effect(Json& list, std::string_view type);

// ---- crops
struct Face {
  double x = 0, y = 0, w = 0, h = 0, score = 1;
};
inline constexpr std::size_t max_faces = 12;
double round4(double v);
std::optional<Face> read_face(const Json& element);
std::vector<Face> read_faces(const Json& faces);
struct FacesTarget {
  framing::Rect crop;
  std::vector<Face> counted;
  bool any = false;
};
FacesTarget faces_target(double w, double h, const Json& faces, double aspect);
Json live_crop(double w, double h, const Json& faces);
Json ease_crop(const Json* from, const Json& target, double k, double steps);
Json mirror_crop(const Json* crop);

}  // namespace core_wasm::booth
