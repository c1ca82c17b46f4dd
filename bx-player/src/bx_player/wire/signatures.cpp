/*
 * Builds the newline-separated texts that both ends of an input stream must reproduce byte for
 * byte, and turns them into HMACs. The long-lived secret signs the upgrade, proves the screen's
 * answer and derives a session key, which then keys the MAC of the stream's frames. Each text
 * starts with its own label, so a MAC made for one purpose does not verify for another. Frames
 * also bind their direction and a sequence number, which sender and receiver must count alike. The
 * header readers and the nonce cache are separate helpers that a caller combines with these
 * checks.
 */
#include "bx_player/wire/signatures.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/labels.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::input_stream {

namespace {

using local_sensors::hmac_hex;

// The key bytes of a secret; none when it does not decode or is empty.
std::optional<std::string> key_bytes(std::string_view secret) {
  auto bytes = bx_player::decode_key(secret);
  // HMAC accepts an empty key, so an empty secret is refused here; otherwise it would give a MAC
  // that needs no secret to compute.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The newline goes before the text, so a finished text has the label as its first line and no
// newline at its end.
void line(std::string& out, std::string_view text) {
  out += '\n';
  out += text;
}

std::string proof_text(std::string_view nonce, std::string_view device, std::string_view caps) {
  std::string t(proof_label);
  line(t, nonce);
  line(t, device);
  // Empty caps add no line at all, not an empty one; both ends must do the same or their MACs
  // differ.
  if (!caps.empty()) line(t, caps);
  return t;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string canonical_request(std::string_view timestamp, std::string_view nonce, std::string_view target,
                              std::string_view device, std::string_view host, std::string_view caps) {
  std::string t(upgrade_label);
  line(t, "GET");
  line(t, input_path);
  line(t, timestamp);
  line(t, nonce);
  line(t, target);
  line(t, device);
  line(t, host);
  if (!caps.empty()) line(t, caps);
  return t;
}

std::optional<std::string> sign_upgrade(std::string_view secret, std::string_view timestamp, std::string_view nonce,
                                        std::string_view target, std::string_view device, std::string_view host,
                                        std::string_view caps) {
  auto key = key_bytes(secret);
  if (!key) return std::nullopt;
  // Only the host is folded here. The caps are signed as given, so signer and checker must use the
  // same spelling and order.
  return "v2=" + hmac_hex(*key, canonical_request(timestamp, nonce, target, device, core_wasm::text::ascii_lower(host), caps));
}

std::optional<std::string> session_key(std::string_view secret, std::string_view nonce, std::string_view device,
                                       std::string_view target) {
  auto key = key_bytes(secret);
  if (!key) return std::nullopt;
  std::string t(session_label);
  line(t, nonce);
  line(t, device);
  line(t, target);
  // Raw bytes, not hex, because the result serves directly as the HMAC key of frame_mac.
  return local_sensors::hmac_bytes(*key, t);
}

std::optional<std::string> answer_proof(std::string_view secret, std::string_view nonce, std::string_view device,
                                        std::string_view caps) {
  auto key = key_bytes(secret);
  if (!key) return std::nullopt;
  return "v1=" + hmac_hex(*key, proof_text(nonce, device, caps));
}

bool verify_proof(std::string_view secret, std::string_view nonce, std::string_view device,
                  std::optional<std::string_view> proof, std::optional<std::string_view> caps) {
  // The caps are normalised before the proof is recomputed, so "B, a" is checked as "a,b". Absent
  // caps become the empty text and match a proof without a caps line; invalid caps fail the check.
  auto normal = parse_caps(caps);
  if (!normal) return false;
  auto want = answer_proof(secret, nonce, device, *normal);
  if (!want || !proof) return false;
  // The "v1=" prefix takes part in the comparison, so a bare hex MAC is refused.
  return local_sensors::same_secret_text(*want, *proof);
}

std::string frame_mac(std::string_view key, bool to_sensor, std::uint64_t seq, std::string_view body) {
  std::string t(frame_label);
  // With the direction in the text, a frame sent one way does not verify when it is sent back the
  // other way under the same key and number.
  line(t, to_sensor ? "r2s" : "s2r");
  line(t, std::to_string(seq));
  // The body comes last because it may hold newlines itself; the lines before it cannot, so the
  // text stays unambiguous.
  line(t, body);
  std::string mac = hmac_hex(key, t);
  mac.resize(32);
  return mac;
}

std::string frame_text(std::string_view key, bool to_sensor, std::uint64_t seq, std::string_view body) {
  std::string out = frame_mac(key, to_sensor, seq, body);
  out += ':';
  out += body;
  return out;
}

std::string mac_outgoing(StreamMac& mac, std::string_view body) {
  std::string out = frame_text(mac.key, mac.to_sensor, mac.seq, body);
  // Counted after the frame is built: the first frame of a new state carries 0, the second 1. The
  // receiver has to check with the same numbers.
  ++mac.seq;
  return out;
}

std::string_view mac_error_code(MacError e) { return e == MacError::no_mac ? "no_mac" : "bad_mac"; }

std::variant<std::string_view, MacError> check_frame_mac(std::string_view key, bool to_sensor, std::uint64_t seq,
                                                         std::string_view text) {
  // 32 digits and ":" make 33 characters, so a frame of exactly 33 is accepted here and has an
  // empty body.
  if (text.size() < 33 || text[32] != ':') return MacError::no_mac;
  // frame_mac writes lower-case digits and the comparison below is bytewise. A MAC in upper case
  // therefore counts as no_mac, not bad_mac.
  if (!std::all_of(text.begin(), text.begin() + 32, lower_hex)) return MacError::no_mac;
  const std::string_view body = text.substr(33);
  const std::string want = frame_mac(key, to_sensor, seq, body);
  if (CRYPTO_memcmp(want.data(), text.data(), 32) != 0) return MacError::bad_mac;
  // The view points into the received text, which must outlive it.
  return body;
}


std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  // Sixteen digits reach at most 9999999999999999, far below the 64-bit limit, so the sum below
  // cannot overflow.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<std::string> collect_caps(std::string_view text) {
  std::vector<std::string> words;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, substr takes the whole rest, so the last piece is handled before the
    // return.
    const std::string_view piece = core_wasm::text::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) words.push_back(core_wasm::text::ascii_lower(piece));
    if (comma == std::string_view::npos) return words;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> parse_caps(std::optional<std::string_view> value) {
  if (!value) return std::string();
  if (value->size() > 128) return std::nullopt;
  std::vector<std::string> words = collect_caps(*value);
  // Repeats still count here: nine times the same word is refused although one would remain.
  if (words.size() > 8) return std::nullopt;
  for (const auto& word : words) {
    if (word.size() > 32) return std::nullopt;
    for (char c : word)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  }
  // std::unique drops only neighbouring repeats, so the sort must come first. " B, a ,b" gives b,
  // a, b, then a, b, b, and finally "a,b".
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ',';
    out += w;
  }
  return out;
}

std::string_view kid_sensor_id(std::string_view kid) {
  // The last dot decides: "door.1.k2" gives "door.1", while ".k2" and "k2" give the empty text.
  const auto dot = kid.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return kid.substr(0, dot);
}

// No newline and no "|" is admitted, so a valid id fills exactly one line of a signed text and
// cannot blur the parts of a replay key.
bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool valid_nonce(std::string_view text) {
  if (text.size() < 16 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void NonceCache::prune(std::int64_t now_ms) {
  // A nonce taken at 1000 is still kept at 120999 and goes at 121000.
  std::erase_if(taken, [&](const auto& e) { return now_ms - e.second >= keep_ms; });
}

// Inserting a nonce again renews its time, so it stays for another full period.
void NonceCache::insert(std::string_view nonce, std::int64_t now_ms) { taken.insert_or_assign(std::string(nonce), now_ms); }

// Age is not looked at: an expired nonce counts as seen until prune removes it.
bool nonce_seen(const NonceCache& cache, std::string_view nonce) {
  if (cache.taken.empty()) return false;
  return cache.taken.contains(std::string(nonce));
}

std::string signed_frame_mac(std::string_view key, std::string_view group, std::string_view device,
                             std::string_view sensor, std::string_view target, std::int64_t seq, std::int64_t at,
                             std::string_view frame) {
  std::string t(relay_label);
  line(t, group);
  line(t, device);
  line(t, sensor);
  line(t, target);
  line(t, std::to_string(seq));
  line(t, std::to_string(at));
  // The frame enters as its SHA-256 hex, so whatever bytes it holds, it takes up one line.
  line(t, api::sha256_hex(frame));
  return hmac_hex(key, t);
}

std::string relay_replay_key(std::string_view device, std::string_view sensor, std::string_view target) {
  std::string out(device);
  out += '|';
  out += sensor;
  out += '|';
  out += target;
  return out;
}

}  // namespace bx_player::input_stream
