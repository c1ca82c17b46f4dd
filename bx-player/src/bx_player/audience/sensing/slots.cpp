#include "bx_player/audience/sensing/slots.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <span>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/base/clock.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::sensing {

namespace {

struct SensingSlots {
  std::mutex calibration_mutex;
  std::optional<Json> calibration;
  std::mutex request_mutex;
  std::optional<Json> request;
  std::mutex preview_mutex;
  std::optional<PreviewFrame> preview;
  // Until when a preview is wanted; 0: nobody wants one.
  std::atomic<std::int64_t> preview_until_ms{0};
  // When the camera thread last stored a frame (the camera thread's alone).
  std::int64_t preview_last_ms = 0;
};

SensingSlots& sensing_slots() {
  static SensingSlots slots;
  return slots;
}

std::int64_t sensing_now_ms() { return static_cast<std::int64_t>(runtime::uptime_ms()); }

// A member of an object read as a number (0 when missing or no number).
double sensing_number_member(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

void set_calibration(std::optional<Json> calibration) {
  auto& s = sensing_slots();
  std::optional<Json> old;
  {
    std::lock_guard lock(s.calibration_mutex);
    old = std::exchange(s.calibration, std::move(calibration));
  }
}

std::optional<Json> calibration() {
  auto& s = sensing_slots();
  std::lock_guard lock(s.calibration_mutex);
  return s.calibration;
}

std::optional<Json> target_canvas(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto t = args.find("target");
  if (t == args.end() || !t->is_string()) return std::nullopt;
  const auto target = core_wasm::text::trim_white_space(t->get_ref<const std::string&>());
  if (target.empty() || target.size() > 128) return std::nullopt;
  Json canvas = nullptr;
  if (auto c = args.find("canvas"); c != args.end()) {
    const double width = sensing_number_member(*c, "width");
    const double height = sensing_number_member(*c, "height");
    if (std::isfinite(width) && width > 0 && std::isfinite(height) && height > 0)
      canvas = Json{{"width", width}, {"height", height}};
  }
  Json sensor_id = nullptr;
  if (auto id = args.find("sensor_id"); id != args.end() && id->is_string()) sensor_id = *id;
  return Json{{"canvas", std::move(canvas)}, {"sensor_id", std::move(sensor_id)}, {"target", std::string(target)}};
}

void request_calibration(std::optional<Json> request) {
  auto& s = sensing_slots();
  std::lock_guard lock(s.request_mutex);
  s.request = std::move(request);
}

std::optional<Json> take_calibration_request() {
  auto& s = sensing_slots();
  std::lock_guard lock(s.request_mutex);
  return std::exchange(s.request, std::nullopt);
}

void preview_frame(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height) {
  preview_frame_at(sensing_now_ms(), rgb, len, width, height);
}

void preview_frame_at(std::int64_t now, const std::uint8_t* rgb, std::size_t len, std::uint64_t width,
                      std::uint64_t height) {
  auto& s = sensing_slots();
  if (s.preview_until_ms.load() < now) {
    // A lapsed preview is emptied by exactly one call; later ones find 0.
    if (s.preview_until_ms.exchange(0) != 0) {
      std::optional<PreviewFrame> old;
      std::lock_guard lock(s.preview_mutex);
      old = std::exchange(s.preview, std::nullopt);
    }
    return;
  }
  if (now - s.preview_last_ms < preview_store_every_ms || width == 0 || height == 0 || rgb == nullptr) return;
  if (height > len / 3 / width) return;  // fewer than width × height × 3 bytes
  s.preview_last_ms = now;
  const std::uint64_t w = std::min<std::uint64_t>(width, preview_max_width);
  const std::uint64_t h = height * w / width;
  const std::uint64_t rows = h == 0 ? 1 : h;
  PreviewFrame frame;
  frame.rgb.resize(w * rows * 3);
  frame.width = w;
  frame.height = rows;
  // The source column of each output column, worked out once per frame.
  std::array<std::uint64_t, preview_max_width> columns;
  for (std::uint64_t x = 0; x < w; ++x) columns[x] = (x * width / w) * 3;
  auto* out = reinterpret_cast<std::uint8_t*>(frame.rgb.data());
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint8_t* src_row = rgb + (r * height / rows) * width * 3;
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint8_t* px = src_row + columns[x];
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out += 3;
    }
  }
  std::optional<PreviewFrame> old;
  std::lock_guard lock(s.preview_mutex);
  old = std::exchange(s.preview, std::move(frame));
}

std::optional<PreviewFrame> take_preview_jpeg() { return take_preview_jpeg_at(sensing_now_ms()); }

std::optional<PreviewFrame> take_preview_jpeg_at(std::int64_t now) {
  auto& s = sensing_slots();
  s.preview_until_ms.store(now + preview_wanted_ms);
  std::optional<PreviewFrame> copy;
  {
    std::lock_guard lock(s.preview_mutex);
    if (!s.preview) return std::nullopt;
    copy = *s.preview;
  }
  if (copy->jpeg) return copy;
  auto bytes = encode_preview(*copy);
  if (!bytes) return copy;
  auto jpeg = std::make_shared<const std::string>(std::move(*bytes));
  copy->jpeg = jpeg;
  std::lock_guard lock(s.preview_mutex);
  // Only onto the same frame, and only when no other taker stored its JPEG first.
  if (s.preview && !s.preview->jpeg && s.preview->rgb == copy->rgb) s.preview->jpeg = std::move(jpeg);
  return copy;
}

void reset_preview() {
  auto& s = sensing_slots();
  s.preview_until_ms.store(0);
  std::optional<PreviewFrame> old;
  std::lock_guard lock(s.preview_mutex);
  old = std::exchange(s.preview, std::nullopt);
}

std::optional<std::string> encode_preview(const PreviewFrame& frame) {
  static constexpr std::array<int, 1> quality{70};
  auto jpeg = camera::encode_jpeg(
      std::span(reinterpret_cast<const std::uint8_t*>(frame.rgb.data()), frame.rgb.size()), frame.width,
      frame.height, std::max(frame.width, frame.height), quality, std::nullopt);
  if (!jpeg) return std::nullopt;
  return std::string(jpeg->begin(), jpeg->end());
}

void reset_slots_for_tests() {
  auto& s = sensing_slots();
  set_calibration(std::nullopt);
  request_calibration(std::nullopt);
  reset_preview();
  s.preview_last_ms = 0;
}

}  // namespace bx_player::sensing
