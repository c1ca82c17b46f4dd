#pragma once
// The inference engine under the face and hand models: a runnable model that
// takes one float tensor and gives its outputs in the graph's order. The real
// engine is OpenCV's dnn over the embedded ONNX files (one core, models read
// from memory); tests put a scripted model behind the same interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace bx_player::hands {

// One output of a model run: its shape and its values in row-major order.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  bool is_float = true;

  // The value at (0, i, k) of a tensor of rank 3 or more (trailing indices
  // 0), or at i × last + k for a smaller rank; none out of range.
  std::optional<float> at(std::size_t i, std::size_t k) const;
  // The size of dimension d, 0 when the tensor has fewer.
  std::int64_t dim(std::size_t d) const { return d < shape.size() ? shape[d] : 0; }
};

class RunnableModel {
 public:
  virtual ~RunnableModel() = default;
  // Runs on one input tensor of `shape` (the values are copied); outputs in graph order.
  virtual core_wasm::Result<std::vector<Tensor>> run(std::span<const float> input,
                                                     std::span<const std::int64_t> shape) = 0;
  // The first input's declared shape (−1 for a dimension without a size), when declared.
  virtual std::optional<std::vector<std::int64_t>> input_shape() const = 0;
};
using SharedModel = std::shared_ptr<RunnableModel>;

// The five models built into the player.
enum class EmbeddedModel {
  face_detector,
  hand_detector,            // palm detector of the full pair
  hand_landmarks_detector,  // landmark model of the full pair
  palm_detection_lite,
  hand_landmark_lite,
};
const char* embedded_model_name(EmbeddedModel which);
// The bytes of an embedded ONNX file. The vision module holds them and is
// loaded for them; none without it (load_model then says why).
std::span<const std::uint8_t> embedded_model(EmbeddedModel which);

// Parses ONNX bytes with OpenCV's dnn (one thread) and reads the graph's
// output names and input shape; errors carry the engine's text. The engine
// lies in the vision module, loaded with the first model (base/modules.hpp);
// without it every model fails with the loader's reason.
core_wasm::Result<SharedModel> load_model(std::span<const std::uint8_t> bytes);

// Where models come from: the embedded files through `load_model`, or a
// test's scripted models.
using ModelLoader = std::function<core_wasm::Result<SharedModel>(EmbeddedModel)>;
ModelLoader embedded_loader();

// Milliseconds on the monotonic clock between two instants (seconds +
// nanoseconds / 10^9, times 1000).
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

}  // namespace bx_player::hands
