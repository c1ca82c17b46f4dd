#pragma once
// The vision module's file and its one entry, as the player and the module
// both name them (load_model in model.cpp calls it).

#include <cstdint>
#include <span>
#include <string_view>

#include "bx_player/audience/hands/model.hpp"

namespace bx_player::hands {

inline constexpr std::string_view vision_module_name = "libbx_player_vision.so";
inline constexpr const char* vision_module_entry = "bx_player_vision_load_model";
// A model from ONNX bytes, as load_model answers.
using LoadModelEntry = core_wasm::Result<SharedModel> (*)(std::span<const std::uint8_t>);

}  // namespace bx_player::hands
