// Server addresses read the way web browsers read URLs, for the two schemes
// the player talks to; hosts and paths come from the one browser-rules reader.

#include <cstdint>

#include "bx_player/api/web_url.hpp"
#include "bx_player/helpers.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> normalize_server_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || has_white_space(trimmed)) return std::nullopt;
  std::string s = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                 : "https://" + std::string(trimmed);

  // Scheme: a letter, then letters, digits, "+", "-" and ".", up to the first ":".
  auto colon = s.find(':');
  if (colon == 0 || colon == std::string::npos || !ascii_alpha(s[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;

  // Query and fragment are dropped; backslashes count as slashes.
  std::string rest = s.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::size_t start = rest.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;  // no host
  std::string_view after(rest);
  after.remove_prefix(start);
  std::size_t slash = after.find('/');
  std::string_view authority = after.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);

  // User information ends at the last "@" and is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // The host ends at the first ":" outside brackets.
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  auto host = api::parse_web_host(authority.substr(0, host_end));
  if (!host) return std::nullopt;

  std::string port;
  if (host_end < authority.size()) {
    std::string_view digits = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    bool is_default = (scheme == "http" && value == 80) || (scheme == "https" && value == 443);
    if (!digits.empty() && !is_default) port = ":" + std::to_string(value);
  }

  std::string out_path = api::parse_web_path(path);
  while (!out_path.empty() && out_path.back() == '/') out_path.pop_back();
  return scheme + "://" + *host + port + out_path;
}

}  // namespace bx_player::store
