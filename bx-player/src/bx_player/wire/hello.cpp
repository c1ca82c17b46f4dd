/*
 * Builds, signs and checks the JSON record by which a screen announces its input port. Both sides
 * share `hello_text`: MACs are taken over that text and not over the JSON, so key order does not
 * affect them. A record from `hello_json` gets its MACs from `write_hello`; a received one goes
 * through `read_lan_frame`, `check_hello` and `verify_hello`, and what passes is stored in the
 * caller's peer table. Nothing is kept here between calls, so the peer table and both clocks come
 * in as arguments.
 */
#include "bx_player/wire/hello.hpp"

#include <cmath>

#include "bx_player/api/web_url.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/addresses.hpp"
#include "bx_player/wire/frames.hpp"
#include "bx_player/wire/signatures.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::input_stream {

namespace {

// A whole JSON number of magnitude at most 2^53 - 1 (a zero fraction counts).
std::optional<std::int64_t> safe_whole(const Json* v) { return whole_number_at_least(v, -max_whole); }


// The text a hello is signed over; none without a capability or whole numbers.
std::optional<std::string> signed_text(const Json& hello) {
  auto cap = input_cap(hello);
  if (!cap) return std::nullopt;
  auto seq = safe_whole(member(hello, "seq"));
  auto sent_at = safe_whole(member(hello, "sent_at"));
  if (!seq || !sent_at) return std::nullopt;
  return hello_text(text_or_empty(hello, "group"), text_or_empty(hello, "device"), *seq, *sent_at, *cap);
}

}  // namespace

// The group is part of the signed text, so a caller that uses one has to set it before
// `write_hello`. Port 0 gives "input:0", which `input_cap` refuses, and the record would stay
// unsigned.
Json hello_json(std::string_view device, std::int64_t seq, std::int64_t sent_at, std::uint16_t input_port) {
  return Json{{"t", "hello"},   {"v", 1},         {"group", ""},          {"device", device},
              {"seq", seq},     {"sent_at", sent_at}, {"playing", nullptr}, {"ready", Json::array()},
              {"caps", Json::array({"input:" + std::to_string(input_port)})}};
}

// Entries that do not fit are passed over. The match comes back exactly as written, leading zeros
// included, because that text is signed.
std::optional<std::string> input_cap(const Json& hello) {
  const Json* caps = member(hello, "caps");
  if (!caps || !caps->is_array()) return std::nullopt;
  for (const Json& c : *caps) {
    if (!c.is_string()) continue;
    const std::string& s = c.get_ref<const std::string&>();
    // "input:" is 6 characters, so 7 to 11 leaves 1 to 5 digits. The largest number read is then
    // 99999, which cannot overflow 32 bits before the range test.
    if (s.size() < 7 || s.size() > 11 || !s.starts_with("input:")) continue;
    std::uint32_t port = 0;
    bool digits = true;
    for (std::size_t i = 6; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') {
        digits = false;
        break;
      }
      port = port * 10 + static_cast<std::uint32_t>(s[i] - '0');
    }
    if (digits && port >= 1 && port <= 65535) return s;
  }
  return std::nullopt;
}

// With an empty group, device "a", seq 7, sent_at 1000 and "input:80", the lines after the label
// are "", "a", "7", "1000", "input:80", with no newline at the end. Signer and checker must build
// the same bytes, or the MACs differ.
std::string hello_text(std::string_view group, std::string_view device, std::int64_t seq, std::int64_t sent_at,
                       std::string_view cap) {
  std::string t(hello_label);
  t += '\n';
  t += group;
  t += '\n';
  t += device;
  t += '\n';
  t += std::to_string(seq);
  t += '\n';
  t += std::to_string(sent_at);
  t += '\n';
  t += cap;
  return t;
}

std::optional<Json> hello_record_mac(const InputKey& key, std::string_view text) {
  auto bytes = bx_player::decode_key(key.secret);
  if (!bytes || bytes->empty()) return std::nullopt;
  return Json{{"kid", key.kid}, {"mac", hmac_hex(*bytes, text)}};
}

// Signed fields must be final before this call, as a later change makes the MACs wrong. Earlier
// "input_macs" are replaced, unless no key signs: then the hello keeps what it had.
void write_hello(Json& hello, const std::vector<InputKey>& keys) {
  if (!hello.is_object() || keys.empty()) return;
  const Json* t = member(hello, "t");
  if (!t || !t->is_string() || t->get_ref<const std::string&>() != "hello") return;
  auto text = signed_text(hello);
  if (!text) return;
  Json macs = Json::array();
  for (const auto& key : keys)
    if (auto entry = hello_record_mac(key, *text)) macs.push_back(std::move(*entry));
  if (!macs.empty()) hello["input_macs"] = std::move(macs);
}

bool check_signed_hello(const Json& hello, const std::vector<InputKey>& keys) {
  auto text = signed_text(hello);
  if (!text) return false;
  const Json* macs = member(hello, "input_macs");
  if (!macs || !macs->is_array()) return false;
  bool found = false;
  for (const auto& key : keys) {
    auto bytes = bx_player::decode_key(key.secret);
    if (!bytes || bytes->empty()) continue;
    const std::string mac = hmac_hex(*bytes, *text);
    for (const Json& entry : *macs) {
      const Json* kid = member(entry, "kid");
      const Json* got = member(entry, "mac");
      if (!kid || !kid->is_string() || kid->get_ref<const std::string&>() != key.kid) continue;
      if (!got || !got->is_string()) continue;
      // The comparison stands left of `||` so that it runs even after a match; the loop then does
      // not get shorter once an entry has matched.
      found = local_sensors::same_secret_text(got->get_ref<const std::string&>(), mac) || found;
    }
  }
  return found;
}

// A "v" of 1.0 is refused, because the JSON library does not count a floating number as an
// integer. The value of "t" is left to the caller. Refusing our own device id keeps a screen from
// taking its own datagram for a peer's.
bool lan_hello_header(const Json& record, std::string_view group, std::string_view device) {
  const Json* v = member(record, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return false;
  const Json* t = member(record, "t");
  const Json* g = member(record, "group");
  const Json* d = member(record, "device");
  if (!t || !t->is_string() || !g || !g->is_string() || !d || !d->is_string()) return false;
  return g->get_ref<const std::string&>() == group && d->get_ref<const std::string&>() != device;
}

// An equal seq is not newer: after 7, 8 passes and a repeated 7 does not. Without a last seq,
// every whole number in range passes.
bool seq_is_newer(std::optional<std::int64_t> last, const Json& record) {
  auto seq = safe_whole(member(record, "seq"));
  if (!seq) return false;
  return !last || *seq > *last;
}

const Receiver* find_device(const std::vector<Receiver>& receivers, std::string_view device) {
  for (const auto& r : receivers)
    if (r.device_id == device) return &r;
  return nullptr;
}

const Json* find_kid(const Json& input_macs, std::string_view kid) {
  if (!input_macs.is_array()) return nullptr;
  for (const Json& e : input_macs) {
    const Json* k = member(e, "kid");
    if (k && k->is_string() && k->get_ref<const std::string&>() == kid) return &e;
  }
  return nullptr;
}

namespace {

// The receiver's listed URL whose host is the sender's address, if any.
std::optional<std::string> listed_url(const Receiver& receiver, const local_sensors::Address& sender) {
  const std::string address = local_sensors::address_text(sender);
  for (const auto& url : receiver.urls) {
    std::string text = url;
    for (std::size_t at = text.find("ws:"); at != std::string::npos; at = text.find("ws:", at + 5))
      text.replace(at, 3, "http:");
    auto parsed = api::parse_web_url(text);
    if (!parsed) continue;
    std::string_view host = parsed->host;
    if (host.starts_with('[')) host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
    if (core_wasm::text::ascii_lower(host) == address) return url;
  }
  return std::nullopt;
}

}  // namespace

HelloCheck verify_hello(const Json& hello, const local_sensors::Address& sender, const HelloTarget& target,
                        std::int64_t now_ms) {
  const Json* group = member(hello, "group");
  const Json* device = member(hello, "device");
  const Json* t = member(hello, "t");
  const Json* v = member(hello, "v");
  if (!group || !group->is_string() || !device || !device->is_string() || !t || *t != "hello" || !v ||
      !v->is_number_integer() || v->get<std::int64_t>() != 1)
    return HelloCheck{std::nullopt, "not_hello", false};
  if (!local_sensors::is_lan_address(sender)) return HelloCheck{std::nullopt, "not_lan", false};
  const auto cap = input_cap(hello);
  if (!cap) return HelloCheck{std::nullopt, "no_input", false};
  const Receiver* receiver = find_device(target.receivers, device->get_ref<const std::string&>());
  if (!receiver) return HelloCheck{std::nullopt, "unknown_device", false};

  const std::string& expected_group = target.group ? target.group->id : std::string();
  // A target with a group uses the group's key alone; the receiver's own key counts only without a
  // group.
  const std::string& kid = target.group ? target.group->kid : receiver->kid;
  const std::string& secret = target.group ? target.group->secret : receiver->secret;
  // Gives the first reason why the signature is not accepted, or empty text when it passes.
  // Freshness is tested last, so "stale" means that the MAC itself was right.
  auto signed_code = [&]() -> std::string {
    if (group->get_ref<const std::string&>() != expected_group) return "wrong_group";
    const Json* macs = member(hello, "input_macs");
    const Json* entry = macs ? find_kid(*macs, kid) : nullptr;
    const Json* mac = entry ? member(*entry, "mac") : nullptr;
    if (!mac || !mac->is_string()) return "unsigned";
    const auto seq = safe_whole(member(hello, "seq"));
    const auto sent_at = safe_whole(member(hello, "sent_at"));
    const auto key = bx_player::decode_key(secret);
    // An empty key signs nothing: a hello under it could come from anyone.
    if (!seq || !sent_at || !key || key->empty()) return "bad_mac";
    const std::string text =
        hello_text(group->get_ref<const std::string&>(), device->get_ref<const std::string&>(), *seq, *sent_at, *cap);
    if (!local_sensors::same_secret_text(hmac_hex(*key, text), mac->get_ref<const std::string&>())) return "bad_mac";
    if (!local_sensors::is_fresh(*sent_at, now_ms)) return "stale";
    return {};
  };
  const std::string code = signed_code();
  // The URL is built from the sender's address and the signed port: `substr(6)` turns "input:8080"
  // into "8080".
  if (code.empty()) return HelloCheck{hello_input_url(sender, std::string_view(*cap).substr(6)), "signed", true};
  // Every failure code of the signature leads here. The URL comes from the receiver's list, not
  // from the hello, and its host must be the sender's address; otherwise the signature's code is
  // returned.
  if (auto url = listed_url(*receiver, sender)) return HelloCheck{std::move(url), "server_url", true};
  return HelloCheck{std::nullopt, code, false};
}

std::optional<HelloCheck> check_hello(const std::vector<HelloTarget>& targets, const Json& hello,
                                      const local_sensors::Address& sender, std::int64_t now_ms) {
  for (const auto& target : targets) {
    HelloCheck c = verify_hello(hello, sender, target, now_ms);
    if (c.ok) return c;
  }
  return std::nullopt;
}

// `now_ms` is compared with the sender's "sent_at", while `mono_ms` goes only into `seen_ms`, so a
// step of the wall clock does not disturb a peer's age.
void read_lan_frame(LanPeers& peers, const Json& record, const local_sensors::Address& sender,
                    const std::vector<HelloTarget>& targets, std::int64_t now_ms, std::int64_t mono_ms) {
  const Json* device = member(record, "device");
  const Json* v = member(record, "v");
  if (!device || !device->is_string() || device->get_ref<const std::string&>().empty() || !v ||
      !v->is_number_integer() || v->get<std::int64_t>() != 1)
    return;
  const std::string& id = device->get_ref<const std::string&>();
  auto known = peers.find(id);
  const Json* t = member(record, "t");
  if (t && *t == "hello") {
    // Tested before the keys are tried, so a repeated hello costs no MAC. The table changes its
    // seq only for an accepted hello, so a refused one does not move it.
    if (!seq_is_newer(known == peers.end() ? std::nullopt : known->second.seq, record)) return;
    auto check = check_hello(targets, record, sender, now_ms);
    if (!check) return;
    const Json* seq = member(record, "seq");
    LanPeer peer;
    if (seq && seq->is_number_integer()) peer.seq = seq->get<std::int64_t>();
    peer.group = text_or_empty(record, "group");
    peer.url = check->url;
    peer.seen_ms = mono_ms;
    peer.address = sender;
    peers.insert_or_assign(id, std::move(peer));
    return;
  }
  // Other records only keep a known peer alive, and only from the address of its last accepted
  // hello; they never add a peer.
  if (known != peers.end() && known->second.address == sender) known->second.seen_ms = mono_ms;
}

}  // namespace bx_player::input_stream
