// The vision module: the models run on OpenCV's dnn, and the module holds
// the embedded model files. Built as a library of its own
// (libbx_player_vision.so) that the player loads with its first model, so
// that OpenCV, ONNX, protobuf and the 24 MB of models are not loaded at start,
// and programs that never run a model do not carry them.
#include <algorithm>
#include <mutex>
#include <type_traits>

#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "bx_player/audience/hands/vision_module.hpp"

// The embedded model files, linked into the module by the build (see bx-player/CMakeLists.txt).
extern "C" {
extern const std::uint8_t bx_model_face_detector_start[], bx_model_face_detector_end[];
extern const std::uint8_t bx_model_hand_detector_start[], bx_model_hand_detector_end[];
extern const std::uint8_t bx_model_hand_landmarks_detector_start[], bx_model_hand_landmarks_detector_end[];
extern const std::uint8_t bx_model_palm_detection_lite_start[], bx_model_palm_detection_lite_end[];
extern const std::uint8_t bx_model_hand_landmark_lite_start[], bx_model_hand_landmark_lite_end[];
}

namespace bx_player::hands {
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

core_wasm::Result<SharedModel> load_opencv_model(std::span<const std::uint8_t> bytes) {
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

class OpenCvVision final : public VisionModule {
 public:
  core_wasm::Result<SharedModel> load_model(std::span<const std::uint8_t> bytes) const override {
    return load_opencv_model(bytes);
  }

  std::span<const std::uint8_t> embedded_model(EmbeddedModel which) const override {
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
};

}  // namespace
}  // namespace bx_player::hands

// The module's one entry.
extern "C" __attribute__((visibility("default"))) const bx_player::hands::VisionModule& bx_player_vision_module() {
  static const bx_player::hands::OpenCvVision module{};
  return module;
}

// The entry's type is the one the player calls it by.
static_assert(std::is_same_v<decltype(&bx_player_vision_module), bx_player::hands::VisionModuleEntry>);
