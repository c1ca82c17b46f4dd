#include "bx_player/audience/hands/model.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

// The embedded model files, linked in by the build (see bx-player/CMakeLists.txt).
extern "C" {
extern const std::uint8_t bx_model_face_detector_start[], bx_model_face_detector_end[];
extern const std::uint8_t bx_model_hand_detector_start[], bx_model_hand_detector_end[];
extern const std::uint8_t bx_model_hand_landmarks_detector_start[], bx_model_hand_landmarks_detector_end[];
extern const std::uint8_t bx_model_palm_detection_lite_start[], bx_model_palm_detection_lite_end[];
extern const std::uint8_t bx_model_hand_landmark_lite_start[], bx_model_hand_landmark_lite_end[];
}

namespace bx_player::hands {

std::optional<float> Tensor::at(std::size_t i, std::size_t k) const {
  std::size_t index = 0;
  if (shape.size() >= 3) {
    // (0, i, k, 0, …): strides of dimensions 1 and 2.
    std::size_t inner = 1;
    for (std::size_t d = 3; d < shape.size(); ++d) inner *= static_cast<std::size_t>(std::max<std::int64_t>(shape[d], 0));
    const auto d1 = static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0));
    const auto d2 = static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0));
    if (i >= d1 || k >= d2) return std::nullopt;
    index = (i * d2 + k) * inner;
  } else {
    const std::size_t last = shape.empty() ? values.size() : static_cast<std::size_t>(std::max<std::int64_t>(shape.back(), 0));
    if (k >= last) return std::nullopt;
    index = i * last + k;
  }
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
  auto span = [](const std::uint8_t* b, const std::uint8_t* e) {
    return std::span<const std::uint8_t>(b, static_cast<std::size_t>(e - b));
  };
  switch (which) {
    case EmbeddedModel::face_detector: return span(bx_model_face_detector_start, bx_model_face_detector_end);
    case EmbeddedModel::hand_detector: return span(bx_model_hand_detector_start, bx_model_hand_detector_end);
    case EmbeddedModel::hand_landmarks_detector:
      return span(bx_model_hand_landmarks_detector_start, bx_model_hand_landmarks_detector_end);
    case EmbeddedModel::palm_detection_lite:
      return span(bx_model_palm_detection_lite_start, bx_model_palm_detection_lite_end);
    case EmbeddedModel::hand_landmark_lite:
      return span(bx_model_hand_landmark_lite_start, bx_model_hand_landmark_lite_end);
  }
  return {};
}

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

namespace {

// OpenCV's dnn over one ONNX graph. OpenCV gives neither the graph's output
// order nor the declared input shape, so both come from the ONNX file itself,
// and every run asks for the outputs by name.
class OpenCvModel final : public RunnableModel {
 public:
  OpenCvModel(cv::dnn::Net net, std::vector<std::string> outputs, std::optional<std::vector<std::int64_t>> shape)
      : net_(std::move(net)), outputs_(std::move(outputs)), input_shape_(std::move(shape)) {}

  core_wasm::Result<std::vector<Tensor>> run(std::span<const float> input,
                                             std::span<const std::int64_t> shape) override {
    std::vector<int> dims(shape.begin(), shape.end());
    std::size_t count = 1;
    for (int d : dims) count *= static_cast<std::size_t>(std::max(d, 0));
    if (dims.empty() || count != input.size()) return core_wasm::Result<std::vector<Tensor>>::failure(
        "the input holds " + std::to_string(input.size()) + " values, not " + std::to_string(count));
    std::lock_guard lock(lock_);
    try {
      cv::Mat blob(static_cast<int>(dims.size()), dims.data(), CV_32F);
      std::copy(input.begin(), input.end(), blob.ptr<float>());
      net_.setInput(blob);
      std::vector<cv::Mat> outs;
      net_.forward(outs, outputs_);
      std::vector<Tensor> answer;
      answer.reserve(outs.size());
      for (auto& m : outs) {
        Tensor t;
        for (int d = 0; d < m.dims; ++d) t.shape.push_back(m.size[d]);
        if (m.depth() != CV_32F) {
          t.is_float = false;
        } else {
          const cv::Mat c = m.isContinuous() ? m : m.clone();
          const float* p = c.ptr<float>();
          t.values.assign(p, p + c.total() * static_cast<std::size_t>(c.channels()));
        }
        answer.push_back(std::move(t));
      }
      return answer;
    } catch (const cv::Exception& e) {
      return core_wasm::Result<std::vector<Tensor>>::failure(e.err.empty() ? std::string(e.what()) : e.err);
    }
  }

  std::optional<std::vector<std::int64_t>> input_shape() const override { return input_shape_; }

 private:
  std::mutex lock_;
  cv::dnn::Net net_;
  std::vector<std::string> outputs_;
  std::optional<std::vector<std::int64_t>> input_shape_;
};

}  // namespace

core_wasm::Result<SharedModel> load_model(std::span<const std::uint8_t> bytes) {
  using R = core_wasm::Result<SharedModel>;
  if (bytes.empty()) return R::failure("the model is empty");
  onnx::ModelProto proto;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return R::failure("the model is not an ONNX graph");
  std::vector<std::string> outputs;
  for (const auto& o : proto.graph().output()) outputs.push_back(o.name());
  if (outputs.empty()) return R::failure("the model has no outputs");
  std::optional<std::vector<std::int64_t>> shape;
  if (proto.graph().input_size() > 0) {
    const auto& type = proto.graph().input(0).type();
    if (type.has_tensor_type() && type.tensor_type().has_shape()) {
      std::vector<std::int64_t> dims;
      for (const auto& d : type.tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
      shape = std::move(dims);
    }
  }
  // Pacing budgets shares of one core: the engine works on the calling thread only.
  cv::setNumThreads(1);
  try {
    auto net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (net.empty()) return R::failure("the model has no layers");
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return SharedModel(std::make_shared<OpenCvModel>(std::move(net), std::move(outputs), std::move(shape)));
  } catch (const cv::Exception& e) {
    return R::failure(e.err.empty() ? std::string(e.what()) : e.err);
  }
}

ModelLoader embedded_loader() {
  return [](EmbeddedModel which) { return load_model(embedded_model(which)); };
}

}  // namespace bx_player::hands
