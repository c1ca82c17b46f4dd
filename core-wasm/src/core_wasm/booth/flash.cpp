// The on-screen flash of a shot ("booth.flash") and what the player must do
// when the machine changes ("booth.effects").
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"

namespace core_wasm::booth {
namespace {

constexpr double pre_ms = 700;
constexpr double pre_level = 0.35;
constexpr double fade_ms = 500;

// A flash number: a JSON number, or a text by the page script's conversion;
// blank texts, NaN, infinities and other kinds keep the default.
double flash_number(const Json* v, double fallback) {
  double x = std::numeric_limits<double>::quiet_NaN();
  if (v != nullptr && v->is_number()) {
    x = v->get<double>();
  } else if (v != nullptr && v->is_string()) {
    std::string_view t = js::trim_js_whitespace(v->get_ref<const std::string&>());
    if (!t.empty()) x = js::string_to_number(t);
  }
  return std::isfinite(x) ? x : fallback;
}

double channel(double c) { return round_half_up(std::clamp(c, 0.0, 255.0)); }

Json timed(std::string_view type, double at) { return Json{{"type", type}, {"at", js::number_value(at)}}; }

bool one_of(Phase p, std::initializer_list<Phase> phases) {
  return std::find(phases.begin(), phases.end(), p) != phases.end();
}

}  // namespace

// Works in hundreds of kelvin; a kelvin that is not finite counts as 3200, which gives 255, 184,
// 123.
std::array<double, 3> kelvin_to_rgb(double kelvin) {
  double k = std::isfinite(kelvin) ? kelvin : 3200;
  k = std::clamp(k, 1000.0, 40000.0);
  const double t = k / 100;
  const double r = t <= 66 ? 255 : 329.698727446 * std::pow(t - 60, -0.1332047592);
  const double g = t <= 66 ? 99.4708025861 * std::log(t) - 161.1195681661
                           : 288.1221695283 * std::pow(t - 60, -0.0755148492);
  // The cut at 19 also keeps the logarithm's argument positive, as t can be as low as 10.
  const double b = t >= 66 ? 255 : t <= 19 ? 0 : 138.5177312231 * std::log(t - 10) - 305.0447927307;
  return {channel(r), channel(g), channel(b)};
}

Json rgb_value(const std::array<double, 3>& rgb) {
  return Json::array({js::number_value(rgb[0]), js::number_value(rgb[1]), js::number_value(rgb[2])});
}

Json flash_plan(const Json& input) {
  // Unlike the other inputs, a kelvin given as text is not converted: it reads as NaN and ends up
  // as 3200.
  const double kelvin = number_or_nan(member(input, "kelvin"));
  const double strength = std::clamp(flash_number(member(input, "strength"), 0.85), 0.0, 1.0);
  const double full = round_half_up(std::clamp(flash_number(member(input, "full_ms"), 300), 0.0, 10000.0));
  const double step = round_half_up(std::clamp(flash_number(member(input, "step_ms"), 16), 1.0, 1000.0));

  const auto pure = kelvin_to_rgb(kelvin);
  std::array<double, 3> mixed{};
  // Moves each channel 35% of the way to white: a blue of 123 becomes 169.
  for (int i = 0; i < 3; ++i) mixed[i] = round_half_up((255 - pure[i]) * 0.35 + pure[i]);
  std::string color = "rgb(";
  for (int i = 0; i < 3; ++i) {
    if (i) color += ", ";
    color += js::number_to_string(mixed[i]);
  }
  color += ")";

  // Whole milliseconds: full in 0..10000, step in 1..1000, so the count is small.
  const auto f = static_cast<long>(full);
  const auto s = static_cast<long>(step);
  // Covers 700 ms before the full flash, the flash itself and 500 ms of fade. With 300 and a step
  // of 16 that is 94 levels, the last at 788 ms.
  const long count = (f + 1200) / s + 1;
  Json levels = Json::array();
  for (long i = 0; i < count; ++i) {
    // The literals 700 and 500 in this loop, the 1200 above and "from_ms" below repeat pre_ms and
    // fade_ms; they have to change together.
    const long h = -700 + i * s;
    double level = 0;
    if (h < 0) {
      const double p = static_cast<double>(h + 700) / pre_ms;
      // A quadratic rise to 0.35, with 0.0875 at half time; at 0 ms the level jumps to 1.
      level = (p * pre_level) * p;
    } else if (h < f) {
      level = 1;
    } else if (h < f + 500) {
      const double x = 1 - static_cast<double>(h - f) / fade_ms;
      // The fade follows x squared, so 0.25 is left after 250 ms. The grouping affects the last
      // digits of the written level.
      level = (x * x - 1) + 1;
      if (level < 0) level = 0;
    }
    levels.push_back(js::number_value(level));
  }
  // "strength" is reported beside the levels and not multiplied into them.
  return Json{{"color", color},
              {"rgb", rgb_value(mixed)},
              {"kelvin_rgb", rgb_value(pure)},
              {"strength", js::number_value(strength)},
              {"full_ms", js::number_value(full)},
              {"from_ms", -700},
              {"step_ms", js::number_value(step)},
              {"levels", std::move(levels)}};
}

void push_effect(Json& list, std::string_view type) { list.push_back(Json{{"type", type}}); }

// Compares two machine states and lists the player's actions in the order they are pushed. An
// unchanged state gives an empty list, so repeated ticks do not repeat actions.
Json effects(const Machine& before, const Machine& after, bool remote, bool camera_open, bool flash_on) {
  using P = Phase;
  const P d = before.phase;
  const P e = after.phase;
  const bool changed = d != e;
  const bool shot_coming = e == P::countdown && after.shot_at.has_value();
  // A moved shot time within the countdown counts as news, because the still and the flash have to
  // be scheduled again.
  const bool rescheduled = !changed && shot_coming && (!before.shot_at || *before.shot_at != *after.shot_at);
  Json list = Json::array();

  if (!remote) {
    // Countdown, develop and review leave the local camera as it is, which is why a retry reopens
    // it only if it is closed.
    if (changed && !one_of(e, {P::countdown, P::develop, P::review})) {
      if (e == P::opening) {
        push_effect(list, "open_camera");
      } else if (e == P::preview) {
        if (!camera_open) push_effect(list, "reopen_camera");
      } else {  // idle, posting, posted, error
        if (camera_open) push_effect(list, "close_camera");
        if (e == P::idle) push_effect(list, "drop_still");
      }
    }
    // With the flash on, the still waits grab_ms longer: a shot at 10000 is grabbed at 10120.
    if (shot_coming && (changed || rescheduled))
      list.push_back(timed("schedule_still", *after.shot_at + (flash_on ? grab_ms : 0)));
  } else if (changed) {
    const bool was_live = one_of(d, {P::opening, P::preview, P::countdown});
    if (e == P::idle) push_effect(list, "drop_still");
    // Going back or failing from a phase where a remote picture may be requested or present
    // discards that picture.
    if (one_of(e, {P::idle, P::preview, P::error}) && one_of(d, {P::countdown, P::develop, P::review, P::posting}))
      push_effect(list, "discard_remote");
    if (e == P::opening) {
      push_effect(list, "opened_now");
      if (!was_live) push_effect(list, "remote_preview_on");
    } else if (e == P::preview) {
      if (!was_live) push_effect(list, "remote_preview_on");
    } else if (e == P::countdown) {
      // Sent on entering the countdown only; a rescheduled shot does not ask the remote camera
      // again. The remote preview stays on until the countdown is left.
      push_effect(list, "ask_remote");
    } else if (was_live) {
      push_effect(list, "remote_preview_off");
    }
  }

  // Applies to local and remote cameras alike. The announced time is shot_at itself, without the
  // grab delay.
  if (shot_coming) {
    if (flash_on && (changed || rescheduled)) list.push_back(timed("announce_flash", *after.shot_at));
  } else if (changed && e == P::posting) {
    push_effect(list, "post");
  }
  return list;
}

}  // namespace core_wasm::booth
