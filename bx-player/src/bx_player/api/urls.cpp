/*
 * Splits, builds and compares the service's addresses. parse_url reduces an address to a
 * lower-case scheme and host with a default port dropped, and absolute_url, accept_api_base and
 * ws_url build on it; when parsing fails they fall back to joining as text, to none, or to the
 * address unchanged. Percent coding works byte by byte, so multi-byte characters need no decoding
 * first. Nothing here keeps state between calls.
 */
#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "core_wasm/base/text.hpp"

#include <array>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "bx_player/base/helpers.hpp"

namespace bx_player::api {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using core_wasm::text::ascii_lower;

std::optional<int> service_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::string UrlParts::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + *port;
  return out;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  // parse_uri takes only RFC 3986 text with a scheme, so a relative path or an address with a raw
  // space gives none.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return std::nullopt;
  UrlParts out;
  out.scheme = ascii_lower(u.scheme());
  // Boost gives the address of a bracketed host without its brackets; they are put back so that a
  // ":port" can follow it unambiguously.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture:
      out.host = "[" + ascii_lower(u.encoded_host_address()) + "]";
      break;
    default:
      out.host = ascii_lower(u.encoded_host());
  }
  if (u.has_port() && !u.port().empty()) {
    std::string_view digits = u.port();
    // Refusing inside the loop keeps the value small, so a long run of digits cannot overflow it.
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    // An unknown scheme has no default, so its port is kept. Going through the number drops
    // leading zeros: "0443" on https counts as 443 and disappears.
    if (service_default_port(out.scheme) != static_cast<int>(value)) out.port = std::to_string(value);
  }
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  const char escaped[3] = {'%', "0123456789ABCDEF"[byte >> 4], "0123456789ABCDEF"[byte & 0xF]};
  out.append(escaped, 3);
}

void percent_encode_into(std::string& out, std::string_view text) {
  // The unreserved bytes, looked up rather than tested one range at a time.
  static constexpr auto unreserved = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '~';
    return t;
  }();
  // The third argument picks the header's template, which does the appending; this is no
  // recursion.
  percent_encode_into(out, text, [](unsigned char c) { return !unreserved[c]; });
}

std::string percent_decode_bytes(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie within the text: "%4" at the end stays as written, while "%2F" becomes
    // "/" and the index skips its digits.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus_as_space) ? ' ' : c;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  percent_encode_into(out, text);
  return out;
}

std::string absolute_url(std::string_view base, std::string_view url) {
  std::string_view u = trim_white_space(url);
  if (u.starts_with("http://") || u.starts_with("https://")) return std::string(u);
  if (!u.empty() && u.front() == '/') {
    if (auto parts = parse_url(base)) return parts->origin() + std::string(u);
  }
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/" + std::string(u);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return bx_player::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string> accept_api_base(std::string_view base, std::string_view api_base) {
  std::string_view trimmed = api_base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto b = parse_url(base);
  auto a = parse_url(trimmed);
  if (!b || !a || b->host.empty() || a->host.empty()) return std::nullopt;
  if (!same_host(b->host, a->host)) return std::nullopt;
  // The text is returned rather than the parsed parts, so its path and letter case stay as given.
  return std::string(trimmed);
}

std::string ws_url(std::string_view base, std::string_view realtime_url) {
  auto b = parse_url(base);
  auto r = parse_url(realtime_url);
  if (!b || !r || b->host.empty() || r->host.empty() || same_host(b->host, r->host))
    return std::string(realtime_url);
  // An https base on host a, port 8443, and a realtime address on host b, port 9000, path /rt,
  // give wss on a, port 8443, path /rt: only the path comes from the realtime address.
  std::string out = b->scheme == "https" ? "wss" : "ws";
  out += "://" + b->host;
  if (b->port) out += ":" + *b->port;
  out += r->path;
  return out;
}

std::string url_for_log(std::string_view url) {
  // With neither character present the position is npos and the whole text is kept.
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace bx_player::api
