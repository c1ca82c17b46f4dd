#pragma once
// The kinds of cloud command this player knows.

#include <string_view>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime {

// Device-level kinds, carried out through the desktop shell.
bool is_device_command(std::string_view kind);
// Whether a value is an object with a text "id" and a text "kind" that this
// player knows (compared byte for byte).
bool read_command_kind(const core_wasm::Json& value);

}  // namespace bx_player::runtime
