// The booth host's record, its one way into the core, the constants cache,
// the machine step and the still and picture helpers.

#include "bx_player/booth/host/host.hpp"

#include <limits>
#include <mutex>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::booth_host {

// The bytes are const and shared, so the host and several queued actions can hold one picture
// without copying it. Empty input still gives a non-null pointer, which is how the live layer is
// blanked.
SharedJpeg share_jpeg(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

BoothHost::BoothHost() : machine(initial_machine(0)) {}

// ---------------------------------------------------------------- actions as JSON

namespace {

// Writes the length of a picture, not its content, and 0 for a null pointer.
Json host_bytes_json(const SharedJpeg& bytes) { return bytes ? bytes->size() : 0; }

// One overload for each alternative of BoothAction; std::visit does not compile when a new action
// has none that fits.
struct ActionWriter {
  Json operator()(const action::Message& a) const {
    return {{"zone", core_wasm::optional_json(a.zone)}, {"msg", a.msg}};
  }
  Json operator()(const action::Overlay& a) const { return {{"state", a.state ? *a.state : Json(nullptr)}}; }
  Json operator()(const action::Frame& a) const {
    return {{"bytes", host_bytes_json(a.frame)}, {"seq", a.seq}, {"layer", a.layer}};
  }
  Json operator()(const action::Camera& a) const { return {{"borrow", a.borrow}}; }
  Json operator()(const action::StillRequest& a) const { return {{"id", core_wasm::optional_json(a.id)}, {"at", a.at}}; }
  Json operator()(const action::Activity&) const { return Json::object(); }
  Json operator()(const action::FetchEngagement& a) const { return {{"engagement_id", a.engagement_id}}; }
  Json operator()(const action::UploadStill& a) const {
    return {{"engagement_id", a.engagement_id}, {"zone", core_wasm::optional_json(a.zone)}, {"crop", a.crop},
            {"shot", a.shot}, {"bytes", host_bytes_json(a.still)}};
  }
  Json operator()(const action::PostRemoteShot& a) const {
    return {{"engagement_id", a.engagement_id}, {"zone", core_wasm::optional_json(a.zone)}, {"crop", a.crop},
            {"upload_id", a.upload_id}, {"shot", a.shot}};
  }
  Json operator()(const action::CloudShot& a) const { return {{"engagement_id", a.engagement_id}, {"body", a.body}}; }
  Json operator()(const action::AskUploadStatus& a) const {
    return {{"engagement_id", a.engagement_id}, {"zone", core_wasm::optional_json(a.zone)}, {"shot", a.shot}};
  }
  Json operator()(const action::FetchRemoteStill& a) const { return {{"shot", a.shot}, {"image_url", a.image_url}}; }
  Json operator()(const action::CancelShot& a) const {
    return {{"engagement_id", a.engagement_id}, {"shot", a.shot}, {"zone", core_wasm::optional_json(a.zone)}};
  }
  Json operator()(const action::RemoteCommand& a) const {
    return {{"sensor_id", a.sensor_id}, {"target", a.target}, {"message", a.message}};
  }
  Json operator()(const action::DetectFaces& a) const { return {{"bytes", host_bytes_json(a.frame)}}; }
  Json operator()(const action::FetchLogo& a) const { return {{"url", a.url}}; }
  Json operator()(const action::Ticker& a) const { return {{"run", a.run}}; }
};

// Looked up by variant index, so the order must match the alternatives of BoothAction. The
// assertion below catches a missing name but not two swapped ones.
constexpr std::string_view host_action_names[] = {
    "Message",   "Overlay",         "Frame",           "Camera",          "StillRequest",     "Activity",
    "FetchEngagement", "UploadStill", "PostRemoteShot", "CloudShot",     "AskUploadStatus",  "FetchRemoteStill",
    "CancelShot", "RemoteCommand",  "DetectFaces",     "FetchLogo",       "Ticker"};
static_assert(std::size(host_action_names) == std::variant_size_v<BoothAction>);

}  // namespace

std::string_view action_name(const BoothAction& action) { return host_action_names[action.index()]; }

Json action_json(const BoothAction& action) {
  Json out = std::visit(ActionWriter{}, action);
  // Works because every writer returns an object, even the empty one for Activity.
  out["action"] = action_name(action);
  return out;
}

// ---------------------------------------------------------------- core access

Json core_op(std::string_view op, Json input) {
  auto answer = core_wasm::call_op(op, std::move(input));
  // A failed operation is logged and becomes null, so callers test for an object or read members
  // with a fallback instead of handling errors.
  if (answer.ok()) return std::move(answer).value();
  log::warn(log_target, "[booth] " + std::string(op) + ": " + runtime::log_safe(answer.error()));
  return nullptr;
}

const Json& booth_constants() {
  static std::once_flag once;
  static Json constants;
  // Asked once per process and guarded for several threads. Whatever the first call gives is kept,
  // null included, in which case booth_constant answers with its fallbacks.
  std::call_once(once, [] { constants = core_op("booth.constants", Json::object()); });
  return constants;
}

std::int64_t booth_constant(std::string_view group, std::string_view key, std::int64_t fallback) {
  const Json* g = core_wasm::member(booth_constants(), group);
  return core_wasm::integer_number(core_wasm::member(g, key)).value_or(fallback);
}

std::int64_t remote_constant(std::string_view key, std::int64_t fallback) {
  return booth_constant("remote", key, fallback);
}

std::string phase(const BoothHost& host) {
  const std::string* p = core_wasm::text_member(host.machine, "phase");
  // A machine without a phase text counts as idle, so the callers need no check of their own.
  return p ? *p : std::string("idle");
}

Json initial_machine(std::int64_t now) {
  return Json{{"phase", "idle"},      {"since", now},     {"block", nullptr},         {"retries_left", 0},
              {"shot_at", nullptr},   {"flashed_at", nullptr}, {"error", nullptr},    {"post_id", nullptr},
              {"take_home_url", nullptr}, {"pending", false}};
}

// ---------------------------------------------------------------- step and stills

void step(BoothHost& host, const Json& event, std::int64_t now, BoothActions& out) {
  // Without settings the booth has no rules to step by, so the event is dropped.
  if (!host.settings.is_object()) return;
  // Copied, because host.machine is replaced below while the effects still need the old state.
  Json before = host.machine;
  Json answer = core_op("booth.step", Json{{"machine", host.machine}, {"event", event}, {"now", now},
                                           {"booth", host.settings}});
  Json after = answer.is_object() ? core_wasm::member_or_null(answer, "machine") : Json(nullptr);
  // An event that changes nothing ends here; this also stops the recursion when an effect steps
  // the machine again.
  if (!after.is_object() || after == before) return;
  // Stored before the effects run, since they read the phase from the host and may call step
  // themselves.
  host.machine = after;
  flash_and_effects(host, before, after, now, out);
}

void store_still(BoothHost& host, SharedJpeg jpeg, Json crop, BoothActions& out) {
  // Live frames and stills draw from the same counter, so a still gets a higher number than the
  // frames before it. Layer 2 is the still's, layer 1 the live picture's.
  const std::uint32_t seq = ++host.frame_seq;
  host.still_crop = std::move(crop);
  host.still = jpeg;
  host.still_seq = seq;
  out.push_back(action::Frame{std::move(jpeg), seq, 2});
}

// Finds the picture size by walking the JPEG segments up to the first frame header, without
// decoding anything. Gives nothing when the data does not begin as a JPEG, ends too early or
// states a zero side.
std::optional<JpegSize> jpeg_info(std::string_view b) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const auto be16 = [&](std::size_t i) { return static_cast<std::uint16_t>((at(i) << 8) | at(i + 1)); };
  if (b.size() < 12 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  std::size_t p = 2;
  // Every read below stays within p + 8, so p + 9 < size keeps it in the buffer.
  while (p + 9 < b.size()) {
    // Stray bytes between segments are skipped one at a time until the next 0xFF.
    if (at(p) != 0xFF) {
      p += 1;
      continue;
    }
    const unsigned code = at(p + 1);
    // Any number of 0xFF fill bytes may precede a marker; moving by one lets the last of them
    // start it.
    if (code == 0xFF) {
      p += 1;
      continue;
    }
    // These markers stand alone. Reading a length after them would take foreign bytes for it and
    // jump to a wrong place.
    if (code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) {
      p += 2;
      continue;
    }
    const std::size_t length = be16(p + 2);
    // C4, C8 and CC lie in the range of the frame headers but are none: Huffman tables, a reserved
    // code and arithmetic coding conditions.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      // Marker, length and one precision byte come first, hence offset 5. Bytes 02 D0 05 00 there
      // mean height 720 and width 1280.
      const std::uint16_t height = be16(p + 5);
      const std::uint16_t width = be16(p + 7);
      if (width == 0 || height == 0) return std::nullopt;
      return JpegSize{width, height};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 ends
    // at 20. Even length 0 moves ahead by 2, so the loop ends on damaged data.
    p += 2 + length;
  }
  return std::nullopt;
}

}  // namespace bx_player::booth_host
