// The hand tracker on scripted models: when the palm stage runs, how hands are
// kept, lost and labelled, and the landmark timing probe.
#include <gtest/gtest.h>

#include <limits>

#include "bx_player/audience/hands/hands.hpp"
#include "scripted_model.hpp"

namespace bx_player::hands {
namespace {

using testing::ScriptedModel;
using testing::tensor;

// Palm outputs with one palm per entry of `at` (anchor indices); upright palms 0.1 high.
ScriptedModel::Answer tracker_palms(std::vector<std::size_t> at) {
  // A score of -100 on all 2016 anchors keeps them out of the result; only the anchors in `at` are
  // raised to 10.
  std::vector<float> boxes(2016 * 18, 0.0f), scores(2016, -100.0f);
  for (std::size_t i : at) {
    scores[i] = 10.0f;
    float* row = boxes.data() + 18 * i;
    // Sizes are in pixels of the 192 by 192 palm input, so 19.2 / 192 gives the height of 0.1.
    row[2] = row[3] = 19.2f;
    // Keypoint k has its x at 4 + 2k and its y at 5 + 2k. Both x offsets stay 0, so the line from
    // keypoint 0 to keypoint 2 is vertical, which makes the palm upright.
    row[5] = 9.6f;   // keypoint 0 below the centre
    row[9] = -9.6f;  // keypoint 2 above it
  }
  return std::vector<Tensor>{tensor({1, 2016, 18}, boxes), tensor({1, 2016, 1}, scores)};
}

// A landmark answer: an upright hand filling the middle of the crop.
ScriptedModel::Answer tracker_marks(float presence, float handedness) {
  std::vector<float> raw(63);
  for (std::size_t k = 0; k < 21; ++k) {
    // Points lie on a grid of five columns inside the 224 by 224 crop: k = 7 lands at x = 80 + 2 *
    // 16 = 112, y = 60 + 1 * 25 = 85. The lowest row, k = 20, is at y = 160.
    raw[3 * k] = 80.0f + static_cast<float>(k % 5) * 16.0f;
    raw[3 * k + 1] = 60.0f + static_cast<float>(k / 5) * 25.0f;
    raw[3 * k + 2] = 0.0f;
  }
  // Replaces the grid position of point 0, (80, 60), with one centred in the crop and below all
  // other points.
  raw[0] = 112.0f;  // wrist at the bottom
  raw[1] = 180.0f;
  return std::vector<Tensor>{tensor({1, 63}, raw), tensor({1, 1}, {presence}), tensor({1, 1}, {handedness}),
                             tensor({1, 63}, raw)};
}

// The scripted answers read the rig's fields at each model call, so a test changes what the next
// step sees by assigning to a field. The lambdas hold `this`: the rig has to stay where it was
// built and outlive the use of its trackers.
struct TrackerRig {
  std::shared_ptr<ScriptedModel> palm, marks;
  std::vector<std::size_t> palms_at{300};
  float presence = 0.9f, handedness = 0.8f;
  // Only the size matters here (64 * 48 pixels of 3 bytes), since the scripted models ignore their
  // input.
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(64 * 48 * 3, 128);

  TrackerRig() {
    palm = std::make_shared<ScriptedModel>([this](auto, auto) { return tracker_palms(palms_at); });
    marks = std::make_shared<ScriptedModel>([this](auto, auto) { return tracker_marks(presence, handedness); });
  }
  Tracker tracker(std::size_t max_hands, std::uint32_t every) {
    HandModels m;
    m.anchors = geom::anchors();
    // The models are shared with the tracker, so `palm->calls()` and `marks->shapes` on the rig
    // show what the tracker asked for.
    m.palm = palm;
    m.landmarks = marks;
    return Tracker(std::move(m), max_hands, every);
  }
  // An error is recorded as a non-fatal failure and answered with an empty result, so the calling
  // test runs on to its own checks.
  FrameHands step(Tracker& t) {
    auto r = track_landmarks(t, frame.data(), frame.size(), 64, 48);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : FrameHands{};
  }
};

TEST(HandTracker, EmptyOrShortFramesAnswerNothing) {
  TrackerRig rig;
  auto t = rig.tracker(1, 1);
  // The second case is one byte short of a 64 by 48 picture: 9215 bytes instead of 9216.
  for (auto [w, h, len] : {std::tuple<std::size_t, std::size_t, std::size_t>{0, 0, 0},
                           {64, 48, 64 * 48 * 3 - 1}}) {
    auto r = track_landmarks(t, rig.frame.data(), len, w, h);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->hands.empty());
    EXPECT_EQ(r->total_ms, 0.0);
    EXPECT_FALSE(r->palm_ran);
  }
  // Refused frames are not counted, so they do not advance the palm cadence either.
  EXPECT_EQ(t.frames, 0u);
  EXPECT_EQ(rig.palm->calls(), 0u);
}

TEST(HandTracker, FindsThenFollowsAHandWithoutThePalmStage) {
  TrackerRig rig;
  auto t = rig.tracker(1, 1);
  auto first = rig.step(t);
  ASSERT_EQ(first.hands.size(), 1u);
  EXPECT_TRUE(first.palm_ran);
  EXPECT_EQ(rig.palm->shapes[0], (std::vector<std::int64_t>{1, 192, 192, 3}));
  EXPECT_EQ(rig.marks->shapes[0], (std::vector<std::int64_t>{1, 224, 224, 3}));
  auto second = rig.step(t);
  ASSERT_EQ(second.hands.size(), 1u);
  // `detect_every` is 1 here, yet the palm stage is skipped: the one wanted hand is already
  // tracked, and its kept region feeds the landmark stage.
  EXPECT_FALSE(second.palm_ran);
  EXPECT_EQ(second.palm_ms, 0.0);
  EXPECT_EQ(rig.palm->calls(), 1u);
  EXPECT_EQ(t.regions.size(), 1u);
}

TEST(HandTracker, MaxHandsIsClampedToOneOrTwo) {
  // Two palms are on offer in both cases, so the count of hands shows the clamp: 0 becomes 1 and 5
  // becomes 2.
  for (auto [asked, kept] : {std::pair<std::size_t, std::size_t>{0, 1}, {5, 2}}) {
    TrackerRig rig;
    rig.palms_at = {300, 1500};  // two palms far apart
    auto t = rig.tracker(asked, 1);
    EXPECT_EQ(rig.step(t).hands.size(), kept) << asked;
  }
}

TEST(HandTracker, PalmCadenceWhileAHandIsMissing) {
  // Two hands wanted, one tracked: with detect_every 3 the palm stage runs
  // only on frames 3 and 6 (it finds nothing more after the first frame).
  TrackerRig rig;
  auto t = rig.tracker(2, 3);
  std::vector<bool> ran;
  for (int i = 0; i < 6; ++i) {
    ran.push_back(rig.step(t).palm_ran);
    // From the second frame on the palm model finds nothing, so one hand stays missing and the
    // cadence alone decides when the stage runs.
    rig.palms_at.clear();
  }
  // Frame 1 is no multiple of 3 but runs because nothing is tracked yet.
  EXPECT_EQ(ran, (std::vector<bool>{true, false, true, false, false, true}));
  EXPECT_EQ(t.regions.size(), 1u);

  // Two tracked hands: the palm stage never runs.
  TrackerRig both;
  both.palms_at = {300, 1500};
  auto t2 = both.tracker(2, 1);
  EXPECT_TRUE(both.step(t2).palm_ran);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(both.step(t2).palm_ran);
  EXPECT_EQ(t2.regions.size(), 2u);
}

TEST(HandTracker, AnOverlappingPalmIsNotASecondHand) {
  // Palms two cells apart barely overlap (not merged), but their hand regions
  // overlap by more than half: one hand.
  TrackerRig rig;
  rig.palms_at = {300, 304};
  auto t = rig.tracker(2, 1);
  EXPECT_EQ(rig.step(t).hands.size(), 1u);
}

TEST(HandTracker, ALowPresenceLosesTheHand) {
  TrackerRig rig;
  auto t = rig.tracker(1, 1);
  rig.step(t);
  // Presence of 0.49 drops the hand while 0.9 keeps it. With the region gone, the next step has to
  // start from the palm stage again.
  rig.presence = 0.49f;
  EXPECT_TRUE(rig.step(t).hands.empty());
  EXPECT_TRUE(t.regions.empty());
  rig.presence = 0.9f;
  EXPECT_TRUE(rig.step(t).palm_ran);
}

TEST(HandTracker, HandednessLabels) {
  struct Case {
    float value;
    const char* label;
    float score;
  };
  // The score belongs to the chosen label: "Right" keeps the value, "Left" takes 1 - value, so 0.2
  // gives 0.8. Exactly 0.5 still counts as "Left".
  for (const Case c : {Case{0.5f, "Left", 0.5f}, Case{0.8f, "Right", 0.8f}, Case{0.2f, "Left", 0.8f}}) {
    TrackerRig rig;
    rig.handedness = c.value;
    auto t = rig.tracker(1, 1);
    auto r = rig.step(t);
    ASSERT_EQ(r.hands.size(), 1u);
    EXPECT_STREQ(r.hands[0].handedness, c.label);
    EXPECT_FLOAT_EQ(r.hands[0].score, c.score);
    EXPECT_FLOAT_EQ(r.hands[0].presence, 0.9f);
  }
}

TEST(HandTracker, ErrorsEndTheStepAndKeepTheRegions) {
  TrackerRig rig;
  auto t = rig.tracker(1, 1);
  rig.step(t);
  const auto regions = t.regions.size();
  auto failing = std::make_shared<ScriptedModel>(
      [](auto, auto) { return ScriptedModel::Answer::failure("the engine broke"); });
  // Swapped after a good step: the tracked region makes the palm stage unnecessary, so the error
  // comes from the landmark stage.
  t.models.landmarks = failing;
  auto r = track_landmarks(t, rig.frame.data(), rig.frame.size(), 64, 48);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the engine broke");
  EXPECT_EQ(t.regions.size(), regions);
  // The failed frame is counted, although its regions are left as they were.
  EXPECT_EQ(t.frames, 2u);
}

TEST(HandTracker, TimingProbeAnswersTheMedian) {
  struct Case {
    std::size_t runs;
    std::vector<int> ms;
    double want;
  };
  // An even count takes the upper middle value, not a mean: 10, 20, 30, 40 gives 30. Zero runs are
  // treated as one.
  for (const auto& c : {Case{4, {10, 30, 20, 40}, 30.0}, Case{0, {7}, 7.0}, Case{3, {50, 41, 39}, 41.0}}) {
    TrackerRig rig;
    auto t = rig.tracker(1, 1);
    // A clock that moves by the scripted time across each run.
    auto now = std::chrono::steady_clock::time_point{};
    std::size_t reads = 0;
    auto clock = [&] {
      // Relies on two clock reads a run: even reads start a run, odd reads end it. Read 3 ends the
      // second run and adds ms[1].
      if (reads % 2 == 1) now += std::chrono::milliseconds(c.ms[reads / 2]);
      ++reads;
      return now;
    };
    auto r = time_landmarks(t, c.runs, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r.value(), c.want);
    EXPECT_EQ(rig.marks->calls(), c.ms.size());
    EXPECT_EQ(rig.marks->inputs.back()[1234], 0.5f);
  }
}

TEST(HandJson, RoundsAndWritesNullForNonFinite) {
  HandResult hand;
  // Coordinates keep six decimals, so 1e-7 becomes 0; the score keeps four.
  hand.landmarks[0] = {0.12345675f, -0.5f, 1e-7f};
  hand.landmarks[1] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
  hand.handedness = "Right";
  hand.score = 0.87654f;
  const auto j = landmarks_json(hand);
  EXPECT_EQ(j["handedness"], "Right");
  EXPECT_DOUBLE_EQ(j["score"].get<double>(), 0.8765);
  EXPECT_DOUBLE_EQ(j["landmarks"][0][0].get<double>(), 0.123457);
  EXPECT_DOUBLE_EQ(j["landmarks"][0][2].get<double>(), 0.0);
  EXPECT_TRUE(j["landmarks"][1][0].is_null());
  EXPECT_EQ(j["landmarks"].size(), 21u);
  EXPECT_EQ(j.dump().find("\"handedness\""), 1u);  // members in byte order

  const std::vector<HandResult> hands{hand, hand, hand};
  const auto full = collect_pointers(hands, 2, true);
  ASSERT_EQ(full.size(), 2u);
  // This comparison can hold because the NaN was written as null; a NaN would not equal itself.
  EXPECT_EQ(full[0], j);
  const auto bare = collect_pointers(hands, 5, false);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[0], j["landmarks"]);
}

}  // namespace
}  // namespace bx_player::hands
