/*
 * Turns the camera threads' status into the members and texts of the sensing status.
 * `source_status` starts from the camera description, adds state, detail and frame rate, and only
 * while the state is "on" hands the object to `perf_status`. That copies the measured numbers into
 * the same object and then lets `perf_line` read them back to word the line and the warning.
 * Nothing here keeps state between calls, and a missing or wrongly typed measurement becomes null
 * or is left out of the text instead of raising an error.
 */
#include "bx_player/sensors/sensor_mode/status.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace bx_player::runtime::sensor_mode {
namespace {

// A member that is a finite number.
std::optional<double> sensing_finite(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double x = it->get<double>();
  // NaN and infinity count as absent, because the rounding to whole numbers in the texts has no
  // defined result for them.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// A member copied when it is a number, else null.
Json sensing_number_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return nullptr;
  // The JSON value itself is copied, so an integer stays an integer and is not turned into a
  // floating-point number.
  return *it;
}

// A member that is present and not null.
const Json* sensing_present(const Json& object, const char* key) {
  // The result points into the object passed in, so it is valid only while that object lives
  // unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string perf_number(double x) {
  if (x >= 10) return std::to_string(std::llround(x));
  const double r = std::round(x * 10) / 10;
  // The test runs on the rounded value: 4.04 becomes 4.0 and prints "4", while 4.26 becomes 4.3
  // and needs the decimal form below.
  if (r == std::floor(r)) return std::to_string(std::llround(r));
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", r);
  return text;
}

PerfLine perf_line(const Json& source) {
  std::vector<std::string> parts;
  const auto camera_fps = sensing_finite(source, "camera_fps");
  const auto face_fps = sensing_finite(source, "face_fps");
  const auto hand_fps = sensing_finite(source, "hand_fps");
  const auto hand_ms = sensing_finite(source, "hand_ms");
  parts.push_back(camera_fps ? "Camera " + perf_number(*camera_fps) + " fps" : std::string("Camera on"));
  const std::string face_suffix = face_fps ? " (face check " + perf_number(*face_fps) + "/s)" : std::string();
  std::optional<std::string> warning;
  // The `contains` test must come first, since `[]` on a const object may not be asked for a
  // missing key.
  const Json* gate = source.is_object() && source.contains("gate") ? &source["gate"] : nullptr;
  // A string gate picks the hands wording, and any string other than "waiting" and "probing"
  // counts as hands running. A null or absent gate leaves just the face rate, if there is one.
  // With gate "waiting" and a face rate of 2 the part reads "Waiting for someone near (face check
  // 2/s)".
  if (gate != nullptr && gate->is_string()) {
    const auto& g = gate->get_ref<const std::string&>();
    if (g == "waiting" || g == "probing") {
      parts.push_back("Waiting for someone near" + face_suffix);
      if (g == "probing")
        parts.push_back(hand_fps ? "looking for hands " + perf_number(*hand_fps) + "/s" : std::string("looking for hands"));
    } else if (hand_fps) {
      std::string ms = hand_ms ? " (" + std::to_string(std::llround(*hand_ms)) + " ms)" : std::string();
      parts.push_back("Hands " + perf_number(*hand_fps) + "/s" + ms);
      // The unrounded rate is compared, so 11.9 warns and 12 does not.
      if (*hand_fps < 12)
        warning = "Hand tracking only " + perf_number(*hand_fps) +
                  "/s \u2014 the pointer will jump. The device is overloaded or too slow; let a stronger device sense.";
    } else {
      parts.push_back("Hands starting");
    }
  } else if (face_fps) {
    parts.push_back("Face check " + perf_number(*face_fps) + "/s");
  }
  // Fractions are cut off: 2.7 shows as 2, and anything below 1 adds no part.
  if (auto stalls = sensing_finite(source, "stalls"); stalls && *stalls >= 1)
    parts.push_back("reopened " + std::to_string(static_cast<long long>(std::floor(*stalls))) +
                    "\u00d7 after the picture stopped");
  PerfLine out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.line += " \u00b7 ";
    out.line += parts[i];
  }
  out.warning = std::move(warning);
  return out;
}

void perf_status(Json& source, const Json& camera_status) {
  source["camera_fps"] = sensing_number_or_null(camera_status, "camera_fps");
  source["face_fps"] = sensing_number_or_null(camera_status, "face_fps");
  source["stalls"] = sensing_number_or_null(camera_status, "stalls");
  // Without a "hands" object the three hand members are not written at all; `perf_line` treats
  // absent and null alike.
  if (camera_status.is_object()) {
    auto hands = camera_status.find("hands");
    if (hands != camera_status.end() && hands->is_object()) {
      source["hand_fps"] = sensing_number_or_null(*hands, "fps");
      source["hand_ms"] = sensing_number_or_null(*hands, "detect_ms");
      auto gate = hands->find("gate");
      source["gate"] = gate != hands->end() && gate->is_string() ? *gate : Json(nullptr);
    }
  }
  // The line is worded from `source`, so the members above have to be in place first.
  auto perf = perf_line(source);
  source["line"] = perf.line;
  source["warning"] = perf.warning ? Json(*perf.warning) : Json(nullptr);
}

std::string sensing_state(const Json* camera_status) {
  if (camera_status == nullptr || !camera_status->is_object()) return "no_camera";
  auto it = camera_status->find("status");
  if (it == camera_status->end() || !it->is_string()) return "no_camera";
  const auto& s = it->get_ref<const std::string&>();
  if (s == "on") return "on";
  // A camera that is still starting is reported as not there yet rather than as failed; a word not
  // listed here becomes "error".
  if (s == "no_camera" || s == "starting") return "no_camera";
  return "error";
}

Json camera_fps_of(const Json* camera_status) {
  if (camera_status == nullptr) return nullptr;
  // A null is passed over like a missing member, so {"camera_fps": null, "fps": 15} gives 15.
  if (const Json* fps = sensing_present(*camera_status, "camera_fps")) return *fps;
  if (camera_status->is_object()) {
    auto hands = camera_status->find("hands");
    if (hands != camera_status->end() && hands->is_object())
      if (const Json* fps = sensing_present(*hands, "camera_fps")) return *fps;
  }
  if (const Json* fps = sensing_present(*camera_status, "fps")) return *fps;
  return nullptr;
}

Json source_status(const SensorModeConfig& config, const Json* camera_status) {
  Json source = camera_source_json(config);
  const std::string state = sensing_state(camera_status);
  source["status"] = state;
  Json detail = nullptr;
  if (camera_status != nullptr && camera_status->is_object())
    if (auto it = camera_status->find("detail"); it != camera_status->end()) detail = *it;
  source["detail"] = std::move(detail);
  source["fps"] = camera_fps_of(camera_status);
  // In other states `source` gets no performance members, and so no "line" or "warning" either.
  if (camera_status != nullptr && state == "on") perf_status(source, *camera_status);
  return source;
}

Json booth_status(const std::optional<PendingShot>& pending_shot,
                  const std::map<std::string, std::int64_t, std::less<>>& preview_watchers, bool booth_photos) {
  // Every map entry counts as a preview whatever its time value, and "shooting" stays true as long
  // as the shot is held, even once its `taken` flag is set.
  return Json{{"photos", booth_photos},
              {"previews", static_cast<std::uint64_t>(preview_watchers.size())},
              {"shooting", pending_shot.has_value()}};
}

}  // namespace bx_player::runtime::sensor_mode
