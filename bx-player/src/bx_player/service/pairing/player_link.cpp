#include "bx_player/service/pairing/player_link.hpp"

#include <vector>

#include "bx_player/api/web_url.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

std::optional<std::string> first_named(const NameValuePairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

// What the reader needs of a parsed link: its host, port, path, query and fragment.
struct LinkParts {
  std::string scheme;
  std::string host;  // empty when the link has none
  std::optional<std::uint16_t> port;
  std::string path;
  std::string query;
  std::string fragment;
};

std::optional<LinkParts> split_link(std::string_view text) {
  auto url = api::parse_web_url(text);
  if (!url) return std::nullopt;
  // The same clean-up the URL reader does: tabs and line breaks go anywhere.
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  LinkParts parts;
  parts.scheme = url->scheme;
  std::string rest = s.substr(s.find(':') + 1);
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    parts.query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (url->special()) {
    parts.host = url->host;
    parts.port = url->port;
    parts.path = url->path;
  } else if (rest.starts_with("//")) {
    // Another scheme with an authority: its host counts, its path is read the same way.
    std::string_view after(rest);
    after.remove_prefix(2);
    std::size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    parts.host = std::string(authority.substr(0, authority.find(':')));
    if (slash != std::string_view::npos) parts.path = api::parse_web_path(after.substr(slash));
  } else if (rest.starts_with("/")) {
    parts.path = api::parse_web_path(rest);
  }
  // Otherwise the path is opaque and gives no segments.
  return parts;
}

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return segments;
  std::size_t start = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segments.push_back(localhttp::percent_decode(std::string_view(path).substr(start, i - start), false));
      start = i + 1;
    }
  }
  return segments;
}

}  // namespace

NameValuePairs read_pairs(std::string_view text) {
  NameValuePairs pairs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '&') continue;
    std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    pairs.emplace_back(localhttp::percent_decode(piece.substr(0, eq), true),
                       localhttp::percent_decode(piece.substr(eq + 1), true));
  }
  return pairs;
}

std::optional<PlayerLink> read_player_link(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (api::player_key_id(trimmed)) return PlayerLink{std::string(trimmed), std::nullopt, std::nullopt};

  std::string url_text(trimmed);
  if (url_text.find("://") == std::string::npos) url_text = "https://" + url_text;
  auto parts = split_link(url_text);
  if (!parts) return std::nullopt;
  NameValuePairs fragment = read_pairs(parts->fragment);
  NameValuePairs query = read_pairs(parts->query);

  // The key (and maybe the cell) from a ".../play/<key>[/cell/<col>/<row> | /panel/<cell>]" path.
  std::optional<std::string> key;
  std::optional<geometry::CellRef> cell;
  std::string prefix;
  std::vector<std::string> segments = path_segments(parts->path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] != "play") continue;
    if (i + 1 < segments.size()) {
      key = segments[i + 1];
      for (std::size_t j = 0; j < i; ++j) prefix += "/" + segments[j];
      std::size_t at = i + 2;
      if (at < segments.size() && segments[at] == "cell" && at + 2 < segments.size())
        cell = geometry::parse_cell(segments[at + 1] + "," + segments[at + 2]);
      else if (at < segments.size() && segments[at] == "panel" && at + 1 < segments.size())
        cell = geometry::parse_cell(segments[at + 1]);
    }
    break;
  }

  if (!key) key = first_named(fragment, "key");
  if (!key) key = first_named(query, "key");
  if (!key) return std::nullopt;
  if (trim_white_space(*key).empty() || key->find(' ') != std::string::npos) return std::nullopt;

  if (!cell) {
    if (auto cell_text = find_cell_or(find_cell(query), fragment)) cell = geometry::parse_cell(*cell_text);
  }

  std::optional<std::string> server;
  if (auto api = first_named(fragment, "api")) server = normalize_server_url(*api);
  if (!server) {
    if (parts->host.empty()) return std::nullopt;
    std::string base = parts->scheme + "://" + parts->host;
    if (parts->port) base += ":" + std::to_string(*parts->port);
    server = normalize_server_url(base + prefix);
  }
  return PlayerLink{std::move(*key), std::move(server), std::move(cell)};
}

}  // namespace bx_player::store
