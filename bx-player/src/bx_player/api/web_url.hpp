#pragma once
// URLs read the way web browsers read them (the WHATWG URL Standard): hosts
// (international names in ASCII, IPv4 in all its numeric forms, IPv6), paths
// with "." and ".." (also percent-encoded) resolved, and origins. The one
// reader for every check that must agree with what a page's browser fetches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx_player::api {

enum class HostKind { none, domain, ipv4, ipv6 };

struct WebUrl {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  // Serialised: a domain in lower-case ASCII, IPv4 dotted decimal, IPv6 in
  // brackets; empty with kind none.
  std::string host;
  HostKind host_kind = HostKind::none;
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;
  std::optional<std::string> query;

  // http, https, ws, wss, ftp: the schemes with hosts, ports and an origin.
  bool special() const;
  // scheme "://" host [":" port]; none for an opaque origin (other schemes),
  // which equals no other.
  std::optional<std::string> origin() const;
  // The URL written out as a browser shows it (query bytes that a browser
  // escapes are percent-encoded; the fragment is not kept).
  std::string href() const;
};

// A reference (absolute, "//host...", "/path", "path", "?query") read against
// an absolute base URL, as a browser follows a link or a Location header.
std::optional<WebUrl> resolve_web_url(const WebUrl& base, std::string_view reference);

// An absolute URL; none when it does not parse.
std::optional<WebUrl> parse_web_url(std::string_view text);

// The host of a special URL in its serialised form; none when it is not valid.
std::optional<std::string> parse_web_host(std::string_view host);
// The path of a special URL: segments percent-encoded, "." and ".." resolved.
std::string parse_web_path(std::string_view path);

// A URL of a scheme that is not special but has an authority ("rtsp://…"):
// read by the URL Standard's rules for such schemes, so the host is opaque
// (kept as written, percent-encoded), not lower-cased or resolved.
struct AuthorityUrl {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "." and ".." resolved
  std::optional<std::string> query, fragment;
  // Serialised, with or without the user information.
  std::string href(bool with_userinfo = true) const;
};
// None without "//" and a host, or with a bad port or a forbidden host byte.
std::optional<AuthorityUrl> parse_authority_url(std::string_view text);
// User information percent-encoded as the URL Standard encodes it.
std::string encode_userinfo(std::string_view s);

// Whether two URLs have the same origin (opaque origins never do).
bool same_origin(const WebUrl& a, const WebUrl& b);

}  // namespace bx_player::api
