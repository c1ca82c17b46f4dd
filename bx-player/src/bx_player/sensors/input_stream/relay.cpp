#include "bx_player/sensors/input_stream/relay.hpp"

#include <algorithm>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/labels.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::input_stream {

namespace {


std::optional<std::string> usable_key(std::string_view text) {
  auto key = bx_player::decode_key(text);
  if (!key || key->empty()) return std::nullopt;
  return key;
}

// Characters (not bytes) of a UTF-8 text.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string signed_frame_text(std::string_view group, std::string_view device, std::string_view sensor,
                              std::string_view target, std::int64_t seq, std::int64_t at, std::string_view frame_sha) {
  std::string t(relay_label);
  for (std::string_view part : {group, device, sensor, target}) {
    t += '\n';
    t += part;
  }
  t += '\n';
  t += std::to_string(seq);
  t += '\n';
  t += std::to_string(at);
  t += '\n';
  t += frame_sha;
  return t;
}

std::optional<Json> signed_frame_json(std::string_view group, std::string_view device, std::string_view sensor,
                                      std::string_view target, std::int64_t seq, std::int64_t at,
                                      std::string_view frame, std::string_view kid, std::string_view secret) {
  auto key = usable_key(secret);
  if (!key || frame.size() > max_body_bytes || group.empty()) return std::nullopt;
  return Json{{"v", 1},        {"t", "input"}, {"group", group}, {"device", device}, {"sensor", sensor},
              {"target", target}, {"seq", seq}, {"at", at},        {"frame", frame},   {"kid", kid},
              {"mac", signed_frame_mac(*key, group, device, sensor, target, seq, at, frame)}};
}

std::string verify_cloud_frame(const Json& record, std::string_view group, const std::vector<RelaySender>& senders,
                               std::int64_t now_ms, const RelaySeqs& seqs) {
  const auto seq = whole_number_at_least(member(record, "seq"), -max_whole);
  const auto at = whole_number_at_least(member(record, "at"), -max_whole);
  const Json* frame = member(record, "frame");
  if (!seq || !at || !frame || !frame->is_string()) return "not_input";
  const Json* v = member(record, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return "not_input";
  const Json* t = member(record, "t");
  if (!t || *t != "input") return "not_input";
  const Json* g = member(record, "group");
  if (group.empty() || !g || !g->is_string() || g->get_ref<const std::string&>() != group) return "wrong_group";
  const std::string sensor = text_or_empty(record, "sensor");
  const auto sender = std::find_if(senders.begin(), senders.end(),
                                   [&](const RelaySender& s) { return s.sensor_id == sensor; });
  if (sender == senders.end()) return "not_allowed";
  const std::string target = text_or_empty(record, "target");
  if (std::find(sender->targets.begin(), sender->targets.end(), target) == sender->targets.end()) return "not_target";
  const Json* kid = member(record, "kid");
  if (!kid || !kid->is_string() || kid->get_ref<const std::string&>() != sender->kid) return "unknown_kid";
  auto key = usable_key(sender->secret);
  if (!key) return "bad_mac";
  const std::string device = text_or_empty(record, "device");
  const std::string& frame_text = frame->get_ref<const std::string&>();
  const std::string text = signed_frame_text(group, device, sensor, target, *seq, *at, api::sha256_hex(frame_text));
  if (!local_sensors::verify_hmac_hex(*key, text, text_or_empty(record, "mac"))) return "bad_mac";
  if (!local_sensors::is_fresh(*at, now_ms)) return "stale";
  auto last = seqs.find(relay_replay_key(device, sensor, target));
  if (last != seqs.end() && *seq <= last->second) return "replay";
  return {};
}

std::string cloud_relay_text(std::string_view sensor, std::string_view target, std::string_view frame) {
  std::string t(cloud_label);
  t += '\n';
  t += sensor;
  t += '\n';
  t += target;
  t += '\n';
  t += api::sha256_hex(frame);
  return t;
}

std::optional<std::string> relay_frame_mac(std::string_view key, std::string_view sensor, std::string_view target,
                                           std::string_view frame) {
  auto bytes = usable_key(key);
  if (!bytes) return std::nullopt;
  return local_sensors::hmac_hex(*bytes, cloud_relay_text(sensor, target, frame));
}

std::optional<Json> relay_frame_json(std::string_view sensor, std::string_view target, std::string_view frame,
                                     std::string_view grant_kid, std::string_view grant_key) {
  auto mac = relay_frame_mac(grant_key, sensor, target, frame);
  if (!mac) return std::nullopt;
  return Json{{"v", 1},         {"t", "input"},     {"sensor", sensor}, {"target", target},
              {"frame", frame}, {"kid", grant_kid}, {"mac", *mac}};
}

std::optional<RelayedFrame> read_frame_header(const Json& record) {
  const Json* v = member(record, "v");
  if (!v || !v->is_number() || v->get<double>() != 1.0) return std::nullopt;
  const Json* t = member(record, "t");
  if (!t || *t != "input") return std::nullopt;
  const Json* sensor = member(record, "sensor");
  const Json* target = member(record, "target");
  const Json* frame = member(record, "frame");
  if (!sensor || !sensor->is_string() || !target || !target->is_string() || !frame || !frame->is_string())
    return std::nullopt;
  const auto& s = sensor->get_ref<const std::string&>();
  const auto& g = target->get_ref<const std::string&>();
  if (s.empty() || characters(s) > 64 || g.empty() || characters(g) > 128) return std::nullopt;
  auto parsed = parse_frame(frame->get_ref<const std::string&>());
  auto* f = std::get_if<StreamFrame>(&parsed);
  if (!f) return std::nullopt;
  return RelayedFrame{std::move(*f), s, g, frame->get<std::string>(), text_or_empty(record, "kid"), text_or_empty(record, "mac")};
}

bool reading_settled(std::int64_t now_ms, const Json& rows, const PendingReading& reading) {
  if (now_ms - reading.added_at > 86400000) return true;
  if (!rows.is_array() || rows.empty()) return false;
  const std::string ref = text_or_empty(reading.values, "ref");
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const Json* r = member(row, "ref");
    if (r && r->is_string() && r->get_ref<const std::string&>() == ref) return true;
    const Json* values = member(row, "values");
    if (values) {
      const Json* id = member(*values, "reading_id");
      if (id && id->is_string() && id->get_ref<const std::string&>() == reading.id) return true;
    }
  }
  return false;
}

}  // namespace bx_player::input_stream
