#pragma once
// The pages' fetch proxy: a page asks the player to fetch a URL from the
// screen's own network position; the player fetches it like a small, strict
// browser (few methods, a short list of request headers, no cookies, bounded
// sizes, redirects followed by hand with the URL policy on every hop) and
// answers with a "fetch_result" page message. Also the two HTTP clients of
// the pages and of sound media.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/api/http.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/content/render/url_policy.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::render {

using core_wasm::Json;

inline constexpr std::size_t max_request_body = 65536;
inline constexpr std::uint64_t max_answer_body = 5242880;
inline constexpr int max_redirects = 5;

// The client of page fetches: 15 s a request, and the media client of the
// desktop's sound downloads: 120 s. Both follow no redirect, ignore the
// system's proxy (it would resolve names itself) and resolve names through
// the checking resolver, connecting only to the addresses it accepted.
api::HttpClient fetch_client();
api::HttpClient media_client();
// The checking resolver as the HTTP client takes it.
api::HostResolver checking_resolver();

// The policy a URL (the first or a redirect target) passes before it is fetched.
using FetchPolicy = std::function<UrlCheck(std::string_view url, const std::optional<std::string>& server_base)>;

struct FetchOptions {
  // Venue addresses of these sources are fetched (the stage's listed sources).
  std::vector<std::string> sources;
  // Replaces check_url with the sources above; for tests of the proxy itself.
  FetchPolicy policy;
};

// Answers one page fetch request with its "fetch_result" message. Blocks
// while it fetches (up to 15 s a hop): run it off the main loop. The bearer
// token goes only to "/api/player/" paths on the server's own origin.
Json fetch_proxy(const api::HttpClient& client, const std::optional<std::string>& server_base,
                 const std::optional<std::string>& token, const Json& request, const FetchOptions& options = {});

// {"code", "error": code ": " message, "id"} as a "fetch_result" message.
Json fetch_error(const Json& id, std::string_view code, std::string_view message);

// The server's own API: same origin as the server base and a path (as a
// browser normalises it) under "/api/player/".
bool is_server_api(const api::WebUrl& url, const std::optional<std::string>& server_base);

// Whether an answer of that content type is passed on as text.
bool is_text_type(std::string_view content_type);

}  // namespace bx_player::render
