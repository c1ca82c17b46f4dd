// The hand-frame feed: which targets take part, the "hand.frame" input per
// target (area mapping, canvas, aspect), the frames the link gets (events,
// paced measures) and the real core on a recorded hand sweep.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bx_player/sensors/sensor_mode/hand_feed.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using local_sensors::SenderTarget;

// One sensed target with its own counters.
struct FeedEntry {
  SenderTarget target;
  // Empty means that the whole picture counts and hands pass through unmapped.
  std::optional<sensing::Quad> area;
  bool presence_off = true;
  // The last sequence number used, so the first frame sent has seq 1001.
  std::int64_t since_ms = 1000;
  // Empty until the first measure goes out, which lets that one pass without waiting.
  std::optional<std::int64_t> measure_at_ms;
};

// Measures are off unless asked for, so tests about events see no measure frames among those sent.
SenderTarget feed_target(std::string stage, std::vector<std::string> senses, bool measure = false) {
  SenderTarget t;
  t.stage_id = std::move(stage);
  t.senses = std::move(senses);
  t.measure = measure;
  return t;
}

// The counters are passed as pointers so that hand_frames can advance them; the entries must stay
// in place meanwhile. The index also fixes the core slot, 200 plus i.
std::vector<FeedTarget> feed_view(std::vector<FeedEntry>& entries) {
  std::vector<FeedTarget> v;
  for (std::size_t i = 0; i < entries.size(); ++i)
    v.push_back(FeedTarget{i, &entries[i].target, &entries[i].area, entries[i].presence_off, &entries[i].since_ms,
                           &entries[i].measure_at_ms});
  return v;
}

// A core that records its inputs and answers from a script.
struct ScriptedCore {
  std::vector<Json> inputs;
  // The default answer is valid but empty, for tests that look only at the inputs. A test can
  // replace it before the frame is run.
  std::function<core_wasm::Result<Json>(const Json&)> answer = [](const Json&) {
    return core_wasm::Result<Json>(Json{{"events", Json::array()}, {"measure", nullptr}});
  };
};

struct Sent {
  std::string stage;
  Json frame;
};

// The lambdas refer to the caller's core, sent and errors, which must outlive the returned
// services. Frames are parsed on arrival, so comparisons do not depend on the order of keys in the
// text.
FeedServices scripted_services(ScriptedCore& core, std::vector<Sent>& sent, std::vector<std::string>& errors) {
  FeedServices s;
  s.core = [&core](std::string_view op, Json input) -> core_wasm::Result<Json> {
    EXPECT_EQ(op, "hand.frame");
    core.inputs.push_back(input);
    return core.answer(input);
  };
  s.send = [&sent](const std::string& stage, std::string frame) { sent.push_back({stage, Json::parse(frame)}); };
  s.record_error = [&errors](const std::string& m) { errors.push_back(m); };
  return s;
}

HandFrame empty_frame(double now_ms, double aspect = 16.0 / 9.0) { return HandFrame{{}, now_ms, aspect, false}; }

// The tests give the corners as x, y pairs in the order top left, top right, bottom right, bottom
// left.
sensing::Quad quad(std::array<double, 8> p) { return sensing::Quad{p}; }

TEST(HandFeed, AreaAspectMeasuresInPictureUnits) {
  const double a = 16.0 / 9.0;
  // Half the width by half the height keeps the picture's own aspect: (0.5 x 16/9) / 0.5 = 16/9.
  EXPECT_NEAR(area_aspect(quad({0.25, 0.25, 0.75, 0.25, 0.75, 0.75, 0.25, 0.75}), a), a, 1e-12);
  // Left and right edges of no length: the frame's aspect.
  EXPECT_DOUBLE_EQ(area_aspect(quad({0.2, 0.5, 0.8, 0.5, 0.8, 0.5, 0.2, 0.5}), a), a);
  // A square of the picture's height on a 2:1 picture is 1 wide for 1 high.
  EXPECT_NEAR(area_aspect(quad({0.25, 0, 0.75, 0, 0.75, 1, 0.25, 1}), 2.0), 1.0, 1e-12);
}

TEST(HandFeed, NormalizesNumericPointsOnly) {
  // x is divided by the width and y by the height: 960 / 1920 and 540 / 1080 are both 0.5.
  EXPECT_EQ(normalize_event(Json{{"kind", "pointer"}, {"x", 960}, {"y", 540}}, 1920, 1080),
            (Json{{"kind", "pointer"}, {"x", 0.5}, {"y", 0.5}}));
  // With one coordinate missing, the other is not scaled either; the event comes back untouched.
  const Json no_y{{"kind", "pointer"}, {"x", 960}};
  EXPECT_EQ(normalize_event(no_y, 1920, 1080), no_y);
  EXPECT_EQ(normalize_event(Json("text"), 1920, 1080), Json("text"));
  // A zero width affects x alone: y is still 1 / 1080, a number.
  EXPECT_TRUE(normalize_event(Json{{"x", 1}, {"y", 1}}, 0, 1080)["y"].is_number());
  // The result has to be a real null in the event, not a number holding NaN.
  EXPECT_TRUE(normalize_event(Json{{"x", 0}, {"y", 1}}, 0, 1080)["x"].is_null());  // 0/0
}

TEST(HandFeed, CanvasFallsBackToFullHd) {
  struct Case {
    std::optional<local_sensors::Canvas> canvas;
    double w, h;
  };
  // One side that is zero or negative discards both: 1280 by -1 gives 1920 by 1080 and does not
  // keep the 1280.
  for (const auto& c : std::vector<Case>{{std::nullopt, 1920, 1080},
                                         {local_sensors::Canvas{0, 720}, 1920, 1080},
                                         {local_sensors::Canvas{1280, -1}, 1920, 1080},
                                         {local_sensors::Canvas{1280, 720}, 1280, 720}}) {
    SenderTarget t = feed_target("s", {"hands"});
    t.canvas = c.canvas;
    EXPECT_EQ(target_canvas_json(t), (Json{{"height", c.h}, {"width", c.w}}));
  }
}

TEST(HandFeed, WhichTargetsTakePart) {
  struct Case {
    std::vector<std::string> senses;
    bool presence_off, gated, takes;
  };
  // Two conditions have to hold: the senses contain exactly "hands" or "signs", so "hand" and
  // "Hands" do not match, and either presence_off or gated is true.
  for (const auto& c : std::vector<Case>{{{"hands"}, true, false, true},
                                         {{"signs"}, true, false, true},
                                         {{"hand"}, true, true, false},
                                         {{"Hands"}, true, true, false},
                                         {{"presence"}, true, true, false},
                                         {{"hands", "presence"}, false, false, false},
                                         {{"hands", "presence"}, false, true, true}})
    EXPECT_EQ(takes_hand_frames(feed_target("s", c.senses), c.presence_off, c.gated), c.takes)
        << ::testing::PrintToString(c.senses) << " " << c.presence_off << c.gated;
}

TEST(HandFeed, InputCarriesTheTargetsSlotCanvasAndSettings) {
  // The first entry is skipped, yet the second still gets slot 201. The slot comes from the
  // position in the list, not from a count of the targets taking part, so it does not shift when a
  // neighbour drops out.
  std::vector<FeedEntry> e(2);
  e[0].target = feed_target("a", {"presence"});
  e[1].target = feed_target("b", {"hands"}, true);
  e[1].target.interaction = Json{{"pointing", true}};
  e[1].target.calibration = Json{{"box", 1}};
  ScriptedCore core;
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  // "now" comes from the frame, 5000.5, while "at" comes from the clock's first value, 777.
  hand_frames(feed_view(e), empty_frame(5000.5), FeedClock{777, 10'000, std::nullopt},
              scripted_services(core, sent, errors));
  ASSERT_EQ(core.inputs.size(), 1u);  // "a" senses no hands
  const Json& in = core.inputs[0];
  EXPECT_EQ(in["slot"], 201);
  EXPECT_EQ(in["now"], 5000.5);
  EXPECT_EQ(in["at"], 777);
  EXPECT_EQ(in["hands"], Json::array());  // a frame without hands still runs
  // The input renames two fields of the target: interaction is sent as "stage" and calibration as
  // "trial".
  EXPECT_EQ(in["stage"], e[1].target.interaction);
  EXPECT_EQ(in["trial"], (Json{{"box", 1}}));
  EXPECT_EQ(in["max_hands"], 2);
  EXPECT_EQ(in["measure"], true);
  // Without an area the frame's own aspect is used.
  EXPECT_NEAR(in["aspect"].get<double>(), 16.0 / 9.0, 1e-12);
}

TEST(HandFeed, HandsAreMappedIntoTheAreaOrDropped) {
  std::vector<FeedEntry> e(1);
  e[0].target = feed_target("a", {"hands"});
  // The middle half of the picture: a point at 0.5 maps to (0.5 - 0.25) / 0.5 = 0.5, one at 0.02
  // to -0.46, which lies outside.
  e[0].area = quad({0.25, 0.25, 0.75, 0.25, 0.75, 0.75, 0.25, 0.75});
  HandResult inside{"Right", std::vector<std::array<double, 3>>(21, {0.5, 0.5, 0.0}), 0.91234};
  HandResult outside{"Left", std::vector<std::array<double, 3>>(21, {0.02, 0.02, 0.0}), 0.8};
  ScriptedCore core;
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  hand_frames(feed_view(e), HandFrame{{inside, outside}, 1, 16.0 / 9.0, false}, FeedClock{1, 1, std::nullopt},
              scripted_services(core, sent, errors));
  ASSERT_EQ(core.inputs.size(), 1u);
  const Json& hands = core.inputs[0]["hands"];
  // A hand outside the area is left out altogether, not clamped to the edge.
  ASSERT_EQ(hands.size(), 1u);
  EXPECT_EQ(hands[0]["handedness"], "Right");
  // Scores are rounded to four decimals, so 0.91234 becomes 0.9123.
  EXPECT_EQ(hands[0]["score"], 0.9123);
  EXPECT_NEAR(hands[0]["landmarks"][0][0].get<double>(), 0.5, 1e-9);
  // Without an area the hands go unchanged.
  e[0].area.reset();
  hand_frames(feed_view(e), HandFrame{{inside, outside}, 2, 16.0 / 9.0, false}, FeedClock{1, 1, std::nullopt},
              scripted_services(core, sent, errors));
  EXPECT_EQ(core.inputs[1]["hands"].size(), 2u);
  // The hand that was dropped before is now kept with its raw coordinates.
  EXPECT_EQ(core.inputs[1]["hands"][1]["landmarks"][0][0], 0.02);
}

TEST(HandFeed, EventsGoOutNormalizedWithRisingSequenceNumbers) {
  std::vector<FeedEntry> e(2);
  e[0].target = feed_target("hands", {"hands"});
  // A canvas other than the default shows which size is used for scaling: 250 / 1000 and 125 / 500
  // both give 0.25.
  e[0].target.canvas = local_sensors::Canvas{1000, 500};
  e[1].target = feed_target("signs", {"signs"});
  ScriptedCore core;
  // Both targets get the same answer, so any difference in what is sent comes from their senses.
  core.answer = [](const Json&) {
    return core_wasm::Result<Json>(Json{
        {"events", Json::array({Json{{"kind", "pointer"}, {"phase", "down"}, {"x", 250}, {"y", 125},
                                     {"source", "hand"}, {"pointer_id", 1}, {"hand", "right"}},
                                Json{{"kind", "presence"}, {"state", "near"}},  // not an input event
                                Json{{"kind", "swipe"}, {"dir", "left"}, {"source", "hand"}}})},
        {"measure", nullptr}});
  };
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  hand_frames(feed_view(e), empty_frame(1), FeedClock{4242, 50, std::nullopt}, scripted_services(core, sent, errors));
  EXPECT_EQ(core.inputs.size(), 2u);  // "signs" keeps its slot current
  ASSERT_EQ(sent.size(), 2u);         // but gets no events
  EXPECT_EQ(sent[0].stage, "hands");
  // The event travels whole in "ev", with only its coordinates changed from canvas pixels to
  // fractions.
  EXPECT_EQ(sent[0].frame, (Json{{"t", "in"},
                                 {"seq", 1001},
                                 {"at", 4242},
                                 {"ev", {{"kind", "pointer"}, {"phase", "down"}, {"x", 0.25}, {"y", 0.25},
                                         {"source", "hand"}, {"pointer_id", 1}, {"hand", "right"}}}}));
  // The presence event between the two was skipped without using a number, so the swipe follows
  // directly with 1002.
  EXPECT_EQ(sent[1].frame["seq"], 1002);
  EXPECT_EQ(sent[1].frame["ev"]["kind"], "swipe");
  EXPECT_EQ(e[0].since_ms, 1002);
  // No frame was sent for this target, so its number stays put.
  EXPECT_EQ(e[1].since_ms, 1000);
}

TEST(HandFeed, MeasuresArePacedPerTarget) {
  std::vector<FeedEntry> e(1);
  // "signs" gets measures though it gets no events; the two are decided separately.
  e[0].target = feed_target("m", {"signs"}, true);
  ScriptedCore core;
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  auto services = scripted_services(core, sent, errors);
  const std::int64_t t0 = 1'700'000'000'000;
  // The first measure goes at once. 60 is too early, 110 passes, 150 is just 40 ms after that, and
  // 210 is exactly 100 ms after it, which is enough.
  for (std::int64_t wall : {t0, t0 + 60, t0 + 110, t0 + 150, t0 + 210})
    hand_frames(feed_view(e), empty_frame(static_cast<double>(wall)), FeedClock{wall, wall, 0.4}, services);
  ASSERT_EQ(sent.size(), 3u);  // t0, t0 + 110, t0 + 210
  // A null measure from the core is still sent, together with the face value and the aspect.
  EXPECT_EQ(sent[0].frame, (Json{{"t", "measure"}, {"seq", 1001}, {"at", t0}, {"m", nullptr}, {"face", 0.4},
                                 {"aspect", 16.0 / 9.0}}));
  EXPECT_EQ(sent[1].frame["at"], t0 + 110);
  EXPECT_EQ(sent[2].frame["at"], t0 + 210);
  // The time kept is that of the last measure sent, so frames held back in between do not push the
  // next one further away.
  EXPECT_EQ(e[0].measure_at_ms, t0 + 210);
}

TEST(HandFeed, MeasureAspectAndFaceAreBounded) {
  struct Case {
    double frame_aspect;
    std::optional<double> face;
    Json want_aspect, want_face;
  };
  // An area as wide as 12 of its heights: the core still gets 12.
  for (const auto& c : std::vector<Case>{{12.0, 1.2, 1.0, nullptr},
                                         {2.0, std::nullopt, 2.0, nullptr},
                                         {2.0, 0.0, 2.0, 0.0},
                                         {-1.0, 1.0, 1.0, 1.0}}) {
    std::vector<FeedEntry> e(1);
    e[0].target = feed_target("m", {"hands"}, true);
    // The area covers the whole picture, so its aspect is the frame's. It is taken from edge
    // lengths, which drop the sign: -1.0 becomes 1.0.
    e[0].area = quad({0, 0, 1, 0, 1, 1, 0, 1});
    ScriptedCore core;
    std::vector<Sent> sent;
    std::vector<std::string> errors;
    hand_frames(feed_view(e), empty_frame(1, c.frame_aspect), FeedClock{1, 1000, c.face},
                scripted_services(core, sent, errors));
    ASSERT_EQ(sent.size(), 1u);
    // The core gets the unbounded value, 12 in the first case; the limit applies to the measure
    // frame alone.
    EXPECT_EQ(core.inputs[0]["aspect"], std::abs(c.frame_aspect));
    EXPECT_EQ(sent[0].frame["aspect"], c.want_aspect) << c.frame_aspect;
    EXPECT_EQ(sent[0].frame["face"], c.want_face);
  }
}

TEST(HandFeed, CoreErrorEndsTheFrame) {
  std::vector<FeedEntry> e(3);
  for (int i = 0; i < 3; ++i) e[i].target = feed_target(std::string(1, static_cast<char>('a' + i)), {"hands"}, true);
  ScriptedCore core;
  core.answer = [](const Json& in) -> core_wasm::Result<Json> {
    // Slot 201 is the second of three targets, so there is one before the error and one after it.
    if (in["slot"] == 201) return core_wasm::Error{"hand.frame: invalid input: boom"};
    return Json{{"events", Json::array()}, {"measure", nullptr}};
  };
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  hand_frames(feed_view(e), empty_frame(1), FeedClock{1, 1000, std::nullopt}, scripted_services(core, sent, errors));
  // The walk ends at the error: the third target is not run, but the measure already sent for the
  // first one stands.
  EXPECT_EQ(core.inputs.size(), 2u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stage, "a");
  EXPECT_EQ(errors, std::vector<std::string>{"hand.frame: invalid input: boom"});
  // The target that was not reached keeps its number and its empty measure time, so its next frame
  // starts as if this one had not come.
  EXPECT_EQ(e[2].since_ms, 1000);
  EXPECT_FALSE(e[2].measure_at_ms);
}

// ---------------------------------------------------------------- the real core

// The recorded sweep: under the source folder CTest names, else beside this
// file's folder (a test program started by hand, from any folder).
std::filesystem::path sweep_path() {
  // An empty variable is treated like one that is not set.
  if (const char* src = std::getenv("BX_SOURCE_DIR"); src && *src)
    return std::filesystem::path(src) / "bx-player/tests/fixtures/hands/sweep.json";
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures/hands/sweep.json";
}

std::vector<HandFrame> sweep_frames() {
  std::ifstream in(sweep_path());
  // A file that cannot be opened gives an empty list, so the test can fail on the frame count and
  // print the path instead of stopping on a parse exception.
  if (!in) return {};
  const Json doc = Json::parse(in);
  std::vector<HandFrame> frames;
  for (const auto& f : doc["frames"]) {
    HandFrame frame;
    frame.now_ms = f["now_ms"].get<double>();
    frame.aspect = f["aspect"].get<double>();
    for (const auto& h : f["hands"]) {
      HandResult r;
      r.handedness = h["handedness"].get<std::string>();
      r.score = h["score"].get<double>();
      // Each landmark is read as exactly three numbers, in the order in which the feed passes them
      // on.
      for (const auto& p : h["landmarks"]) r.landmarks.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
      frame.hands.push_back(std::move(r));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(HandFeedCore, RecordedSweepGivesPointerEventsInsideTheCanvas) {
  std::vector<FeedEntry> e(2);
  e[0].target = feed_target("whole", {"hands"}, true);
  e[1].target = feed_target("area", {"hands"});
  e[1].area = quad({0.2, 0.2, 0.8, 0.2, 0.8, 0.8, 0.2, 0.8});
  // The core keeps hand state per slot for the whole process, so slots 200 and 201 are cleared
  // first; leftovers from another test could change the events of the sweep.
  for (std::size_t i = 0; i < e.size(); ++i)
    (void)core_wasm::call_op("hand.forget", Json{{"slot", 200 + i}});
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  // The core member keeps its default, so the frames go through the real core.
  FeedServices services;
  services.send = [&sent](const std::string& stage, std::string frame) { sent.push_back({stage, Json::parse(frame)}); };
  services.record_error = [&errors](const std::string& m) { errors.push_back(m); };
  std::int64_t at = 1'800'000'000'000;
  const auto frames = sweep_frames();
  // Stops here when frames are missing, since the checks below would otherwise fail without saying
  // why.
  ASSERT_EQ(frames.size(), 40u) << "the recorded sweep is missing: " << sweep_path();
  // The clock's first value grows by just 1 per frame while its second follows the recording.
  // Measures are paced by the second, or 40 frames would give a single measure.
  for (const auto& frame : frames)
    hand_frames(feed_view(e), frame, FeedClock{at++, static_cast<std::int64_t>(frame.now_ms), 0.3}, services);
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::map<std::string, int> pointers, measures;
  std::map<std::string, std::int64_t> last_seq;
  for (const auto& s : sent) {
    // Numbers rise per stage, not across stages. A stage not seen before starts from the map's
    // default 0, which is below its first number.
    EXPECT_GT(s.frame["seq"].get<std::int64_t>(), last_seq[s.stage]) << s.frame;
    last_seq[s.stage] = s.frame["seq"].get<std::int64_t>();
    if (s.frame["t"] == "measure") ++measures[s.stage];
    // The order of the two tests matters: measure frames have no "ev", and looking up a missing
    // key in a const Json is not allowed.
    if (s.frame["t"] != "in" || s.frame["ev"]["kind"] != "pointer") continue;
    ++pointers[s.stage];
    // The core works in canvas pixels, so a value above 1 would mean an event that was sent
    // without scaling or that lies off the canvas.
    for (const char* k : {"x", "y"}) {
      EXPECT_GE(s.frame["ev"][k].get<double>(), 0.0) << s.frame;
      EXPECT_LE(s.frame["ev"][k].get<double>(), 1.0) << s.frame;
    }
  }
  // A lower limit instead of an exact count, so small changes in how the core tracks hands do not
  // break the test.
  EXPECT_GT(pointers["whole"], 5);
  EXPECT_GT(pointers["area"], 5);
  // 40 frames 33 ms apart: a measure every fourth frame (every 132 ms).
  EXPECT_EQ(measures["whole"], 10);
  // This target did not ask for measures; the lookup adds a 0 if the stage has no entry.
  EXPECT_EQ(measures["area"], 0);
  // Clears the slots again so that later tests in the same process start without this sweep's
  // hands.
  for (std::size_t i = 0; i < e.size(); ++i) (void)core_wasm::call_op("hand.forget", Json{{"slot", 200 + i}});
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
