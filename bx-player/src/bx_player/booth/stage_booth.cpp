/*
 * Checks and reshapes the JSON that passes between the stage and the booth, and supplies a driver
 * that logs calls instead of running a booth. Touch messages become bounded pointers, and a zone's
 * booth settings are joined with the mode chosen for it in the selection. Input of the wrong shape
 * gives no result or a null field rather than an error. The recording driver turns its calls into
 * JSON entries that pass through one locked list, kept in call order, while what it answers comes
 * from a separate set of values the test fills in.
 */
#include "bx_player/booth/stage_booth.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

std::optional<PointerTouch> pointer_kind(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string* t = core_wasm::text_member(message, "t");
  const std::string* kind = core_wasm::text_member(message, "kind");
  if (!t || *t != "pointer" || !kind) return std::nullopt;
  // Other kinds are refused here, so callers need to handle just these four.
  if (*kind != "down" && *kind != "move" && *kind != "up" && *kind != "cancel") return std::nullopt;
  const Json* x = core_wasm::member(message, "x");
  const Json* y = core_wasm::member(message, "y");
  // Both coordinates are required for "up" and "cancel" too.
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  const double xv = x->get<double>(), yv = y->get<double>();
  // Must come before the clamp, which would let NaN through. A finite point outside is moved to
  // the edge: 1.2 becomes 1 and -0.1 becomes 0.
  if (!std::isfinite(xv) || !std::isfinite(yv)) return std::nullopt;
  return PointerTouch{*kind, std::clamp(xv, 0.0, 1.0), std::clamp(yv, 0.0, 1.0)};
}

}  // namespace bx_player::booth_host

namespace bx_player::runtime {

// The rectangle becomes an array in the order x, y, w, h; an absent one, like the other optional
// fields, is written as null.
Json placement_json(const BoothPlacement& p) {
  Json rect = nullptr;
  if (p.zone_rect) rect = Json::array({(*p.zone_rect)[0], (*p.zone_rect)[1], (*p.zone_rect)[2], (*p.zone_rect)[3]});
  return Json{{"zone_rect", rect},
              {"booth_key", p.booth_key},
              {"device_id", p.device_id},
              {"facet_mode", core_wasm::optional_json(p.facet_mode)},
              {"zone", core_wasm::optional_json(p.zone)},
              {"config", p.config},
              {"clock_offset_ms", p.clock_offset_ms},
              {"has_camera", p.has_camera},
              {"can_choose", p.can_choose},
              {"camera_usable", p.camera_usable}};
}

std::optional<Json> zone_booth_entry(const zones::Zone& zone, const Json& stage_document, const Json& selection) {
  const Json* list = core_wasm::array_member(stage_document, "zones");
  if (!list) return std::nullopt;
  const Json* found = nullptr;
  for (const auto& e : *list) {
    // Entries without a stage object or a text id are passed over, and the first match wins.
    const Json* stage = e.is_object() ? core_wasm::object_member(e, "stage") : nullptr;
    const std::string* id = stage ? core_wasm::text_member(*stage, "_id") : nullptr;
    if (id && *id == zone.zone_id) {
      found = &e;
      break;
    }
  }
  if (!found) return std::nullopt;
  const Json* stage = core_wasm::object_member(*found, "stage");
  // A stage without booth settings still gives an entry, with a null booth.
  Json booth = stage ? core_wasm::member_or_null(*stage, "booth") : Json(nullptr);
  Json facet = nullptr;
  // Follows zones, the zone's id, playback, facets, booth and mode through the selection. A
  // missing level leaves the facet null but does not drop the entry.
  const Json* z = core_wasm::object_member(selection, "zones");
  const Json* mine = z ? core_wasm::object_member(*z, zone.zone_id) : nullptr;
  const Json* playback = mine ? core_wasm::object_member(*mine, "playback") : nullptr;
  const Json* facets = playback ? core_wasm::object_member(*playback, "facets") : nullptr;
  const Json* b = facets ? core_wasm::object_member(*facets, "booth") : nullptr;
  if (const std::string* mode = b ? core_wasm::text_member(*b, "mode") : nullptr) facet = *mode;
  return Json{{"zone_id", zone.zone_id}, {"booth", std::move(booth)}, {"facet_mode", std::move(facet)}};
}

// The recording methods all add their entry here, so the lock is taken in one place.
void RecordingBoothDriver::record(Json call) {
  std::lock_guard l(lock_);
  calls_.push_back(std::move(call));
}
// Returns a copy, so the caller can read it without the lock while more calls are recorded.
std::vector<Json> RecordingBoothDriver::calls() const {
  std::lock_guard l(lock_);
  return calls_;
}
std::vector<Json> RecordingBoothDriver::calls(std::string_view op) const {
  std::lock_guard l(lock_);
  std::vector<Json> out;
  // Relies on "op" being in each entry, so a new recording method must set it.
  for (const auto& c : calls_)
    if (c["op"] == op) out.push_back(c);
  return out;
}
// Empties the record only; the prepared answers stay as set.
void RecordingBoothDriver::clear() {
  std::lock_guard l(lock_);
  calls_.clear();
}
void RecordingBoothDriver::apply_settings(Runtime&, const BoothPlacement& placement, bool content_changed,
                                          std::int64_t now) {
  record({{"op", "apply_settings"}, {"placement", placement_json(placement)}, {"changed", content_changed}, {"now", now}});
}
void RecordingBoothDriver::booth_event(Runtime&, const BoothEvent& event, std::int64_t now) {
  // Only the picture's size is kept, not its bytes; 0 stands for no picture as well as an empty
  // one.
  record({{"op", "booth_event"}, {"event", event.event}, {"frame_bytes", event.frame ? event.frame->size() : 0},
          {"now", now}});
}
void RecordingBoothDriver::booth_shot_step(Runtime&, const Json& step, std::int64_t now) {
  record({{"op", "booth_shot_step"}, {"step", step}, {"now", now}});
}
void RecordingBoothDriver::test_flash(Runtime&, double kelvin, double strength, std::int64_t now) {
  record({{"op", "test_flash"}, {"kelvin", kelvin}, {"strength", strength}, {"now", now}});
}
void RecordingBoothDriver::camera_switched(Runtime&, bool usable, std::int64_t now) {
  // The one call that also changes an answer: camera_usable() then reports the state just switched
  // to.
  answers.camera_usable = usable;
  record({{"op", "camera_switched"}, {"usable", usable}, {"now", now}});
}
void RecordingBoothDriver::camera_open_failed(Runtime&, std::int64_t now) {
  record({{"op", "camera_open_failed"}, {"now", now}});
}

void RecordingBoothDriver::view_shown(Runtime&, const std::optional<std::string>& zone, bool shown, std::int64_t now) {
  record({{"op", "view_shown"}, {"zone", core_wasm::optional_json(zone)}, {"shown", shown}, {"now", now}});
}
void RecordingBoothDriver::page_message(Runtime&, const std::optional<std::string>& zone, const Json& message,
                                        std::int64_t now) {
  record({{"op", "page_message"}, {"zone", core_wasm::optional_json(zone)}, {"message", message}, {"now", now}});
}

void RecordingBoothDriver::page_attached(Runtime&) { record({{"op", "page_attached"}}); }
void RecordingBoothDriver::page_painting(Runtime&) { record({{"op", "page_painting"}}); }

}  // namespace bx_player::runtime
