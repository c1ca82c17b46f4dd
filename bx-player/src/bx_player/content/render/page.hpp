#pragma once
// What the player sends its pages: the envelope of every page message, and
// the capability record the renderer and zone pages get in their "load".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The extensions a page may reach: what the host grants them and the origin
// its web views reach them at ("" when none).
struct ExtOffer {
  const std::vector<std::string>& capabilities;
  const std::string& origin;
};
// The "host" record of a renderer or zone page's "load": caps_json (without
// plane counts), the extension offer as "ext", the cast capabilities and
// "device_id".
Json host_record(std::string_view platform, bool native_video, bool native_audio, const ExtOffer& ext,
                 bool cast_plane, std::optional<std::uint8_t> cast_warm, const std::string& device_id);

// The stage with the booth mode of the playback's facets ("display" or "photobooth").
Json booth_facets(const Json& stage, const Json& playback);

}  // namespace bx_player::render
