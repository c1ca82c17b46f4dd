// Frame functions of the camera: YUV to RGB, resize into a box, JPEG ladder.
#include <gtest/gtest.h>

#include "bx_player/audience/camera/frames.hpp"

namespace bx_player::camera {
namespace {

std::vector<std::uint8_t> yuv_of(std::size_t w, std::size_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  std::vector<std::uint8_t> out(w * h, y);
  out.insert(out.end(), (w * h) / 4, u);
  out.insert(out.end(), (w * h) / 4, v);
  return out;
}

TEST(Yuv420pToRgb, LimitedRangeCorners) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 3> rgb;
  } cases[] = {
      {16, 128, 128, {0, 0, 0}},
      {235, 128, 128, {255, 255, 255}},
      {81, 90, 240, {255, 0, 0}},
      {126, 128, 128, {128, 128, 128}},  // (298 × 126 − 4640) >> 8 = 128
  };
  for (const auto& c : cases) {
    const auto yuv = yuv_of(2, 2, c.y, c.u, c.v);
    std::vector<std::uint8_t> rgb(12, 7);
    yuv420p_to_rgb(yuv, rgb, 2, 2);
    for (int p = 0; p < 4; ++p)
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(rgb[p * 3 + ch], c.rgb[ch]) << int(c.y) << " px " << p;
  }
}

TEST(Yuv420pToRgb, ChromaIsSharedByEachTwoByTwoBlock) {
  // 4 × 2: two chroma pairs; the left block grey, the right block red.
  std::vector<std::uint8_t> yuv = {81, 81, 81, 81, 81, 81, 81, 81, 128, 90, 128, 240};
  std::vector<std::uint8_t> rgb(24);
  yuv420p_to_rgb(yuv, rgb, 4, 2);
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(rgb[row * 12 + 0], rgb[row * 12 + 3]);  // left pair alike
    EXPECT_EQ(rgb[row * 12 + 6], 255);                 // right pair red
    EXPECT_EQ(rgb[row * 12 + 7], 0);
  }
  EXPECT_EQ(rgb[0], 76);  // (298 × 81 − 4640) >> 8
}

TEST(Yuv420pToRgb, EvenAndOddSizesFollowTheFormulaPixelByPixel) {
  for (const auto [w, h] : {std::pair<std::size_t, std::size_t>{6, 4}, {5, 3}, {2, 2}}) {
    const std::size_t area = w * h;
    std::vector<std::uint8_t> yuv(area + 2 * (area / 4));
    std::uint32_t seed = 7;
    for (auto& b : yuv) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    std::vector<std::uint8_t> rgb(area * 3);
    yuv420p_to_rgb(yuv, rgb, w, h);
    auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t j = 0; j < w; ++j) {
        const std::size_t k = (i / 2) * (w / 2) + j / 2;
        const int u = (k < area / 4 ? yuv[area + k] : 128) - 128;
        const int v = (k < area / 4 ? yuv[area + area / 4 + k] : 128) - 128;
        const int c = 298 * yuv[i * w + j] - 4640;
        const std::uint8_t* px = &rgb[(i * w + j) * 3];
        EXPECT_EQ(px[0], clamp((c + 409 * v) >> 8)) << w << "x" << h << " " << i << "," << j;
        EXPECT_EQ(px[1], clamp((c - 100 * u - 208 * v) >> 8));
        EXPECT_EQ(px[2], clamp((c + 516 * u) >> 8));
      }
  }
}

TEST(Yuv420pToRgb, ZeroWidthWritesNothing) {
  std::vector<std::uint8_t> rgb(3, 9);
  yuv420p_to_rgb({}, rgb, 0, 1);
  EXPECT_EQ(rgb[0], 9);
}

TEST(ResizeRgb, TwoByTwoIntoFourByTwo) {
  // Rows: red, green on top; blue, white below.
  const std::vector<std::uint8_t> src = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  std::vector<std::uint8_t> fit(4 * 2 * 3, 0);
  resize_rgb(src, 2, 2, {4, 2, 0, false}, fit);
  for (int row = 0; row < 2; ++row) {
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(fit[row * 12 + ch], 0) << "first column black";
      EXPECT_EQ(fit[row * 12 + 9 + ch], 0) << "last column black";
      EXPECT_EQ(fit[row * 12 + 3 + ch], src[row * 6 + ch]);
      EXPECT_EQ(fit[row * 12 + 6 + ch], src[row * 6 + 3 + ch]);
    }
  }
  std::vector<std::uint8_t> cover(4 * 2 * 3, 0);
  resize_rgb(src, 2, 2, {4, 2, 0, true}, cover);
  // Scale 2: rows sample fy = 0.25 and 0.75 between the two source rows.
  // Column 0 is the red/blue column: 0.75 × red + 0.25 × blue on the first row.
  EXPECT_EQ(cover[0], 191);  // round(255 × 0.75)
  EXPECT_EQ(cover[2], 64);   // round(255 × 0.25)
  EXPECT_EQ(cover[12 + 0], 64);
  EXPECT_EQ(cover[12 + 2], 191);
  for (std::size_t p = 0; p < 8; ++p)
    EXPECT_GT(int(cover[p * 3]) + cover[p * 3 + 1] + cover[p * 3 + 2], 0) << "no black pixel " << p;
}

TEST(ResizeRgb, EveryPixelFollowsTheFormula) {
  // The formula written out plainly, against the resize on random pictures.
  auto reference = [](const std::vector<std::uint8_t>& src, std::size_t sw, std::size_t sh, std::size_t tw,
                      std::size_t th, bool cover) {
    std::vector<std::uint8_t> out(tw * th * 3, 0);
    const float sx = float(tw) / float(sw), sy = float(th) / float(sh);
    const float s = cover ? std::max(sx, sy) : std::min(sx, sy);
    for (std::size_t y = 0; y < th; ++y) {
      const float fy = ((float(y) + 0.5f) - (float(th) - s * float(sh)) * 0.5f) / s - 0.5f;
      if (fy < -0.5f || fy > float(sh) - 0.5f) continue;
      const float cy = std::clamp(fy, 0.0f, float(sh - 1));
      const auto y0 = std::size_t(std::floor(cy)), y1 = std::min(y0 + 1, sh - 1);
      const float wy = cy - float(y0);
      for (std::size_t x = 0; x < tw; ++x) {
        const float fx = ((float(x) + 0.5f) - (float(tw) - s * float(sw)) * 0.5f) / s - 0.5f;
        if (fx < -0.5f || fx > float(sw) - 0.5f) continue;
        const float cx = std::clamp(fx, 0.0f, float(sw - 1));
        const auto x0 = std::size_t(std::floor(cx)), x1 = std::min(x0 + 1, sw - 1);
        const float wx = cx - float(x0);
        for (int ch = 0; ch < 3; ++ch) {
          auto p = [&](std::size_t xx, std::size_t yy) { return float(src[(yy * sw + xx) * 3 + ch]); };
          const float v = (p(x0, y0) * (1 - wx) + p(x1, y0) * wx) * (1 - wy) + (p(x0, y1) * (1 - wx) + p(x1, y1) * wx) * wy;
          out[(y * tw + x) * 3 + ch] = std::uint8_t(std::clamp(std::round(v), 0.0f, 255.0f));
        }
      }
    }
    return out;
  };
  std::uint32_t seed = 3;
  struct Case { std::size_t sw, sh, tw, th; } cases[] = {{7, 5, 4, 3}, {3, 2, 8, 5}, {16, 9, 6, 6}, {5, 5, 9, 2}};
  for (const auto& c : cases)
    for (const bool cover : {false, true}) {
      std::vector<std::uint8_t> src(c.sw * c.sh * 3);
      for (auto& b : src) b = std::uint8_t((seed = seed * 1103515245 + 12345) >> 24);
      std::vector<std::uint8_t> dst(c.tw * c.th * 3, 0);
      resize_rgb(src, c.sw, c.sh, CaptureRequest{c.tw, c.th, 0, cover}, dst);
      EXPECT_EQ(dst, reference(src, c.sw, c.sh, c.tw, c.th, cover)) << c.sw << "x" << c.sh << " cover " << cover;
    }
}

TEST(ResizeRgb, EqualSizesCopyAndEmptyTargetsWriteNothing) {
  std::vector<std::uint8_t> src(5 * 3 * 3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> dst(src.size(), 0);
  resize_rgb(src, 5, 3, {5, 3, 0, true}, dst);
  EXPECT_EQ(dst, src);
  std::vector<std::uint8_t> none(3, 42);
  resize_rgb(src, 5, 3, {0, 1, 0, false}, none);
  EXPECT_EQ(none[0], 42);
}

TEST(ResizeRgb, SampleOnTheEdgeIsInside) {
  // 1 × 1 into 2 × 1 without cover: scale min(2, 1) = 1; the columns sample
  // f = −0.5 and 0.5, the first exactly on the edge: both inside, not black.
  const std::vector<std::uint8_t> src = {10, 20, 30};
  std::vector<std::uint8_t> dst(6, 0);
  resize_rgb(src, 1, 1, {2, 1, 0, false}, dst);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30}));
}

// Width and height from the baseline frame header (SOF0).
std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  for (std::size_t i = 2; i + 8 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    const int marker = jpeg[i + 1];
    const std::size_t len = (jpeg[i + 2] << 8) | jpeg[i + 3];
    if (marker == 0xC0) return {(jpeg[i + 7] << 8) | jpeg[i + 8], (jpeg[i + 5] << 8) | jpeg[i + 6]};
    i += 2 + len;
  }
  return {-1, -1};
}

std::vector<std::uint8_t> noise(std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out(w * h * 3);
  std::uint32_t s = 12345;
  for (auto& b : out) {
    s = s * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(s >> 16);
  }
  return out;
}

TEST(EncodeJpeg, SizesAlongTheLongerSide) {
  struct Case {
    std::size_t w, h, max;
    int ew, eh;
  } cases[] = {
      {1920, 1080, 640, 640, 360},
      {3000, 3, 640, 640, 2},  // the height rounds to 1, which becomes 2
      {640, 480, 640, 640, 480},
      {641, 481, 640, 640, 480},  // 480.25 rounds to 480
      {101, 51, 2048, 101, 51},  // small pictures keep their odd size
  };
  const int q[] = {70};
  for (const auto& c : cases) {
    const auto rgb = std::vector<std::uint8_t>(c.w * c.h * 3, 120);
    const auto jpeg = encode_jpeg(rgb, c.w, c.h, c.max, q, std::nullopt);
    ASSERT_TRUE(jpeg) << c.w << "x" << c.h;
    EXPECT_EQ(jpeg_size(*jpeg), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
  }
}

TEST(EncodeJpeg, RefusalsAndTheLadder) {
  const int q[] = {70, 55, 40};
  const auto rgb = noise(640, 480);
  EXPECT_FALSE(encode_jpeg(rgb, 0, 480, 640, q, std::nullopt));
  EXPECT_FALSE(encode_jpeg(std::span(rgb).first(100), 640, 480, 640, q, std::nullopt));
  // Noise at quality 40 is still far above the preview's 98,304 bytes.
  EXPECT_FALSE(encode_jpeg(rgb, 640, 480, 640, q, 98'304));
  // A cap between the sizes of quality 70 and quality 40 answers a lower rung.
  const auto q70 = encode_jpeg(rgb, 640, 480, 640, std::span(q).first(1), std::nullopt);
  const int only40[] = {40};
  const auto q40 = encode_jpeg(rgb, 640, 480, 640, only40, std::nullopt);
  ASSERT_TRUE(q70 && q40);
  ASSERT_LT(q40->size(), q70->size());
  const auto laddered = encode_jpeg(rgb, 640, 480, 640, q, q40->size());
  ASSERT_TRUE(laddered);
  EXPECT_EQ(laddered->size(), q40->size());
  EXPECT_EQ((*laddered)[0], 0xFF);
  EXPECT_EQ((*laddered)[1], 0xD8);
}

using Size = std::pair<std::size_t, std::size_t>;

TEST(SmallFrameSize, LongerSideAtMost320) {
  EXPECT_EQ(small_frame_size(1920, 1080), Size(320, 180));
  EXPECT_EQ(small_frame_size(320, 240), Size(320, 240));
  EXPECT_EQ(small_frame_size(0, 240), Size(0, 0));
  EXPECT_EQ(small_frame_size(3000, 3), Size(320, 2));
}

}  // namespace
}  // namespace bx_player::camera
