/*
 * Reads typed fields from a command's arguments, turning a missing key and a value of the wrong
 * type alike into none, so callers need no type checks of their own.
 */
#include "bx_player/link/command_args.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::command_args {

using core_wasm::Json;

const Json* args_object(const Json& command) {
  if (!command.is_object()) return nullptr;
  auto it = command.find("args");
  return it != command.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> text(const Json& args, std::string_view key) {
  auto it = args.find(key);
  // The type test must precede get_ref, which throws on a value that is not a text.
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> whole(const Json& args, std::string_view key) {
  return core_wasm::count_number(core_wasm::member(args, key));
}

std::optional<bool> flag(const Json& args, std::string_view key) {
  auto it = args.find(key);
  // Nothing is converted: 1 and "true" give none.
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool is_run_id(std::string_view id) {
  // Length counts bytes: "ab1" is too short, "run-1" passes.
  if (id.size() < 4 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace bx_player::runtime::command_args
