#pragma once
// What the player sends its pages: the envelope of every page message, and
// the capability record the renderer and zone pages get in their "load".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"

namespace bx_player::render {

using core_wasm::Json;

// The payload's members (none when it is not an object) with "type" = kind
// and "v" = 1, replacing members of those names.
Json message(std::string_view kind, Json payload);

struct PlaneCaps {
  std::uint32_t web = 1;
  std::uint32_t video = 0;
};

// What the pages may ask of this player.
Json caps_json(std::string_view platform, bool native_video, bool native_audio,
               const std::optional<PlaneCaps>& planes);
// Adds "cast_plane" and, with a warm count, "cast_warm_max" (at most 2).
void cast_caps(Json& record, bool cast_plane, std::optional<std::uint8_t> warm);

}  // namespace bx_player::render
