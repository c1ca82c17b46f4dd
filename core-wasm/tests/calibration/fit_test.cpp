// The fitting operations: active box and reach, face share, tilt range and
// pinch thresholds, through the core's entry.

#include <gtest/gtest.h>

#include <cmath>

#include "core_wasm/hand/calibration.hpp"
#include "helpers.hpp"

namespace core_wasm::calibration_test {
namespace {

// Repeats one point n times. With no spread in the samples, the results depend only on the count
// and on the limits.
Json points(int n, double x, double y) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back({x, y});
  return a;
}

// ---------------------------------------------------------------- shared numbers

TEST(CalibrationNumbers, RoundsHalvesAwayFromZeroInPlainDoubles) {
  // This value arises in the pinch fit: 0.12 + 0.5 * (0.925 - 0.12). Scaled by 1000 it lies just
  // above 522.5 and rounds to 523.
  EXPECT_EQ(calibration::round_to(0.5225000000000001, 3), 0.523);
  EXPECT_EQ(calibration::round_to(-0.0005, 3), -0.001);
  EXPECT_EQ(calibration::round_to(2.5, 0), 3.0);
  EXPECT_EQ(calibration::round_to(1e300, 3), 1e300);  // already whole: not scaled into infinity
}

TEST(CalibrationNumbers, QuantileAndMedian) {
  // An empty list gives 0, not an error, so callers that need to tell "no data" apart must check
  // the count themselves.
  EXPECT_EQ(calibration::quantile({}, 0.5), 0.0);
  EXPECT_EQ(calibration::quantile({3, 1, 2}, 0.25), 2.0);  // index 0.5 rounds away from zero to 1
  // The input need not be sorted: the index is taken in sorted order, here 1.0 * 2 = 2, the
  // largest value.
  EXPECT_EQ(calibration::quantile({3, 1, 2}, 1.0), 3.0);
  EXPECT_EQ(calibration::median({}), 0.0);
  EXPECT_EQ(calibration::median({7}), 7.0);
  EXPECT_EQ(calibration::median({3, 1, 2}), 2.0);
  // With an even count the two middle values 2 and 3 are averaged.
  EXPECT_EQ(calibration::median({4, 1, 3, 2}), 2.5);
}

// ---------------------------------------------------------------- calibration.box

TEST(CalibrationBox, NinePointsGiveNullTenGiveABox) {
  // The minimum is ten points, and below it the whole answer is null, not merely the box.
  EXPECT_TRUE(answer("calibration.box", {{"points", points(9, 0.5, 0.5)}}).is_null());
  // The members are margins from the edges of the picture. Even for a single spot the box is not
  // empty: 1 - 2 * 0.435 leaves 0.13 each way.
  EXPECT_EQ(text(answer("calibration.box", {{"points", points(10, 0.5, 0.5)}})),
            R"({"box":{"bottom":0.435,"left":0.435,"right":0.435,"top":0.435},"reach":null})");
}

TEST(CalibrationBox, DiagonalSweepOpensTheWholePicture) {
  Json pts = Json::array();
  for (int i = 0; i < 100; ++i) pts.push_back({i / 99.0, i / 99.0});
  // With no margins the whole picture counts. The reach is that size in palms: 1 * (16/9) / 0.1 =
  // 17.778 across and 1 / 0.1 = 10 down.
  EXPECT_EQ(text(answer("calibration.box", {{"points", pts}, {"palms", {0.1}}, {"aspect", 16.0 / 9.0}})),
            R"({"box":{"bottom":0.0,"left":0.0,"right":0.0,"top":0.0},"reach":{"palm":0.1,"x":17.778,"y":10.0}})");
}

TEST(CalibrationBox, MarginsAreHeldWithinTheirRange) {
  Json a = answer("calibration.box", {{"points", points(10, 0.98, 0.5)}});
  // Points near the right edge would push the left margin higher; it stops at 0.9.
  EXPECT_EQ(a["box"]["left"], 0.9);
  // Compared as text because -0.0 and 0.0 are equal as numbers.
  EXPECT_EQ(text(a["box"]["right"]), "0.0");
}

TEST(CalibrationBox, WorkedExample) {
  Json pts = Json::array();
  for (int i = 0; i < 20; ++i) pts.push_back({0.2 + 0.6 * i / 19.0, 0.3 + 0.1 * (i % 5)});
  Json in = {{"points", pts}, {"palms", {0.08, 0.1, 0.12, 0.09}}, {"aspect", 16.0 / 9.0}};
  // Vertically the points run from 0.3 to 0.7, and 15 percent of that span, 0.06, is added on each
  // side: 0.3 - 0.06 = 0.24. The palm is the median 0.095, so the reach in y is (1 - 2 * 0.24) /
  // 0.095 = 5.474.
  EXPECT_EQ(text(answer("calibration.box", in)),
            R"({"box":{"bottom":0.24,"left":0.1511,"right":0.1511,"top":0.24},"reach":{"palm":0.095,"x":13.058,"y":5.474}})");
  // The same as an array [points, palms, aspect].
  EXPECT_EQ(answer("calibration.box", Json::array({pts, in["palms"], in["aspect"]})), answer("calibration.box", in));
}

TEST(CalibrationBox, AspectFallsBackToFourThirds) {
  Json pts = Json::array();
  for (int i = 0; i < 100; ++i) pts.push_back({i / 99.0, i / 99.0});
  for (Json aspect : {Json(0), Json(-2.0), Json(nullptr)}) {
    Json a = answer("calibration.box", {{"points", pts}, {"palms", {0.1}}, {"aspect", aspect}});
    // With 4/3 and the whole picture in use: 1.3333 / 0.1 = 13.333.
    EXPECT_EQ(a["reach"]["x"], 13.333) << aspect;
  }
  // [points]: no palms, so no reach; [points, palms]: 4/3.
  EXPECT_TRUE(answer("calibration.box", Json::array({pts}))["reach"].is_null());
  EXPECT_EQ(answer("calibration.box", Json::array({pts, {0.1}}))["reach"]["x"], 13.333);
}

TEST(CalibrationBox, ReachNeedsAPositivePalm) {
  // The third list holds a positive value, but its median is 0. The median decides, and dividing
  // by it must not happen.
  for (Json palms : {Json::array(), parse("[0, 0]"), parse("[-0.1, 0, 0.1]")})
    EXPECT_TRUE(answer("calibration.box", {{"points", points(10, 0.5, 0.5)}, {"palms", palms}})["reach"].is_null())
        << palms;
  // Even count: the mean of the two middle values.
  Json a = answer("calibration.box", {{"points", points(10, 0.5, 0.5)}, {"palms", {0.1, 0.3, 0.2, 0.4}}});
  EXPECT_EQ(a["reach"]["palm"], 0.25);
}

TEST(CalibrationBox, RefusesInputThatDoesNotRead) {
  struct Case {
    const char* input;
    const char* text;
  };
  // The messages are compared in full, names such as f64 and BoxInput included. In array form
  // trailing elements may be left out, but points may not, and a fourth element is refused. Unlike
  // the other fits, this one does not skip a bad element: one null among the palms refuses the
  // call.
  const Case cases[] = {
      {R"({})", "calibration.box: invalid input: missing field `points`"},
      {R"([])", "calibration.box: invalid input: invalid length 0, expected struct BoxInput with 3 elements"},
      {R"([[], [], null, 1])", "calibration.box: invalid input: invalid length 4, expected fewer elements in array"},
      {R"(null)", "calibration.box: invalid input: invalid type: null, expected struct BoxInput"},
      {R"("x")", "calibration.box: invalid input: invalid type: string \"x\", expected struct BoxInput"},
      {R"({"points": [[0.5]]})", "calibration.box: invalid input: invalid length 1, expected an array of length 2"},
      {R"({"points": [[0.5, 0.5, 0.5]]})",
       "calibration.box: invalid input: invalid length 3, expected an array of length 2"},
      {R"({"points": [{"x": 0.5, "y": 0.5}]})",
       "calibration.box: invalid input: invalid type: map, expected an array of length 2"},
      {R"({"points": [[0.5, "a"]]})", "calibration.box: invalid input: invalid type: string \"a\", expected f64"},
      {R"({"points": [], "palms": [0.1, null]})", "calibration.box: invalid input: invalid type: null, expected f64"},
      {R"({"points": [], "aspect": "4:3"})",
       "calibration.box: invalid input: invalid type: string \"4:3\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("calibration.box", parse(c.input)), c.text) << c.input;
}

// Has to be caught while reading the text: a parsed object holds one value per name, so the
// operation could no longer see the repetition.
TEST(CalibrationBox, AMemberGivenTwiceIsRefusedByTheTextReader) {
  auto r = parse_json(R"({"points": [], "points": []})", DuplicateKeys::refuse);
  // Asserted first because error() is only meaningful on a failed result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `points`");
}

// ---------------------------------------------------------------- calibration.face

TEST(CalibrationFace, MedianOfTheValidShares) {
  // Only shares between 0 and 1 count, which leaves 0.1, 0.11, 0.12 and 0.15 with the median
  // 0.115. The smallest accepted face is 0.7 of that: 0.0805.
  EXPECT_EQ(text(answer("calibration.face", parse(R"({"shares": [0.12, 0.1, 0.15, 1.2, -1, 0.11]})"))),
            R"({"min_face":0.0805,"share":0.115})");
  // 0.7 * 0.95 = 0.665 is lowered to the upper limit 0.6.
  EXPECT_EQ(text(answer("calibration.face", parse(R"({"shares": [0.9, 0.95, 0.99]})"))),
            R"({"min_face":0.6,"share":0.95})");
  // 0.7 * 0.02 = 0.014 is raised to the lower limit 0.02.
  EXPECT_EQ(answer("calibration.face", parse(R"({"shares": [0.01, 0.02, 0.02]})"))["min_face"], 0.02);
}

TEST(CalibrationFace, TooFewValidSharesGiveNull) {
  // The ends 0 and 1 are excluded as well, so only 0.1 and 0.2 are left, and three are needed.
  EXPECT_TRUE(answer("calibration.face", parse(R"({"shares": [0.1, 0.2, 0, 1, "0.3", null, 5]})")).is_null());
  EXPECT_TRUE(answer("calibration.face", parse(R"({"shares": []})")).is_null());
}

TEST(CalibrationFace, RefusesInputWithoutAList) {
  // Bad elements are skipped, but the list itself must be there under its exact name. The array
  // form that calibration.box takes is refused.
  for (const char* in : {R"({"shares": "0.1"})", "[]", "{}", "null", R"({"share": [0.1, 0.1, 0.1]})"})
    EXPECT_EQ(refusal("calibration.face", parse(in)), "calibration.face: shares is a list of numbers") << in;
}

// ---------------------------------------------------------------- calibration.tilt

Json steps(double from, double step, int n) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back(from + step * i);
  return a;
}

TEST(CalibrationTilt, NeutralPointAndHalfRanges) {
  // The numbers follow from ends of -0.24 and 0.3 for xs: middle 0.03, half range 0.27. For ys,
  // 0.11 and 0.2 give the middle 0.155, but the half range 0.045 is raised to 0.1, so that a small
  // movement does not make the control too sensitive.
  EXPECT_EQ(text(answer("calibration.tilt", {{"xs", steps(-0.3, 0.06, 11)}, {"ys", steps(0.1, 0.01, 11)}})),
            R"({"rx":0.27,"ry":0.1,"x0":0.03,"y0":0.155})");
}

TEST(CalibrationTilt, TooFewSamplesOrNoListsGiveNull) {
  EXPECT_TRUE(answer("calibration.tilt", {{"xs", steps(0, 0.1, 9)}, {"ys", steps(0, 0.1, 11)}}).is_null());
  Json xs = steps(0, 0.1, 9);
  // Strings and null are skipped, so eleven entries still count as nine samples. The number added
  // further down is the tenth and makes the fit possible.
  xs.push_back("0.5");
  xs.push_back(nullptr);
  EXPECT_TRUE(answer("calibration.tilt", {{"xs", xs}, {"ys", steps(0, 0.1, 11)}}).is_null());
  xs.push_back(1);
  EXPECT_FALSE(answer("calibration.tilt", {{"xs", xs}, {"ys", steps(0, 0.1, 11)}}).is_null());
  // Unlike the face and pinch fits, missing or wrong lists give null here and not a refusal.
  for (const char* in : {"null", "[]", "{}", R"({"xs": 5, "ys": [1,2,3,4,5,6,7,8,9,10]})"})
    EXPECT_TRUE(answer("calibration.tilt", parse(in)).is_null()) << in;
}

// ---------------------------------------------------------------- calibration.pinch

TEST(CalibrationPinch, TwoCyclesOfTheWorkedTrace) {
  Json in = parse(
      R"({"gaps": [0.9, 0.85, 0.5, 0.2, 0.15, 0.18, 0.6, 0.95, 0.92, 0.3, 0.12, 0.1, 0.5, 0.88, 0.9, 0.2, 0.14]})");
  // The medians of troughs and peaks are 0.12 and 0.925, 0.805 apart. Close lies a quarter of the
  // way up, 0.12 + 0.20125 = 0.321, and open half way, 0.5225, rounded to 0.523.
  EXPECT_EQ(text(answer("calibration.pinch", in)),
            R"({"close":0.321,"closed_gap":0.12,"cycles":2,"open":0.523,"open_gap":0.925})");
  auto stats = calibration::gap_stats(in["gaps"].get<std::vector<double>>());
  // The fall from the first 0.9 to 0.15 is not in the lists: counting begins with the opening to
  // 0.95.
  EXPECT_EQ(stats.peaks, (std::vector<double>{0.95, 0.9}));
  EXPECT_EQ(stats.troughs, (std::vector<double>{0.1, 0.14}));
}

TEST(CalibrationPinch, NoCycleGivesZeroAndNulls) {
  const char* none = R"({"close":null,"closed_gap":null,"cycles":0,"open":null,"open_gap":null})";
  // The last list holds no numbers at all, so it is treated like the empty one and not refused.
  for (const char* in : {R"({"gaps": [0.5, 0.6, 0.55]})", R"({"gaps": []})",
                         R"({"gaps": [0.1, 0.9, 0.95, 0.8, 0.7]})",  // opens, never closes
                         R"({"gaps": ["0.9", "0.1", null, true]})"})
    EXPECT_EQ(text(answer("calibration.pinch", parse(in))), none) << in;
}

TEST(CalibrationPinch, NegativeGapsTakeNoPart) {
  Json plain = parse(R"({"gaps": [0.9, 0.2, 0.9, 0.1, 0.9, 0.15]})");
  // If they were kept, -1 and -0.5 would count as very deep troughs. Dropping them leaves the same
  // sequence as plain.
  Json with_negatives = parse(R"({"gaps": [-5, 0.9, -1, 0.2, 0.9, 0.1, -0.5, 0.9, 0.15, -2]})");
  EXPECT_EQ(answer("calibration.pinch", with_negatives), answer("calibration.pinch", plain));
  EXPECT_EQ(answer("calibration.pinch", plain)["cycles"], 2);
}

TEST(CalibrationPinch, ThresholdsStayWithinTheirBounds) {
  // A small cycle: close 0.0625 is raised to 0.12, open = close + 0.08.
  Json small = answer("calibration.pinch", parse(R"({"gaps": [0.25, 0.0, 0.25, 0.0]})"));
  EXPECT_EQ(small["cycles"], 1);
  EXPECT_EQ(small["close"], 0.12);
  // Half way would be 0.125, too close to 0.12. The distance of 0.08 keeps the two thresholds from
  // flickering between open and closed.
  EXPECT_EQ(small["open"], 0.2);
  // A huge one: close lowered to 0.4, open lowered to 1.1.
  Json big = answer("calibration.pinch", parse(R"({"gaps": [0, 9, 0, 9, 0]})"));
  // A quarter of 9 is 2.25 and half is 4.5, both far above their limits.
  EXPECT_EQ(big["close"], 0.4);
  EXPECT_EQ(big["open"], 1.1);
}

TEST(CalibrationPinch, RefusesInputWithoutAList) {
  // A bare list of gaps is refused too: the list has to be a member named gaps.
  for (const char* in : {R"({"gaps": 0.3})", "[]", "{}", "null", "[0.1, 0.9]"})
    EXPECT_EQ(refusal("calibration.pinch", parse(in)), "calibration.pinch: gaps is a list of numbers") << in;
}

}  // namespace
}  // namespace core_wasm::calibration_test
