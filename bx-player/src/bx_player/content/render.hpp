#pragma once
// The refusal of a host whose address the player does not fetch.

#include <string>

namespace bx_player::render {

struct AddressRefused {
  std::string host;  // the host as it was requested
  std::string code;  // the address class word: "venue", "loopback" or "bad_address"

  // host " resolves to an address that is not fetched (" code ")"
  std::string text() const;
};

}  // namespace bx_player::render
