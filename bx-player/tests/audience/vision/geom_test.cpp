// Hand geometry: anchors, letterbox, palm decoding and suppression, regions,
// crop sampling and the landmark round trip.
#include <gtest/gtest.h>

#include <cmath>

#include "bx_player/audience/hands/geom.hpp"

namespace bx_player::hands::geom {
namespace {

std::vector<std::uint8_t> geom_test_frame(std::size_t w, std::size_t h, std::uint8_t value) {
  return std::vector<std::uint8_t>(w * h * 3, value);
}

// The keypoints are not set here; tests that depend on them fill them in afterwards.
PalmDetection geom_test_palm(float cx, float cy, float w, float h, float score) {
  PalmDetection d;
  d.cx = cx;
  d.cy = cy;
  d.width = w;
  d.height = h;
  d.score = score;
  return d;
}

TEST(HandGeometry, AnchorsFollowTheDetectorsLayers) {
  const auto a = anchors();
  // 24 · 24 cells with 2 anchors each give 1152, and 12 · 12 cells with 6 each give 864, together
  // 2016. Anchors sit at cell centres: 0.5 / 24 = 1 / 48 in the first layer, 0.5 / 12 = 1 / 24 in
  // the second.
  ASSERT_EQ(a.size(), 2016u);
  EXPECT_FLOAT_EQ(a[0].x, 1.0f / 48);
  EXPECT_FLOAT_EQ(a[0].y, 1.0f / 48);
  EXPECT_EQ(a[1].x, a[0].x);
  EXPECT_EQ(a[1].y, a[0].y);
  EXPECT_FLOAT_EQ(a[1152].x, 1.0f / 24);
  EXPECT_FLOAT_EQ(a[1152].y, 1.0f / 24);
  // The six anchors of a cell, 1152 … 1157, share one centre, so their order within the cell does
  // not show in the positions.
  for (int i = 1153; i <= 1157; ++i) {
    EXPECT_EQ(a[i].x, a[1152].x);
    EXPECT_EQ(a[i].y, a[1152].y);
  }
  EXPECT_FLOAT_EQ(a[2015].x, 23.0f / 24);
  EXPECT_FLOAT_EQ(a[2015].y, 23.0f / 24);
}

TEST(HandGeometry, LetterboxPadsTheShortSide) {
  const auto frame = geom_test_frame(640, 480, 255);
  // Prefilled with −1 so that an element letterbox() leaves unwritten shows up in the row sums;
  // the padding must be written as 0, not assumed.
  std::vector<float> out(palm_input_len, -1.0f);
  letterbox(frame, 640, 480, out);
  auto row_sum = [&](std::size_t r) {
    float s = 0;
    for (std::size_t i = 0; i < palm_side * 3; ++i) s += out[r * palm_side * 3 + i];
    return s;
  };
  for (std::size_t r = 0; r < 24; ++r) EXPECT_EQ(row_sum(r), 0.0f) << r;
  for (std::size_t r = 168; r < 192; ++r) EXPECT_EQ(row_sum(r), 0.0f) << r;
  // 480 rows scale by 192 / 640 = 0.3 to 144, which leaves 24 above and below. A byte of 255
  // becomes 1 here, so a content row sums to 192 · 3 = 576.
  for (std::size_t r = 24; r < 168; ++r) EXPECT_FLOAT_EQ(row_sum(r), 192.0f * 3) << r;
}

TEST(HandGeometry, ScoresAndBoxRows) {
  // e^200 lies above the float range and e^−200 below it, so the ends must come out as exactly 1
  // and 0, without a NaN.
  EXPECT_EQ(sigmoid_score(200.0f), 1.0f);
  EXPECT_EQ(sigmoid_score(-200.0f), 0.0f);
  EXPECT_EQ(sigmoid_score(0.0f), 0.5f);

  const auto a = anchors();
  std::vector<float> scores(2016, -200.0f);
  // A row has 18 columns: centre offset x and y, width, height, then seven keypoints as x, y
  // pairs. All are in input pixels, so they are divided by 192.
  std::vector<float> boxes(2016 * 18, 0.0f);
  // Anchor 0: raw score 0 (exactly 0.5, which passes); anchor 1: w = 0; anchor 2: a whole palm.
  scores[0] = 0.0f;
  boxes[0 * 18 + 2] = 19.2f;
  boxes[0 * 18 + 3] = 19.2f;
  scores[1] = 200.0f;
  // Only the height is set. A box of zero width is dropped however high its score, which is why
  // found[1] below belongs to anchor 2.
  boxes[1 * 18 + 3] = 19.2f;
  scores[2] = 200.0f;
  // 9.6 / 192 = 0.05, 38.4 / 192 = 0.2 and 19.2 / 192 = 0.1. Keypoint 0 is in columns 4 and 5,
  // keypoint 2 in columns 8 and 9, and both are offsets from the anchor like the centre.
  const float row2[18] = {9.6f, -9.6f, 38.4f, 19.2f, 0, 19.2f, 1, 2, 0, -19.2f};
  std::copy(std::begin(row2), std::end(row2), boxes.begin() + 2 * 18);
  const auto found = decode_box(boxes, scores, a, 0.5f);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].score, 0.5f);
  EXPECT_FLOAT_EQ(found[1].cx, a[2].x + 0.05f);
  EXPECT_FLOAT_EQ(found[1].cy, a[2].y - 0.05f);
  EXPECT_FLOAT_EQ(found[1].width, 0.2f);
  EXPECT_FLOAT_EQ(found[1].height, 0.1f);
  EXPECT_FLOAT_EQ(found[1].keypoints[0].y, a[2].y + 0.1f);
  EXPECT_FLOAT_EQ(found[1].keypoints[2].y, a[2].y - 0.1f);
  EXPECT_EQ(found[1].score, 1.0f);
}

TEST(HandGeometry, SuppressionMergesOnlyAboveTheThreshold) {
  // Boxes 6.5 × 1 and 6.5 × 1 overlapping by 3 (IoU 3 / 10 = 0.3) or by 3.1 (0.31).
  struct Case {
    float second_left;
    std::size_t answers;
  };
  // With its left edge at 3.5 the second box overlaps by 3, exactly at the threshold, and both
  // stay. At 3.45 the overlap is 3.05 and the IoU 3.05 / 9.95 ≈ 0.307, so they merge.
  for (const Case c : {Case{3.5f, 2}, Case{3.45f, 1}}) {
    auto first = geom_test_palm(3.25f, 0.5f, 6.5f, 1.0f, 0.9f);
    auto second = geom_test_palm(c.second_left + 3.25f, 0.5f, 6.5f, 1.0f, 0.6f);
    first.keypoints[0] = {1.0f, 1.0f};
    second.keypoints[0] = {2.0f, 3.0f};
    const auto out = weighted_suppression({second, first}, 0.3f, 2);
    ASSERT_EQ(out.size(), c.answers) << c.second_left;
    // The merged palm keeps the highest score; only positions are averaged. The weaker palm is
    // passed first, so this also depends on sorting.
    EXPECT_EQ(out[0].score, 0.9f);
    if (c.answers == 1) {
      // Weighted by 0.9 / 1.5 and 0.6 / 1.5.
      EXPECT_NEAR(out[0].keypoints[0].x, 1.0f * 0.6f + 2.0f * 0.4f, 1e-5);
      EXPECT_NEAR(out[0].keypoints[0].y, 1.0f * 0.6f + 3.0f * 0.4f, 1e-5);
      // The left edges 0 and 3.45 average to 1.38 with the same weights as the keypoints.
      EXPECT_NEAR(out[0].cx - out[0].width / 2, 0.0f * 0.6f + 3.45f * 0.4f, 1e-5);
    } else {
      EXPECT_EQ(out[1].score, 0.6f);
    }
  }
  // The maximum count stops early.
  EXPECT_EQ(weighted_suppression({geom_test_palm(0.1f, 0.1f, 0.1f, 0.1f, 0.9f),
                                  geom_test_palm(0.8f, 0.8f, 0.1f, 0.1f, 0.8f)},
                                 0.3f, 1)
                .size(),
            1u);
}

TEST(HandGeometry, RegionsFromPalmsTurnWithTheHand) {
  struct Case {
    Point k0, k2;
    float rotation, cx, cy;
  };
  // Rotation follows the direction from keypoint 0 to keypoint 2, with 0 meaning straight up. The
  // centre moves that way by half the palm's height, 24 pixels: 24 / 480 = 0.05 upwards, or 24 /
  // 640 = 0.0375 sideways.
  const Case cases[] = {
      {{0.5f, 0.55f}, {0.5f, 0.45f}, 0.0f, 0.5f, 0.45f},
      {{0.45f, 0.5f}, {0.55f, 0.5f}, half_pi_f, 0.5f + 24.0f / 640, 0.5f},
      {{0.55f, 0.5f}, {0.45f, 0.5f}, -half_pi_f, 0.5f - 24.0f / 640, 0.5f},
  };
  for (const auto& c : cases) {
    auto palm = geom_test_palm(0.5f, 0.5f, 0.1f, 0.1f, 1.0f);
    palm.keypoints[0] = c.k0;
    palm.keypoints[2] = c.k2;
    const auto r = region_from_palm(palm, 640, 480);
    EXPECT_NEAR(r.rotation, c.rotation, 1e-6);
    EXPECT_NEAR(r.cx, c.cx, 1e-6);
    EXPECT_NEAR(r.cy, c.cy, 1e-6);
    // The region is square in pixels: 2.6 times the longer palm side, 64, is 166.4 pixels. That is
    // 0.26 of the width but about 0.347 of the height.
    EXPECT_NEAR(r.width, 0.26f, 1e-6);
    EXPECT_NEAR(r.height, 2.6f * 64 / 480, 1e-6);
  }
}

TEST(HandGeometry, UnletterboxUndoesThePadding) {
  // 640 × 480: the frame fills rows 24 … 167 of 192, so y = 0.125 is the frame's top.
  const auto back = unletterbox(geom_test_palm(0.5f, 0.125f, 0.1f, 0.075f, 1.0f), 640, 480);
  EXPECT_NEAR(back.cx, 0.5f, 1e-6);
  // The padding is 24 / 192 = 0.125 and the content 144 / 192 = 0.75 of the height, so y becomes
  // (0.125 − 0.125) / 0.75 = 0 and the height 0.075 / 0.75 = 0.1. x is untouched because the frame
  // fills the width.
  EXPECT_NEAR(back.cy, 0.0f, 1e-6);
  EXPECT_NEAR(back.width, 0.1f, 1e-6);
  EXPECT_NEAR(back.height, 0.1f, 1e-6);
}

TEST(HandGeometry, SamplingRepeatsTheBorder) {
  std::vector<std::uint8_t> frame(4 * 3 * 3, 0);
  frame[0] = 51;                    // top-left red
  frame[(2 * 4 + 3) * 3 + 2] = 255;  // bottom-right blue
  const auto tl = to_input(frame, 4, 3, -3.0f, -3.0f);
  EXPECT_FLOAT_EQ(tl[0], 0.2f);
  // This is exactly the last pixel. Blending with the next column and row would reach past the end
  // of the frame unless those are clamped as well.
  const auto br = to_input(frame, 4, 3, 3.0f, 2.0f);
  EXPECT_FLOAT_EQ(br[2], 1.0f);
  EXPECT_FLOAT_EQ(br[0], 0.0f);
  // Halfway between two pixels.
  const auto mid = to_input(frame, 4, 3, 0.5f, 0.0f);
  EXPECT_FLOAT_EQ(mid[0], 0.1f);
}

TEST(HandGeometry, RegionsOverlapByTheirBounds) {
  const Region a{0.5f, 0.5f, 0.2f, 0.2f, 0.0f};
  EXPECT_TRUE(regions_overlap(a, a));
  // The boxes differ only in x, so the IoU is 0.18 / 0.22 ≈ 0.82, against 0.1 / 0.3 for the shift
  // to 0.6.
  EXPECT_TRUE(regions_overlap(a, Region{0.52f, 0.5f, 0.2f, 0.2f, 0.0f}));
  EXPECT_FALSE(regions_overlap(a, Region{0.6f, 0.5f, 0.2f, 0.2f, 0.0f}));  // IoU 1/3
  EXPECT_FALSE(regions_overlap(a, Region{0.5f, 0.5f, 0.0f, 0.0f, 0.0f}));
}

TEST(HandGeometry, CropAndProjectionRoundTrip) {
  // A frame whose red channel is the column and green the row.
  const std::size_t w = 200, h = 100;
  // Both sides are below 256, so each coordinate fits in a byte without wrapping and a sampled
  // colour can be read back as a position.
  std::vector<std::uint8_t> frame(w * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      frame[(y * w + x) * 3] = static_cast<std::uint8_t>(x);
      frame[(y * w + x) * 3 + 1] = static_cast<std::uint8_t>(y);
    }
  std::vector<float> out(landmark_input_len, -1.0f);
  const Region region{0.5f, 0.5f, 0.5f, 0.5f, 0.0f};
  crop_transform(frame, w, h, region, out);
  // The −1 prefill would show any element the crop did not write.
  for (float v : out) ASSERT_GE(v, 0.0f);
  // The crop's centre is the frame's centre.
  const std::size_t centre = (112 * landmark_side + 112) * 3;
  // Column 112 of 224 across 100 pixels centred on x = 100: 0.2232 right of the centre, less the half pixel.
  EXPECT_NEAR(out[centre] * 255, 99.7232f, 0.01f);
  // The crop is 50 pixels high, so row 112 samples at 50 + 0.5 / 224 · 50 − 0.5 = 49.6116.
  EXPECT_NEAR(out[centre + 1] * 255, 49.6116f, 0.01f);

  // A landmark at the crop's centre comes back at the region's centre; rotated
  // by π/2 a point right of the centre lands below it.
  std::vector<float> raw(63, 112.0f);
  // 168 / 224 − 0.5 = 0.25 of the crop, times the region's 0.4, is 0.1. The quarter turn moves it
  // from x to y, giving 0.5 + 0.1 = 0.6.
  raw[3] = 168.0f;  // landmark 1: a quarter of the crop to the right
  raw[5] = 22.4f;
  const auto marks = project_landmarks(raw, Region{0.5f, 0.5f, 0.4f, 0.4f, half_pi_f});
  EXPECT_NEAR(marks[0].x, 0.5f, 1e-6);
  EXPECT_NEAR(marks[0].y, 0.5f, 1e-6);
  EXPECT_NEAR(marks[1].x, 0.5f, 1e-6);
  EXPECT_NEAR(marks[1].y, 0.6f, 1e-6);
  // The expected depth is 0.1: the two factors of 0.4 cancel for this region, so the case does not
  // tell them apart.
  EXPECT_NEAR(marks[1].z, 22.4f / 224 / 0.4f * 0.4f, 1e-6);
}

TEST(HandGeometry, RoiFromAnUprightHand) {
  // Wrist at the bottom, the middle finger's base straight above it.
  std::array<Landmark, 21> lm{};
  // Points not set below stay at the middle, inside the bounds of the others, so they cannot widen
  // the region.
  for (auto& p : lm) p = {0.5f, 0.5f, 0.0f};
  lm[0] = {0.5f, 0.8f, 0};
  lm[5] = {0.4f, 0.5f, 0};
  lm[13] = {0.6f, 0.5f, 0};
  lm[9] = {0.5f, 0.4f, 0};
  lm[17] = {0.65f, 0.55f, 0};
  lm[2] = {0.35f, 0.7f, 0};
  const std::size_t w = 400, h = 400;
  const auto r = roi_from_landmarks(std::span<const Landmark, 21>(lm), w, h);
  EXPECT_NEAR(r.rotation, 0.0f, 1e-6);
  // Bounds of the 12 points: x 0.35 … 0.65 (120 px), y 0.4 … 0.8 (160 px).
  EXPECT_NEAR(r.cx, 0.5f, 1e-5);
  // The centre moves up by a tenth of the longer side, 16 of 400 pixels, from 0.6 to 0.56. The
  // region is twice that side, 320 pixels or 0.8.
  EXPECT_NEAR(r.cy, 0.6f - 0.1f * 160 / 400, 1e-5);
  EXPECT_NEAR(r.width, 2.0f * 160 / 400, 1e-5);
  EXPECT_NEAR(r.height, 2.0f * 160 / 400, 1e-5);
}

TEST(HandGeometry, NormaliseKeepsAnglesInRange) {
  EXPECT_FLOAT_EQ(normalise(0.0f), 0.0f);
  EXPECT_NEAR(normalise(3 * half_pi_f), -half_pi_f, 1e-6);
  // −π stays −π and must not become π, so the lower end belongs to the range.
  EXPECT_NEAR(normalise(-pi_f), -pi_f, 1e-6);
}

}  // namespace
}  // namespace bx_player::hands::geom
