// The engagement the booth runs for: its record (open, keepsake), fetched on
// notices, on the page's request and after refusals, and its keepsake logo.

#include "bx_player/booth/host/host.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

BoothActions engagement_notice(BoothHost& host, const std::string& id, std::int64_t now) {
  BoothActions out;
  const std::string* mode = core_wasm::text_member(host.settings, "mode");
  if (!mode || *mode != "photobooth" || engagement_id(host) != id) return out;
  // Notices often come in bursts, so one fetch covers 5 seconds: asked at 10000, a notice at 15000
  // is dropped and one at 15001 fetches again.
  if (host.engagement_asked_at && now - *host.engagement_asked_at <= 5000) return out;
  // Set when asking, not when answered, so notices during a slow fetch start no second one.
  host.engagement_asked_at = now;
  out.push_back(action::FetchEngagement{id});
  return out;
}

BoothActions engagement_answer(BoothHost& host, const std::string& id, const std::optional<Json>& answer,
                               std::int64_t now) {
  BoothActions out;
  // An answer may arrive after the settings moved to another engagement; it must not overwrite
  // that one's record.
  if (engagement_id(host) != id) return out;
  if (answer && answer->is_object()) {
    const Json* keepsake = core_wasm::member(*answer, "keepsake");
    const std::string* logo = keepsake ? core_wasm::text_member(*keepsake, "logo_url") : nullptr;
    host.engagement = *answer;
    // An answer restarts the 5-second window too. A missing or non-object answer leaves the record
    // and the window untouched.
    host.engagement_asked_at = now;
    // Only a changed address is fetched, so repeated answers do not load the same logo again; the
    // ready flag falls because the held logo belongs to the old address.
    if (logo && !logo->empty() && host.logo_url != *logo) {
      host.logo_url = *logo;
      host.logo_ready = false;
      out.push_back(action::FetchLogo{*logo});
    }
  }
  publish_view(host, now, out);
  return out;
}

Json unavailable_view(const BoothHost& host) {
  const bool remote = host.camera.is_object();
  const Json* open = host.engagement ? core_wasm::member(*host.engagement, "open") : nullptr;
  Json answer = core_op("booth.unavailable",
                        Json{{"booth", host.settings.is_object() ? host.settings : Json(nullptr)},
                             {"camera", host.camera},
                             {"has_camera", remote ? false : host.has_camera},
                             {"camera_on", remote ? false : host.camera_usable},
                             {"can_choose", host.can_choose},
                             {"status_known", host.engagement.has_value()},
                             {"status_open", open && open->is_boolean() && open->get<bool>()}});
  return core_wasm::member_or_null(answer, "reason");
}

}  // namespace bx_player::booth_host
