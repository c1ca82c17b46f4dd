/*
 * Words a refused host and its address class as one message.
 */
#include "bx_player/content/render.hpp"

namespace bx_player::render {

std::string AddressRefused::text() const {
  return host + " resolves to an address that is not fetched (" + code + ")";
}

}  // namespace bx_player::render
