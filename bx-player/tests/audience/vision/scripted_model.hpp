/*
 * Lets a test play the engine: each run records its input and shape, then hands the input and the
 * zero-based call number to the script, whose answer it returns unchanged. The copies stay in call
 * order, so entry i of both lists belongs to call i.
 */
#pragma once
// A model behind the engine's interface that answers what a test scripts and
// keeps the inputs it was given.

#include <deque>
#include <functional>
#include <mutex>

#include "bx_player/audience/hands/model.hpp"

namespace bx_player::hands::testing {

class ScriptedModel : public RunnableModel {
 public:
  using Answer = core_wasm::Result<std::vector<Tensor>>;
  using Script = std::function<Answer(std::span<const float> input, std::size_t call)>;

  explicit ScriptedModel(Script script, std::optional<std::vector<std::int64_t>> shape = std::nullopt)
      : script_(std::move(script)), shape_(std::move(shape)) {}

  Answer run(std::span<const float> input, std::span<const std::int64_t> shape) override {
    // Held while the script runs, so runs are serialised and a script must not call calls() on its
    // own model, which locks the same mutex.
    std::lock_guard l(m_);
    inputs.emplace_back(input.begin(), input.end());
    shapes.emplace_back(shape.begin(), shape.end());
    return script_(input, inputs.size() - 1);
  }
  std::optional<std::vector<std::int64_t>> input_shape() const override { return shape_; }

  std::size_t calls() {
    std::lock_guard l(m_);
    return inputs.size();
  }

  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<std::int64_t>> shapes;

 private:
  std::mutex m_;
  Script script_;
  std::optional<std::vector<std::int64_t>> shape_;
};

inline Tensor tensor(std::vector<std::int64_t> shape, std::vector<float> values) {
  return Tensor{std::move(shape), std::move(values), true};
}

}  // namespace bx_player::hands::testing
