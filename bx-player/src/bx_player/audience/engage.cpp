/*
 * Reads engagement messages, builds the request path they ask for and shapes the replies. A
 * message ends up ignored, answered at once with an error, or turned into a request whose path
 * comes from overview_query; update gives the error and the fetched outcome the same reply form,
 * tied to the asker's id. Watch lists and messages to pass on are read separately, by the same
 * rule that doubtful input is left out and not thrown on. Nothing is kept between calls.
 */
#include "bx_player/audience/engage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/base/lookup.hpp"

namespace bx_player::engage {

namespace {

// The ASCII ranges are spelled out, so the locale has no say in what counts as a letter.
bool id_byte_engage(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool nonempty_text_engage(const Json& o, std::string_view key) {
  const std::string* s = core_wasm::text_member(o, key);
  return s && !s->empty();
}

}  // namespace

bool is_engagement_id(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), id_byte_engage);
}

// Gives none when "ids" is missing or no array, but an empty list when the array holds no usable
// id. Order of first appearance is kept: ["a", "a", 5, "b c", "d"] gives a and d.
std::optional<std::vector<std::string>> engagement_ids(const Json& message) {
  const Json* ids = core_wasm::member(message, "ids");
  if (!ids || !ids->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *ids) {
    // The limit counts kept ids, so bad entries and repeats use up no room.
    if (out.size() >= watch_list_max) break;
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    if (!is_engagement_id(s) || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

EngagementRead read_engagement(const Json& message) {
  // A message without an id has no one to answer.
  const std::string* id = core_wasm::text_member(message, "id");
  if (!id || id->empty()) return Ignored{};
  const std::string* eid = core_wasm::text_member(message, "engagement_id");
  // The asker is known by now, so a bad engagement id gets an error reply and not silence.
  if (!eid || !is_engagement_id(*eid)) return Immediate{update(*id, std::string("Not an engagement."))};
  // "since": a whole number of milliseconds, 0 or more, held at the 64-bit top.
  std::optional<std::int64_t> since;
  if (const Json* s = core_wasm::member(message, "since"); s && s->is_number()) {
    // Unsigned must be tested first: is_number_integer is true for it as well, and a value above
    // the signed top would be misread there. Negative values leave `since` empty, so the query
    // carries none.
    if (s->is_number_unsigned()) {
      const auto u = s->get<std::uint64_t>();
      since = u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                         : std::int64_t(u);
    } else if (s->is_number_integer()) {
      if (s->get<std::int64_t>() >= 0) since = s->get<std::int64_t>();
    } else {
      // The limit literal rounds to 2^63 as a double, the first value that no longer fits, so the
      // comparison must come before the cast. 1500.9 becomes 1500.
      const double d = s->get<double>();
      if (std::isfinite(d) && d >= 0)
        since = d >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max() : std::int64_t(std::trunc(d));
    }
  }
  const std::string* display = core_wasm::text_member(message, "display");
  const bool overview = display && *display == "overview";
  // "pool": rounded to a whole number; the query keeps it within 20 to 1000.
  std::optional<std::int64_t> pool;
  if (const Json* p = core_wasm::member(message, "pool"); p && p->is_number()) {
    if (p->is_number_unsigned()) {
      const auto u = p->get<std::uint64_t>();
      pool = u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                        : std::int64_t(u);
    } else if (p->is_number_integer()) {
      // Unlike "since", a negative pool is kept here; the query raises it to 20.
      pool = p->get<std::int64_t>();
    } else if (const double d = p->get<double>(); std::isfinite(d)) {
      // Halves round away from zero, so 20.5 becomes 21. Both ends are tested before the cast,
      // which is undefined for a double out of range.
      const double r = std::round(d);
      if (r >= 9223372036854775807.0) pool = std::numeric_limits<std::int64_t>::max();
      else if (r <= -9223372036854775808.0) pool = std::numeric_limits<std::int64_t>::min();
      else pool = std::int64_t(r);
    }
  }
  return Request{*id, overview_query(*eid, since, overview, pool)};
}

// Joins the id into the path as it stands, so the caller must have checked it. With since 1500,
// overview and pool 5, the id e1 gives /api/player/engage/e1?since=1500&display=overview&pool=20.
std::string overview_query(const std::string& engagement_id, std::optional<std::int64_t> since, bool overview,
                           std::optional<std::int64_t> pool) {
  std::vector<std::string> params;
  if (since) params.push_back("since=" + std::to_string(*since));
  if (overview) params.emplace_back("display=overview");
  // The test for 200 sees the value before clamping; exactly 200 adds no parameter, and 5000 is
  // sent as 1000.
  if (pool && *pool != 200) params.push_back("pool=" + std::to_string(std::clamp<std::int64_t>(*pool, 20, 1000)));
  std::string path = "/api/player/engage/" + engagement_id;
  for (std::size_t i = 0; i < params.size(); ++i) path += (i == 0 ? "?" : "&") + params[i];
  return path;
}

// Exactly one of "snapshot" and "error" is filled and the other stays null, with both keys
// present. A document that is not an object, such as an array or null, counts as an error.
Json update(const std::string& request_id, const std::variant<Json, std::string>& outcome) {
  Json snapshot = nullptr;
  Json error = nullptr;
  if (const Json* doc = std::get_if<Json>(&outcome)) {
    if (doc->is_object()) snapshot = *doc;
    else error = "No snapshot.";
  } else {
    error = std::get<std::string>(outcome);
  }
  return Json{{"error", error}, {"id", request_id}, {"snapshot", snapshot}, {"type", "engage_result"}};
}

// Wraps a message for an engagement, or gives none when it does not count. A poll needs a
// non-empty "poll_id" and a quiz a non-empty "game_id"; the other listed types pass by type alone.
// The message is nested whole, with its own "type" intact beneath the outer "engage".
std::optional<Json> read_target(const std::string& engagement_id, const Json& message) {
  const std::string* type = core_wasm::text_member(message, "type");
  if (!type) return std::nullopt;
  bool counts = false;
  if (*type == "poll") counts = nonempty_text_engage(message, "poll_id");
  else if (*type == "quiz") counts = nonempty_text_engage(message, "game_id");
  else
    counts = *type == "post" || *type == "open" || *type == "reset" || *type == "remove" || *type == "feature" ||
             *type == "countdown";
  if (!counts) return std::nullopt;
  return Json{{"engagement_id", engagement_id}, {"message", message}, {"type", "engage"}};
}

}  // namespace bx_player::engage
