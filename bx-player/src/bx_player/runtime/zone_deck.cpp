/*
 * Translates between the two key spellings on JSON taken by value or copied, so the caller's
 * document is never changed through a reference. Two functions normalise incoming data to the
 * "program" spelling; the others add or build the "programme" spelling for outgoing data, with
 * programs_list converting element by element through programme_entries.
 */
#include "bx_player/runtime/zone_deck.hpp"

#include <utility>

namespace bx_player::runtime::zone_deck {

Json with_programme_aliases(Json message) {
  if (!message.is_object()) return message;
  auto key = message.find("program_key");
  if (key == message.end()) return message;
  // The value is copied first, so adding a member never reads through an iterator into the object
  // being changed.
  Json key_copy = *key;
  message["programme_key"] = std::move(key_copy);
  if (auto program = message.find("program"); program != message.end()) {
    Json program_copy = *program;
    message["programme"] = std::move(program_copy);
  }
  return message;
}

Json accept_programme_keys(Json message) {
  if (!message.is_object()) return message;
  // An existing key wins even when its value is null, because only its presence is tested.
  if (!message.contains("program_key"))
    if (auto alias = message.find("programme_key"); alias != message.end()) {
      Json copy = *alias;
      message["program_key"] = std::move(copy);
    }
  if (!message.contains("program"))
    if (auto alias = message.find("programme"); alias != message.end() && alias->is_object()) {
      Json copy = *alias;
      message["program"] = std::move(copy);
    }
  return message;
}

Json accept_programmes_list(Json document) {
  if (!document.is_object()) return document;
  if (auto programs = document.find("programs"); programs != document.end() && programs->is_array()) return document;
  auto it = document.find("programmes");
  if (it == document.end()) return document;
  // Moved out before the erase, which destroys the member that the iterator points to.
  Json list = std::move(*it);
  document.erase("programmes");
  // A "programmes" that is no array is dropped, and "programs" stays as it was.
  if (!list.is_array()) return document;
  for (Json& element : list) {
    if (!element.is_object()) continue;
    auto programme = element.find("programme");
    if (programme == element.end()) continue;
    Json value = std::move(*programme);
    element.erase("programme");
    // With both spellings present, "program" wins and the other value is discarded.
    if (!element.contains("program")) element["program"] = std::move(value);
  }
  document["programs"] = std::move(list);
  return document;
}

Json programs_list(const Json& document) {
  Json copy = document;
  if (!copy.is_object()) return copy;
  auto programs = copy.find("programs");
  if (programs == copy.end() || !programs->is_array()) return copy;
  Json entries = Json::array();
  // Non-object elements become empty objects instead of being skipped, so positions match those in
  // "programs".
  for (const Json& element : *programs) entries.push_back(run_show::programme_entries(element));
  copy["programmes"] = std::move(entries);
  return copy;
}

}  // namespace bx_player::runtime::zone_deck

namespace bx_player::runtime::run_show {

core_wasm::Json programme_entries(const core_wasm::Json& element) {
  if (!element.is_object()) return core_wasm::Json::object();
  core_wasm::Json entry = element;
  auto program = entry.find("program");
  if (program == entry.end()) return entry;
  core_wasm::Json value = std::move(*program);
  entry.erase("program");
  // Replaces a "programme" that the element already had.
  entry["programme"] = std::move(value);
  return entry;
}

}  // namespace bx_player::runtime::run_show
