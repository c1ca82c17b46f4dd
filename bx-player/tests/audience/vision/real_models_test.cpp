// The embedded models on real photos (Debian's opencv-doc): faces on the face
// photos, one hand on each hand photo followed without the palm stage, and
// nothing on black frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bx_player/audience/hands/hands.hpp"
#include "bx_player/audience/detect.hpp"
#include "bx_player/print/compose.hpp"

namespace bx_player {
namespace {

namespace fs = std::filesystem;

const fs::path real_photos = "/usr/share/doc/opencv-doc/opencv4/html";

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, so the
// failure shows up in the caller's decoding step.
std::string real_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RealPhoto {
  std::vector<std::uint8_t> rgb;
  std::size_t width = 0, height = 0;
};

// Decodes a photo to RGBA and packs it as tight RGB. A bad picture is recorded with EXPECT, since
// ASSERT can't be used in a function that returns a value, and the caller goes on with an empty 0
// by 0 photo.
RealPhoto real_photo(const std::string& name) {
  const auto bytes = real_read(real_photos / name);
  auto pic = print::compose::load_picture(bytes);
  EXPECT_TRUE(pic.ok()) << name;
  RealPhoto out;
  if (!pic.ok()) return out;
  out.width = pic->width;
  out.height = pic->height;
  out.rgb.resize(out.width * out.height * 3);
  // Drops the alpha byte: pixel 2 is read from bytes 8 to 10 and written to bytes 6 to 8.
  for (std::size_t i = 0; i < out.width * out.height; ++i)
    for (std::size_t c = 0; c < 3; ++c) out.rgb[i * 3 + c] = pic->rgba[i * 4 + c];
  return out;
}

class RealModels : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so one absent photo skips the whole fixture,
  // the tests that open no photo included.
  void SetUp() override {
    for (const char* f : {"face_swapped.jpg", "julia_facedetect_sample.jpg", "handSrc.jpg", "handDst.jpg"})
      if (!fs::exists(real_photos / f)) GTEST_SKIP() << "needs the photos of opencv-doc (scripts/install-deps)";
  }
};

// Pins the outputs by position: 896 rows of 16 box values first, then one score per row. The
// scripted face model in threads_test.cpp answers with the same shapes in the same order.
TEST_F(RealModels, FaceOutputsComeInGraphOrder) {
  auto model = hands::load_model(hands::embedded_model(hands::EmbeddedModel::face_detector));
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ((*model)->input_shape(), (std::vector<std::int64_t>{1, 3, 128, 128}));
  std::vector<float> input(3 * 128 * 128, 0.0f);
  const std::int64_t shape[] = {1, 3, 128, 128};
  auto outs = (*model)->run(input, shape);
  ASSERT_TRUE(outs.ok()) << outs.error();
  ASSERT_EQ(outs->size(), 2u);
  EXPECT_EQ(outs->at(0).shape, (std::vector<std::int64_t>{1, 896, 16}));
  EXPECT_EQ(outs->at(1).shape, (std::vector<std::int64_t>{1, 896, 1}));
}

TEST_F(RealModels, AFaceOnEachFacePhotoAndNoneOnBlack) {
  auto detector = presence::load_face_model();
  ASSERT_TRUE(detector.ok()) << detector.error();
  EXPECT_TRUE(detector->planar);
  struct Case {
    const char* file;
    double x_lo, x_hi, y_lo, y_hi;  // where the face's centre lies
  };
  for (const Case c : {Case{"face_swapped.jpg", 0.35, 0.65, 0.25, 0.6},
                       Case{"julia_facedetect_sample.jpg", 0.35, 0.62, 0.18, 0.4}}) {
    const auto photo = real_photo(c.file);
    auto faces = presence::decode_faces(*detector, photo.rgb.data(), photo.rgb.size(), photo.width, photo.height);
    ASSERT_TRUE(faces.ok()) << faces.error();
    ASSERT_FALSE(faces->empty()) << c.file;
    const auto& f = faces->front();
    EXPECT_GE(f.score, 0.8) << c.file;
    const double cx = f.x + f.width / 2, cy = f.y + f.height / 2;
    EXPECT_TRUE(cx > c.x_lo && cx < c.x_hi && cy > c.y_lo && cy < c.y_hi)
        << c.file << " face at " << cx << "," << cy << " size " << f.width << "x" << f.height;
    // Two layers: the result says whether the look worked, the optional inside it whether a face
    // was found. Hence the double dereference.
    auto share = presence::detect_faces(*detector, photo.rgb.data(), photo.rgb.size(), photo.width, photo.height);
    ASSERT_TRUE(share.ok());
    ASSERT_TRUE(share->has_value());
    EXPECT_GT(**share, 0.05);
    EXPECT_LE(**share, 1.0);

    // The same photo as a still, and through the booth's detector.
    const auto jpeg = real_read(real_photos / c.file);
    // Takes the encoded file, not pixels, and the width it reports must agree with the photo
    // decoded above.
    const auto still = presence::faces_in_still(
        std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()), *detector);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, photo.width);
    EXPECT_FALSE(still->faces.empty());
    // A new slot for each photo. The detector takes ownership of its own copy of the bytes, and
    // its faces must equal those of the direct call exactly, not within a tolerance.
    presence::BoothSlot slot;
    const auto boxed = presence::run_face_detector_boxed(
        slot, std::make_unique<const std::vector<std::uint8_t>>(jpeg.begin(), jpeg.end()));
    ASSERT_TRUE(boxed);
    EXPECT_EQ(boxed->faces, still->faces);
  }
  // A black frame is a success without a face: decode_faces gives an empty list and detect_faces
  // an empty optional, neither an error.
  const std::vector<std::uint8_t> black(640 * 480 * 3, 0);
  auto none = presence::decode_faces(*detector, black.data(), black.size(), 640, 480);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto no_share = presence::detect_faces(*detector, black.data(), black.size(), 640, 480);
  ASSERT_TRUE(no_share.ok());
  EXPECT_FALSE(no_share->has_value());
}

TEST_F(RealModels, OneHandOnEachHandPhotoFollowedThenDropped) {
  for (bool lite : {false, true}) {
    auto models = hands::load_models(lite);
    ASSERT_TRUE(models.ok()) << models.error();
    EXPECT_EQ(models->lite, lite);
    EXPECT_GT(models->load_ms, 0.0);
    struct Case {
      const char* file;
      double x_hi, y_lo, y_hi;  // the wrist lies at the left edge
    };
    for (const Case c : {Case{"handSrc.jpg", 0.3, 0.4, 1.0}, Case{"handDst.jpg", 0.3, 0.1, 0.75}}) {
      // A new tracker has no region to follow, so the first look has to run the palm stage. The
      // three looks below share it, and their order matters: find, follow, lose.
      hands::Tracker tracker(*models, 1, 1);
      const auto photo = real_photo(c.file);
      auto first = hands::track_landmarks(tracker, photo.rgb.data(), photo.rgb.size(), photo.width, photo.height);
      ASSERT_TRUE(first.ok()) << first.error();
      ASSERT_EQ(first->hands.size(), 1u) << c.file << (lite ? " lite" : " full");
      EXPECT_TRUE(first->palm_ran);
      const auto& hand = first->hands[0];
      EXPECT_GE(hand.presence, 0.9f) << c.file;
      // Landmark coordinates are fractions of the picture; the wrist may fall slightly outside it,
      // hence the lower bound of -0.1.
      const auto wrist = hand.landmarks[0];
      EXPECT_TRUE(wrist[0] > -0.1 && wrist[0] < c.x_hi && wrist[1] > c.y_lo && wrist[1] < c.y_hi)
          << c.file << " wrist at " << wrist[0] << "," << wrist[1];
      // The middle finger's tip lies right of the wrist: the fingers point right.
      EXPECT_GT(hand.landmarks[12][0], wrist[0] + 0.3f) << c.file;

      auto again = hands::track_landmarks(tracker, photo.rgb.data(), photo.rgb.size(), photo.width, photo.height);
      ASSERT_TRUE(again.ok());
      EXPECT_FALSE(again->palm_ran);
      EXPECT_EQ(again->hands.size(), 1u) << c.file;

      // Same size as the photo, so only the content changes: the hand is lost and its region must
      // be dropped with it.
      const std::vector<std::uint8_t> black(photo.rgb.size(), 0);
      auto dark = hands::track_landmarks(tracker, black.data(), black.size(), photo.width, photo.height);
      ASSERT_TRUE(dark.ok());
      EXPECT_TRUE(dark->hands.empty());
      EXPECT_TRUE(tracker.regions.empty());
    }
  }
}

TEST_F(RealModels, TimingProbeRunsTheLandmarkModel) {
  auto models = hands::load_models(true);
  ASSERT_TRUE(models.ok());
  hands::Tracker tracker(*models, 1, 1);
  // Needs no frame from the caller. Only a positive time is expected, because the speed depends on
  // the machine.
  auto ms = hands::time_landmarks(tracker, 3);
  ASSERT_TRUE(ms.ok()) << ms.error();
  EXPECT_GT(ms.value(), 0.0);
}

}  // namespace
}  // namespace bx_player
