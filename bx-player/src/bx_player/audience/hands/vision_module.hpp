#pragma once
// The vision module's file and its one entry, as the player and the module
// both name them (model.cpp calls it): the module runs the models and holds
// the embedded model files, so that only a program that loads a model maps them.

#include <cstdint>
#include <span>
#include <string_view>

#include "bx_player/audience/hands/model.hpp"

namespace bx_player::hands {

inline constexpr std::string_view vision_module_name = "libbx_player_vision.so";
inline constexpr const char* vision_module_entry = "bx_player_vision_module";

// What the module offers the player.
class VisionModule {
 public:
  // A model from ONNX bytes, as load_model answers.
  virtual core_wasm::Result<SharedModel> load_model(std::span<const std::uint8_t> bytes) const = 0;
  // The bytes of an embedded ONNX file, as embedded_model answers.
  virtual std::span<const std::uint8_t> embedded_model(EmbeddedModel which) const = 0;

 protected:
  ~VisionModule() = default;
};
// The module's one record, alive as long as the module is loaded.
using VisionModuleEntry = const VisionModule& (*)();

}  // namespace bx_player::hands
