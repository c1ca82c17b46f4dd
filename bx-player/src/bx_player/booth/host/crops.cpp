// The faces of the live picture and the crop that follows them.

#include <algorithm>
#include <cmath>

#include "bx_player/booth/host/host.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {

Json crops_finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Works from the frame size and face boxes stored in the host, so faces_crop stores new values
// before it calls this.
Json crops_live_crop(const BoothHost& host) {
  return core_op("booth.live_crop", Json{{"w", crops_finite_or_null(host.frame_w)},
                                         {"h", crops_finite_or_null(host.frame_h)},
                                         {"faces", host.face_boxes}});
}

void crops_take_faces(BoothHost& host, const Json& answer) {
  const Json* ok = core_wasm::member(answer, "faces_ok");
  // A missing or non-boolean flag counts as fine, so a failed core call raises no complaint about
  // faces.
  host.faces_ok = ok && ok->is_boolean() ? ok->get<bool>() : true;
  host.faces = core_wasm::integer_number(core_wasm::member(answer, "found")).value_or(0);
}

}  // namespace

BoothActions faces_crop(BoothHost& host, double width, double height, const Json& faces, std::int64_t now) {
  BoothActions out;
  // Boxes and size are kept in every phase, because still_taken uses them for the shot's crop;
  // only the live phases go on to judge the faces. The shown crop does not move here, that is left
  // to ease_crop.
  host.face_boxes = faces.is_array() ? faces : Json::array();
  host.frame_w = width;
  host.frame_h = height;
  const std::string p = phase(host);
  if (p != "opening" && p != "preview" && p != "countdown") return out;
  crops_take_faces(host, crops_live_crop(host));
  publish_view(host, now, out);
  return out;
}

void ease_crop(BoothHost& host, std::int64_t now) {
  Json target = crops_live_crop(host);
  // Elapsed time is counted in 60 Hz frames, so the easing keeps its pace when ticks come late: 50
  // ms gives 3 steps. A gap of 5 ms rounds to 0 and is raised to 1.
  const double frames = std::round(static_cast<double>(now - host.crop_at) / (1000.0 / 60.0));
  const double steps = std::isnan(frames) ? 1.0 : std::max(1.0, frames);
  host.crop_at = now;
  Json eased = core_op("booth.ease_crop", Json{{"from", host.crop ? *host.crop : Json(nullptr)},
                                               {"target", core_wasm::member_or_null(target, "crop")},
                                               {"steps", steps}});
  // Without a crop in the answer the previous one stays, so the picture does not jump.
  if (const Json* crop = core_wasm::object_member(eased, "crop")) host.crop = *crop;
  crops_take_faces(host, target);
}

}  // namespace bx_player::booth_host
