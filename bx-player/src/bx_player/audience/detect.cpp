/*
 * Shrinks an RGB frame into a 128 × 128 letterboxed model input, runs the face model on it and
 * reads the outputs either as one width share or as a list of boxes in fractions of the frame.
 * Both readings share the preparation and the run; the content size kept with the input is what
 * maps model pixels back to the frame. Stills go further round: JPEG header, size limit, decode,
 * shrink, box list, JSON. The booth calls hold the slot's lock over loading and search, so one
 * detector serves them in turn and stays in the slot once loaded.
 */
#include "bx_player/audience/detect.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <turbojpeg.h>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/audience/hands/geom.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/print/compose.hpp"

namespace bx_player::presence {

namespace {

using FacesResult = core_wasm::Result<std::vector<FaceBox>>;

// Whether `len` bytes hold at least w × h RGB pixels. Dividing the length instead of multiplying
// the sides keeps huge sizes from wrapping: 921600 bytes at 640 × 480 give 921600 / 3 / 640 = 480
// rows. Zero sides are turned away before the division.
bool detect_frame_ok(std::size_t len, std::size_t w, std::size_t h) {
  return w > 0 && h > 0 && len / 3 / w >= h;
}

// The two outputs the detector reads: box rows (16 values an anchor) and raw scores.
struct FaceOutputs {
  hands::Tensor regressors;
  hands::Tensor scores;
};

// Runs the model and tells its two outputs apart by shape, since their order may differ between
// models. A missing model, a failed run, too few outputs or a tensor that is not float comes back
// as a failure, so callers can read both tensors as floats.
core_wasm::Result<FaceOutputs> detect_run(const FaceDetector& detector, const PreparedFrame& frame) {
  using R = core_wasm::Result<FaceOutputs>;
  if (!detector.model) return R::failure("the face model is not loaded");
  auto outs = detector.model->run(frame.input, frame.shape);
  if (!outs) return R(outs.error_record());
  auto& list = outs.value();
  if (list.size() < 2) return R::failure("the face model gives fewer than two outputs");
  if (!list[0].is_float || !list[1].is_float) return R::failure("a face model output is not a float tensor");
  // The regressors are the first output when it has the shape of box rows.
  const bool first_is_boxes = list[0].shape.size() > 2 && list[0].shape[2] == 16;
  FaceOutputs answer;
  // The two lines pick opposite entries, so no tensor is moved from twice. When the first output
  // does not have the shape of box rows, the second is taken for the boxes.
  answer.regressors = std::move(first_is_boxes ? list[0] : list[1]);
  answer.scores = std::move(first_is_boxes ? list[1] : list[0]);
  return answer;
}

// The model's value of each byte: v / 127.5 − 1.
const std::array<float, 256>& input_values() {
  // Built once, on the first call; byte 0 gives −1 and byte 255 gives 1. Looking values up spares
  // a division for each colour value of a frame.
  static const std::array<float, 256> values = [] {
    std::array<float, 256> out{};
    for (std::size_t v = 0; v < out.size(); ++v) out[v] = static_cast<float>(v) / 127.5f - 1.0f;
    return out;
  }();
  return values;
}

std::uint32_t detect_content_side(std::size_t side, float f) {
  const float scaled = std::round(static_cast<float>(side) * f);
  if (!(scaled >= 1.0f)) return 1;
  if (scaled > static_cast<float>(face_side)) return static_cast<std::uint32_t>(face_side);
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

core_wasm::Result<FaceDetector> load_face_model() { return load_face_model_with(hands::embedded_loader()); }

core_wasm::Result<FaceDetector> load_face_model_with(const hands::ModelLoader& loader) {
  auto model = loader(hands::EmbeddedModel::face_detector);
  if (!model) return core_wasm::Result<FaceDetector>(model.error_record());
  FaceDetector detector;
  detector.model = model.value();
  const auto shape = detector.model->input_shape();
  // A second dimension of 3 means the colour planes come first (1 × 3 × 128 × 128). A model that
  // tells no input shape is fed interleaved pixels.
  detector.planar = shape && shape->size() >= 2 && (*shape)[1] == 3;
  return detector;
}

// Anchor centres as fractions of the input, row by row over a 16 × 16 grid with 2 anchors a cell,
// then an 8 × 8 grid with 6: 512 + 384 = 896. The order is a contract with the model, because
// decode_faces pairs anchor i with output row i. Anchors 0 and 1 both sit at 0.5 / 16 = 0.03125 on
// each axis; anchor 2 moves one cell right.
const std::vector<std::pair<float, float>>& face_anchors() {
  static const std::vector<std::pair<float, float>> anchors = [] {
    std::vector<std::pair<float, float>> out;
    out.reserve(face_anchor_count);
    for (const auto& [n, per_cell] : {std::pair{16, 2}, std::pair{8, 6}}) {
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          for (int a = 0; a < per_cell; ++a)
            out.emplace_back((static_cast<float>(i) + 0.5f) / static_cast<float>(n),
                             (static_cast<float>(j) + 0.5f) / static_cast<float>(n));
    }
    return out;
  }();
  return anchors;
}

// Scales the frame by nearest pixel so its longer side fills 128, and centres it. The size check
// comes first, so a frame with too few bytes is never read.
PreparedFrame prepare_frame(const std::uint8_t* rgb, std::size_t len, std::size_t w, std::size_t h, bool planar) {
  constexpr std::size_t n = face_side;
  PreparedFrame out;
  // The padding keeps this 0.0, the middle of the model's −1 to 1 range, so only content pixels
  // are written below.
  out.input.assign(n * n * 3, 0.0f);
  out.shape = planar ? std::vector<std::int64_t>{1, 3, 128, 128} : std::vector<std::int64_t>{1, 128, 128, 3};
  if (!detect_frame_ok(len, w, h)) {
    // A frame that fails the check gives a blank input, with a content size of 1 so that dividing
    // by it stays defined.
    out.cw = out.ch = 1;
    return out;
  }
  // One factor for both sides keeps the proportions: 640 × 480 gives f = 0.2, content 128 × 96, px
  // = 0 and py = 16.
  const float f = 128.0f / static_cast<float>(std::max(w, h));
  out.cw = detect_content_side(w, f);
  out.ch = detect_content_side(h, f);
  // When the padding is odd, the spare pixel goes to the right or the bottom. decode_faces works
  // out the same halves again to undo the shift, so both places must round alike.
  const std::size_t px = (n - out.cw) / 2;
  const std::size_t py = (n - out.ch) / 2;
  // Each input pixel's source column, worked out once for all the rows.
  std::array<std::size_t, face_side> source_x{};
  // Stored as byte offsets, hence the factor 3: at f = 0.2, column 127 reads source column 635,
  // byte 1905 of the row. The clamp keeps the index inside the row.
  for (std::size_t c = 0; c < out.cw; ++c)
    source_x[c] = std::min(static_cast<std::size_t>(static_cast<float>(c) / f), w - 1) * 3;
  const auto& value = input_values();
  float* dst = out.input.data();
  for (std::size_t r = py; r < py + out.ch; ++r) {
    const auto sy = std::min(static_cast<std::size_t>(static_cast<float>(r - py) / f), h - 1);
    const std::uint8_t* row = rgb + sy * w * 3;
    if (planar) {
      // Planes lie one after another, each 128 × 128 = 16384 values, so green and blue sit at
      // fixed distances from the red pointer.
      float* red = dst + r * n + px;
      float* green = red + n * n;
      float* blue = green + n * n;
      for (std::size_t c = 0; c < out.cw; ++c) {
        const std::uint8_t* p = row + source_x[c];
        red[c] = value[p[0]];
        green[c] = value[p[1]];
        blue[c] = value[p[2]];
      }
    } else {
      float* to = dst + (r * n + px) * 3;
      for (std::size_t c = 0; c < out.cw; ++c) {
        const std::uint8_t* p = row + source_x[c];
        to[c * 3] = value[p[0]];
        to[c * 3 + 1] = value[p[1]];
        to[c * 3 + 2] = value[p[2]];
      }
    }
  }
  return out;
}

// Needs only the box widths, so it reads no anchors and suppresses no overlaps. A width of 32
// input pixels is a share of 0.25 when the content is 128 wide, but 0.33 in a portrait frame whose
// content is 96 wide. A frame that fails the size check gives none, not an error.
core_wasm::Result<std::optional<double>> detect_faces(const FaceDetector& detector, const std::uint8_t* rgb,
                                                      std::size_t len, std::size_t w, std::size_t h) {
  using R = core_wasm::Result<std::optional<double>>;
  if (!detect_frame_ok(len, w, h)) return R(std::optional<double>{});
  const PreparedFrame frame = prepare_frame(rgb, len, w, h, detector.planar);
  auto outs = detect_run(detector, frame);
  if (!outs) return R(outs.error_record());
  const auto& [regressors, scores] = outs.value();
  double best = 0;
  // A negative dimension is raised to 0 before the cast, which would otherwise turn it into a huge
  // count.
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(scores.dim(1), 0));
  for (std::size_t i = 0; i < count; ++i) {
    const auto raw = scores.at(i, 0);
    if (!raw || hands::geom::sigmoid_score(*raw) < face_min_score) continue;
    const auto width = regressors.at(i, 2);
    if (!width) continue;
    const double share = static_cast<double>(*width / static_cast<float>(frame.cw));
    if (share > best) best = share;
  }
  // Widths that are zero, negative or not a number never beat the starting 0, so they end here as
  // no face.
  if (!(best > 0)) return R(std::optional<double>{});
  // A box may reach past the content, so the share is capped at the whole width.
  return R(std::optional<double>{std::min(best, 1.0)});
}

// Turns each confident output row into a frame box: anchor centre plus offset in input pixels,
// minus the padding, divided by the content size. With py = 16 and ch = 96, a centre y of 64 and a
// height of 24 give a top of (64 − 12 − 16) / 96 = 0.375 and a height of 0.25.
core_wasm::Result<std::vector<FaceBox>> decode_faces(const FaceDetector& detector, const std::uint8_t* rgb,
                                                     std::size_t len, std::size_t w, std::size_t h) {
  if (!detect_frame_ok(len, w, h)) return std::vector<FaceBox>{};
  const PreparedFrame frame = prepare_frame(rgb, len, w, h, detector.planar);
  const float cw = static_cast<float>(frame.cw), ch = static_cast<float>(frame.ch);
  const float px = static_cast<float>((face_side - frame.cw) / 2);
  const float py = static_cast<float>((face_side - frame.ch) / 2);
  auto outs = detect_run(detector, frame);
  if (!outs) return FacesResult(outs.error_record());
  const auto& [regressors, scores] = outs.value();
  const auto& anchors = face_anchors();
  // Rows beyond the anchor table are ignored, since `anchors[i]` below has no bounds check.
  const auto count = std::min(static_cast<std::size_t>(std::max<std::int64_t>(scores.dim(1), 0)), face_anchor_count);
  std::vector<FaceBox> boxes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto raw = scores.at(i, 0);
    if (!raw) continue;
    const float p = hands::geom::sigmoid_score(*raw);
    if (p < face_min_score) continue;
    const auto dx = regressors.at(i, 0), dy = regressors.at(i, 1), bw = regressors.at(i, 2), bh = regressors.at(i, 3);
    if (!dx || !dy || !bw || !bh) continue;
    // Written as a negation so that sizes that are not a number are dropped too.
    if (!(*bw > 0.0f && *bh > 0.0f)) continue;
    const float cx = anchors[i].first * 128.0f + *dx;
    const float cy = anchors[i].second * 128.0f + *dy;
    // x0 and y0 stay unclamped because the far edges are measured from them. A box at the border
    // is then cut, not shifted: x0 = −0.1 with width 0.3 becomes x = 0 and width 0.2. A box wholly
    // outside clamps to zero size and is dropped.
    const double x0 = static_cast<double>((cx - 0.5f * *bw - px) / cw);
    const double y0 = static_cast<double>((cy - 0.5f * *bh - py) / ch);
    FaceBox box;
    box.x = std::clamp(x0, 0.0, 1.0);
    box.y = std::clamp(y0, 0.0, 1.0);
    const double right = std::clamp(x0 + static_cast<double>(*bw / cw), 0.0, 1.0);
    box.width = right - box.x;
    if (!(box.width > 0)) continue;
    const double bottom = std::clamp(y0 + static_cast<double>(*bh / ch), 0.0, 1.0);
    box.height = bottom - box.y;
    if (!(box.height > 0)) continue;
    box.score = static_cast<double>(p);
    boxes.push_back(box);
  }
  return sort_by_score(std::move(boxes), 0.3);
}

// Compares each box by intersection over union with the boxes already kept, so a dropped box
// suppresses nothing. Two 0.4 × 0.4 boxes set 0.1 apart sideways share 0.12 of a union of 0.20, an
// overlap of 0.6, and at a threshold of 0.3 the lower score goes. Equal scores keep their incoming
// order.
std::vector<FaceBox> sort_by_score(std::vector<FaceBox> boxes, double threshold) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
  std::vector<FaceBox> kept;
  for (const auto& box : boxes) {
    bool keep = true;
    for (const auto& k : kept) {
      const double inter =
          std::max(std::min(box.x + box.width, k.x + k.width) - std::max(box.x, k.x), 0.0) *
          std::max(std::min(box.y + box.height, k.y + k.height) - std::max(box.y, k.y), 0.0);
      const double uni = box.width * box.height + k.width * k.height - inter;
      // Two boxes without area count as not overlapping, which avoids dividing by zero.
      const double overlap = uni <= 0 ? 0.0 : inter / uni;
      if (!(overlap <= threshold)) {  // a comparison that is not a number drops the box too
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(box);
  }
  return kept;
}

void faces_to_json(std::span<const FaceBox> boxes, nlohmann::json& out) {
  // An existing array keeps its entries; anything else is replaced by an empty one.
  if (!out.is_array()) out = nlohmann::json::array();
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  for (const auto& b : boxes) {
    out.push_back({{"h", number(b.height)}, {"score", number(b.score)}, {"w", number(b.width)},
                   {"x", number(b.x)}, {"y", number(b.y)}});
  }
}

std::pair<std::size_t, std::size_t> still_working_size(std::size_t w, std::size_t h) {
  if (w == 0 || h == 0) return {0, 0};
  const std::size_t longer = std::max(w, h);
  if (longer <= 320) return {w, h};
  const double f = 320.0 / static_cast<double>(longer);
  auto side = [f](std::size_t v) {
    // Clearing the lowest bit rounds down to even: 1000 × 333 gives 320 × 106, from 107. A side
    // that comes out as 0 is raised to 2, so a very thin picture still has pixels.
    auto s = static_cast<std::size_t>(std::round(static_cast<double>(v) * f)) & ~static_cast<std::size_t>(1);
    return s == 0 ? std::size_t{2} : s;
  };
  return {side(w), side(h)};
}

std::optional<StillFaces> faces_in_still(std::span<const std::uint8_t> jpeg, const FaceDetector& detector) {
  if (jpeg.empty() || jpeg.size() > static_cast<std::size_t>(~0UL >> 1)) return std::nullopt;
  // The handle is freed on each way out, including a throw.
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return std::nullopt;
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(jpeg.size()), &w, &h, &subsampling,
                          &colorspace) != 0 ||
      w < 0 || h < 0)
    return std::nullopt;
  // A small file may declare a huge picture: look at the header's size before
  // decoding anything (the same limit as the print station's pictures).
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > print::compose::max_picture_pixels) return std::nullopt;
  // The reported size is that of the full picture, not of the smaller copy. Faces are fractions,
  // so they fit either one.
  StillFaces answer;
  answer.width = static_cast<std::uint64_t>(w);
  answer.height = static_cast<std::uint64_t>(h);
  if (w == 0 || h == 0) return answer;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // The 0 after the width asks for rows without padding, the layout resize_rgb's source and
  // prepare_frame count on.
  if (tjDecompress2(handle.get(), data, static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0)
    return std::nullopt;

  const auto [ww, wh] = still_working_size(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  std::vector<std::uint8_t> work;
  const std::vector<std::uint8_t>* picture = &rgb;
  if (ww != static_cast<std::size_t>(w) || wh != static_cast<std::size_t>(h)) {
    work.assign(ww * wh * 3, 0);
    camera::resize_rgb(rgb, static_cast<std::size_t>(w), static_cast<std::size_t>(h),
                       camera::CaptureRequest{ww, wh, 0, false}, work);
    picture = &work;
  }
  auto boxes = decode_faces(detector, picture->data(), picture->size(), ww, wh);
  // A failed model run still answers with the picture's size and an empty face list.
  if (boxes) faces_to_json(boxes.value(), answer.faces);
  return answer;
}

std::optional<StillFaces> run_face_detector(BoothSlot& slot, std::span<const std::uint8_t> jpeg) {
  return run_face_detector_with(slot, jpeg, hands::embedded_loader());
}

// Holding the pointer by value keeps the bytes alive until the search, which only views them, is
// over.
std::optional<StillFaces> run_face_detector_boxed(BoothSlot& slot,
                                                  std::unique_ptr<const std::vector<std::uint8_t>> jpeg) {
  if (!jpeg) return std::nullopt;
  return run_face_detector(slot, *jpeg);
}

std::optional<StillFaces> run_face_detector_with(BoothSlot& slot, std::span<const std::uint8_t> jpeg,
                                                 const hands::ModelLoader& loader) {
  std::lock_guard lock(slot.lock);
  // Nothing here clears the flag, so each later call on this slot gives none.
  if (slot.poisoned) return std::nullopt;
  try {
    if (!slot.detector) {
      auto loaded = load_face_model_with(loader);
      if (!loaded) {
        log::warn(booth_log_target, "[booth] face model: " + loaded.error());
        return std::nullopt;
      }
      slot.detector = std::move(loaded.value());
    }
    return faces_in_still(jpeg, *slot.detector);
  } catch (...) {
    // A call broken off by a fault leaves the slot unusable, as a poisoned lock would.
    slot.poisoned = true;
    // The lock guard lives outside the try block, so the flag is set before the next caller can
    // enter. The fault then goes on to this caller.
    throw;
  }
}

}  // namespace bx_player::presence
