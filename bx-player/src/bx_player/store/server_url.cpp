// Server addresses read the way web browsers read URLs, for the two schemes
// the player talks to; hosts and paths come from the one browser-rules reader.

#include "bx_player/api/web_url.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {

std::optional<std::string> normalize_server_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || has_white_space(trimmed)) return std::nullopt;
  std::string s = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                 : "https://" + std::string(trimmed);
  // User information, query and fragment are dropped; the port only when it is
  // not the scheme's own; no slash at the end.
  auto url = api::parse_web_url(s);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  std::string port = url->port ? ":" + std::to_string(*url->port) : "";
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return url->scheme + "://" + url->host + port + path;
}

}  // namespace bx_player::store
