// The track engine through "hand.step": confirmation, activation, loss,
// re-identification, memory, assignment ties, retuning and event order.

#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

// Each hand is a bare landmark array, so it carries no handedness or score; HandednessVote uses
// the object form for those. The palm size is 0.1, so a shift in x divided by 0.1 is the distance
// in palms.
Json one(double x, double y = 0.5, double gap = 1.0) { return Json::array({hand_landmarks(x, y, 0.1, gap)}); }
Json two(double x1, double x2) {
  return Json::array({hand_landmarks(x1, 0.5), hand_landmarks(x2, 0.5)});
}
// The result goes into `Caller::extra`, which is merged into the input of every step, so one
// assignment keeps the same tuning for the whole test. Empty settings are left out instead of
// being sent as an empty object.
Json tuned(const Json& tuning, const Json& settings = Json::object()) {
  Json e = {{"tuning", tuning}};
  if (!settings.empty()) e["settings"] = settings;
  return e;
}
// Keeps the order of the answer, so comparing with a sorted list also checks the sorting.
std::vector<std::uint32_t> ids(const Json& answer) {
  std::vector<std::uint32_t> out;
  for (const auto& p : answer["pointers"]) out.push_back(p["id"]);
  return out;
}

TEST(HandEngine, ConfirmationTakesThreeFramesInARow) {
  Caller c;
  EXPECT_TRUE(c.step(one(0.5), 0)["pointers"].empty());
  EXPECT_TRUE(c.step(one(0.5), 33)["pointers"].empty());
  Json a = c.step(one(0.5), 66);
  ASSERT_EQ(a["pointers"].size(), 1u);
  EXPECT_EQ(a["pointers"][0]["id"], 1);
  EXPECT_EQ(a["pointers"][0]["active"], true);
  EXPECT_EQ(a["events"][0], j(R"({"count": 1, "kind": "presence", "state": "engaged"})"));
  EXPECT_EQ(event_tags(a), (std::vector<std::string>{"presence:engaged", "pinch", "pointer:move"}));
  EXPECT_TRUE(a["pointer"].is_object());
  // A miss in the second frame discards the tentative track.
  Caller m;
  m.step(one(0.5), 0);
  m.step(Json::array(), 33);
  EXPECT_TRUE(m.state["tracks"].empty());
  m.step(one(0.5), 66);
  // The count starts again at 1 because the miss removed the track; two more frames in a row are
  // needed, at 99 and 132.
  EXPECT_EQ(m.state["tracks"][0]["hits"], 1);
  m.step(one(0.5), 99);
  EXPECT_TRUE(m.step(one(0.5), 132)["pointers"].size() == 1);
}

TEST(HandEngine, SecondHandWaitsUntilItMovesOrPinches) {
  Caller c;
  // With one confirming frame a hand is listed as soon as it is seen, which separates confirmation
  // from activation: the second hand is listed but inactive.
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}});
  c.step(one(0.3), 0);
  Json a = c.step(two(0.3, 0.7), 33);
  ASSERT_EQ(a["pointers"].size(), 2u);
  EXPECT_EQ(a["pointers"][1]["id"], 2);
  EXPECT_EQ(a["pointers"][1]["active"], false);
  for (const auto& e : a["events"]) EXPECT_NE(e.value("pointer_id", 0), 2) << e.dump();
  // A small move (0.1 palm) keeps it waiting; 0.5 palm activates it.
  a = c.step(Json::array({hand_landmarks(0.3, 0.5), hand_landmarks(0.71, 0.5)}), 66);
  EXPECT_EQ(a["pointers"][1]["active"], false);
  a = c.step(Json::array({hand_landmarks(0.3, 0.5), hand_landmarks(0.75, 0.5)}), 99);
  EXPECT_EQ(a["pointers"][1]["active"], true);
  bool second = false;
  // Events without a `pointer_id`, such as presence, read as 0 and so never match a track, as ids
  // here start at 1.
  for (const auto& e : a["events"]) second = second || e.value("pointer_id", 0) == 2;
  EXPECT_TRUE(second);
  // A pinching second hand activates at once.
  Caller p;
  p.extra = c.extra;
  p.step(one(0.3), 0);
  // The gap of 0.2 palms is there in the hand's first frame, so activation must come from the
  // pinch: there is no earlier position to have moved from.
  a = p.step(Json::array({hand_landmarks(0.3, 0.5), hand_landmarks(0.7, 0.5, 0.1, 0.2)}), 33);
  EXPECT_EQ(a["pointers"][1]["active"], true);
}

TEST(HandEngine, IdsFillGapsAndSummariesSortById) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}});
  c.step(two(0.2, 0.5), 0);
  // Make the second track's id 3, then let the first go missing and a third
  // hand come far from both.
  c.state["tracks"][1]["id"] = 3;
  // Only the track at 0.5 is seen here. The one at 0.2 goes missing but still holds id 1, so the
  // lowest free id for the next hand is 2, not 1.
  c.step(one(0.5), 33);
  Json a = c.step(Json::array({hand_landmarks(0.5, 0.5), hand_landmarks(0.85, 0.5)}), 66);
  // The new track is appended, so the state holds the ids in the order 1, 3, 2 while the answer
  // lists them as 1, 2, 3.
  EXPECT_EQ(c.state["tracks"][2]["id"], 2);
  EXPECT_EQ(ids(a), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(HandEngine, LostAfterTheGraceTimeWithCancelLast) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}});
  Json a = c.step(one(0.5), 0);
  Json cursor = a["pointers"][0];
  a = c.step(Json::array(), 100);
  EXPECT_TRUE(a["events"].empty());
  EXPECT_EQ(a["pointers"].size(), 1u) << "missing, still listed";
  EXPECT_EQ(a["seeing"], true);
  // The grace time runs from the last frame that saw the hand, at 0, not from the first miss at
  // 100: 399 ms keeps the track and exactly 400 ms ends it.
  a = c.step(Json::array(), 399);
  EXPECT_EQ(a["pointers"].size(), 1u);
  a = c.step(Json::array(), 400);
  EXPECT_EQ(event_tags(a), (std::vector<std::string>{"presence:none", "pointer:cancel"}));
  EXPECT_EQ(a["events"][1], j(R"({"hand": null, "kind": "pointer", "phase": "cancel", "pointer_id": 1,
                                  "source": "hand", "x": 0.0, "y": 0.0})"));
  EXPECT_TRUE(a["pointers"].empty());
  EXPECT_EQ(a["seeing"], false);
  // The pointer stays where the hand left it.
  EXPECT_EQ(a["pointer"]["x"], cursor["x"]);
  EXPECT_EQ(a["pointer"]["y"], cursor["y"]);
  // The lost track leaves a memory entry behind; MemoryOfALostHandInRelativePointing shows when it
  // is used.
  EXPECT_EQ(c.state["memory"].size(), 1u);
}

TEST(HandEngine, AReturningHandContinuesItsTrack) {
  Caller c;
  for (int i = 0; i < 3; ++i) c.step(one(0.5), i * 33.0);
  c.step(Json::array(), 99);
  c.step(Json::array(), 132);
  // Back near where it was: paired with its track again.
  Json a = c.step(one(0.51), 200);
  EXPECT_EQ(c.state["tracks"].size(), 1u);
  EXPECT_EQ(c.state["tracks"][0]["missing"], false);
  // Far enough to start a new track, near enough to take the old one over.
  c.step(Json::array(), 233);
  // A move from 0.51 to 0.81 is 3 palms, too far to pair, so a tentative track starts beside the
  // missing one. It needs frames 266, 299 and 332 to confirm, and 332 is only 132 ms after the old
  // track was last seen, within its grace time.
  a = c.step(one(0.81), 266);
  EXPECT_EQ(c.state["tracks"].size(), 2u);
  c.step(one(0.81), 299);
  a = c.step(one(0.81), 332);
  EXPECT_EQ(c.state["tracks"].size(), 1u);
  EXPECT_EQ(ids(a), std::vector<std::uint32_t>{1});
  for (const auto& e : a["events"]) {
    EXPECT_NE(e["kind"], "presence");
    EXPECT_NE(e.value("phase", ""), "cancel");
    if (e.contains("pointer_id")) {
      EXPECT_EQ(e["pointer_id"], 1);
    }
  }
  // 66 is the frame that confirmed the first track. A track that had merely taken over the id
  // would have been born later.
  EXPECT_EQ(c.state["tracks"][0]["born"], 66.0);
}

TEST(HandEngine, MemoryOfALostHandInRelativePointing) {
  for (const char* pointing : {"relative", "absolute"}) {
    Caller c;
    c.extra = tuned({{"hands", {{"confirm_frames", 1}}}, {"lost_grace_ms", 100}}, {{"pointing", pointing}});
    Json a = c.step(one(0.5), 0);
    Json first = a["pointers"][0];
    c.step(Json::array(), 50);
    // 150 ms since the last sighting exceeds the grace time of 100, so the track is dropped and
    // remembered before the hand returns at 300.
    a = c.step(Json::array(), 150);
    EXPECT_EQ(c.state["memory"].size(), 1u);
    a = c.step(one(0.7, 0.7), 300);
    ASSERT_EQ(a["pointers"].size(), 1u);
    // The hand returns 0.2 away on both axes. Relative pointing resumes at exactly the remembered
    // cursor and uses up the entry; absolute pointing follows the hand's place and leaves the
    // entry alone.
    bool same = a["pointers"][0]["x"] == first["x"] && a["pointers"][0]["y"] == first["y"];
    EXPECT_EQ(same, std::string(pointing) == "relative") << pointing << a.dump();
    EXPECT_EQ(c.state["memory"].size(), std::string(pointing) == "relative" ? 0u : 1u);
  }
}

TEST(HandEngine, MaxHandsOne) {
  Caller c;
  c.extra = tuned({{"max_hands", 1}, {"hands", {{"confirm_frames", 1}}}});
  Json a = c.step(two(0.2, 0.7), 0);
  EXPECT_EQ(a["pointers"].size(), 1u);
  EXPECT_EQ(c.state["tracks"].size(), 1u);
  // A missing track is not present: a new hand can start meanwhile.
  a = c.step(one(0.8), 33);
  // Two tracks may exist with `max_hands` 1, because the limit counts present hands and not the
  // length of the list.
  EXPECT_EQ(c.state["tracks"].size(), 2u);
}

TEST(HandEngine, HandednessVote) {
  for (bool swap : {true, false}) {
    Caller c;
    c.extra = tuned({{"hands", {{"confirm_frames", 1}, {"label_swap", swap}}}});
    Json h = {{"landmarks", hand_landmarks(0.5, 0.5)}, {"handedness", "Left"}, {"score", 0.9}};
    Json a = c.step(Json::array({h}), 0);
    EXPECT_EQ(a["pointers"][0]["hand"], swap ? "right" : "left");
    for (const auto& e : a["events"])
      if (e.contains("hand")) {
        EXPECT_EQ(e["hand"], swap ? "right" : "left");
      }
  }
  // An unsettled hand is null.
  Caller u;
  u.extra = tuned({{"hands", {{"confirm_frames", 1}}}});
  Json h = {{"landmarks", hand_landmarks(0.5, 0.5)}, {"handedness", "Left"}, {"score", 0.2}};
  EXPECT_TRUE(u.step(Json::array({h}), 0)["pointers"][0]["hand"].is_null());
}

TEST(HandEngine, EqualCostsPairTheEarlierTrackWithTheEarlierHand) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}, {"label_swap", false}}}});
  c.step(two(0.45, 0.55), 0);
  // Both hands sit at 0.5, midway between the tracks at 0.45 and 0.55, so either pairing costs the
  // same. The labels are the only way to tell the hands apart afterwards: Right pushes `vote`
  // above 0 and Left below it.
  Json h = hand_landmarks(0.5, 0.5);
  Json hands = Json::array({{{"landmarks", h}, {"handedness", "Right"}, {"score", 0.5}},
                            {{"landmarks", h}, {"handedness", "Left"}, {"score", 0.5}}});
  c.step(hands, 33);
  ASSERT_EQ(c.state["tracks"].size(), 2u);
  EXPECT_GT(c.state["tracks"][0]["vote"].get<double>(), 0);
  EXPECT_LT(c.state["tracks"][1]["vote"].get<double>(), 0);
}

TEST(HandEngine, ALongTrackListPairsEachHandWithItsTrack) {
  // Twelve confirmed tracks in a row (more than the exhaustive search takes),
  // four hands at four of them.
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}, {"max_hands", 1}});
  c.step(one(0.5), 0);
  Json base = c.state["tracks"][0];
  Json tracks = Json::array();
  for (int i = 0; i < 12; ++i) {
    Json t = base;
    double x = 0.05 + 0.075 * i;  // aspect units, mirrored
    t["id"] = i + 1;
    // Both positions move together, so that a copied track does not keep part of the place of the
    // one it was copied from.
    t["ab"]["p"]["x"] = x;
    t["z"]["x"] = x;
    t["active"] = i == 0;
    tracks.push_back(t);
  }
  c.state["tracks"] = tracks;
  std::vector<int> chosen = {2, 5, 7, 10};
  Json hands = Json::array();
  for (int i : chosen) {
    // Mirroring turns a shift to the right in the image into one to the left in track units, hence
    // base minus target. Starting from the measured `z` instead of 0.5 cancels any fixed offset
    // between the drawn centre and the measured one.
    double aspect_x = base["z"]["x"].get<double>() - (0.05 + 0.075 * i);
    double image_x = 0.5 + aspect_x;  // mirrored back: equal distance the other way
    hands.push_back(hand_landmarks(image_x, 0.5));
  }
  c.step(hands, 33);
  ASSERT_EQ(c.state["tracks"].size(), 12u);
  for (int i = 0; i < 12; ++i) {
    bool seen = std::find(chosen.begin(), chosen.end(), i) != chosen.end();
    EXPECT_EQ(c.state["tracks"][i]["missing"], !seen) << i;
  }
}

TEST(HandEngine, MissingTimeDoesNotCountTowardsADwell) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}}, {{"click", "dwell"}});
  c.step(one(0.5), 0);
  c.step(one(0.5), 33);
  double since = c.state["tracks"][0]["dwell"]["since"];
  c.step(Json::array(), 100);
  c.step(Json::array(), 200);
  c.step(one(0.5), 300);
  // `since` moves on by the whole unseen span, from the last sighting at 33 to the return at 300,
  // so 267 ms. The time already held is kept. The span is shorter than the default grace time, so
  // it is still the same track.
  EXPECT_EQ(c.state["tracks"][0]["dwell"]["since"], since + (300 - 33));
}

TEST(HandEngine, FirstAlgorithmPinchPausesDwellInDwellMode) {
  Caller c;
  c.extra = tuned({{"algorithm", "v1"}, {"hands", {{"confirm_frames", 1}}}}, {{"click", "dwell"}});
  c.step(one(0.5), 0);
  Json a;
  // Five frames of 33 ms give the pinch time to commit, so the last answer shows a pinch being
  // held and not the press itself.
  for (int i = 1; i <= 5; ++i) a = c.step(one(0.5, 0.5, 0.1), 33.0 * i);
  EXPECT_EQ(c.state["tracks"][0]["pinch"]["pinched"], true);
  EXPECT_EQ(event_tags(a), std::vector<std::string>{"pointer:move"}) << "no pinch event, no dwell while pinched";
  EXPECT_EQ(a["pinch"]["pinched"], true);
}

TEST(HandEngine, RetuningResetsDetectorsOnce) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}}, {{"click", "dwell"}});
  c.step(one(0.5), 0);
  c.step(one(0.5), 33);
  ASSERT_FALSE(c.state["tracks"][0]["dwell"]["anchor"].is_null());
  // The same values again: nothing changes.
  c.step(one(0.5), 66);
  EXPECT_FALSE(c.state["tracks"][0]["dwell"]["anchor"].is_null());
  // A changed value (also one that steers nothing) retunes.
  c.extra["tuning"]["snap_px"] = 81;
  // The frame has no hands on purpose: a visible hand could set a new anchor in the same step and
  // hide the reset.
  c.step(Json::array(), 99);
  EXPECT_TRUE(c.state["tracks"][0]["dwell"]["anchor"].is_null());
  EXPECT_EQ(c.state["built"]["tuning"]["snap_px"], 81.0);
  // A pinch in progress stays pinched across a retune.
  Caller p;
  p.extra = tuned({{"hands", {{"confirm_frames", 1}}}});
  p.state = nullptr;
  p.step(one(0.5), 0);
  // The flag is set directly in the state. A gap of 0.2 keeps a pinch closed but cannot press
  // within a single frame, so a flag that is still true must have survived the retune caused by
  // the new canvas.
  p.state["tracks"][0]["pinch2"]["pinched"] = true;
  p.extra["canvas"] = {{"width", 1000}, {"height", 1000}};
  Json a = p.step(one(0.5, 0.5, 0.2), 33);
  EXPECT_EQ(p.state["tracks"][0]["pinch2"]["pinched"], true);
  EXPECT_EQ(a["pinch"]["pinched"], true);
}

TEST(HandEngine, ClickModesAndEventOrder) {
  struct Case {
    const char* click;
    std::vector<std::string> tags;
  } cases[] = {
      {"pinch", {"pinch", "pointer:move"}},
      {"dwell", {"pointer:move", "dwell"}},
      {"both", {"pinch", "pointer:move", "dwell"}},
  };
  for (const auto& c : cases) {
    Caller k;
    k.extra = tuned({{"hands", {{"confirm_frames", 1}}}}, {{"click", c.click}});
    k.step(one(0.5), 0);
    // The second frame is compared because the first also carries the presence event.
    Json a = k.step(one(0.5), 33);
    EXPECT_EQ(event_tags(a), c.tags) << c.click;
  }
}

TEST(HandEngine, OutlierIsHeldBack) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}});
  for (int i = 0; i < 5; ++i) c.step(one(0.5), i * 33.0);
  // A leap of 1.5 palms in one frame with a palm size 50 % larger: rejected.
  Json a = c.step(Json::array({hand_landmarks(0.5, 0.5, 0.15)}), 165);
  // The hand is still centred on (0.5, 0.5); its palm size of 0.15 against 0.1 sets it apart. A
  // rejected frame emits nothing, not even a pointer move, and its position is kept in `held` to
  // judge the next outlier.
  EXPECT_TRUE(a["events"].empty()) << a.dump();
  EXPECT_EQ(c.state["tracks"][0]["rejects"], 1);
  EXPECT_FALSE(c.state["tracks"][0]["held"].is_null());
}

TEST(HandEngine, TiltSteeringStartsAtTheCentre) {
  Caller c;
  c.extra = tuned({{"hands", {{"confirm_frames", 1}}}}, {{"steering", "tilt"}});
  c.step(one(0.3, 0.4), 0);
  Json a = c.step(one(0.3, 0.4), 33);
  // The first frame's posture becomes the neutral, and the second repeats it, so the pointer is at
  // the middle of the 1920 × 1080 canvas although the hand is off centre at (0.3, 0.4).
  EXPECT_EQ(a["pointer"], j(R"({"x": 960.0, "y": 540.0})"));
}

}  // namespace
}  // namespace core_wasm::hand_test
