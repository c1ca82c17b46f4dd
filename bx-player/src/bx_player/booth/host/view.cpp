// What the booth shows: the zone page's booth view, the overlay state over the
// player window, the flash record and the keepsake strip, and the logo picture.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "bx_player/booth/host/host.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {

// The phases before the picture is taken: crop and guide belong to them, still and strip to the
// others.
bool view_phase_is_live(std::string_view p) { return p == "opening" || p == "preview" || p == "countdown"; }

// A float offset truncated toward zero, held within the signed 64-bit range; NaN gives 0.
std::int64_t view_truncated_ms(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this limit rounds up to 2^63, the first value the cast cannot hold, hence >= and
  // not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t view_saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum overflows only when both numbers have the same sign, so the sign of `b` alone picks the
  // limit.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A JSON float, or null when it is not finite.
Json view_finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A missing or non-boolean setting counts as off.
bool flash_on(const BoothHost& host) {
  const Json* f = core_wasm::member(host.settings, "flash");
  const Json* on = core_wasm::member(f, "on");
  return on && on->is_boolean() && on->get<bool>();
}

// Whether a flash record still plays at `now`.
bool view_record_plays(const std::optional<Json>& record, std::int64_t now) {
  if (!record || !record->is_object()) return false;
  const auto until = core_wasm::integer_number(core_wasm::member(*record, "until"));
  // The end is exclusive: a record with until 5000 plays at 4999 and is over at 5000.
  return until && *until > now;
}

// Rows are German, French and English, in the order keepsake_date indexes them; a month is looked
// up as its number less one.
constexpr std::string_view view_month_names[3][12] = {
    {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November",
     "Dezember"},
    {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre", "novembre",
     "décembre"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"}};

// Needs an engagement that holds a keepsake object; view_model checks this before it calls.
Json keepsake_strip(const BoothHost& host, std::int64_t now) {
  const Json& keepsake = (*host.engagement)["keepsake"];
  Json title = nullptr;
  if (const Json* titles = core_wasm::object_member(keepsake, "titles"))
    title = core_wasm::member_or_null(*titles, host.lang);
  Json date = nullptr;
  const Json* show_date = core_wasm::member(keepsake, "show_date");
  if (show_date && show_date->is_boolean() && show_date->get<bool>()) {
    // The date comes from the machine's `since`, so it does not move with each call; `now` only
    // stands in when that is missing.
    const auto since = core_wasm::integer_number(core_wasm::member(host.machine, "since"));
    date = keepsake_date(since.value_or(now), host.lang);
  }
  Json logo = nullptr;
  // The number is given only once the picture has arrived; until then the strip has a null logo.
  if (host.logo_url && host.logo_ready) logo = host.logo_seq;
  return Json{{"title", std::move(title)},
              {"brand", core_wasm::member_or_null(keepsake, "brand")},
              {"date", std::move(date)},
              {"logo_seq", std::move(logo)}};
}

}  // namespace

// No time zone is applied: the day changes at midnight of the clock `at_ms` counts in. A time
// outside the calendar's range gives an empty text.
std::string keepsake_date(std::int64_t at_ms, std::string_view lang) {
  using namespace std::chrono;
  // Days from the epoch; year_month_day holds years -32767 ... 32767.
  constexpr std::int64_t ms_per_day = 86400000;
  std::int64_t days = at_ms / ms_per_day;
  // Division rounds toward zero, so times before the epoch need one day less: -1 ms divides to day
  // 0 with a negative remainder and becomes day -1, 31 December 1969.
  if (at_ms % ms_per_day < 0) --days;
  if (days < -12687429LL || days > 11248737LL) return {};
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  if (!ymd.ok()) return {};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  const std::string day = std::to_string(d), year = std::to_string(y);
  // Languages other than "en" and "fr" get the German form. For 0 ms the three are "January 1,
  // 1970", "1 janvier 1970" and "1. Januar 1970".
  if (lang == "en") return std::string(view_month_names[2][m - 1]) + " " + day + ", " + year;
  if (lang == "fr") return day + " " + std::string(view_month_names[1][m - 1]) + " " + year;
  return day + ". " + std::string(view_month_names[0][m - 1]) + " " + year;
}

Json booth_text(std::string_view lang, std::string_view key) {
  Json answer = core_op("booth.text", Json{{"key", key}, {"lang", lang}});
  return core_wasm::member_or_null(answer, "text");
}

// Turns the core's level curve into a record with absolute start and end times. With `at` 10000,
// from_ms -700, step_ms 16 and 100 levels, it runs from 9300 until 10900, as -700 + 16 * 100 is
// 900. Missing or non-numeric times take the fallbacks.
Json effect_levels(const Json& answer, std::int64_t at) {
  const bool object = answer.is_object();
  const auto number_or = [&](std::string_view key, double fallback) {
    const Json* v = object ? core_wasm::member(answer, key) : nullptr;
    return v && v->is_number() ? v->get<double>() : fallback;
  };
  const double from_ms = number_or("from_ms", -700);
  const double step_ms = number_or("step_ms", 16);
  const Json* levels = object ? core_wasm::member(answer, "levels") : nullptr;
  // Without a level array the count is 0, so `until` equals `from` and the record has no length.
  const double count = levels && levels->is_array() ? static_cast<double>(levels->size()) : 0.0;
  return Json{{"at", at},
              {"color", object ? core_wasm::member_or_null(answer, "color") : Json(nullptr)},
              {"strength", object ? core_wasm::member_or_null(answer, "strength") : Json(nullptr)},
              {"from_ms", view_finite_or_null(from_ms)},
              {"step_ms", view_finite_or_null(step_ms)},
              {"levels", levels ? *levels : Json(nullptr)},
              {"from", view_saturating_add(at, view_truncated_ms(from_ms))},
              {"until", view_saturating_add(at, view_truncated_ms(from_ms + step_ms * count))}};
}

// Builds the overlay state, or none when the booth is no photobooth and no test flash is held. It
// also changes the host: it refreshes the cached words and drops a flash that no longer plays.
std::optional<Json> view_model(BoothHost& host, std::int64_t now) {
  const Json* mode = core_wasm::member(host.settings, "mode");
  const bool photobooth = mode && mode->is_string() && mode->get_ref<const std::string&>() == "photobooth";
  if (!photobooth && !host.test) return std::nullopt;

  const std::string ph = phase(host);
  // The booth is drawn only once its rectangle is known.
  const bool show = host.rect.has_value() && ph != "idle" && ph != "error";
  const bool live = view_phase_is_live(ph);
  const bool flashing = flash_on(host);

  Json digit = nullptr;
  Json ring = 0.0;
  if (ph == "countdown") {
    Json answer = core_op("booth.countdown", Json{{"machine", host.machine}, {"now", now}, {"flash_on", flashing}});
    digit = core_wasm::member_or_null(answer, "digit");
    const Json* fraction = core_wasm::member(answer, "fraction");
    if (fraction && fraction->is_number()) ring = view_finite_or_null(fraction->get<double>());
  }

  // The words are asked of the core again only when the language changes, not on each publish.
  if (host.words_lang != host.lang || !host.words.is_object()) {
    host.words_lang = host.lang;
    host.words = Json{{"opening", booth_text(host.lang, "opening")},
                      {"everyone", booth_text(host.lang, "everyone")},
                      {"look_at_camera", booth_text(host.lang, "look_at_camera")}};
  }

  Json guide = nullptr;
  if (host.camera.is_object() && live) {
    // A remote picture up to 2000 ms old still counts as a running preview; from 2001 ms on the
    // guide with the camera's label takes its place.
    const bool previewing = host.remote_live && now - host.remote_frame_at < 2001;
    if (!previewing) guide = Json{{"label", core_wasm::member_or_null(host.camera, "label")}};
  }

  Json strip = nullptr;
  if (host.engagement && host.engagement->is_object() && core_wasm::object_member(*host.engagement, "keepsake") &&
      show && !live)
    strip = keepsake_strip(host, now);

  // A flash that has ended or is switched off is forgotten, not just hidden, so switching the
  // setting back on does not bring it back.
  Json flash = nullptr;
  if (view_record_plays(host.flash, now) && flashing)
    flash = *host.flash;
  else
    host.flash.reset();

  Json still = nullptr;
  // Only the number and crop go into the state; the picture itself travels as a Frame action.
  if (show && !live && host.still_crop) still = Json{{"seq", host.still_seq}, {"crop", *host.still_crop}};

  // The preview is mirrored unless the settings hold an explicit false.
  const Json* mirror = core_wasm::member(host.settings, "mirror_preview");
  return Json{{"t", "booth_draw"},
              {"photobooth", photobooth},
              {"phase", ph},
              {"show", show},
              {"rect", host.rect ? *host.rect : Json(nullptr)},
              {"mirror", mirror && mirror->is_boolean() ? mirror->get<bool>() : true},
              {"crop", live && host.crop ? *host.crop : Json(nullptr)},
              {"faces", host.faces},
              {"faces_ok", host.faces_ok},
              {"digit", std::move(digit)},
              {"ring", std::move(ring)},
              {"shot_at", core_wasm::member_or_null(host.machine, "shot_at")},
              {"flash_on", flashing},
              {"guide", std::move(guide)},
              {"still", std::move(still)},
              {"strip", std::move(strip)},
              {"words", host.words},
              {"flash", std::move(flash)},
              {"test", host.test ? *host.test : Json(nullptr)}};
}

// Sends the zone page's view and the overlay state separately, each only when its serialized text
// differs from the last one sent. This lets callers publish after any change without flooding the
// pages.
void publish_view(BoothHost& host, std::int64_t now, BoothActions& out) {
  // A booth in a zone publishes only while that zone is listed; one without a zone goes by
  // publish_unzoned.
  const bool wanted = host.zone ? std::find(host.zones.begin(), host.zones.end(), *host.zone) != host.zones.end()
                                : host.publish_unzoned;
  if (wanted) {
    if (auto view = view_label(host, now)) {
      std::string text = view->dump();
      if (text != host.last_zone_view) {
        host.last_zone_view = std::move(text);
        out.push_back(action::Message{host.zone, Json{{"v", 1}, {"type", "booth_state"}, {"view", std::move(*view)}}});
      }
    }
  }
  // A test flash held for its page stays until the page comes.
  if (host.test && !test_flash_waits(host, now) && !view_record_plays(host.test, now)) host.test.reset();
  // Must follow the reset above: the test flash alone can keep the overlay up, so an ended one has
  // to be gone before the state is built.
  auto state = view_model(host, now);
  if (state) {
    std::string text = state->dump();
    if (text == host.last_overlay) return;
    host.last_overlay = std::move(text);
  } else {
    // The overlay is hidden once; with nothing shown last there is nothing to send.
    if (!host.last_overlay) return;
    host.last_overlay.reset();
    host.page_ready = false;  // the hidden overlay takes its view and page along
  }
  // An empty state here is the order to hide the overlay.
  out.push_back(action::Overlay{std::move(state)});
}

// None without a settings object or when the core answers with no view. The remote preview is
// judged by the same 2001 ms limit as the guide in view_model.
std::optional<Json> view_label(BoothHost& host, std::int64_t now) {
  if (!host.settings.is_object()) return std::nullopt;
  Json remote = nullptr;
  if (host.camera.is_object())
    remote = Json{{"label", core_wasm::member_or_null(host.camera, "label")},
                  {"preview", host.remote_live && now - host.remote_frame_at < 2001}};
  Json answer = core_op("booth.view", Json{{"machine", host.machine},
                                            {"booth", host.settings},
                                            {"now", now},
                                            {"unavailable", unavailable_view(host)},
                                            {"status", host.engagement ? *host.engagement : Json(nullptr)},
                                            {"faces_ok", host.faces_ok},
                                            {"faces", host.faces},
                                            {"remote_camera", std::move(remote)}});
  const Json* view = core_wasm::member(answer, "view");
  if (!view) return std::nullopt;
  return *view;
}

BoothActions logo_image(BoothHost& host, const std::string& url, SharedJpeg picture, std::int64_t now) {
  BoothActions out;
  // A picture that arrives after the logo's address changed is ignored, so it cannot replace the
  // current one.
  if (!host.logo_url || *host.logo_url != url) return out;
  const std::uint32_t seq = ++host.frame_seq;
  host.logo_ready = true;
  host.logo_seq = seq;
  // The picture is queued before the view, so the number the strip then names has already been
  // sent.
  out.push_back(action::Frame{std::move(picture), seq, 3});
  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
