// The booth operations' answers: "booth.step", "booth.effects", the crops'
// and the text's wrappings, and "booth.which", "booth.countdown",
// "booth.unavailable", "booth.settings", "booth.constants".
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"

namespace core_wasm::booth {

// The machine is read before the event, and the first that can't be read ends the call with its
// own error. Settings never fail: without a "booth" object they take their defaults.
Result<Json> step_answer(const Json& input) {
  auto machine = Machine::from_value(member(input, "machine"));
  if (!machine) return Error{machine.error()};
  auto event = Event::from_value(member(input, "event"));
  if (!event) return Error{event.error()};
  const Settings s = Settings::from_value(member(input, "booth"));
  // Nothing is kept here between calls. The stepped machine leaves in the answer, so the caller
  // has to hand it in again for the next event.
  return Json{{"machine", machine->advance(*event, read_now(input), s).to_value()}};
}

Result<Json> effects_answer(const Json& input) {
  auto before = Machine::from_value(member(input, "before"));
  if (!before) return Error{before.error()};
  auto after = Machine::from_value(member(input, "after"));
  if (!after) return Error{after.error()};
  // The three flags follow is_truthy, so a flag left out of the input counts as false.
  return Json{{"effects", effects(*before, *after, is_truthy(member(input, "remote")),
                                  is_truthy(member(input, "camera_open")), is_truthy(member(input, "flash_on")))}};
}

// "k" and "steps" count only as JSON numbers. A text such as "0.5" is not converted: k then falls
// back to 0.18 and steps to 1.
Json ease_crop_answer(const Json& input) {
  const Json* k = member(input, "k");
  const Json* steps = member(input, "steps");
  return Json{{"crop", ease_crop(member(input, "from"), copy_or_null(member(input, "target")),
                                 k != nullptr && k->is_number() ? k->get<double>() : 0.18,
                                 steps != nullptr && steps->is_number() ? steps->get<double>() : 1)}};
}

// A width or height that is no number reaches live_crop as NaN, not as an error. The result is
// returned as it is, while the neighbouring crop answers put theirs under "crop".
Json live_crop_answer(const Json& input) {
  return live_crop(number_or_nan(member(input, "w")), number_or_nan(member(input, "h")),
                   copy_or_null(member(input, "faces")));
}

Json mirror_crop_answer(const Json& input) { return Json{{"crop", mirror_crop(member(input, "crop"))}}; }

Json text_answer(const Json& input) {
  return Json{{"text", option_string_to_value(texts(member(input, "key"), member(input, "lang"), member(input, "vars")))}};
}

Json constants_answer(const Json&) { return constants(); }

namespace {

// Zone ids compared as the booth's zone lists need: null, booleans and texts
// by value, numbers by their double value; arrays and objects never match.
struct ZoneIds {
  // The text ids seen, where they lie in the input (which outlives the set).
  explicit ZoneIds(std::size_t zones) { texts.reserve(zones); }
  // Null, false and true are single values, so one flag each records them; texts and numbers need
  // sets.
  bool null_seen = false;
  bool false_seen = false;
  bool true_seen = false;
  std::unordered_set<std::string_view> texts;
  std::set<double> numbers;

  // Whether an earlier zone had this id; records it otherwise.
  bool repeat(const Json& id) {
    // Returns the flag's old value and sets it: false on the first call, true from then on.
    auto once = [](bool& seen) {
      const bool was = seen;
      seen = true;
      return was;
    };
    switch (id.type()) {
      case Json::value_t::null: return once(null_seen);
      case Json::value_t::boolean: return once(id.get<bool>() ? true_seen : false_seen);
      // insert reports false for a text already present, hence the negation. get_ref matters: the
      // view must point into the input's own string, as a temporary copy would leave it dangling.
      case Json::value_t::string: return !texts.insert(id.get_ref<const Json::string_t&>()).second;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      // All number types share one set, so 7 and 7.0 are the same id. Large integers that round to
      // the same double also count as equal.
      case Json::value_t::number_float: return !numbers.insert(id.get<double>()).second;
      default: return false;
    }
  }
};

// A zone without a truthy "booth" is out before its facet is looked at. Otherwise the facet has
// the last word: mode "display" with facet_mode "photobooth" qualifies.
bool is_photobooth(const Json& zone) {
  const Json* booth = member(zone, "booth");
  if (!is_truthy(booth)) return false;
  Settings s = Settings::from_value(booth);
  s.apply_facet(member(zone, "facet_mode"));
  return s.photobooth;
}

}  // namespace

// Walks the zones in list order and stops at the first that qualifies. A zone without "zone_id"
// skips the repeat test and is judged by itself.
Json which(const Json& input) {
  const Json* zones = member(input, "zones");
  if (zones != nullptr && zones->is_array()) {
    ZoneIds ids(zones->size());
    for (const auto& zone : *zones) {
      if (!zone.is_object()) continue;  // arrays have no zone id and never qualify
      // A zone that repeats an earlier zone's id is judged as that earlier
      // zone, which did not qualify.
      if (const Json* id = member(zone, "zone_id"); id != nullptr && ids.repeat(*id)) continue;
      if (!is_photobooth(zone)) continue;
      const Json* id = member(zone, "zone_id");
      // The search ends here even if the id is no text: a qualifying zone with id 7 answers null,
      // and later zones are not tried.
      return Json{{"booth_id", id != nullptr && id->is_string() ? *id : Json(nullptr)}};
    }
  }
  return Json{{"booth_id", nullptr}};
}

Result<Json> countdown(const Json& input) {
  auto machine = Machine::from_value(member(input, "machine"));
  if (!machine) return Error{machine.error()};
  const double now = read_now(input);
  const bool flash_on = is_truthy(member(input, "flash_on"));
  // Both are needed: a shot time outside the countdown phase, or that phase without a shot time,
  // gives a null digit, fraction 0 and no grab.
  const bool runs = machine->shot_at && machine->phase == Phase::countdown;
  Json digit = nullptr;
  double fraction = 0;
  bool grab_due = false;
  if (runs) {
    const double shot_at = *machine->shot_at;
    const double r = shot_at - now;
    if (r > 0) {
      // Rounding up keeps a digit for its whole second. With shot_at 10000 and now 7700, r is 2300
      // and the digit is 3; at r = 2000 it turns to 2.
      digit = js::number_value(std::max(1.0, std::ceil(r / 1000)));
      const double rest = std::fmod(r, 1000);
      // The part of the current second already gone: r = 2300 leaves rest 300, so 0.7. On a full
      // second the formula would give 1, yet a new digit is just beginning, so that case is set to
      // 0.
      fraction = rest != 0 ? 1 - rest / 1000 : 0;
    }
    // Tested outside the r > 0 branch, because the grab falls due once the time is up. With the
    // flash on it comes grab_ms later, and the digit is already null in between.
    grab_due = flash_on ? now >= shot_at + grab_ms : now >= shot_at;
  }
  return Json{{"digit", digit}, {"fraction", js::number_value(fraction)}, {"grab_due", grab_due}};
}

// The tests run in order and the first that fails names the reason, so their order is part of the
// answer: a booth in display mode without a camera says "display". A null reason means that every
// test passed.
Json unavailable_reason(const Json& input) {
  auto answer = [](const char* reason) { return Json{{"reason", reason ? Json(reason) : Json(nullptr)}}; };
  const Json* booth = member(input, "booth");
  const Json* mode = member(booth, "mode");
  if (mode == nullptr || *mode != "photobooth") return answer("display");
  if (!is_truthy(member(booth, "engagement_id"))) return answer("no_engagement");
  // With a camera entry its "problem" alone decides; "has_camera" and "camera_on" are read only
  // without one.
  if (const Json* camera = member(input, "camera"); is_truthy(camera)) {
    if (is_truthy(member(camera, "problem"))) return answer("camera_off");
  } else {
    if (!is_truthy(member(input, "has_camera"))) return answer("no_camera");
    if (!is_truthy(member(input, "camera_on"))) return answer("camera_off");
  }
  if (!is_truthy(member(input, "can_choose"))) return answer("no_interaction");
  // Asked before "status_open", so that a status not yet known is reported as "loading" and not as
  // "closed".
  if (!is_truthy(member(input, "status_known"))) return answer("loading");
  return answer(is_truthy(member(input, "status_open")) ? nullptr : "closed");
}

Json settings_answer(const Json& input) {
  const Json* booth = member(input, "booth");
  if (!is_truthy(booth)) return Json{{"booth", nullptr}, {"camera", nullptr}};
  Settings s = Settings::from_value(booth);
  // The facet goes on after from_value, which sets the mode from the booth itself; the facet then
  // overrides it.
  s.apply_facet(member(input, "facet_mode"));
  return Json{{"booth", s.to_value()}, {"camera", InputDevice::from_value(booth)}};
}

const Json& constants() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const Json answer = [] {
    // The machine's own timings, so that the player times the booth alike.
    Json timing = {{"open_ms", js::number_value(open_ms)},
                   {"preview_auto_ms", js::number_value(preview_auto_ms)},
                   {"develop_ms", js::number_value(develop_ms)},
                   {"shot_grace_ms", js::number_value(shot_grace_ms)},
                   {"error_ms", js::number_value(error_ms)},
                   {"post_ms", js::number_value(post_ms)}};
    Json flash = {{"pre_ms", 700}, {"pre_level", 0.35}, {"full_ms", 300},
                  {"grab_ms", js::number_value(grab_ms)}, {"fade_ms", 500},
                  {"min_gap_ms", js::number_value(min_gap_ms)}};
    Json remote = {{"min_lead_ms", 500},        {"max_lead_ms", 10000},     {"late_ms", 1500},
                   {"ttl_ms", 15000},           {"ready_timeout_ms", 12000}, {"lan_ack_ms", 1000},
                   {"busy_wait_ms", 4000},      {"flash_hold_ms", 700},     {"still_max_bytes", 8388608},
                   {"still_long_px", 2048},     {"still_long_px_max", 4096}, {"preview_long_px", 640},
                   {"preview_fps", 10},         {"preview_max_bytes", 98304}, {"preview_renew_ms", 20000},
                   {"preview_lapse_ms", 45000}, {"network_lag_ms", 300}};
    Json phases = Json::array();
    // The list follows phase_names in content and order. "camera_phases" below is spelled out by
    // hand, so a phase renamed in phase_names has to be changed there too.
    for (auto name : phase_names) phases.push_back(name);
    return Json{{"timing", std::move(timing)},
                {"flash", std::move(flash)},
                {"flash_end_ms", 800},
                {"remote", std::move(remote)},
                {"camera_phases", {"opening", "preview", "countdown", "develop", "review"}},
                {"phases", std::move(phases)},
                {"retries_max", 5},
                {"langs", {"de", "en", "fr"}}};
  }();
  return answer;
}

}  // namespace core_wasm::booth
