#pragma once
// Addresses of the service: percent coding, joining paths to the server base,
// host comparison, the realtime address rule, and SHA-256 texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx_player::api {

// An absolute http(s)/ws(s) address split into what the player compares:
// scheme and host in lower case (an IPv6 host keeps its brackets), the port
// only when it differs from the scheme's default, and the path and query as written.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;

  // scheme "://" host [":" port]
  std::string origin() const;
};

// Parses an absolute URL; none when it does not parse or has no authority.
std::optional<UrlParts> parse_url(std::string_view text);

// Letters, digits and "-" "." "_" "~" stay; every other byte becomes "%XX"
// (upper-case hex), each byte of a multi-byte character on its own.
std::string percent_encode(std::string_view text);
// The same, appended to `out`.
void percent_encode_into(std::string& out, std::string_view text);
// One byte as "%XX" (upper-case hex), appended to `out`.
void append_percent_escape(std::string& out, unsigned char byte);
// `text` appended to `out` with each byte that `escape` picks written as
// "%XX" (upper-case hex) and the runs of the others in one piece.
template <class Escape>
void percent_encode_into(std::string& out, std::string_view text, Escape escape) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && !escape(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    append_percent_escape(out, static_cast<unsigned char>(text[run]));
    i = run + 1;
  }
}
// The bytes a percent-encoded text stands for: "%" with two hex digits of
// either case becomes that byte, any other "%" stays as it is, and with
// `plus_as_space` a "+" becomes a space. The bytes need not be UTF-8.
std::string percent_decode_bytes(std::string_view text, bool plus_as_space);

// `url` trimmed; an "http://"/"https://" address unchanged; a path beginning
// with "/" put after the base's scheme, host and port; anything else joined to
// the base (trailing "/" removed) with one "/".
std::string absolute_url(std::string_view base, std::string_view url);

// The SHA-256 digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Whether two hosts are equal comparing ASCII letters without regard to case.
bool same_host(std::string_view a, std::string_view b);

// The API base without its trailing "/" when it is on the same host as `base`.
std::optional<std::string> accept_api_base(std::string_view base, std::string_view api_base);

// The address the realtime channel connects to: `realtime_url` unchanged when
// it is on the base's host (or either does not parse), else the base's host
// with "ws"/"wss" and the realtime path (query and fragment dropped).
std::string ws_url(std::string_view base, std::string_view realtime_url);

// A URL as it may appear in logs and error texts: without its query and
// fragment, which may carry signatures and tokens.
std::string url_for_log(std::string_view url);

}  // namespace bx_player::api
