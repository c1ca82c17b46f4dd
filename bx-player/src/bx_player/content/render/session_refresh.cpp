/*
 * Decides when a session's signed media runs out, whether a playback has really changed and how
 * session messages affect the held state. Expiry texts are read in seconds and turned into
 * milliseconds with saturating arithmetic. playback_key joins the address stripping and the
 * canonical writer, so a document that was only signed again gives the same key. Story steps are
 * validated by step_position before merge_story_step compares their time and copies the state.
 * Nothing is kept between calls, and badly shaped input ends in a fallback, an empty result or a
 * refusal.
 */
#include "bx_player/content/render/session_refresh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::session_refresh {

namespace {

constexpr std::int64_t hour_ms = 3'600'000;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Seconds to milliseconds, clamped instead of overflowing: 9223372036854775 still multiplies
// exactly, and one more gives i64_max.
std::int64_t times_1000(std::int64_t v) {
  if (v > i64_max / 1000) return i64_max;
  if (v < i64_min / 1000) return i64_min;
  return v * 1000;
}

// A sum can overflow only when both operands have the same sign, so the sign of b tells which
// limit to return.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? i64_max : i64_min;
  return out;
}

// substr clamps to the length of s, so a prefix longer than s simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The whole text must be digits after an optional sign. Empty text, a lone "+", "12a" and values
// outside 64 bits give none.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value fits.
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "12" acc goes 0, -1, -12, and the sign is turned at the end.
    if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, c - '0', &acc))
      return std::nullopt;
  }
  if (negative) return acc;
  // The smallest value has no positive counterpart, so 9223372036854775808 parses only with a
  // minus in front.
  if (acc == i64_min) return std::nullopt;
  return -acc;
}

// Counts code points, not bytes, so a limit based on it treats accented and plain letters alike.
// next_code_point moves pos forward.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) core_wasm::text::next_code_point(s, pos);
  return n;
}

}  // namespace

// An "exp" of 1700000000 gives 1700000000000. A missing dot, undecodable Base64, a non-object, or
// an "exp" that is missing, zero, negative or fractional gives one hour from now_ms.
std::int64_t token_exp(std::string_view token, std::int64_t now_ms) {
  const std::int64_t fallback = plus(now_ms, hour_ms);
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return fallback;
  std::string_view middle = token.substr(dot + 1);
  if (auto next = middle.find('.'); next != std::string_view::npos) middle = middle.substr(0, next);
  // Base64 in either alphabet, padded or not.
  auto bytes = bx_player::base64_decode(middle);
  if (!bytes) return fallback;
  auto parsed = core_wasm::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return fallback;
  auto it = parsed->find("exp");
  if (it == parsed->end()) return fallback;
  // Unsigned numbers are handled first because is_number_integer is true for them too, and one
  // above i64_max would change sign when read as signed.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(i64_max)) return fallback;
    return times_1000(static_cast<std::int64_t>(v));
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v <= 0) return fallback;
    return times_1000(v);
  }
  return fallback;
}

// The first "expires=" decides, even if its value does not parse: "?a=1&expires=50&expires=9"
// gives 50, and "?expires=x&expires=9" gives none.
std::optional<std::int64_t> url_expires(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.size() >= 8 && starts_with(part, "expires=")) return parse_i64(part.substr(8));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Entries that are not text or have no readable expiry are skipped, so they do not shorten the
// result. Expiries of 300 and 200 seconds give 200000.
std::optional<std::int64_t> urls_expire_at(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto urls = value.find("urls");
  if (urls == value.end() || !urls->is_object() || urls->empty()) return std::nullopt;
  std::optional<std::int64_t> earliest;
  for (const auto& [name, entry] : urls->items()) {
    if (!entry.is_string()) continue;
    auto s = url_expires(entry.get_ref<const std::string&>());
    if (s && (!earliest || *s < *earliest)) earliest = s;
  }
  if (!earliest) return std::nullopt;
  return times_1000(*earliest);
}

// Kept parameters stay in their order and empty parts vanish: "/a?x=1&expires=9&sig=z&y=2" becomes
// "/a?x=1&y=2". When nothing is kept the "?" goes too, so "/a?sig=z" becomes "/a".
std::string strip_signed_query(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  std::string_view query = url.substr(q + 1);
  std::string kept;
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty() && !starts_with(part, "expires=") && !starts_with(part, "sig=")) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

std::pair<std::string, Json> strip_url_entry(std::string_view name, const Json& value) {
  if (value.is_string()) return {std::string(name), strip_signed_query(value.get_ref<const std::string&>())};
  return {std::string(name), value};
}

// Recurses through containers. Arrays keep their order because it carries meaning;
// {"b":[1,2],"a":null} is written as {"a":null,"b":[1,2]}.
void write_canonical_json(const Json& value, std::string& out) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ',';
      first = false;
      write_canonical_json(e, out);
    }
    out += ']';
  } else if (value.is_object()) {
    // Object keys are held in byte order already; sort anyway so the text
    // never depends on how the value was built.
    std::vector<std::pair<const std::string*, const Json*>> members;
    // Only pointers into value are collected, which holds as long as value is not changed during
    // the call.
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
    std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
    out += '{';
    bool first = true;
    for (auto [key, v] : members) {
      if (!first) out += ',';
      first = false;
      // The key goes through the JSON writer so that quotes and backslashes in it are escaped.
      out += core_wasm::to_compact(Json(*key));
      out += ':';
      write_canonical_json(*v, out);
    }
    out += '}';
  } else {
    out += core_wasm::to_compact(value);
  }
}

// The result has two kinds of nothing: an optional holding JSON null is an accepted null, an empty
// optional is a refusal. A text of 201 characters is refused, not cut.
std::optional<Json> read_text_or_null(const Json& value) {
  if (value.is_null()) return Json(nullptr);
  if (value.is_string() && char_count(value.get_ref<const std::string&>()) <= 200) return value;
  return std::nullopt;
}

std::optional<Json> step_position(const Json& message, std::int64_t now_ms) {
  if (!message.is_object()) return std::nullopt;
  auto index = message.find("index");
  if (index == message.end()) return std::nullopt;
  // The index must be stored as a non-negative integer; 2.0 is refused.
  if (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<std::int64_t>() >= 0))
    return std::nullopt;
  auto at = message.find("at");
  if (at == message.end() || !at->is_number()) return std::nullopt;
  double at_value = at->get<double>();
  // A sender's clock may run up to 10 seconds ahead: with now_ms 1000000, an "at" of 1010000
  // passes and 1010001 does not. Old times pass here and are judged in merge_story_step.
  if (!std::isfinite(at_value) || at_value > static_cast<double>(now_ms) + 10000.0) return std::nullopt;
  // The lambda returns a reference, so the null standing in for a missing member must outlive the
  // call. Missing "key" and "by" thus count as null.
  static const Json null_value = nullptr;
  auto member = [&](const char* name) -> const Json& {
    auto it = message.find(name);
    return it == message.end() ? null_value : *it;
  };
  auto key = read_text_or_null(member("key"));
  auto by = read_text_or_null(member("by"));
  if (!key || !by) return std::nullopt;
  Json step = Json::object();
  // The original number is copied, not the double used for the check, so its JSON form is
  // preserved.
  step["at"] = *at;
  step["by"] = *by;
  step["index"] = *index;
  step["key"] = *key;
  return step;
}

// The message's "session_id" must equal the held session's "_id" before the step is even read. An
// unusable step is also reported as NotForThisSession; Stale is kept for a valid step that is
// older.
StepOutcome merge_story_step(const std::optional<Json>& held, const Json& message, std::int64_t now_ms) {
  if (!held) return NotForThisSession{};
  if (!message.is_object()) return NotForThisSession{};
  auto sid = message.find("session_id");
  if (sid == message.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return NotForThisSession{};
  if (!held->is_object()) return NotForThisSession{};
  auto session = held->find("session");
  if (session == held->end() || !session->is_object()) return NotForThisSession{};
  auto id = session->find("_id");
  if (id == session->end() || !id->is_string() || *id != *sid) return NotForThisSession{};
  auto step = step_position(message, now_ms);
  if (!step) return NotForThisSession{};
  double new_at = (*step)["at"].get<double>();
  if (auto old = session->find("story_step"); old != session->end() && old->is_object()) {
    // Only a strictly older step is stale; one with an equal time is written again. A held step
    // without a numeric "at" blocks nothing.
    if (auto old_at = old->find("at"); old_at != old->end() && old_at->is_number() && new_at < old_at->get<double>())
      return Stale{};
  }
  // The change is made in a copy, so the caller's held state stays as it was until it takes the
  // one in Updated.
  Json state = *held;
  state["session"]["story_step"] = std::move(*step);
  return Updated{std::move(state)};
}

// True means fetch again, and it is the answer for messages that are not understood. A non-empty
// "reason" outranks the version members: {"reason":"data","manifest_version":3} gives false.
bool refresh_reason(const Json& message) {
  if (!message.is_object()) return true;
  if (auto reason = message.find("reason");
      reason != message.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty()) {
    static constexpr std::string_view quiet[] = {"data", "vars", "facts", "command", "settings", "player_link"};
    const auto& r = reason->get_ref<const std::string&>();
    return std::find(std::begin(quiet), std::end(quiet), r) == std::end(quiet);
  }
  // Without a reason, only a message with "data_version" and no "manifest_version" is quiet.
  return !(message.contains("data_version") && !message.contains("manifest_version"));
}

// An element without a "ref" adds null, so positions still match "now": [{"ref":"a"},{}] gives
// ["a",null].
Json collect_refs(const Json& roll) {
  Json refs = Json::array();
  if (!roll.is_object()) return refs;
  auto now = roll.find("now");
  if (now == roll.end() || !now->is_array()) return refs;
  for (const auto& item : *now) {
    if (item.is_object() && item.contains("ref")) refs.push_back(item["ref"]);
    else refs.push_back(nullptr);
  }
  return refs;
}

// All three members are present even for a roll that is not an object: two nulls and an empty
// "refs".
Json played_pass(const Json& roll) {
  Json pass = Json::object();
  auto member = [&](const char* name) -> Json {
    if (!roll.is_object()) return nullptr;
    auto it = roll.find(name);
    return it == roll.end() ? Json(nullptr) : *it;
  };
  pass["pass"] = member("pass");
  pass["placement_id"] = member("placement_id");
  pass["refs"] = collect_refs(roll);
  return pass;
}

std::vector<Json> played_passes(const Json& rolls, const std::vector<std::string>& wanted) {
  std::vector<Json> out;
  if (!rolls.is_array()) return out;
  for (const auto& roll : rolls) {
    // With a wanted list, rolls lacking a text "placement_id" are dropped; without one every
    // element gives a pass. Order and repeated placements are kept.
    if (!wanted.empty()) {
      if (!roll.is_object()) continue;
      auto id = roll.find("placement_id");
      if (id == roll.end() || !id->is_string()) continue;
      if (std::find(wanted.begin(), wanted.end(), id->get_ref<const std::string&>()) == wanted.end()) continue;
    }
    out.push_back(played_pass(roll));
  }
  return out;
}

// With key "k", {"id":7,"urls":{"m":"/a?sig=1"}} gives k|{"id":7}|{"m":"/a"}, and so does the same
// document with sig=2. A document that is not an object gives "k|{}|{}".
std::string playback_key(std::string_view key, const Json& document) {
  static constexpr std::string_view volatile_members[] = {"urls", "server_now", "expires_at", "generated_at",
                                                          "manifest_version"};
  Json rest = Json::object();
  Json urls = Json::object();
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      if (std::find(std::begin(volatile_members), std::end(volatile_members), it.key()) !=
          std::end(volatile_members))
        continue;
      rest[it.key()] = *it;
    }
    if (auto u = document.find("urls"); u != document.end() && u->is_object())
      for (auto it = u->begin(); it != u->end(); ++it) {
        auto [name, value] = strip_url_entry(it.key(), *it);
        urls[name] = std::move(value);
      }
  }
  std::string out(key);
  out += '|';
  write_canonical_json(rest, out);
  out += '|';
  write_canonical_json(urls, out);
  return out;
}

}  // namespace bx_player::session_refresh
