// A booth page's messages (start, shoot, retry, keep, cancel, its camera
// window) and whether a page shows the booth at all.

#include <algorithm>
#include <cmath>

#include "bx_player/booth/host/host.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

// The page sends fractions of its zone: x and y are scaled and shifted by the zone's corner, w and
// h just scaled. Zone {100, 50, 400, 200} with x 0.25, y 0.5, w 0.5, h 0.5 gives x 200, y 150, w
// 200, h 100.
Json rect_on_stage(const Json& rect, const std::array<double, 4>& zone) {
  const auto part = [&](std::string_view key) {
    const Json* v = core_wasm::member(rect, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  const auto finite = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  return Json{{"x", finite(zone[0] + part("x") * zone[2])},
              {"y", finite(zone[1] + part("y") * zone[3])},
              {"w", finite(part("w") * zone[2])},
              {"h", finite(part("h") * zone[3])}};
}

namespace {

bool page_flag(const Json& answer, std::string_view key) {
  const Json* v = core_wasm::member(answer, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

BoothActions handle_message(BoothHost& host, const std::optional<std::string>& zone, const Json& msg,
                            std::int64_t now) {
  BoothActions out;
  // Two empty zones compare equal, so the renderer page's messages pass when no zone carries the
  // booth.
  if (zone != host.zone || !host.settings.is_object()) return out;
  Json answer = core_op("booth.message", Json{{"machine", host.machine},
                                              {"booth", host.settings},
                                              {"msg", msg},
                                              {"unavailable", unavailable_view(host)},
                                              {"now", now}});
  if (!page_flag(answer, "accepted")) return out;

  if (const Json* rect = core_wasm::object_member(answer, "rect")) {
    // Without a zone the page's numbers are kept as they came, with no scaling.
    if (host.zone_rect && host.zone)
      host.rect = rect_on_stage(*rect, *host.zone_rect);
    else
      host.rect = *rect;
  }
  if (const std::string* lang = core_wasm::text_member(answer, "lang")) host.lang = *lang;
  if (page_flag(answer, "drop_still")) drop_still(host, out);
  if (const Json* machine = core_wasm::object_member(answer, "machine"); machine && *machine != host.machine) {
    // Both records are copies because flash_and_effects gets the host by reference, and an effect
    // that steps the machine would otherwise change them underneath it. An unchanged machine runs
    // no effects.
    Json before = host.machine;
    host.machine = *machine;
    const Json after = host.machine;
    flash_and_effects(host, before, after, now, out);
  }
  if (page_flag(answer, "refresh_status")) {
    const auto id = engagement_id(host);
    // The comparison is strict: asked at 0, a message at 60000 fetches nothing and one at 60001
    // does. A status never asked for is fetched at once.
    if (id && (!host.engagement_asked_at || now - *host.engagement_asked_at > 60000))
      out.push_back(action::FetchEngagement{*id});
  }
  publish_view(host, now, out);
  return out;
}

BoothActions set_view_shown(BoothHost& host, const std::optional<std::string>& zone, bool shown, std::int64_t now) {
  BoothActions out;
  if (zone) {
    // Erasing first keeps a zone from being listed twice when it is reported shown again.
    std::erase(host.zones, *zone);
    if (shown) host.zones.push_back(*zone);
  } else {
    host.publish_unzoned = shown;
  }
  // Forgetting the last sent text makes publish_view send the zone view even if it is unchanged,
  // since a page that has just appeared has not received it.
  host.last_zone_view.reset();
  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
