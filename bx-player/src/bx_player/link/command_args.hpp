#pragma once
// Reading the "args" object of a service command: the rules that the
// channel-test and live-monitor readers share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::command_args {

// The command's "args" when the command is an object and "args" one too.
const core_wasm::Json* args_object(const core_wasm::Json& command);

// The text under the key when it is a text of at least one byte; none for a
// missing key, null, another type or an empty text.
std::optional<std::string> text(const core_wasm::Json& args, std::string_view key);

// A JSON integer of 0 or more under the key; none for anything else (a
// fraction, a text, a negative number, a missing key).
std::optional<std::uint64_t> whole(const core_wasm::Json& args, std::string_view key);

// The boolean under the key; none when it is not a JSON boolean.
std::optional<bool> flag(const core_wasm::Json& args, std::string_view key);

// 4 to 64 bytes, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_run_id(std::string_view id);

}  // namespace bx_player::runtime::command_args
