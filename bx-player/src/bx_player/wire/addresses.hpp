#pragma once
// Where a screen's input endpoint is reached: the screen's own addresses on
// the venue network, and the URLs a receiver of a hello builds from the
// address the hello came from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::input_stream {

using local_sensors::Address;

// The address the system would send from toward 192.0.2.1:9 (nothing is sent);
// none without a route or for an unspecified or loopback address.
std::optional<Address> probe_local_addr();
// Every address of every network interface as the system lists it (empty
// when it cannot), loopback and unspecified addresses left out.
std::vector<Address> interface_addresses();
// This computer's LAN addresses, best first, at most 4.
std::vector<Address> local_addresses();
// The same from a given interface list and probe (what `local_addresses` runs).
std::vector<Address> local_addresses_from(const std::vector<Address>& interfaces, const std::optional<Address>& probed);

// The port of the first "<prefix>[+]<digits>" capability (leading zeros
// allowed) whose value is 1 to 65535.
std::optional<std::uint16_t> caps_port(const core_wasm::Json& hello, std::string_view prefix);
// "ws://<address>:<port as written>/bx/v1/input", IPv6 in brackets.
std::string hello_input_url(const Address& sender, std::string_view port);
// A wall peer's input URL from its first "input:[+]<port>" capability; none
// unless the sender is on the venue network.
std::optional<std::string> caps_route(const core_wasm::Json& hello, const Address& sender);
// A wall peer's local HTTP URL from its first "http:[+]<port>" capability.
std::optional<std::string> lan_caps(const core_wasm::Json& hello, const Address& sender);

}  // namespace bx_player::input_stream
