/*
 * Reaches the vision module on first demand, passes model bytes and model loading through to it,
 * and reads single values out of output tensors. A loader from embedded_loader fetches the bytes
 * of the named model and hands them to load_model; both steps share one cached lookup of the
 * module's entry. Without the module the bytes are an empty span, and load_model reports the
 * lookup's error before it looks at them.
 */
#include "bx_player/audience/hands/model.hpp"

#include <algorithm>
#include <chrono>

#include "bx_player/audience/hands/vision_module.hpp"
#include "bx_player/base/modules.hpp"

namespace bx_player::hands {
namespace {

// Found once: OpenCV, its libraries and the model files load with the first
// model, not with the player.
const core_wasm::Result<void*>& found_vision_module() {
  // A failed lookup is kept as well: later calls give the same error and do not try again.
  static const core_wasm::Result<void*> found = modules::entry(vision_module_name, vision_module_entry);
  return found;
}

const VisionModule* loaded_vision_module() {
  const auto& found = found_vision_module();
  return found ? &reinterpret_cast<VisionModuleEntry>(found.value())() : nullptr;
}

}  // namespace

std::optional<float> Tensor::at(std::size_t i, std::size_t k) const {
  std::size_t index = 0;
  if (shape.size() >= 3) {
    // (0, i, k, 0, …): strides of dimensions 1 and 2.
    std::size_t inner = 1;
    for (std::size_t d = 3; d < shape.size(); ++d) inner *= static_cast<std::size_t>(std::max<std::int64_t>(shape[d], 0));
    const auto d1 = static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0));
    const auto d2 = static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0));
    if (i >= d1 || k >= d2) return std::nullopt;
    // With shape [1, 21, 3, 2], at(1, 2) reads index (1 × 3 + 2) × 2 = 10.
    index = (i * d2 + k) * inner;
  } else {
    // A tensor without a shape counts as one row, so only i = 0 can find a value; a negative size
    // counts as 0 and finds none.
    const std::size_t last = shape.empty() ? values.size() : static_cast<std::size_t>(std::max<std::int64_t>(shape.back(), 0));
    if (k >= last) return std::nullopt;
    index = i * last + k;
  }
  // Shape and values can disagree: an output that is not float keeps its shape but has no values,
  // and ends here.
  if (index >= values.size()) return std::nullopt;
  return values[index];
}

const char* embedded_model_name(EmbeddedModel which) {
  switch (which) {
    case EmbeddedModel::face_detector: return "face_detector";
    case EmbeddedModel::hand_detector: return "hand_detector";
    case EmbeddedModel::hand_landmarks_detector: return "hand_landmarks_detector";
    case EmbeddedModel::palm_detection_lite: return "palm_detection_lite";
    case EmbeddedModel::hand_landmark_lite: return "hand_landmark_lite";
  }
  return "";
}

std::span<const std::uint8_t> embedded_model(EmbeddedModel which) {
  // Without the module there are no bytes; load_model then says why.
  const VisionModule* module = loaded_vision_module();
  return module ? module->embedded_model(which) : std::span<const std::uint8_t>{};
}

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

core_wasm::Result<SharedModel> load_model(std::span<const std::uint8_t> bytes) {
  const auto& found = found_vision_module();
  if (!found) return core_wasm::Result<SharedModel>::failure("the vision module is missing: " + found.error());
  return loaded_vision_module()->load_model(bytes);
}

ModelLoader embedded_loader() {
  return [](EmbeddedModel which) { return load_model(embedded_model(which)); };
}

}  // namespace bx_player::hands
