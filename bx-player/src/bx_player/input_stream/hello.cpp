/*
 * Builds, signs and checks hello records. Signing and checking both derive their text through
 * signed_text, so the two sides agree on field order and on how absent fields read. write_hello
 * stores one MAC per usable key in the record, and check_signed_hello recomputes them and looks
 * for a match under the same key id. The header and sequence checks are separate and look at no
 * signature, so a caller has to combine them itself.
 */
#include "bx_player/input_stream/hello.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

namespace bx_player::input_stream {

namespace {

constexpr std::int64_t max_safe = 9007199254740991;  // 2^53 - 1

// A whole JSON number of magnitude at most 2^53 - 1 (a zero fraction counts).
std::optional<std::int64_t> safe_whole(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  // Unsigned values are range-checked before the conversion: 2^64 - 1 converted first would become
  // -1 and pass.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max_safe)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i > max_safe || i < -max_safe) return std::nullopt;
    return i;
  }
  double d = v->get<double>();
  // The range is tested before the cast, because casting a double that does not fit is undefined.
  // 3.0 gives 3, while 3.5 and NaN give none.
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > static_cast<double>(max_safe)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// The pointer refers into o, so it must not be used after o is changed.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A missing or non-text field reads as empty, so it signs the same as an empty one.
std::string text_or_empty(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Equal texts, compared without stopping at the first difference.
bool same_text(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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

std::optional<std::string> decode_key(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds 6 bits, and a byte leaves once 8 are waiting. "TWE=" loses its "=", then
    // T (19) and W (22) make 12 bits: the top 8 are 77, "M", and 4 stay. E (4) brings them to 10,
    // giving 97, "a", and the last 2 bits are dropped. Older bits may shift out of the word, as at
    // most 12 are still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The data pointer of an empty string_view may be null, so an empty key is passed as a real
  // address with length 0.
  static const char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

Json hello_json(std::string_view device, std::int64_t seq, std::int64_t sent_at, std::uint16_t input_port) {
  return Json{{"t", "hello"},   {"v", 1},         {"group", ""},          {"device", device},
              {"seq", seq},     {"sent_at", sent_at}, {"playing", nullptr}, {"ready", Json::array()},
              {"caps", Json::array({"input:" + std::to_string(input_port)})}};
}

std::optional<std::string> input_cap(const Json& hello) {
  const Json* caps = member(hello, "caps");
  if (!caps || !caps->is_array()) return std::nullopt;
  for (const Json& c : *caps) {
    if (!c.is_string()) continue;
    const std::string& s = c.get_ref<const std::string&>();
    // The prefix takes 6 bytes, so 7 to 11 bytes leave one to five digits, and five digits cannot
    // overflow the port.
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
    // An entry out of range, such as "input:70000", is skipped and the search goes on. The entry
    // is returned as written, so "input:00080" keeps its zeros in the signed text.
    if (digits && port >= 1 && port <= 65535) return s;
  }
  return std::nullopt;
}

std::string hello_text(std::string_view group, std::string_view device, std::int64_t seq, std::int64_t sent_at,
                       std::string_view cap) {
  // No newline follows the last field, and an empty group still takes up its line. Any change here
  // makes existing signatures fail.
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
  auto bytes = decode_key(key.secret);
  // A secret can decode without error and still hold no byte: "A" carries only 6 bits.
  if (!bytes || bytes->empty()) return std::nullopt;
  return Json{{"kid", key.kid}, {"mac", hmac_hex(*bytes, text)}};
}

void write_hello(Json& hello, const std::vector<InputKey>& keys) {
  if (!hello.is_object() || keys.empty()) return;
  const Json* t = member(hello, "t");
  if (!t || !t->is_string() || t->get_ref<const std::string&>() != "hello") return;
  auto text = signed_text(hello);
  if (!text) return;
  Json macs = Json::array();
  for (const auto& key : keys)
    if (auto entry = hello_record_mac(key, *text)) macs.push_back(std::move(*entry));
  // The MACs are not part of the signed text, so adding them does not invalidate it, and signing
  // again replaces the earlier list.
  if (!macs.empty()) hello["input_macs"] = std::move(macs);
}

bool check_signed_hello(const Json& hello, const std::vector<InputKey>& keys) {
  auto text = signed_text(hello);
  if (!text) return false;
  const Json* macs = member(hello, "input_macs");
  if (!macs || !macs->is_array()) return false;
  bool found = false;
  for (const auto& key : keys) {
    auto bytes = decode_key(key.secret);
    // An unusable key is passed over, so it cannot block a match under another one.
    if (!bytes || bytes->empty()) continue;
    const std::string mac = hmac_hex(*bytes, *text);
    for (const Json& entry : *macs) {
      const Json* kid = member(entry, "kid");
      const Json* got = member(entry, "mac");
      if (!kid || !kid->is_string() || kid->get_ref<const std::string&>() != key.kid) continue;
      if (!got || !got->is_string()) continue;
      // The comparison stands on the left so that it still runs once a match is found; swapped,
      // the || would skip it.
      found = same_text(got->get_ref<const std::string&>(), mac) || found;
    }
  }
  return found;
}

bool lan_hello_header(const Json& record, std::string_view group, std::string_view device) {
  const Json* v = member(record, "v");
  // The number must be stored as an integer: 1.0 is refused, unlike in safe_whole.
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return false;
  const Json* t = member(record, "t");
  const Json* g = member(record, "group");
  const Json* d = member(record, "device");
  if (!t || !t->is_string() || !g || !g->is_string() || !d || !d->is_string()) return false;
  // A different device name is required, so a screen that hears its own datagram ignores it.
  return g->get_ref<const std::string&>() == group && d->get_ref<const std::string&>() != device;
}

bool seq_is_newer(std::optional<std::int64_t> last, const Json& record) {
  auto seq = safe_whole(member(record, "seq"));
  if (!seq) return false;
  // Without a last value any whole number passes. After 7, a repeated 7 is refused and 8 is
  // accepted.
  return !last || *seq > *last;
}

}  // namespace bx_player::input_stream
