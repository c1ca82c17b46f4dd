// The process-wide sensing slots: the preview timing and scaling, the JPEG
// made once per stored frame, the calibration request read from a console's
// "calibrate_input" arguments.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "bx_player/audience/sensing/slots.hpp"

namespace bx_player::sensing {
namespace {

// A picture whose pixel (x, y) holds x % 256, y % 256 and (x + y) % 256.
std::vector<std::uint8_t> gradient(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      auto* p = &rgb[(y * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
    }
  return rgb;
}

class SensingSlots : public ::testing::Test {
 protected:
  void SetUp() override { reset_slots_for_tests(); }
  void TearDown() override { reset_slots_for_tests(); }
  void frame_at(std::int64_t now, std::uint64_t w, std::uint64_t h) {
    auto rgb = gradient(w, h);
    preview_frame_at(now, rgb.data(), rgb.size(), w, h);
  }
  // The stored frame's size without re-arming the preview.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stored(std::int64_t now) {
    auto f = take_preview_jpeg_at(now);
    if (!f) return std::nullopt;
    return std::pair{f->width, f->height};
  }
};

TEST_F(SensingSlots, StoresOnlyWhileWantedAndAtMostEvery60Ms) {
  // Nobody wants a preview: nothing is stored.
  frame_at(100000, 64, 48);
  EXPECT_FALSE(take_preview_jpeg_at(100000));  // arms until 103000
  struct Step {
    std::int64_t at;
    std::uint64_t width;  // a different width marks each frame
    std::optional<std::uint64_t> want_width;
  };
  const std::vector<Step> steps = {
      {100010, 10, 10},   // first store after the take
      {100069, 11, 10},   // 59 ms after it: dropped
      {100070, 12, 12},   // 60 ms: stored
      {102999, 13, 13},   // still wanted
      {103000, 14, 13},   // 60 ms not yet passed since 102999
      {103059, 15, 15},   // the deadline is at or after now: stored
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    frame_at(s.at, s.width, 4);
    auto f = take_preview_jpeg_at(s.at);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, *s.want_width);
  }
}

TEST_F(SensingSlots, LapseEmptiesOnceAndATakeReArms) {
  EXPECT_FALSE(take_preview_jpeg_at(5000));  // wanted until 8000
  frame_at(5000, 32, 8);
  frame_at(8000, 33, 8);  // still wanted at 8000
  // The lapse: the next frame empties the slot, later ones store nothing.
  frame_at(8001, 34, 8);
  frame_at(8100, 35, 8);
  EXPECT_FALSE(take_preview_jpeg_at(8200));  // nothing, but wanted again until 11200
  frame_at(8260, 36, 8);
  auto f = take_preview_jpeg_at(8300);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 36u);
  // reset_preview: empty at once and unwanted.
  reset_preview();
  frame_at(8400, 37, 8);
  EXPECT_FALSE(take_preview_jpeg_at(8500));
}

TEST_F(SensingSlots, ScalesToAtMost480WideByNearestNeighbour) {
  struct Case {
    std::uint64_t w, h, want_w, want_h;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 480, 270}, {320, 240, 320, 240}, {640, 1, 480, 1}, {481, 3, 480, 2}, {1, 1, 1, 1}};
  std::int64_t now = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    take_preview_jpeg_at(now);
    now += 100;
    auto src = gradient(c.w, c.h);
    preview_frame_at(now, src.data(), src.size(), c.w, c.h);
    auto f = take_preview_jpeg_at(now);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, c.want_w);
    EXPECT_EQ(f->height, c.want_h);
    ASSERT_EQ(f->rgb.size(), c.want_w * c.want_h * 3);
    // Every output pixel is the source pixel the rule names.
    for (std::uint64_t r = 0; r < c.want_h; r += std::max<std::uint64_t>(1, c.want_h / 7))
      for (std::uint64_t x = 0; x < c.want_w; x += std::max<std::uint64_t>(1, c.want_w / 9)) {
        const std::uint64_t sy = r * c.h / c.want_h, sx = x * c.w / c.want_w;
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(static_cast<std::uint8_t>(f->rgb[(r * c.want_w + x) * 3 + k]), src[(sy * c.w + sx) * 3 + k]);
      }
  }
}

TEST_F(SensingSlots, ShortOrEmptyFramesLeaveThePreviousFrame) {
  take_preview_jpeg_at(1000);
  frame_at(1000, 20, 10);
  auto rgb = gradient(30, 10);
  preview_frame_at(1100, rgb.data(), rgb.size() - 1, 30, 10);  // one byte short
  preview_frame_at(1200, rgb.data(), rgb.size(), 0, 10);
  preview_frame_at(1300, rgb.data(), rgb.size(), 30, 0);
  auto f = take_preview_jpeg_at(1400);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 20u);
  // Longer input is taken; the extra bytes are ignored.
  rgb.resize(rgb.size() + 17);
  preview_frame_at(1500, rgb.data(), rgb.size(), 30, 10);
  EXPECT_EQ(take_preview_jpeg_at(1500)->width, 30u);
}

TEST_F(SensingSlots, OneJpegObjectPerStoredFrame) {
  take_preview_jpeg_at(1000);
  frame_at(1000, 64, 48);
  auto a = take_preview_jpeg_at(1010);
  auto b = take_preview_jpeg_at(1020);
  ASSERT_TRUE(a && b && a->jpeg && b->jpeg);
  EXPECT_EQ(a->jpeg.get(), b->jpeg.get());
  // A real JPEG of the frame's size.
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(a->jpeg->data()), a->jpeg->size(), &w, &h,
                                &sub, &cs),
            0);
  tjDestroy(d);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  // A newer frame gets a JPEG of its own.
  frame_at(1100, 64, 48);
  auto c = take_preview_jpeg_at(1110);
  ASSERT_TRUE(c && c->jpeg);
  EXPECT_NE(c->jpeg.get(), a->jpeg.get());
  EXPECT_EQ(take_preview_jpeg_at(1120)->jpeg.get(), c->jpeg.get());
}

TEST(SensingRequest, TargetCanvasReadsTheConsolesArguments) {
  const std::string t128(128, 's');
  struct Case {
    const char* name;
    core_wasm::Json args;
    std::optional<core_wasm::Json> want;
  };
  using core_wasm::Json;
  const Json null = nullptr;
  const std::vector<Case> cases = {
      {"trimmed, with canvas and sensor",
       {{"target", "  st-1\t"}, {"canvas", {{"width", 1920}, {"height", 1080}}}, {"sensor_id", "sn-1"}},
       Json{{"canvas", {{"height", 1080.0}, {"width", 1920.0}}}, {"sensor_id", "sn-1"}, {"target", "st-1"}}},
      {"128 bytes", {{"target", t128}}, Json{{"canvas", null}, {"sensor_id", null}, {"target", t128}}},
      {"129 bytes after trimming", {{"target", " " + t128 + "s "}}, std::nullopt},
      {"empty", {{"target", ""}}, std::nullopt},
      {"white space only", {{"target", " \u3000 "}}, std::nullopt},
      {"not a text", {{"target", 5}}, std::nullopt},
      {"absent arguments", null, std::nullopt},
      {"zero height", {{"target", "a"}, {"canvas", {{"width", 1920}, {"height", 0}}}},
       Json{{"canvas", null}, {"sensor_id", null}, {"target", "a"}}},
      {"canvas as texts", {{"target", "a"}, {"canvas", {{"width", "1920"}, {"height", 1080}}}},
       Json{{"canvas", null}, {"sensor_id", null}, {"target", "a"}}},
      {"sensor_id 7", {{"target", "a"}, {"sensor_id", 7}}, Json{{"canvas", null}, {"sensor_id", null}, {"target", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = target_canvas(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(got->dump(), c.want->dump());  // floating-point members, keys in byte order
    }
  }
}

TEST(SensingRequest, TakeMovesTheRequestOut) {
  reset_slots_for_tests();
  request_calibration(core_wasm::Json{{"target", "old"}});
  request_calibration(core_wasm::Json{{"target", "new"}});
  auto first = take_calibration_request();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["target"], "new");
  EXPECT_FALSE(take_calibration_request());
  set_calibration(core_wasm::Json{{"areas", core_wasm::Json::array()}});
  EXPECT_EQ(calibration()->dump(), R"({"areas":[]})");
  set_calibration(std::nullopt);
  EXPECT_FALSE(calibration());
}

}  // namespace
}  // namespace bx_player::sensing
