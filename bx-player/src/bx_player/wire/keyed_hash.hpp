#pragma once
// Keyed hashes and key texts shared by every signed exchange of sensors,
// sensing devices and screens: HMAC-SHA-256 as hex text, a
// constant-time check, venue-network addresses and UTC time texts. Pure
// functions; any thread may call them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx_player::local_sensors {

// A signed time is fresh within this many milliseconds of the screen's time.
inline constexpr std::int64_t freshness_ms = 30000;

// HMAC-SHA-256 of the message under the key (any length, empty too) as 64
// lower-case hex digits.
std::string hmac_hex(std::string_view key, std::string_view message);
// HMAC-SHA-256 of the message under the key, its 32 raw bytes.
std::string hmac_bytes(std::string_view key, std::string_view message);
// Whether the MAC text (hex in either case, white space around it ignored)
// names exactly the HMAC-SHA-256 of the message; all 32 bytes are compared.
bool verify_hmac_hex(std::string_view key, std::string_view message, std::string_view mac_text);
// Whether two texts are equal, compared over their whole length.
bool same_secret_text(std::string_view a, std::string_view b);
// Whether the signed time lies within 30000 ms of now, either way.
bool is_fresh(std::int64_t signed_ms, std::int64_t now_ms);

// An IPv4 or IPv6 address in network byte order.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  auto operator<=>(const Address&) const = default;
};

// An address text (inet_pton: dotted IPv4, or IPv6); none for anything else.
std::optional<Address> parse_address(std::string_view text);
// The address as text (RFC 5952 for IPv6).
std::string address_text(const Address& a);
// Private, shared and unique-local ranges (and IPv4-mapped forms of them);
// never loopback or link-local.
bool is_lan_address(const Address& a);
// The addresses a peer on the venue network can reach, best first, at most 4:
// the probed one first when it is listed and a LAN address, then the other LAN
// addresses in ascending order (IPv4 first), without repeats.
std::vector<Address> filter_lan(const std::vector<Address>& addresses, const std::optional<Address>& probed);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds by floor division; empty
// outside the calendar's range.
std::string timestamp_text(std::int64_t ms);

}  // namespace bx_player::local_sensors
