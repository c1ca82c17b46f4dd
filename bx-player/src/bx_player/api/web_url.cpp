// Hosts, paths and origins as web browsers read them (WHATWG URL Standard):
// Boost.URL reads IPv6 addresses, ICU maps international host names to their
// ASCII form, and the browser rules around them are written out below.

#include "bx_player/api/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <vector>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"

namespace bx_player::api {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UTS #46 processing as browsers apply it to host names: non-transitional,
// bidi and joiner checks on, hyphen and DNS length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Opened once, on the first call, and kept for the life of the process; ICU lets threads share
  // it. If opening fails the null stays, and every later call gives none.
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  if (!idna) return std::nullopt;
  // ICU reports these findings whatever options were set, so they are masked out here; a host with
  // an empty label or one longer than 63 bytes still passes.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::vector<char> out(domain.size() * 4 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    // On overflow ICU returns the length it needs, so the second attempt has room; the loop has no
    // use for a third.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~ignored) != 0) return std::nullopt;
    return std::string(out.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Tested on the mapped ASCII host, after percent-decoding. Since "%" is refused, a doubly escaped
// host fails: "%2541" decodes once to "%41" and stops here.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is no number, which makes the whole address fail.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" leaves nothing after its prefix, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    // The radix test refuses digits that are hex but too large for the base: "010" is 8, while
    // "08" is no number.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is just below 2^40, so the next multiplication by at most 16 cannot wrap 64 bits,
    // and a capped value still exceeds every limit parse_ipv4 sets.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // too large either way
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked. A trailing
// dot yields an empty last part: "1.2." becomes "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4, by its last part alone and ignoring one trailing
// dot.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// Reads one to four parts, where the last one fills all the bytes the others leave, and writes the
// address as four decimal bytes. "127.1" gives 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number may span 5 - n bytes for n parts. In "192.168.257" that is two bytes, a limit
  // of 65536, so 257 fits and the result is 192.168.1.1.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // The leading parts take the high bytes in order: part 0 is shifted by 24 bits, part 1 by 16,
  // part 2 by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// An IPv6 address in brackets, written with the first longest run of zero
// pieces (two or more) compressed, hex digits in lower case.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  auto parsed = boost::urls::parse_ipv6_address(inner);
  if (!parsed) return std::nullopt;
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  // Joins each pair of bytes, high byte first, into one 16-bit piece.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // Starting at length 1 leaves a lone zero piece uncompressed, and the strict comparison below
  // keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its ":", so one more completes "::"; at the
      // very start both are needed. The index then moves to the run's last piece and the loop
      // steps past it.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ":";
  }
  return out + "]";
}

}  // namespace

// Gives one normal form per host, so that hosts can be compared as text. The order matters:
// escapes are decoded before the ICU mapping, and the forbidden and number tests look at the
// mapped result.
std::optional<std::string> parse_web_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    // Also stops a lone "[", whose length minus 2 would wrap around in the next line.
    if (host.back() != ']') return std::nullopt;
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode_bytes(host, false));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return std::nullopt;
  // Tested after mapping because full-width digits become ASCII digits there. A host that ends in
  // a number is an IPv4 address or refused; it never falls back to a name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

namespace {

// "%" is not in the set, so escapes already in a path pass through and are not encoded twice.
bool in_path_encode_set(unsigned char c) {
  return c <= 0x1F || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // The shortest form, "..", has two bytes and the longest, "%2e%2e", six; longer segments skip
  // the lower-casing.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// Builds the path in one pass, encoding bytes and resolving dot segments as each one ends. For
// "a/b/../c" the output grows to "/a/b", ".." cuts it back to "/a", and "c" makes "/a/c". Empty
// input gives "/".
std::string parse_web_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Each segment is written straight into `out` after its "/"; `starts` holds
  // where the kept ones begin, so ".." can take the last one back.
  std::string out;
  out.reserve(path.size() + 8);
  std::vector<std::size_t> starts;
  // `segment` is the offset of the "/" that opens the current segment; it enters `starts` only
  // once the segment proves to be no dot segment.
  std::size_t segment = out.size();
  out += '/';
  // Runs one step past the last byte so that the end of the text closes the final segment as a "/"
  // would.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const bool at_end = i == path.size();
      // The text tested is already encoded, but encoding changes neither "." nor "%", so the
      // escaped dot forms are still recognised.
      const std::string_view text = std::string_view(out).substr(segment + 1);
      if (double_dot(text)) {
        out.resize(segment);
        // With no kept segment left there is nothing to take back, so ".." at the root stays at
        // the root.
        if (!starts.empty()) {
          out.resize(starts.back());
          starts.pop_back();
        }
        // A final ".." or "." names a directory, so the result ends in "/": "/a/b/.." gives "/a/".
        if (at_end) {
          starts.push_back(out.size());
          out += '/';
        }
      } else if (single_dot(text)) {
        out.resize(segment);
        if (at_end) {
          starts.push_back(out.size());
          out += '/';
        }
      } else {
        starts.push_back(segment);
      }
      if (at_end) break;
      segment = out.size();
      out += '/';
      continue;
    }
    // A run of plain bytes up to the next "/" or byte to encode goes in one piece.
    std::size_t run = i;
    while (run < path.size() && path[run] != '/' && !in_path_encode_set(static_cast<unsigned char>(path[run]))) ++run;
    if (run > i) {
      out.append(path.data() + i, run - i);
      // The loop's own increment then lands on the byte that ended the run.
      i = run - 1;
      continue;
    }
    // Reached only for a byte to encode: "/" was handled above and any other byte would have
    // started a run.
    append_percent_escape(out, static_cast<unsigned char>(path[i]));
  }
  return out;
}


namespace {

// This table also defines which schemes are special, so adding one here changes how its addresses
// are parsed, resolved and written, not just its port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Expects a host as parse_web_host returns it: there a host ending in a number has already been
// through parse_ipv4, so the same test identifies it as an address.
HostKind kind_of(const std::string& host) {
  if (host.empty()) return HostKind::none;
  if (host.front() == '[') return HostKind::ipv6;
  if (ends_in_number(host)) return HostKind::ipv4;
  return HostKind::domain;
}

}  // namespace

bool WebUrl::special() const { return default_port(scheme).has_value(); }

// The port is absent when it is the scheme's default, so an address with ":443" on https has the
// same origin as one without.
std::optional<std::string> WebUrl::origin() const {
  if (!special() || host.empty()) return std::nullopt;
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string WebUrl::href() const {
  // For other schemes the path holds all the text after the colon, so nothing else needs writing.
  if (!special()) return scheme + ":" + path;
  std::string out;
  out.reserve(scheme.size() + 3 + host.size() + 6 + path.size() + (query ? query->size() + 1 : 0));
  out += scheme;
  out += "://";
  // A password may come with an empty user name, so either one is enough to write the "@" part.
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) {
    out += "?";
    // The query is stored as written and escaped only here. "%" is left alone, so existing escapes
    // survive: the query "a b%20c" is written as "a%20b%20c".
    auto escaped_in_query = [](unsigned char c) {
      return c <= 0x20 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    };
    percent_encode_into(out, *query, escaped_in_query);
  }
  return out;
}

std::optional<WebUrl> resolve_web_url(const WebUrl& base, std::string_view reference) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
  std::string r;
  // Most text has no tabs or line breaks to drop and can be copied whole.
  if (std::none_of(reference.begin(), reference.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; })) {
    r.assign(reference);
  } else {
    r.reserve(reference.size());
    for (char c : reference)
      if (c != '\t' && c != '\n' && c != '\r') r += c;
  }
  // Cut before the search for a scheme, so a colon inside the fragment is not taken for one.
  if (auto hash = r.find('#'); hash != std::string::npos) r.resize(hash);
  // A scheme of its own: absolute (a special URL of the base's scheme
  // without "//" is still read against the base, as browsers do).
  std::size_t colon = r.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && ascii_alpha(r[0]);
  // A character that no scheme may hold before the colon makes the reference relative: "dir/x:y"
  // has a "/" there and is a path.
  for (std::size_t i = 0; has_scheme && i < colon; ++i)
    if (!ascii_alpha(r[i]) && !ascii_digit(r[i]) && r[i] != '+' && r[i] != '-' && r[i] != '.') has_scheme = false;
  if (has_scheme) {
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) scheme += ascii_lower(r[i]);
    std::string rest = r.substr(colon + 1);
    if (scheme != base.scheme || !base.special() || rest.starts_with("/") || rest.starts_with("\\"))
      return parse_web_url(r);
    r = rest;  // "http:path" against an http base
  }
  // A base without a special scheme has no host or directory to resolve against, so only
  // references with their own scheme succeed.
  if (!base.special()) return std::nullopt;
  for (char& c : r)
    if (c == '\\') c = '/';
  // Needs the backslashes turned first, so that two leading backslashes before a host work like
  // "//".
  if (r.starts_with("//")) return parse_web_url(base.scheme + ":" + r);
  // The base's scheme, host and port stand as they are (already read); only
  // the path and query are new. Playlists resolve thousands of these.
  WebUrl url;
  url.scheme = base.scheme;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
  std::string_view ref(r);
  std::string_view query_part;
  bool has_query = false;
  // Split off before the path is resolved, so dots and slashes in the query are left alone:
  // "a?x=/../b" keeps "x=/../b".
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    query_part = ref.substr(q + 1);
    has_query = true;
    ref = ref.substr(0, q);
  }
  // An empty reference, or one that was only a fragment, names the base itself, its query
  // included. A lone "?" is not empty: it keeps the path and sets an empty query.
  if (r.empty()) {
    url.path = base.path;
    url.query = base.query;
    return url;
  }
  if (ref.empty()) {
    url.path = base.path;  // "?query": the base's path, a new query
  } else if (ref.front() == '/') {
    url.path = parse_web_path(ref);
  } else {
    std::string joined;
    // Keeps the base path up to and including its last "/"; with no "/" at all npos + 1 wraps to 0
    // and nothing is kept. For base "/live/main.m3u8" and "../ads/1.ts", dir is 6, the joined text
    // is "/live/../ads/1.ts" and the result "/ads/1.ts".
    const std::size_t dir = base.path.rfind('/') + 1;
    joined.reserve(dir + ref.size());
    joined.append(base.path, 0, dir);
    joined.append(ref);
    url.path = parse_web_path(joined);
  }
  if (url.path.empty()) url.path = "/";
  if (has_query) url.query = std::string(query_part);
  return url;
}

bool same_origin(const WebUrl& a, const WebUrl& b) {
  auto x = a.origin();
  // Two absent origins compare equal as optionals, so the first must exist; addresses without an
  // origin never match, not even themselves.
  return x && x == b.origin();
}

// Reads the text from the outside in: scheme, fragment, query, then user information, host and
// port, and last the path. Each cut relies on the ones before it, and a bad scheme, host or port
// gives none for the whole address.
std::optional<WebUrl> parse_web_url(std::string_view text) {
  // C0 controls and spaces at either end go; tabs and line breaks anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  auto colon = s.find(':');
  if (colon == 0 || colon == std::string::npos || !ascii_alpha(s[0])) return std::nullopt;
  WebUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += ascii_lower(c);
  }
  std::string rest = s.substr(colon + 1);
  // The fragment goes before the query is looked for, since a "?" behind the "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  // Works only now that the loop above has filled in the scheme, which special() looks up.
  if (!url.special()) {
    // Other schemes keep their text; they have no origin to compare.
    url.path = rest;
    return url;
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (auto q = rest.find('?'); q != std::string::npos) {
    url.query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::size_t start = rest.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;  // no host
  std::string_view after(rest);
  after.remove_prefix(start);
  std::size_t slash = after.find('/');
  std::string_view authority = after.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);

  // The last "@" ends the user information, so in "a@b@host" the user name is "a@b". The first ":"
  // within it starts the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    auto sep = user.find(':');
    url.username = std::string(user.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(user.substr(sep + 1));
    authority.remove_prefix(at + 1);
  }
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  // Finds the first colon outside brackets: for "[::1]:8080" the host ends at index 5, past the
  // colons of the address itself.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  auto host = parse_web_host(authority.substr(0, host_end));
  if (!host) return std::nullopt;
  url.host = *host;
  // Must follow parse_web_host, because the kind is read from the normalised host.
  url.host_kind = kind_of(url.host);
  if (host_end < authority.size()) {
    std::string_view digits = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    // "host:" with nothing behind the colon is accepted as having no port, and a default port is
    // dropped so that origins compare equal.
    if (!digits.empty() && default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  url.path = parse_web_path(path);
  if (url.path.empty()) url.path = "/";
  return url;
}

namespace {

// Bytes outside printable ASCII and those in `set` as "%XX".
std::string encode_set(std::string_view s, std::string_view set) {
  std::string out;
  // No set passed in this code contains "%", so text that is already escaped is not escaped again.
  percent_encode_into(out, s, [set](unsigned char c) {
    return c < 0x20 || c > 0x7E || set.find(static_cast<char>(c)) != std::string_view::npos;
  });
  return out;
}

}  // namespace

// The set covers the characters that would split an authority, so an encoded part can stand before
// the "@" without shifting its borders: "p@s:1" becomes "p%40s%3A1".
std::string encode_userinfo(std::string_view s) { return encode_set(s, " \"#<>?`{}/:;=@[\\]^|"); }

// Unlike parse_web_url it treats all schemes alike, insists on "//", keeps the fragment and a
// default port, and encodes each part as it is read, so href() can copy the parts unchanged.
std::optional<AuthorityUrl> parse_authority_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  const auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  AuthorityUrl u;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
    // Setting bit 0x20 lower-cases an ASCII letter; digits and signs are kept as they are.
    u.scheme += static_cast<char>(alpha ? (c | 0x20) : c);
  }
  std::string_view rest = std::string_view(s).substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no host
  rest.remove_prefix(2);
  if (const auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = encode_set(rest.substr(h + 1), " \"<>`");
    rest = rest.substr(0, h);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = encode_set(rest.substr(q + 1), " \"#<>");
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto info = authority.substr(0, at);
    const auto sep = info.find(':');
    u.username = encode_userinfo(info.substr(0, sep));
    if (sep != std::string_view::npos) u.password = encode_userinfo(info.substr(sep + 1));
    // An empty password counts as none, so "user:@host" and "user@host" give the same result.
    if (u.password && u.password->empty()) u.password.reset();
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  const auto close = authority.rfind(']');
  const auto port_sep = authority.rfind(':');
  // A colon separates a port only when it lies behind the closing bracket; in "[::1]" the last
  // colon is part of the address.
  if (port_sep != std::string_view::npos && (close == std::string_view::npos || port_sep > close)) {
    host = authority.substr(0, port_sep);
    const auto digits = authority.substr(port_sep + 1);
    if (!digits.empty()) {
      std::uint32_t v = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
      }
      // Kept even when it is the scheme's usual port, so href() writes back each port that was
      // given.
      u.port = static_cast<std::uint16_t>(v);
    }
  }
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    // Only bracketed hosts go through the browser rules, which brings IPv6 into its compressed
    // form.
    auto ip6 = parse_web_host(host);
    if (!ip6) return std::nullopt;
    u.host = *ip6;
  } else {
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 18};
    for (const char c : host)
      if (forbidden.find(c) != std::string_view::npos) return std::nullopt;
    // Other hosts are neither mapped nor lower-cased; bytes outside printable ASCII are escaped
    // one by one.
    u.host = encode_set(host, "");
  }
  // The path, its "." and ".." segments resolved.
  std::vector<std::string> segments;
  // No path at all leaves the list empty and the path "", while "/" yields one empty segment and
  // is written back as "/".
  if (!path.empty()) {
    std::size_t i = 1;
    for (;;) {
      const auto next = path.find('/', i);
      const std::string seg(path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
      std::string lower;
      for (const char c : seg) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      const bool last = next == std::string_view::npos;
      if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
        if (!segments.empty()) segments.pop_back();
        // The empty segment keeps the closing "/": "/a/b/.." ends as "a" and "", written "/a/".
        if (last) segments.emplace_back();
      } else if (lower == "." || lower == "%2e") {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode_set(seg, " \"#<>?`{}"));
      }
      if (last) break;
      i = next + 1;
    }
  }
  for (const auto& seg : segments) u.path += "/" + seg;
  return u;
}

// Parts were encoded while parsing and are joined as they are. Without `with_userinfo` the user
// name and password are left out, and everything else stays.
std::string AuthorityUrl::href(bool with_userinfo) const {
  const AuthorityUrl& u = *this;
  std::string out = u.scheme + "://";
  if (with_userinfo && (!u.username.empty() || u.password)) {
    out += u.username;
    if (u.password) out += ":" + *u.password;
    out += "@";
  }
  out += u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace bx_player::api
