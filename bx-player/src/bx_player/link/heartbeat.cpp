/*
 * Builds the JSON object sent as a heartbeat and boils a finished one down to a short text, so
 * that a change shows up as a plain string difference. build_report copies prepared values out of
 * its input and sets the defaults. report_key works on the report, not on the input, so it also
 * covers keys a caller adds after build_report, such as "run" or "camera". No state is kept
 * between calls.
 */
#include "bx_player/link/heartbeat.hpp"

#include <algorithm>
#include <initializer_list>

#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::heartbeat {

namespace {

// Moves pos forward only once the whole code point is known to be white space, so the cut never
// splits a multi-byte character. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(core_wasm::text::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end;
    if (!is_white_space(core_wasm::text::prev_code_point(s, start))) break;
    end = start;
  }
  return s.substr(0, end);
}

// Follows the names by pointer and copies just the value at the end. A missing name or a
// non-object on the way gives null, so the caller can't tell "absent" from "null".
Json at_path(const Json& root, std::initializer_list<const char*> path) {
  const Json* v = &root;
  for (const char* name : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(name);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return *v;
}

}  // namespace

std::vector<std::string> clip_all(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    // The limit counts kept names: blanks and repeats before it use up no place.
    if (out.size() >= 12) break;
    // The start is trimmed before the cut, so leading blanks don't eat into the 80 characters; the
    // end is trimmed after it, since the cut itself may leave a blank last. Repeats are looked for
    // on the clipped text, so two names that differ only after character 80 become one.
    std::string clipped(trim_end(runtime::clip_chars(trim_start(name), 80)));
    if (clipped.empty() || std::find(out.begin(), out.end(), clipped) != out.end()) continue;
    out.push_back(std::move(clipped));
  }
  return out;
}

Json build_report(const HeartbeatInput& in) {
  Json r = Json::object();
  r["device_id"] = in.device_id;
  r["stage_id"] = in.stage_id;
  r["cell"] = in.cell ? Json(*in.cell) : Json(nullptr);
  r["platform"] = in.caps.platform;
  r["app_version"] = in.caps.app_version;
  r["bundle_version"] = in.bundle_version;
  r["core_version"] = in.core_version;
  r["user_agent"] = in.caps.user_agent;
  r["screen"] = Json{{"w", in.caps.screen_w}, {"h", in.caps.screen_h}};
  r["state"] = in.state;
  r["playing"] = in.playing;
  r["staged"] = in.staged;
  Json cache = Json::object();
  // These six keys are always written, null where the input has none or is no object; other
  // members of the input's cache are dropped.
  for (const char* name : {"used_bytes", "free_bytes", "total_bytes", "assets", "verdict", "last_error"}) {
    auto it = in.cache.is_object() ? in.cache.find(name) : in.cache.end();
    cache[name] = (in.cache.is_object() && it != in.cache.end()) ? *it : Json(nullptr);
  }
  r["cache"] = std::move(cache);
  r["sync"] = in.sync ? *in.sync : Json(nullptr);
  r["clock_drift_ms"] = in.clock_drift_ms;
  // Clamped before the cast: -1 would otherwise turn into 18446744073709551615.
  r["uptime_s"] = static_cast<std::uint64_t>(std::max<std::int64_t>(in.uptime_s, 0));
  Json errors = Json::array();
  // Keeps the newest ten: with 13 errors skip is 3 and entries 3 to 12 go out. The size test keeps
  // the unsigned subtraction from wrapping.
  std::size_t skip = in.errors.size() > 10 ? in.errors.size() - 10 : 0;
  for (std::size_t i = skip; i < in.errors.size(); ++i) errors.push_back(in.errors[i]);
  r["errors"] = std::move(errors);
  // From here on an empty optional leaves its key out, unlike "cell" and "sync" above, which are
  // written as null.
  if (in.caps.model) r["model"] = *in.caps.model;
  if (in.caps.os) r["os"] = *in.caps.os;
  if (in.environment) r["environment"] = *in.environment;
  if (in.caps.arch) r["arch"] = *in.caps.arch;
  if (in.cameras) r["cameras"] = clip_all(*in.cameras);
  if (in.caps.reboot_required) r["reboot_required"] = *in.caps.reboot_required;
  if (in.perf) r["perf"] = *in.perf;
  if (in.data) r["data"] = *in.data;
  if (in.render) r["render"] = *in.render;
  if (in.media) r["media"] = *in.media;
  return r;
}

// The values stand in the key by position, without names. Steadily moving ones such as "uptime_s"
// and "clock_drift_ms" are left out, as they would make every key differ from the last.
std::string report_key(const Json& report) {
  Json key = Json::array({
      at_path(report, {"state"}),
      at_path(report, {"playing", "manifest_version"}),
      at_path(report, {"playing", "layer"}),
      at_path(report, {"playing", "label"}),
      at_path(report, {"staged", "manifest_version"}),
      at_path(report, {"staged", "ready"}),
      at_path(report, {"cache", "verdict"}),
      at_path(report, {"cache", "last_error"}),
      at_path(report, {"sync", "role"}),
      at_path(report, {"sync", "leader"}),
      at_path(report, {"data", "playing"}),
      at_path(report, {"data", "ready"}),
      at_path(report, {"render", "fallback"}),
      at_path(report, {"media", "channel", "state"}),
      at_path(report, {"cast_media", "state"}),
      at_path(report, {"cast_media", "identity"}),
      at_path(report, {"lan", "sensor_port"}),
      at_path(report, {"camera", "status"}),
      at_path(report, {"camera", "source"}),
      at_path(report, {"camera", "remote", "status"}),
      at_path(report, {"sensing", "source", "status"}),
      at_path(report, {"run"}),
      at_path(report, {"bluetooth"}),
      at_path(report, {"printers"}),
      at_path(report, {"sensing", "booth"}),
  });
  Json last_code = nullptr;
  Json errors = at_path(report, {"errors"});
  // Errors are oldest first, so back() is the newest. A further error with the same code leaves
  // this part of the key as it was.
  if (errors.is_array() && !errors.empty() && errors.back().is_object() && errors.back().contains("code"))
    last_code = errors.back()["code"];
  key.push_back(std::move(last_code));
  return core_wasm::to_compact(key);
}

}  // namespace bx_player::heartbeat
