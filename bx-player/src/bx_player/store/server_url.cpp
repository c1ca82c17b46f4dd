// Server addresses read the way web browsers read URLs (the WHATWG URL
// Standard), for the two schemes the player talks to: Boost.URL reads IPv6
// addresses, ICU maps international host names to their ASCII form, and the
// browser rules around them (host, port, path) are written out below.

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <vector>

#include "bx_player/helpers.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// UTS #46 processing as browsers apply it to host names: non-transitional,
// bidi and joiner checks on, hyphen and DNS length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  if (!idna) return std::nullopt;
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::vector<char> out(domain.size() * 4 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~ignored) != 0) return std::nullopt;
    return std::string(out.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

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
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // too large either way
  }
  return value;
}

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
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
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
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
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

std::optional<std::string> parse_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(host));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool in_path_encode_set(unsigned char c) {
  return c <= 0x1F || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a URL with a special scheme: segments percent-encoded, "." and
// ".." resolved.
std::string parse_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      bool at_end = i == path.size();
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (in_path_encode_set(c)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      buffer += buf;
    } else {
      buffer += static_cast<char>(c);
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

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
  auto host = parse_host(authority.substr(0, host_end));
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

  std::string out_path = parse_path(path);
  while (!out_path.empty() && out_path.back() == '/') out_path.pop_back();
  return scheme + "://" + *host + port + out_path;
}

}  // namespace bx_player::store
