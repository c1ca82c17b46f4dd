/*
 * Converts between socket addresses, the Address type and the URLs built from it. For this
 * computer's own addresses it lists the interfaces, asks the routing table which source address it
 * would pick, and hands both results to the LAN filter. For a peer it reads a port out of the
 * hello's capabilities and joins it to the address the hello came from, so the host part is never
 * taken from the message. The functions here keep no state between calls.
 */
#include "bx_player/wire/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bx_player/wire/signatures.hpp"

namespace bx_player::input_stream {

namespace {

// An IPv4 address fills just the first 4 bytes, so readers must look at v6 before they use the
// rest. The null test matters for getifaddrs, which may list an interface that has no address;
// other families, such as link-layer entries, give none too.
std::optional<Address> from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  Address a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// IPv4 loopback is the whole 127 block, not one address. For IPv6, fifteen zero bytes and a last
// byte of 0 or 1 cover both "::" and "::1".
bool loopback_or_unspecified(const Address& a) {
  if (!a.v6) return a.bytes[0] == 127 || (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] <= 1;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string host_text(const Address& a) {
  return a.v6 ? "[" + local_sensors::address_text(a) + "]" : local_sensors::address_text(a);
}

}  // namespace

// An unusable entry is passed over and the search goes on: for "input:" the list "input:x",
// "input:0", "input:+080" gives 80.
std::optional<std::uint16_t> caps_port(const core_wasm::Json& hello, std::string_view prefix) {
  if (!hello.is_object()) return std::nullopt;
  auto caps = hello.find("caps");
  if (caps == hello.end() || !caps->is_array()) return std::nullopt;
  for (const auto& c : *caps) {
    if (!c.is_string()) continue;
    std::string_view s = c.get_ref<const std::string&>();
    if (!s.starts_with(prefix)) continue;
    s.remove_prefix(prefix.size());
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) continue;
    unsigned long v = 0;
    bool ok = true;
    for (char ch : s) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<unsigned>(ch - '0');
      // Checked after each digit, so a very long run of digits stops here before v could overflow.
      if (v > 65535) {
        ok = false;
        break;
      }
    }
    if (ok && v >= 1) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

std::optional<Address> probe_local_addr() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Address> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Connecting a datagram socket sends nothing; it makes the system choose a route and a source
  // address, which getsockname then reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // Both flags demand literal numbers, so this call never waits on a name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo("192.0.2.1", "9", &hints, &list) == 0) {
      bool connected = false;
      for (addrinfo* ai = list; ai && !connected; ai = ai->ai_next)
        connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
      ::freeaddrinfo(list);
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        out = from_sockaddr(reinterpret_cast<sockaddr*>(&local));
        if (out && loopback_or_unspecified(*out)) out.reset();
      }
    }
  }
  ::close(fd);
  return out;
}

std::vector<Address> local_addresses_from(const std::vector<Address>& interfaces, const std::optional<Address>& probed) {
  return local_sensors::filter_lan(interfaces, probed);
}

std::vector<Address> interface_addresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (auto a = from_sockaddr(i->ifa_addr); a && !loopback_or_unspecified(*a)) out.push_back(*a);
  ::freeifaddrs(list);
  return out;
}

std::vector<Address> local_addresses() { return local_addresses_from(interface_addresses(), probe_local_addr()); }

// Keeps the port's spelling, leading zeros included, whereas caps_route writes the parsed number.
std::string hello_input_url(const Address& sender, std::string_view port) {
  std::string url = "ws://" + host_text(sender);
  url += ':';
  url += port;
  url += input_path;
  return url;
}

std::optional<std::string> caps_route(const core_wasm::Json& hello, const Address& sender) {
  // Tested first, so the hello of a sender outside the venue network is not even read.
  if (!local_sensors::is_lan_address(sender)) return std::nullopt;
  auto port = caps_port(hello, "input:");
  if (!port) return std::nullopt;
  return "ws://" + host_text(sender) + ":" + std::to_string(*port) + std::string(input_path);
}

std::optional<std::string> lan_caps(const core_wasm::Json& hello, const Address& sender) {
  auto port = caps_port(hello, "http:");
  if (!port) return std::nullopt;
  return "http://" + host_text(sender) + ":" + std::to_string(*port);
}

}  // namespace bx_player::input_stream
