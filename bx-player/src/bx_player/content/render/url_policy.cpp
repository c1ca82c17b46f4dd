/*
 * Decides in two stages whether a URL may be fetched: first from its text alone, then from the
 * addresses its host name resolves to. A domain name that merely looks public passes the first
 * stage, so the second has to judge what the lookup returned. Both stages share one address
 * classifier, which applies the IPv4 rules to IPv4 addresses embedded in IPv6. A process-wide set
 * of allowed names, guarded by a reader-writer lock, exempts hosts from the second stage only.
 */
#include "bx_player/content/render/url_policy.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <shared_mutex>

#include <boost/asio/ip/basic_resolver.hpp>

#include "bx_player/api/urls.hpp"
#include "bx_player/wire/addresses.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::render {

namespace ip = boost::asio::ip;

namespace {

using core_wasm::text::ascii_lower;

// Takes the address as a host-order number, so 0xC0A80105 splits into 192, 168 and 1 and gives
// venue. The first matching rule decides, and what no rule names is public.
AddressClass classify_v4(std::uint32_t a) {
  const unsigned o1 = a >> 24, o2 = (a >> 16) & 0xFF, o3 = (a >> 8) & 0xFF;
  if (o1 == 0) return AddressClass::unusable;
  if (o1 >= 224) return AddressClass::unusable;
  if (o1 == 10) return AddressClass::venue;
  if (o1 == 127) return AddressClass::loopback;
  if (o1 == 172 && o2 >= 16 && o2 <= 31) return AddressClass::venue;
  if (o1 == 192 && o2 == 168) return AddressClass::venue;
  if (o1 == 192 && o2 == 0 && o3 == 0) return AddressClass::unusable;
  if (o1 == 198 && (o2 == 18 || o2 == 19)) return AddressClass::unusable;
  if (o1 == 169 && o2 == 254) return AddressClass::venue;
  if (o1 == 100 && o2 >= 64) return AddressClass::venue;
  return AddressClass::public_;
}

UrlVerdict verdict(std::string code, std::string message) { return UrlVerdict{std::move(code), std::move(message)}; }

// Steps shared by both checks: scheme, credentials, host.
std::optional<UrlVerdict> basic_refusal(const api::WebUrl& url) {
  if (url.scheme != "http" && url.scheme != "https")
    return verdict("refused", "The " + url.scheme + ": scheme is not fetched.");
  if (!url.username.empty() || url.password) return verdict("refused", "Credentials in URLs are not sent.");
  if (url.host.empty()) return verdict("bad_url", "The URL has no host.");
  return std::nullopt;
}

std::optional<UrlVerdict> class_refusal(AddressClass c, std::string venue_message) {
  switch (c) {
    case AddressClass::venue: return verdict("venue", std::move(venue_message));
    case AddressClass::loopback: return verdict("loopback", "This device's own addresses are not fetched.");
    case AddressClass::unusable: return verdict("bad_address", "That address cannot be fetched.");
    case AddressClass::public_: return std::nullopt;
  }
  return std::nullopt;
}

struct AllowedHosts {
  std::shared_mutex mutex;
  std::set<std::string, std::less<>> names;
};

// The static is built once, on the first call, even when several threads call together. Names are
// only added, so an allowed host stays allowed until the process ends.
AllowedHosts& allowed_hosts() {
  static AllowedHosts set;
  return set;
}

}  // namespace

std::optional<std::string> class_code(AddressClass c) {
  switch (c) {
    case AddressClass::venue: return "venue";
    case AddressClass::loopback: return "loopback";
    case AddressClass::unusable: return "bad_address";
    case AddressClass::public_: return std::nullopt;
  }
  return std::nullopt;
}

AddressClass classify_ip(const ip::address& address) {
  if (address.is_v4()) return classify_v4(address.to_v4().to_uint());
  auto bytes = address.to_v6().to_bytes();
  auto tail_v4 = [&] {
    return (std::uint32_t(bytes[12]) << 24) | (std::uint32_t(bytes[13]) << 16) | (std::uint32_t(bytes[14]) << 8) |
           std::uint32_t(bytes[15]);
  };
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (bytes[i] != 0) return false;
    return true;
  };
  if (zeros(0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF) return classify_v4(tail_v4());
  if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B && zeros(4, 12))
    return classify_v4(tail_v4());
  if (zeros(0, 16)) return AddressClass::unusable;
  if (zeros(0, 15) && bytes[15] == 1) return AddressClass::loopback;
  if (zeros(0, 12)) return classify_v4(tail_v4());
  if (bytes[0] == 0xFF) return AddressClass::unusable;
  if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0D && bytes[3] == 0xB8) return AddressClass::unusable;
  if (bytes[0] == 0xFE && bytes[1] >= 0x80) return AddressClass::venue;
  if ((bytes[0] & 0xFE) == 0xFC) return AddressClass::venue;
  return AddressClass::public_;
}

AddressClass classify_host(const api::WebUrl& url) {
  switch (url.host_kind) {
    case api::HostKind::none: return AddressClass::unusable;
    case api::HostKind::ipv4: return classify_ip(ip::make_address_v4(url.host));
    // The host text keeps its brackets, so [::1] is cut to ::1. These make_address overloads throw
    // on text that is no address, so they rely on host_kind matching the host.
    case api::HostKind::ipv6: return classify_ip(ip::make_address_v6(url.host.substr(1, url.host.size() - 2)));
    case api::HostKind::domain: break;
  }
  std::string name = ascii_lower(url.host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return AddressClass::public_;
  if (name == "localhost" || name.ends_with(".localhost")) return AddressClass::loopback;
  if (name.size() < 6) return AddressClass::public_;
  if (name.ends_with(".local")) return AddressClass::venue;
  return AddressClass::public_;
}

bool listed_source_match(const api::WebUrl& url, const std::vector<std::string>& sources) {
  for (const auto& text : sources) {
    auto source = api::parse_web_url(text);
    if (source && api::same_origin(*source, url)) return true;
  }
  return false;
}

UrlCheck check_url(std::string_view text, const std::optional<std::string>& server_base,
                   const std::vector<std::string>& sources) {
  auto url = api::parse_web_url(text);
  if (!url) return verdict("bad_url", "Not a URL.");
  if (auto refusal = basic_refusal(*url)) return *refusal;
  if (server_base) {
    auto server = api::parse_web_url(*server_base);
    // The server's own origin passes before the host is classified, so a server on the venue
    // network or over plain http stays reachable.
    if (server && api::same_origin(*url, *server)) return *url;
  }
  AddressClass c = classify_host(*url);
  // Returns ahead of the http test, so a listed venue source may use plain http. Loopback and
  // unusable hosts get no such exemption, even when listed.
  if (c == AddressClass::venue && listed_source_match(*url, sources)) return *url;
  if (auto refusal = class_refusal(c, "Addresses on the venue network are fetched only for sources the server lists."))
    return *refusal;
  if (url->scheme == "http") return verdict("refused", "Plain http is only fetched from the server.");
  return *url;
}

UrlCheck check_picture_url(std::string_view text, const std::optional<std::string>& server_base) {
  std::optional<api::WebUrl> server;
  if (server_base) server = api::parse_web_url(*server_base);
  if (!server || !server->special()) return verdict("bad_url", "No server to fetch from.");
  std::string trimmed(core_wasm::text::trim_white_space(text));
  // A path such as /a.png is resolved against the server, while //host/a.png is left alone because
  // it names a host of its own. The size test keeps the look at the second character in bounds.
  if (trimmed.size() >= 1 && trimmed[0] == '/' && (trimmed.size() == 1 || trimmed[1] != '/'))
    trimmed = api::absolute_url(*server_base, trimmed);
  auto url = api::parse_web_url(trimmed);
  if (!url) return verdict("bad_url", "Not a URL.");
  if (auto refusal = basic_refusal(*url)) return *refusal;
  if (api::same_origin(*url, *server)) return *url;
  if (url->scheme == "http") return verdict("refused", "Plain http is only fetched from the server.");
  if (auto refusal = class_refusal(classify_host(*url), "Addresses on the venue network are not fetched."))
    return *refusal;
  // The origins already differ here, so this accepts the server's host name on another port, for
  // example https on 8443 beside a server on 443. Hosts classed as venue or loopback were refused
  // before this point.
  if (url_host_part(*url) == url_host_part(*server)) return *url;
  return verdict("not_server", "Pictures are fetched only from the player's server.");
}

bool own_address(const ip::address& address) {
  ip::address a = address;
  // Interface addresses are compared by family and raw bytes, so a mapped address must become
  // plain IPv4 first; otherwise the family test below would skip the IPv4 interface it belongs to.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || a.is_unspecified()) return true;
  for (const auto& own : input_stream::interface_addresses()) {
    if (own.v6 != a.is_v6()) continue;
    if (own.v6 ? std::memcmp(own.bytes.data(), a.to_v6().to_bytes().data(), 16) == 0
               : std::memcmp(own.bytes.data(), a.to_v4().to_bytes().data(), 4) == 0)
      return true;
  }
  return false;
}

std::optional<std::string> url_host_part(const api::WebUrl& url) {
  if (url.host.empty()) return std::nullopt;
  std::string name = ascii_lower(url.host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

void allow_host(const api::WebUrl& url) {
  if (url.host.empty()) return;
  std::string name = url.host;
  // judge_addresses looks its host up exactly as given, so its caller has to pass the form stored
  // here: lower case and without IPv6 brackets.
  if (name.front() == '[') name.erase(0, 1);
  if (!name.empty() && name.back() == ']') name.pop_back();
  name = ascii_lower(name);
  auto& set = allowed_hosts();
  {
    std::shared_lock lock(set.mutex);
    if (set.names.contains(name)) return;
  }
  // Another thread may have added the name between the two locks; inserting a duplicate into the
  // set changes nothing.
  std::unique_lock lock(set.mutex);
  set.names.insert(std::move(name));
}

std::string AddrRefused::text() const { return host + " resolves to an address that is not fetched (" + code + ")"; }

std::variant<std::vector<ip::tcp::endpoint>, AddrRefused> judge_addresses(const std::string& host,
                                                                         std::vector<ip::tcp::endpoint> addresses) {
  bool allowed;
  {
    auto& set = allowed_hosts();
    std::shared_lock lock(set.mutex);
    allowed = set.names.contains(host);
  }
  // An empty list comes back as it is, not as a refusal.
  if (allowed || addresses.empty()) return addresses;
  for (const auto& endpoint : addresses) {
    // One bad address refuses the whole name, even beside public ones, because a connection could
    // be made to any address in the list.
    if (auto code = class_code(classify_ip(endpoint.address()))) return AddrRefused{host, *code};
  }
  // A public-looking name may still lead back to this computer.
  for (const auto& endpoint : addresses)
    if (own_address(endpoint.address())) return AddrRefused{host, "loopback"};
  return addresses;
}

std::variant<std::vector<ip::tcp::endpoint>, AddrRefused, std::string> check_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Port 0 goes into every endpoint, so the caller has to set the real port before connecting.
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) return std::string(::gai_strerror(rc));
  std::vector<ip::tcp::endpoint> addresses;
  for (addrinfo* p = found; p; p = p->ai_next) {
    ip::tcp::endpoint endpoint;
    if (p->ai_addrlen <= endpoint.capacity()) {
      std::memcpy(endpoint.data(), p->ai_addr, p->ai_addrlen);
      endpoint.resize(p->ai_addrlen);
      addresses.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  auto judged = judge_addresses(host, std::move(addresses));
  if (auto* refused = std::get_if<AddrRefused>(&judged)) return *refused;
  return std::get<std::vector<ip::tcp::endpoint>>(std::move(judged));
}

}  // namespace bx_player::render
