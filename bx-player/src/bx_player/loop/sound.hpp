#pragma once
// A sound request for the audio thread.

#include <cstdint>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime {

using core_wasm::Json;

// A sound request for the audio thread: "play" (with its source, position,
// loop section and volume in `args`), "volume", "stop" (one sound by id) or
// "stop_all".
struct SoundRequest {
  std::string action;
  std::string id;
  Json args = nullptr;
  // A play's number (0 for the other actions): the shell names it again when
  // the sound has played to its end, so that only this play's place is freed.
  std::uint64_t play = 0;
  static SoundRequest stop_all() { return {"stop_all", "", nullptr}; }
  bool operator==(const SoundRequest&) const = default;
};

}  // namespace bx_player::runtime
