#pragma once
// Keeping a session's media fresh: expiry of media tokens and signed addresses,
// change keys that ignore signatures, story steps, refresh reasons and the
// passes of the played report. Pure: the time comes in as an argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::session_refresh {

using core_wasm::Json;

// Expiry of a media token (three parts joined by "."; the middle one Base64 of
// a JSON object with "exp" in seconds) in milliseconds; now_ms + 3600000 when
// it cannot be read.
std::int64_t token_exp(std::string_view token, std::int64_t now_ms);
// The first "expires=" query parameter of an address, in seconds.
std::optional<std::int64_t> url_expires(std::string_view url);
// The earliest expiry (ms) of the signed addresses in a content value's "urls".
std::optional<std::int64_t> urls_expire_at(const Json& value);
// The address without its "expires=" and "sig=" parameters.
std::string strip_signed_query(std::string_view url);
// One member of a "urls" object with strip_signed_query applied to a text value.
std::pair<std::string, Json> strip_url_entry(std::string_view name, const Json& value);
// Appends the canonical text of a value: no white space, object members in byte order.
void write_canonical_json(const Json& value, std::string& out);

// null stays null; a text of at most 200 characters is copied; anything else gives none.
std::optional<Json> read_text_or_null(const Json& value);
// The validated story step {"at", "by", "index", "key"} of a message, or none.
std::optional<Json> step_position(const Json& message, std::int64_t now_ms);

struct Updated {
  Json state;
};
struct NotForThisSession {};
struct Stale {};
using StepOutcome = std::variant<Updated, NotForThisSession, Stale>;

// Writes a story step into the held session state when it is for that session and not older.
StepOutcome merge_story_step(const std::optional<Json>& held, const Json& message, std::int64_t now_ms);

// Whether a change message asks for the session's programme again.
bool refresh_reason(const Json& message);

// The "refs" of a roll: the "ref" of each element of its "now" array.
Json collect_refs(const Json& roll);
// One pass {"pass", "placement_id", "refs"} of a roll.
Json played_pass(const Json& roll);
// The passes of the played report for the wanted placements (all when none is wanted).
std::vector<Json> played_passes(const Json& rolls, const std::vector<std::string>& wanted);

// The identity of a playback: the key, "|", the canonical JSON of the document
// without its volatile members ("urls", "server_now", "expires_at",
// "generated_at", "manifest_version"), "|", the canonical JSON of its "urls"
// with the signing parameters taken out of each address. Equal keys mean that
// a playback already sent can be kept.
std::string playback_key(std::string_view key, const Json& document);

}  // namespace bx_player::session_refresh
