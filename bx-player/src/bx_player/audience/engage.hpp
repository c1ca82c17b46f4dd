#pragma once
// Engagements (polls, quizzes, post walls run by the service) as the pages
// see them: the watch lists and snapshot requests the pages send, the service
// path of a snapshot, the answer message, and which live service messages
// concern an engagement. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::engage {

using core_wasm::Json;

// A watch list holds at most this many ids.
inline constexpr std::size_t watch_list_max = 500;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_engagement_id(std::string_view text);

// The message's "ids" as engagement ids, in order, each once, at most 500;
// none when "ids" is not an array.
std::optional<std::vector<std::string>> engagement_ids(const Json& message);

struct Ignored {};
struct Immediate {
  Json answer;
};
struct Request {
  std::string id;
  std::string path;
};
using EngagementRead = std::variant<Ignored, Immediate, Request>;
// An "engage_fetch" message of a page.
EngagementRead read_engagement(const Json& message);

// "/api/player/engage/<id>" with "since=", "display=overview" and "pool=" as given.
std::string overview_query(const std::string& engagement_id, std::optional<std::int64_t> since, bool overview,
                           std::optional<std::int64_t> pool);

// The "engage_result" answer (no "v"): a snapshot object, or an error text.
Json update(const std::string& request_id, const std::variant<Json, std::string>& outcome);

// The page's live engagement message for a service message, when it counts.
std::optional<Json> read_target(const std::string& engagement_id, const Json& message);

}  // namespace bx_player::engage
