#pragma once
// A sound request for the audio thread.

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
  static SoundRequest stop_all() { return {"stop_all", "", nullptr}; }
  bool operator==(const SoundRequest&) const = default;
};

}  // namespace bx_player::runtime
