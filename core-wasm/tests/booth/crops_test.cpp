// Crops around faces, easing and mirroring.
#include <gtest/gtest.h>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

Json live(const Json& input) { return ok("booth.live_crop", input); }

// A crop is given in fractions of the picture's width and height. The largest square in 1280 x 720
// is 720 px wide, so w = 720 / 1280 = 0.5625 and x = (1 - 0.5625) / 2 = 0.21875, rounded up to
// 0.2188. "faces_ok" stays true when there is no face to fit.
const char* kNoFace = R"({"crop":{"h":1,"w":0.5625,"x":0.2188,"y":0},"faces_ok":true,"found":0})";

TEST(BoothCrops, NoFaces) {
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}}).dump(), kNoFace);
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", "x"}}).dump(), kNoFace);
  // Without a usable picture size there is no square to work out, and the crop is the whole
  // picture.
  EXPECT_EQ(live(Json::object()).dump(), R"({"crop":{"h":1,"w":1,"x":0,"y":0},"faces_ok":true,"found":0})");
  // A size given as text is treated like a negative one, not parsed as a number.
  EXPECT_EQ(live({{"w", "1280"}, {"h", 720}}), live({{"w", -5}, {"h", 720}}));
  // A portrait picture: the square sits 42 % down, clamped into the picture.
  EXPECT_EQ(live({{"w", 720}, {"h", 1280}})["crop"].dump(), R"({"h":0.5625,"w":1,"x":0,"y":0.1388})");
}

TEST(BoothCrops, OneFace) {
  Json face = {{"x", 0.45}, {"y", 0.3}, {"w", 0.1}, {"h", 0.15}, {"score", 0.9}};
  // The face is 108 px high and the crop 324 px square, three times that: 0.45 of 720 and 0.2531
  // of 1280. It is centred across on the face's middle, 0.45 + 0.1 / 2 = 0.5.
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", {face}}}).dump(),
            R"({"crop":{"h":0.45,"w":0.2531,"x":0.3734,"y":0.135},"faces_ok":true,"found":1})");
  face["score"] = 0.4;
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", {face}}}).dump(), kNoFace);
  // The lower bound is inclusive: a score of exactly 0.5 still counts, while 0.4 above did not.
  face["score"] = 0.5;
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", {face}}})["found"], 1);
}

TEST(BoothCrops, TwoFacesTooWideFallBackToTheSquare) {
  // Together the faces reach from 0.1 to 0.9 of the width, 1024 px, which no square inside a 720
  // px high picture can hold. Both are still reported in "found"; only "faces_ok" tells that they
  // do not fit.
  Json faces = parse(R"([{"x": 0.1, "y": 0.1, "w": 0.3, "h": 0.6}, {"x": 0.6, "y": 0.2, "w": 0.3, "h": 0.6}])");
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", faces}}).dump(),
            R"({"crop":{"h":1,"w":0.5625,"x":0.2188,"y":0},"faces_ok":false,"found":2})");
}

TEST(BoothCrops, FacesThatDoNotCount) {
  // Smaller than 2 % of the short side (14.4 px of 720) both ways.
  Json tiny = {{"x", 0.5}, {"y", 0.5}, {"w", 0.011}, {"h", 0.019}};
  // 0.011 * 1280 = 14.08 px and 0.019 * 720 = 13.68 px, both under 14.4. One side reaching the
  // limit is enough for a face to count, as the wider one below shows.
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", {tiny}}})["found"], 0);
  tiny["w"] = 0.0113;  // 14.46 px wide
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", {tiny}}})["found"], 1);
  // In turn: no width, wholly right of the picture, ending exactly on its left edge (-0.5 + 0.5 =
  // 0), a coordinate given as text, and two entries that are no objects. A bad entry is passed
  // over without an error.
  for (const char* skipped : {R"({"x": 0.1, "y": 0.1, "w": 0, "h": 0.2})", R"({"x": 1.2, "y": 0.1, "w": 0.3, "h": 0.2})",
                              R"({"x": -0.5, "y": 0.1, "w": 0.5, "h": 0.2})", R"({"x": "0.1", "y": 0.1, "w": 0.3, "h": 0.2})",
                              R"([0.1, 0.1, 0.3, 0.2])", R"(null)"})
    EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", Json::array({parse(skipped)})}}).dump(), kNoFace) << skipped;
}

TEST(BoothCrops, ReadFacesSortsStablyAndKeepsTwelve) {
  Json faces = Json::array();
  // Scores fall from 1 to 0.45 over the twelve that are kept, so read_faces does not apply the 0.5
  // limit that live_crop shows; it only sorts and cuts.
  for (int i = 0; i < 13; ++i) faces.push_back({{"x", i * 0.01}, {"y", 0}, {"w", 0.1}, {"h", 0.1}, {"score", 1 - i * 0.05}});
  auto read = booth::read_faces(faces);
  ASSERT_EQ(read.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(read[i].x, booth::round4(i * 0.01)) << i;
  // Equal scores keep their input order, also past twenty faces.
  Json equal = Json::array();
  // Fifteen faces, those with odd i, score 0.9. The first twelve of them, i = 1, 3, up to 23, must
  // come out in that order, which an unstable sort would not guarantee.
  for (int i = 0; i < 30; ++i)
    equal.push_back({{"x", i * 0.001}, {"y", 0}, {"w", 0.1}, {"h", 0.1}, {"score", i % 2 == 0 ? 0.6 : 0.9}});
  auto sorted = booth::read_faces(equal);
  ASSERT_EQ(sorted.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_DOUBLE_EQ(sorted[i].score, 0.9);
    EXPECT_DOUBLE_EQ(sorted[i].x, booth::round4((2 * i + 1) * 0.001)) << i;
  }
  // Scores clamp; a missing or non-finite score is 1; values round to four places.
  auto one = booth::read_face(parse(R"({"x": 0.123456, "y": -0.2, "w": 0.5, "h": 0.5, "score": 7})"));
  ASSERT_TRUE(one);
  EXPECT_DOUBLE_EQ(one->x, 0.1235);
  EXPECT_DOUBLE_EQ(one->y, 0);
  // The face is cut at the top edge: from -0.2 to 0.3 only the part from 0 to 0.3 lies in the
  // picture.
  EXPECT_DOUBLE_EQ(one->h, 0.3);
  EXPECT_DOUBLE_EQ(one->score, 1);
  EXPECT_DOUBLE_EQ(booth::read_face(parse(R"({"x": 0, "y": 0, "w": 0.5, "h": 0.5, "score": "high"})"))->score, 1);
  EXPECT_DOUBLE_EQ(booth::read_face(parse(R"({"x": 0, "y": 0, "w": 0.5, "h": 0.5, "score": -1})"))->score, 0);
}

TEST(BoothCrops, OnlyTwelveFacesFrameTheCrop) {
  // Twelve faces on the left, a thirteenth of lower score far right: ignored.
  Json faces = Json::array();
  for (int i = 0; i < 12; ++i) faces.push_back({{"x", 0.05}, {"y", 0.3}, {"w", 0.05}, {"h", 0.1}, {"score", 0.9}});
  Json with13 = faces;
  // A score of 0.8 is high enough to count, so only the limit of twelve leaves this face out. If
  // it took part, the group would span 0.05 to 0.95 of the width, too wide for a square, and the
  // two answers would differ.
  with13.push_back({{"x", 0.9}, {"y", 0.3}, {"w", 0.05}, {"h", 0.1}, {"score", 0.8}});
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", with13}}), live({{"w", 1280}, {"h", 720}, {"faces", faces}}));
  EXPECT_EQ(live({{"w", 1280}, {"h", 720}, {"faces", with13}})["found"], 12);
}

TEST(BoothCrops, RoundToFourPlacesHalfUp) {
  EXPECT_DOUBLE_EQ(booth::round4(0.21875), 0.2188);
  // Half goes up and not away from zero: -0.5 ten-thousandths becomes 0, not -0.0001.
  EXPECT_DOUBLE_EQ(booth::round4(-0.00005), 0);
  EXPECT_DOUBLE_EQ(booth::round4(0.12344), 0.1234);
  EXPECT_TRUE(std::isnan(booth::round4(std::nan(""))));
}

Json ease(const Json& input) { return ok("booth.ease_crop", input)["crop"]; }

TEST(BoothCrops, Ease) {
  const Json target = {{"x", 0.2}, {"y", 0.1}, {"w", 0.5}, {"h", 0.6}};
  // This far from the target the step is larger than k: 0.18 * 1.8 = 0.324 of the way. So x = 0.2
  // * 0.324 = 0.0648 and w = 1 - 0.5 * 0.324 = 0.838.
  EXPECT_EQ(ease({{"from", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}, {"target", target}, {"k", 0.18}}).dump(),
            R"({"h":0.8704,"w":0.838,"x":0.0648,"y":0.0324})");
  // Close to the target plain k applies: x = 0.25 - 0.05 * 0.18 = 0.241.
  EXPECT_EQ(ease({{"from", {{"x", 0.25}, {"y", 0.1}, {"w", 0.5}, {"h", 0.6}}}, {"target", target}, {"k", 0.18}}).dump(),
            R"({"h":0.6,"w":0.5,"x":0.241,"y":0.1})");
  // No "from": the target itself, other keys and all; a null target stays null.
  Json labelled = {{"x", 0.123456}, {"y", 0}, {"w", 1}, {"h", 1}, {"label", "a"}};
  EXPECT_EQ(ease({{"target", labelled}}), labelled);
  EXPECT_EQ(ease({{"from", nullptr}, {"target", labelled}}), labelled);
  EXPECT_EQ(ease({{"from", 0}, {"target", labelled}}), labelled);
  EXPECT_EQ(ease(Json::object()), nullptr);
  EXPECT_EQ(ease({{"steps", 2}}), nullptr);
  // Once "steps" is given the result is a computed crop: rounded to four places and without the
  // label.
  EXPECT_EQ(ease({{"target", labelled}, {"steps", 2}}).dump(), R"({"h":1,"w":1,"x":0.1235,"y":0})");
  // The larger step for far crops must not overshoot: with k = 1 it lands exactly on the target.
  EXPECT_EQ(ease({{"from", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}, {"target", target}, {"k", 1}}), target);
  // Steps: rounded, 1 to 1000.
  const Json far = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  // No k is given from here on, so the default applies, and the last line of this test compares a
  // textual k with it.
  Json one = ease({{"from", far}, {"target", target}, {"steps", 1}});
  EXPECT_EQ(ease({{"from", far}, {"target", target}, {"steps", 0}}), one);
  EXPECT_EQ(ease({{"from", far}, {"target", target}, {"steps", -5}}), one);
  EXPECT_EQ(ease({{"from", far}, {"target", target}, {"steps", "3"}}), one);
  EXPECT_EQ(ease({{"from", far}, {"target", target}, {"steps", 5000}}), ease({{"from", far}, {"target", target}, {"steps", 1000}}));
  // 1.5 rounds to two steps, so it has to differ from a single one.
  EXPECT_NE(ease({{"from", far}, {"target", target}, {"steps", 1.5}}), one);
  // A truthy crop that is no object, or a target that is none, gives nulls.
  EXPECT_EQ(ease({{"from", "x"}, {"target", target}}).dump(), R"({"h":null,"w":null,"x":null,"y":null})");
  EXPECT_EQ(ease({{"from", far}, {"target", 5}}).dump(), R"({"h":null,"w":null,"x":null,"y":null})");
  EXPECT_EQ(ease({{"from", far}, {"target", target}, {"k", "0.5"}}), one);
}

TEST(BoothCrops, Mirror) {
  auto mirror = [](const Json& crop) { return ok("booth.mirror_crop", Json{{"crop", crop}})["crop"]; };
  // The new x is 1 - x - w = 1 - 0.2 - 0.5 = 0.3. The other keys pass through unchanged.
  EXPECT_EQ(mirror({{"x", 0.2}, {"y", 0.1}, {"w", 0.5}, {"h", 0.6}, {"label", "a"}}).dump(),
            R"({"h":0.6,"label":"a","w":0.5,"x":0.3,"y":0.1})");
  // Without a width the new x cannot be worked out and is null, while y is kept.
  EXPECT_EQ(mirror({{"x", 0.2}, {"y", 0.1}}).dump(), R"({"x":null,"y":0.1})");
  EXPECT_EQ(mirror(5).dump(), R"({"x":null})");
  EXPECT_EQ(ok("booth.mirror_crop", Json::object())["crop"].dump(), R"({"x":null})");
  // Comparing the text also makes sure that the zero is written as "0", neither "-0" nor "0.0".
  EXPECT_EQ(mirror({{"x", 0}, {"w", 1}})["x"].dump(), "0");
}

}  // namespace
}  // namespace core_wasm::booth_test
