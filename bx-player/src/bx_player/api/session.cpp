/*
 * Parses an answer as JSON with repeated keys refused, then lets the reader fill the session from
 * its field table.
 */
#include "bx_player/api/session.hpp"

namespace bx_player::api {

core_wasm::Result<Session> read_session(std::string_view text) {
  auto parsed = core_wasm::parse_json(text, core_wasm::DuplicateKeys::refuse);
  if (!parsed) return core_wasm::Error{parsed.error()};
  return core_wasm::reader::read_result([&] { return core_wasm::reader::take<Session>(std::move(parsed.value())); });
}

}  // namespace bx_player::api
