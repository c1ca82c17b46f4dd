#include "bx_player/sensors/input_stream/admission.hpp"

#include <algorithm>

#include "bx_player/base/encoding.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::input_stream {

namespace {

Refusal refuse(std::string_view code, std::uint16_t status, std::string_view message) {
  return Refusal{std::string(code), std::string(message), status, std::nullopt};
}

// Whether the comma-separated list holds the token (without regard to case).
bool lists_token(std::string_view value, std::string_view token) {
  const std::string lower = core_wasm::text::ascii_lower(value);
  std::string_view rest = lower;
  while (true) {
    const auto comma = rest.find(',');
    if (core_wasm::text::trim_white_space(rest.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool websocket_key_ok(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

bool host_ok(std::string_view host) {
  if (host.empty() || host.size() > 80) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
           c == ']';
  });
}

bool signature_form_ok(std::string_view sig) {
  if (sig.size() != 67 || !sig.starts_with("v2=")) return false;
  return std::all_of(sig.begin() + 3, sig.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string_view UpgradeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

bool UpgradeRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

std::variant<Admitted, Refusal> admit_upgrade(const UpgradeRequest& request, const AdmissionView& view) {
  if (!local_sensors::is_lan_address(request.peer))
    return refuse("not_lan", 403, "Input comes from the venue network only.");
  if (request.method != "GET" || request.target != input_path)
    return refuse("not_found", 404, "Only GET /bx/v1/input is here.");
  if (!lists_token(request.header("upgrade"), "websocket") || !lists_token(request.header("connection"), "upgrade") ||
      request.header("sec-websocket-version") != "13" || !websocket_key_ok(request.header("sec-websocket-key")))
    return refuse("upgrade_required", 426, "Open this route as a WebSocket.");

  std::optional<std::string_view> offered;
  if (request.has_header("x-bx-caps")) offered = request.header("x-bx-caps");
  const auto caps = parse_caps(offered);
  const std::string_view kid = request.header("x-bx-kid");
  const std::string_view sensor_id = kid_sensor_id(kid);
  const std::string_view nonce = request.header("x-bx-nonce");
  const std::string_view target = request.header("x-bx-target");
  const std::string host = core_wasm::text::ascii_lower(request.header("host"));
  if (!caps || sensor_id.empty() || !valid_nonce(nonce) || !valid_id(target) || !host_ok(host))
    return refuse("invalid", 400, "Send Host, X-BX-Kid, X-BX-Nonce and X-BX-Target.");

  if (std::none_of(view.hosts.begin(), view.hosts.end(), [&](const std::string& h) { return core_wasm::text::ascii_lower(h) == host; }))
    return refuse("wrong_host", 421, "This is not the address that was signed for.");

  const auto entry = std::find_if(view.sensors.begin(), view.sensors.end(),
                                  [&](const InputSensorEntry& e) { return e.sensor_id == sensor_id; });
  if (entry == view.sensors.end()) return refuse("not_allowed", 403, "This screen takes no input from that sensor.");
  if (entry->kid != kid) return refuse("unknown_kid", 401, "The key id is not this sensor's current one (rotated?).");

  const Refusal bad_signature = refuse("bad_signature", 401, "The signature does not match.");
  const std::string_view signature = request.header("x-bx-signature");
  if (!signature_form_ok(signature)) return bad_signature;
  const auto key = bx_player::decode_key(entry->secret);
  // An empty secret is no secret: anyone could sign with it.
  if (!key || key->empty()) return bad_signature;
  const std::string_view stamp_text = request.header("x-bx-timestamp");
  const std::string text = canonical_request(stamp_text, nonce, target, view.device_id, host, *caps);
  if (!local_sensors::verify_hmac_hex(*key, text, signature.substr(3))) return bad_signature;
  const auto stamp = parse_timestamp(stamp_text);
  if (!stamp) return bad_signature;

  if (!local_sensors::is_fresh(*stamp, view.now_ms))
    return refuse("stale", 401, "The timestamp is more than 30 s from this screen\u2019s clock.");
  if (view.nonces && nonce_seen(*view.nonces, nonce)) return refuse("replay", 409, "This nonce was already taken.");
  if (std::find(entry->targets.begin(), entry->targets.end(), target) == entry->targets.end())
    return refuse("not_target", 403, "This screen does not play that target.");
  if (view.wall && !view.wall->is_leader) {
    Refusal r = refuse("not_leader", 409, "Another screen of this wall takes the input.");
    r.leader_url = view.wall->leader_url;
    return r;
  }

  // The answer's caps: the offered words this screen also offers, in their normalised order.
  std::string answer_caps;
  std::string_view words = *caps;
  while (!words.empty()) {
    const auto comma = words.find(',');
    const std::string_view word = words.substr(0, comma);
    if (std::any_of(view.caps.begin(), view.caps.end(), [&](const std::string& c) { return core_wasm::text::ascii_lower(c) == word; })) {
      if (!answer_caps.empty()) answer_caps += ',';
      answer_caps += word;
    }
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  auto proof = answer_proof(entry->secret, nonce, view.device_id, answer_caps);
  auto session = session_key(entry->secret, nonce, view.device_id, target);
  if (!proof || !session) return bad_signature;
  return Admitted{entry->sensor_id, entry->kid,          std::string(target), std::string(nonce),
                  std::string(request.header("sec-websocket-key")), std::move(*proof), std::move(answer_caps),
                  std::move(*session)};
}

std::string refusal_body(const Refusal& refusal) {
  // The keys come out in byte order, which is the order the peers read.
  core_wasm::Json body{{"code", refusal.code}, {"message", refusal.message}};
  if (refusal.leader_url) body["leader_url"] = *refusal.leader_url;
  return body.dump();
}

bool refusal_takes_nonce(const Refusal& refusal) { return refusal.code == "not_target" || refusal.code == "not_leader"; }

}  // namespace bx_player::input_stream
