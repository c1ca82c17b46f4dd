// The face detector on scripted models: frame preparation, the share and the
// face list, suppression, stills (sizes and a header that declares too much)
// and the booth's detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <limits>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/audience/detect.hpp"
#include "scripted_model.hpp"

namespace bx_player::presence {
namespace {

using hands::Tensor;
using hands::testing::ScriptedModel;
using hands::testing::tensor;

// One scripted face output: raw scores and box rows for chosen anchors.
struct FaceScript {
  // An anchor missing from the map keeps the defaults set in answer(), so a test lists just the
  // anchors that should count. Only the first four of the 16 box columns can be set; the other
  // twelve stay 0.
  std::map<std::size_t, std::pair<float, std::array<float, 4>>> anchors;  // index → (raw, dx dy w h)
  // When false, answer() returns the scores tensor before the boxes tensor, so a test passes only
  // if the detector does not rely on the order of the outputs.
  bool boxes_first = true;
  ScriptedModel::Answer answer() const {
    // A raw score of -100 is a probability of practically 0, so unlisted anchors can never pass
    // the detector's limit.
    std::vector<float> boxes(896 * 16, 0.0f), scores(896, -100.0f);
    for (const auto& [i, v] : anchors) {
      scores[i] = v.first;
      std::copy(v.second.begin(), v.second.end(), boxes.begin() + static_cast<std::ptrdiff_t>(16 * i));
    }
    auto b = tensor({1, 896, 16}, boxes);
    auto s = tensor({1, 896, 1}, scores);
    if (boxes_first) return std::vector<Tensor>{b, s};
    return std::vector<Tensor>{s, b};
  }
};

struct FaceRig {
  FaceScript script;
  // The lambda captures this and builds the answer at each run, so a script changed after
  // construction still takes effect. For the same reason the rig has to stay in place and outlive
  // every detector that uses its model. The declared shape 1, 3, 128, 128 makes the detector
  // prepare planar input.
  std::shared_ptr<ScriptedModel> model =
      std::make_shared<ScriptedModel>([this](auto, auto) { return script.answer(); },
                                      std::vector<std::int64_t>{1, 3, 128, 128});
  // Each call loads a new detector around the same scripted model, so calls() and inputs cover the
  // runs of all detectors taken from one rig.
  FaceDetector detector() {
    auto d = load_face_model_with([this](hands::EmbeddedModel) { return core_wasm::Result<hands::SharedModel>(model); });
    EXPECT_TRUE(d.ok());
    return d.value();
  }
};

std::vector<std::uint8_t> detect_test_frame(std::size_t w, std::size_t h, std::uint8_t v) {
  return std::vector<std::uint8_t>(w * h * 3, v);
}

TEST(FaceDetector, PreparationLetterboxesIntoThePlanes) {
  struct Case {
    std::size_t w, h;
    std::uint32_t cw, ch;
    std::size_t px, py;
  };
  // 640 × 480 scales by 128 / 640 = 0.2 to 128 × 96, which leaves (128 − 96) / 2 = 16 rows above.
  // For 1 × 1000 the width would round from 0.128 to 0, so it is raised to 1 column, placed at
  // (128 − 1) / 2 = 63.
  for (const Case c : {Case{640, 480, 128, 96, 0, 16}, Case{1, 1000, 1, 128, 63, 0}}) {
    const auto frame = detect_test_frame(c.w, c.h, 255);
    const auto p = prepare_frame(frame.data(), frame.size(), c.w, c.h, true);
    EXPECT_EQ(p.cw, c.cw);
    EXPECT_EQ(p.ch, c.ch);
    EXPECT_EQ(p.shape, (std::vector<std::int64_t>{1, 3, 128, 128}));
    for (std::size_t plane = 0; plane < 3; ++plane)
      for (std::size_t r = 0; r < 128; ++r)
        for (std::size_t col = 0; col < 128; ++col) {
          const bool inside = r >= c.py && r < c.py + c.ch && col >= c.px && col < c.px + c.cw;
          // A source byte of 255 becomes 255 / 127.5 − 1 = 1, while the padding is 0. A black
          // source pixel would be −1, so padding and content remain distinguishable.
          ASSERT_EQ(p.input[plane * 128 * 128 + r * 128 + col], inside ? 1.0f : 0.0f)
              << c.w << "x" << c.h << " " << r << "," << col;
        }
  }
  // Interleaved, values v / 127.5 − 1.
  const auto frame = detect_test_frame(2, 2, 0);
  // A 2 × 2 frame is enlarged to fill the whole input, so element 0 is content and not padding.
  const auto p = prepare_frame(frame.data(), frame.size(), 2, 2, false);
  EXPECT_EQ(p.shape, (std::vector<std::int64_t>{1, 128, 128, 3}));
  EXPECT_EQ(p.input[0], -1.0f);
}

// The preparation pixel by pixel: each input pixel from its nearest source
// pixel, v / 127.5 − 1, black around the content.
std::vector<float> prepared_by_pixel(const std::vector<std::uint8_t>& rgb, std::size_t w, std::size_t h, bool planar) {
  // The buffer starts as padding; the loops below write only the content rectangle.
  std::vector<float> out(128 * 128 * 3, 0.0f);
  const float f = 128.0f / static_cast<float>(std::max(w, h));
  // Length of one content side after scaling, kept within 1 … 128. For 333 × 97, f is about
  // 0.3844, so the sides become 128 and 37 (from 37.29) and the content starts at row (128 − 37) /
  // 2 = 45, with the odd row of padding at the bottom.
  auto side = [f](std::size_t v) {
    const float s = std::round(static_cast<float>(v) * f);
    return s < 1.0f ? std::size_t{1} : std::min(static_cast<std::size_t>(s), std::size_t{128});
  };
  const std::size_t cw = side(w), ch = side(h), px = (128 - cw) / 2, py = (128 - ch) / 2;
  for (std::size_t r = py; r < py + ch; ++r)
    for (std::size_t c = px; c < px + cw; ++c) {
      // The offset inside the content is divided by f in float and truncated. The result is
      // compared bit for bit, so multiplying by 1 / f instead could select another source pixel.
      const auto sy = std::min(static_cast<std::size_t>(static_cast<float>(r - py) / f), h - 1);
      const auto sx = std::min(static_cast<std::size_t>(static_cast<float>(c - px) / f), w - 1);
      for (std::size_t k = 0; k < 3; ++k) {
        const float v = static_cast<float>(rgb[(sy * w + sx) * 3 + k]) / 127.5f - 1.0f;
        // Row 2, column 5, channel 1 lands at 16384 + 256 + 5 = 16645 in planar order and at (256
        // + 5) · 3 + 1 = 784 in interleaved order.
        out[planar ? k * 128 * 128 + r * 128 + c : (r * 128 + c) * 3 + k] = v;
      }
    }
  return out;
}

TEST(FaceDetector, PreparationMatchesThePixelByPixelOneToTheBit) {
  std::uint32_t seed = 7;
  // The sizes cover both orientations, squares, enlargement from a single pixel, sides that would
  // round to 0, and a frame one pixel either side of the input's 128.
  for (const auto& [w, h] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
           {640, 480}, {480, 640}, {320, 320}, {333, 97}, {97, 333}, {1, 1}, {3, 1000}, {1000, 3}, {127, 129}}) {
    std::vector<std::uint8_t> rgb(w * h * 3);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. The top byte
    // is used because the low bits of such a generator repeat after short periods.
    for (auto& v : rgb) v = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    for (bool planar : {true, false}) {
      const auto p = prepare_frame(rgb.data(), rgb.size(), w, h, planar);
      const auto want = prepared_by_pixel(rgb, w, h, planar);
      ASSERT_EQ(p.input.size(), want.size());
      // memcmp also tells apart values that differ in the last bit, or 0 from −0, so a faster
      // prepare_frame must keep the same rounding. The size check before it keeps the comparison
      // inside both buffers.
      EXPECT_EQ(std::memcmp(p.input.data(), want.data(), want.size() * sizeof(float)), 0)
          << w << "x" << h << (planar ? " planar" : " interleaved");
    }
  }
}

TEST(FaceDetector, PlanarFollowsTheDeclaredInput) {
  // Only a declared shape with the 3 channels in second place gives planar input here; a model
  // that declares no shape gets interleaved input.
  for (auto [shape, planar] : {std::pair<std::optional<std::vector<std::int64_t>>, bool>{std::vector<std::int64_t>{1, 3, 128, 128}, true},
                               {std::vector<std::int64_t>{1, 128, 128, 3}, false},
                               {std::nullopt, false}}) {
    auto model = std::make_shared<ScriptedModel>([](auto, auto) { return FaceScript{}.answer(); }, shape);
    auto d = load_face_model_with([&](hands::EmbeddedModel) { return core_wasm::Result<hands::SharedModel>(model); });
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->planar, planar);
  }
}

TEST(FaceDetector, ShareOfTheLargestConfidentFace) {
  struct Case {
    std::vector<std::pair<float, float>> raw_and_width;
    std::optional<double> share;
    bool boxes_first;
  };
  // The limit of 0.6 corresponds to a raw score of ln 1.5 ≈ 0.4055, so 0.405 gives 0.5999 and
  // 0.406 gives 0.6001. The share is the box width over 128: 64 gives 0.5, 96 gives 0.75, and 150
  // would give 1.17 but is capped at 1.
  const Case cases[] = {
      {{{0.405f, 64.0f}}, std::nullopt, true},          // p just below 0.6
      {{{0.406f, 64.0f}}, 0.5, true},                   // just above
      {{{5.0f, 150.0f}}, 1.0, true},                    // capped
      {{{5.0f, -5.0f}}, std::nullopt, true},            // ignored
      {{{5.0f, 32.0f}, {5.0f, 96.0f}}, 0.75, false},    // the largest; outputs in the other order
  };
  for (const auto& c : cases) {
    FaceRig rig;
    rig.script.boxes_first = c.boxes_first;
    std::size_t i = 0;
    // Entry i goes to anchor 7 · i, so the two faces of the last case come from anchors 0 and 7.
    for (auto [raw, width] : c.raw_and_width) rig.script.anchors[i++ * 7] = {raw, {0, 0, width, width}};
    const auto frame = detect_test_frame(640, 480, 90);
    auto r = detect_faces(rig.detector(), frame.data(), frame.size(), 640, 480);
    ASSERT_TRUE(r.ok());
    // Finding no face is a successful result holding an empty optional, not a failure. The
    // assertion also guards the double dereference below.
    ASSERT_EQ(r->has_value(), c.share.has_value());
    if (c.share) EXPECT_DOUBLE_EQ(**r, *c.share);
  }
  // No frame, no run.
  FaceRig rig;
  const auto frame = detect_test_frame(4, 4, 0);
  // One byte short of 4 · 4 · 3 = 48: the frame is refused before the model runs, again as an
  // empty answer and not as an error.
  auto r = detect_faces(rig.detector(), frame.data(), frame.size() - 1, 4, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(rig.model->calls(), 0u);
}

TEST(FaceDetector, BoxesAreClippedOrDropped) {
  FaceRig rig;
  // Square frame: cw = ch = 128, no padding. Anchor 0 sits at (4, 4) input pixels.
  rig.script.anchors[0] = {5.0f, {60.0f, 60.0f, 16.0f, 16.0f}};     // centre (64, 64): inside
  // The anchor is at x = 12, so the box spans 12 + 120 ∓ 8 = 124 … 140 and is cut at 128. What
  // remains starts at 124 / 128 and is 4 / 128 wide.
  rig.script.anchors[2] = {4.0f, {120.0f, 0.0f, 16.0f, 16.0f}};     // far corner past the right edge
  rig.script.anchors[4] = {3.0f, {-100.0f, 0.0f, 16.0f, 16.0f}};    // wholly left of the frame
  const auto frame = detect_test_frame(200, 200, 90);
  auto r = decode_faces(rig.detector(), frame.data(), frame.size(), 200, 200);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // Faces come ordered by score: raw 5 (about 0.993) before raw 4 (about 0.982).
  const auto& inside = r->at(0);
  EXPECT_NEAR(inside.x, 56.0 / 128, 1e-6);
  EXPECT_NEAR(inside.width, 16.0 / 128, 1e-6);
  EXPECT_GE(inside.score, 0.99);
  const auto& clipped = r->at(1);
  EXPECT_NEAR(clipped.x, (12.0 + 120.0 - 8.0) / 128, 1e-5);
  EXPECT_NEAR(clipped.x + clipped.width, 1.0, 1e-9);
}

TEST(FaceDetector, SuppressionKeepsOverlapsUpToTheThreshold) {
  // 6.5 × 1 boxes overlapping by 3 (IoU 0.3) or 3.1 (0.31), in units of 1/16
  // (exact in binary, so 0.3 is the threshold to the last bit).
  auto box = [](double x, double score) { return FaceBox{x / 16, 0.0, 6.5 / 16, 1.0 / 16, score}; };
  // The overlap is 6.5 − 3.5 = 3 and the union 13 − 3 = 10. An IoU equal to the threshold keeps
  // both boxes; only a greater one suppresses.
  EXPECT_EQ(sort_by_score({box(0, 0.9), box(3.5, 0.8)}, 0.3).size(), 2u);
  // The stronger box is passed second, so the function has to sort before it suppresses.
  const auto merged = sort_by_score({box(3.4, 0.8), box(0, 0.9)}, 0.3);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].score, 0.9);
  // Equal scores keep their order.
  const auto tied = sort_by_score({FaceBox{0.1, 0, 0.1, 0.1, 0.7}, FaceBox{0.5, 0, 0.1, 0.1, 0.7}}, 0.3);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].x, 0.1);
  // A box that is not a number is dropped once something is kept.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so whether such a box stays depends on which way round the
  // overlap test is written. Reversing that condition could let it through.
  EXPECT_EQ(sort_by_score({FaceBox{0.1, 0, 0.1, 0.1, 0.9}, FaceBox{nan, 0, 0.1, 0.1, 0.8}}, 0.3).size(), 1u);
}

TEST(FaceDetector, FaceObjects) {
  nlohmann::json out = nlohmann::json::array();
  const FaceBox boxes[] = {{0.25, 0.5, 0.125, 0.2, 0.9}, {std::numeric_limits<double>::infinity(), 0, 0.1, 0.1, 0.7}};
  faces_to_json(boxes, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"h":0.2,"score":0.9,"w":0.125,"x":0.25,"y":0.5})");
  // The null is expected in the value itself, not just in the dumped text, since JSON has no way
  // to write infinity.
  EXPECT_TRUE(out[1]["x"].is_null());
}

TEST(FaceStills, WorkingSizes) {
  struct Case {
    std::size_t w, h, ww, wh;
  };
  // The longer side is limited to 320 and smaller stills keep their size. A scaled height of 0.5
  // becomes 2, 106.56 becomes 106 and not 107, and a zero side gives 0 × 0.
  for (const Case c : {Case{1280, 720, 320, 180}, Case{640, 1, 320, 2}, Case{300, 200, 300, 200}, Case{0, 5, 0, 0},
                       Case{321, 321, 320, 320}, Case{1000, 333, 320, 106}}) {
    EXPECT_EQ(still_working_size(c.w, c.h), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

std::vector<std::uint8_t> detect_test_jpeg(std::size_t w, std::size_t h) {
  const auto rgb = detect_test_frame(w, h, 200);
  const int q[] = {90};
  auto jpeg = camera::encode_jpeg(rgb, w, h, std::max(w, h), q, std::nullopt);
  EXPECT_TRUE(jpeg.has_value());
  // If encoding fails, the caller gets an empty vector and the expectation above records the
  // failure.
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

TEST(FaceStills, DecodedSizeAndFacesOfTheWorkingCopy) {
  FaceRig rig;
  rig.script.anchors[0] = {5.0f, {60.0f, 60.0f, 16.0f, 16.0f}};
  const auto jpeg = detect_test_jpeg(1280, 720);
  const auto still = faces_in_still(jpeg, rig.detector());
  ASSERT_TRUE(still);
  // The size reported is that of the decoded picture, not that of the working copy given to the
  // detector.
  EXPECT_EQ(still->width, 1280u);
  EXPECT_EQ(still->height, 720u);
  ASSERT_EQ(still->faces.size(), 1u);
  // The working copy is 320 × 180: content rows 28 … 99 of the input.
  const auto& input = rig.model->inputs.at(0);
  // Each index is the first column of a row in the first plane. 180 · 128 / 320 = 72 content rows
  // leave 28 above and 28 below. Content is only compared with 0, because JPEG is lossy; grey 200
  // comes to about 0.57.
  EXPECT_EQ(input[27 * 128], 0.0f);
  EXPECT_NE(input[28 * 128], 0.0f);
  EXPECT_NE(input[99 * 128], 0.0f);
  EXPECT_EQ(input[100 * 128], 0.0f);

  EXPECT_FALSE(faces_in_still(std::vector<std::uint8_t>{1, 2, 3}, rig.detector()));
}

TEST(FaceStills, AHeaderDeclaringTooManyPixelsIsNotDecoded) {
  // A small file whose frame header claims 65535 × 65535 (12 GB of RGB), and
  // one just above the limit of 60,000,000 pixels.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{65535, 65535}, {7747, 7746}}) {
    FaceRig rig;
    auto jpeg = detect_test_jpeg(16, 16);
    bool patched = false;
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
      // Marker at i and i + 1, length at i + 2, precision at i + 4, then height and width with the
      // high byte first. 7747 is written as 0x1E, 0x43.
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // baseline frame header: length, precision, height, width
        jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(h & 0xFF);
        jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(w & 0xFF);
        patched = true;
        break;
      }
    }
    // Without this check, an encoder that wrote another kind of frame header would leave the file
    // at 16 × 16 and the test would no longer concern the limit.
    ASSERT_TRUE(patched);
    EXPECT_FALSE(faces_in_still(jpeg, rig.detector())) << w;
    EXPECT_EQ(rig.model->calls(), 0u);
  }
}

TEST(FaceStills, TheBoothLoadsOnFirstUseAndRetriesAfterAFailure) {
  auto recorder = std::make_shared<log::Recorder>();
  auto previous = log::set_sink(recorder);
  FaceRig rig;
  int loads = 0;
  bool fail = true;
  // The loader captures by reference, so clearing fail below changes what the next load returns.
  hands::ModelLoader loader = [&](hands::EmbeddedModel) -> core_wasm::Result<hands::SharedModel> {
    ++loads;
    if (fail) return core_wasm::Result<hands::SharedModel>::failure("no such model");
    return hands::SharedModel(rig.model);
  };
  BoothSlot slot;
  const auto jpeg = detect_test_jpeg(64, 48);
  EXPECT_FALSE(run_face_detector_with(slot, jpeg, loader));
  EXPECT_TRUE(recorder->contains(log::Level::warn, "[booth] face model: no such model"));
  fail = false;
  const auto answer = run_face_detector_with(slot, jpeg, loader);
  // The script holds no faces, yet there is an answer: a picture without faces differs from a
  // detector that could not be loaded.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->width, 64u);
  run_face_detector_with(slot, jpeg, loader);
  // The failed load and the one after it make two. The third run reuses the detector kept in the
  // slot.
  EXPECT_EQ(loads, 2);
  // Put the former sink back so that later tests do not log into this recorder.
  log::set_sink(previous);
}

}  // namespace
}  // namespace bx_player::presence
