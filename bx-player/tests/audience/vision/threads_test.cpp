// The hands, faces and booth-faces threads: their rules as tables, the threads
// on scripted models fed frame by frame, and the threads with the real models
// on the camera thread fed by the camera program stand-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bx_player/audience/camera/thread.hpp"
#include "bx_player/audience/camera/vision_threads.hpp"
#include "bx_player/base/log.hpp"
#include "scripted_model.hpp"
#include "support/camera_events.hpp"
#include "support/camera_standin.hpp"

namespace bx_player::camera {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hands::testing::ScriptedModel;
using hands::testing::tensor;

// ---------------------------------------------------------------- rules

TEST(HandsRules, PairChoice) {
  struct Case {
    std::optional<std::string> env;
    std::string load;
    bool lite, timing;
  };
  // In these rows only the exact words "lite" and "full" in the environment decide, and then no
  // timing check follows. "Lite" and an empty string count as unset: the load then decides, "low"
  // picking lite without a check and the others full with one.
  const Case cases[] = {
      {std::nullopt, "normal", false, true}, {"Lite", "normal", false, true}, {"lite", "high", true, false},
      {"full", "low", false, false},         {std::nullopt, "low", true, false}, {"", "high", false, true},
  };
  for (const auto& c : cases) {
    const auto p = choose_pair(c.env, c.load);
    EXPECT_EQ(p.lite, c.lite) << c.env.value_or("-") << " " << c.load;
    EXPECT_EQ(p.timing_check, c.timing) << c.env.value_or("-") << " " << c.load;
  }
}

// decide_gate keeps the gate's start time in the memory itself, while the caller records hands.
// Closed at 1000, the gate waits through 3999 and probes from 4000, 3000 ms on. A hand at 4100 is
// followed through 6099, and from 6100, 2000 ms later, probing resumes. The open mode clears
// gate_on, so the next gated call starts a full pause at 9000.
TEST(HandsRules, GateStates) {
  GateMemory m;
  EXPECT_EQ(decide_gate(HandsMode::off, 100, m), std::nullopt);
  EXPECT_EQ(decide_gate(HandsMode::gated, 1000, m), Gate::waiting);
  EXPECT_EQ(decide_gate(HandsMode::gated, 3999, m), Gate::waiting);
  EXPECT_EQ(decide_gate(HandsMode::gated, 4000, m), Gate::probing);
  m.hand_seen = true;
  m.last_hand_ms = 4100;
  EXPECT_EQ(decide_gate(HandsMode::gated, 6099, m), Gate::following);
  EXPECT_EQ(decide_gate(HandsMode::gated, 6100, m), Gate::probing);  // straight back to probing
  EXPECT_EQ(decide_gate(HandsMode::open, 6200, m), Gate::open);
  EXPECT_FALSE(m.gate_on);
  EXPECT_EQ(decide_gate(HandsMode::gated, 9000, m), Gate::waiting);  // a new pause
  EXPECT_EQ(m.gate_since, 9000u);
}

TEST(HandsRules, Pacing) {
  struct Case {
    double step;
    std::string load;
    bool pi;
    HandsMode mode;
    GateMemory memory;
    std::uint64_t now;
    double period;
  };
  const GateMemory fresh;
  const GateMemory closed{true, 0, false, 0};
  const GateMemory seen{true, 0, true, 10000};
  // In open mode the period is the larger of a frame-rate floor and a budget for the step. At
  // normal load a 60 ms step gives 100 ms, at high a 90 ms step does, while 20 ms steps stay at
  // the 33.3 ms floor. At low, 20 / 0.35 is 57.1, below 1000 / 15, so 66.7 is expected; pi raises
  // the floor to 66.7 at normal and 100 at low.
  const Case cases[] = {
      {20, "normal", false, HandsMode::open, fresh, 0, 100.0 / 3},
      {60, "normal", false, HandsMode::open, fresh, 0, 100},
      {20, "high", false, HandsMode::open, fresh, 0, 100.0 / 3},
      {90, "high", false, HandsMode::open, fresh, 0, 100},
      {20, "low", true, HandsMode::open, fresh, 0, 100},
      {20, "low", false, HandsMode::open, fresh, 0, 20 / 0.35 > 1000.0 / 15 ? 20 / 0.35 : 1000.0 / 15},
      {20, "normal", true, HandsMode::open, fresh, 0, 1000.0 / 15},
      {20, "normal", false, HandsMode::gated, closed, 2999, 100.0 / 3},   // still the pause
      {20, "normal", false, HandsMode::gated, closed, 3000, 125},         // probing
      {20, "normal", false, HandsMode::gated, closed, 30000, 250},        // long idle
      {60, "normal", false, HandsMode::gated, closed, 3000, 180},         // three steps
      {20, "normal", false, HandsMode::gated, seen, 11999, 100.0 / 3},    // following
      {20, "normal", false, HandsMode::gated, seen, 12000, 125},
      {20, "normal", false, HandsMode::gated, seen, 40000, 250},          // 30 s since the last hand
  };
  // The gated rows probe every 125 ms, or at three times the step if that is longer (3 x 60 =
  // 180), and every 250 ms once 30 s have gone by without a hand. During the pause or while
  // following a hand, the open-mode period holds.
  for (const auto& c : cases) {
    CameraSource src;
    src.camera_load = c.load;
    src.hands = c.mode;
    EXPECT_NEAR(hands_period_ms(c.step, src, c.pi, c.memory, c.now), c.period, 1e-9)
        << c.step << " " << c.load << " " << c.now;
  }
}

// The first argument is the time since the last look, the second the period; a look is due up to
// 30 ms early. With 500, 470 is enough and 469 is not, and with no earlier look it is due at once.
TEST(FacesRules, PeriodWithSlack) {
  EXPECT_TRUE(faces_due(std::nullopt, 500));
  EXPECT_TRUE(faces_due(470, 500));
  EXPECT_FALSE(faces_due(469, 500));
  EXPECT_TRUE(faces_due(0, 30));
}

// ---------------------------------------------------------------- scripted threads

// Scripted models: a palm at anchor 300 when `palm` is set, a present hand.
struct ScriptedPair {
  // Atomic because a test can flip it while the models answer on the hands thread. It drives both
  // models: clearing it removes the palm score and also drops the hand's presence from 0.9 to 0.1.
  std::atomic<bool> palm{true};
  std::atomic<bool> fail{false};
  // The models capture this, so the pair must outlive the thread that runs them; HandsThread waits
  // for that in TearDown.
  core_wasm::Result<hands::HandModels> load(bool lite) {
    hands::HandModels m;
    m.anchors = hands::geom::anchors();
    m.lite = lite;
    m.load_ms = 12.4;
    m.palm = std::make_shared<ScriptedModel>([this](auto, auto) -> ScriptedModel::Answer {
      // 2016 anchors with 18 values each: a box of 4 and 7 points of 2. A score of -100 rules an
      // anchor out.
      std::vector<float> boxes(2016 * 18, 0.0f), scores(2016, -100.0f);
      if (palm) {
        // Box size at offsets 2 and 3, then the y of points 0 and 2 at offsets 5 and 9. They lie
        // 9.6 to either side of the anchor, half the 19.2 box.
        scores[300] = 10.0f;
        boxes[300 * 18 + 2] = boxes[300 * 18 + 3] = 19.2f;
        boxes[300 * 18 + 5] = 9.6f;
        boxes[300 * 18 + 9] = -9.6f;
      }
      return std::vector<hands::Tensor>{tensor({1, 2016, 18}, boxes), tensor({1, 2016, 1}, scores)};
    });
    m.landmarks = std::make_shared<ScriptedModel>([this](auto, auto) -> ScriptedModel::Answer {
      if (fail) return ScriptedModel::Answer::failure("the engine broke");
      std::vector<float> raw(63);
      // Spreads 21 points over a grid of five columns, z left at 0: point 7 lands at x 80 + 2 * 16
      // = 112, y 60 + 1 * 25 = 85.
      for (std::size_t k = 0; k < 21; ++k) {
        raw[3 * k] = 80.0f + static_cast<float>(k % 5) * 16.0f;
        raw[3 * k + 1] = 60.0f + static_cast<float>(k / 5) * 25.0f;
      }
      return std::vector<hands::Tensor>{tensor({1, 63}, raw), tensor({1, 1}, {palm ? 0.9f : 0.1f}),
                                        tensor({1, 1}, {0.8f}), tensor({1, 63}, raw)};
    });
    return m;
  }
};

// Runs hands_thread_with on its own thread against scripted models, with log lines going to a
// recorder and events to a list. A test sets the switches, calls start, then feeds frames by hand.
// The thread reads the members through this, so it has to end before they are destroyed.
class HandsThread : public ::testing::Test {
 protected:
  void SetUp() override { previous = log::set_sink(recorder); }
  // Order matters: the stop request first, then up to 2 s (200 x 10 ms) for the thread to end, and
  // the old log sink back last, so lines logged while stopping still reach the recorder.
  void TearDown() override {
    if (shared) shared->release_camera();
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended.load());
    log::set_sink(previous);
  }
  void start(CameraSource src, std::optional<std::string> env = std::nullopt) {
    shared = std::make_shared<Shared>(std::move(src), events.fn());
    HandsEngine engine;
    engine.load = [this](bool lite) {
      ++loads;
      if (load_fails) return core_wasm::Result<hands::HandModels>::failure("no weights");
      lite_loads += lite ? 1 : 0;
      return pair.load(lite);
    };
    // Replaces the timing measurement with a set number, so the switch to lite doesn't depend on
    // the machine's speed.
    engine.time_full = [this](hands::Tracker&) { return core_wasm::Result<double>(timing_ms.load()); };
    engine.model_env = [env] { return env; };
    spawn_camera_thread(shared, "bx-hands", [this, engine](std::shared_ptr<Shared> s) {
      hands_thread_with(std::move(s), engine);
      ended = true;
    });
  }
  void publish(Clock::time_point at) {
    LatestFrame f;
    f.width = 64;
    f.height = 48;
    f.seq = ++seq;
    f.rgb = std::make_shared<const Bytes>(64 * 48 * 3, 100);
    f.at = at;
    shared->publish(std::move(f));
  }
  std::size_t hand_events() { return events.of<event::Hands>().size(); }
  // Publishes frames until `pred` holds.
  template <class Pred>
  bool feed_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    // One frame isn't enough, as it may come while the thread loads, paces or waits out the gate.
    // Each round publishes a new one and gives the condition up to 40 ms; the last check catches a
    // condition met right at the deadline.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      publish(Clock::now());
      if (events.wait(pred, 40ms)) return true;
    }
    return pred();
  }

  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();
  std::shared_ptr<log::Sink> previous;
  Events events;
  ScriptedPair pair;
  std::shared_ptr<Shared> shared;
  std::atomic<int> loads{0}, lite_loads{0};
  std::atomic<bool> load_fails{false}, ended{false};
  std::atomic<double> timing_ms{10.0};
  std::uint64_t seq = 0;
};

CameraSource hands_source(HandsMode mode, std::string load = "normal") {
  CameraSource s;
  s.hands = mode;
  s.camera_load = std::move(load);
  return s;
}

TEST_F(HandsThread, TimingOfExactly40KeepsTheFullPair) {
  // The limit is inclusive: 40 ms keeps the full pair, and the next test's 40.1 ms gives it up.
  timing_ms = 40.0;
  start(hands_source(HandsMode::open));
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 1; }));
  EXPECT_EQ(shared->hands_status()["model"], "full");
  EXPECT_EQ(lite_loads.load(), 0);
}

TEST_F(HandsThread, TimingAbove40SwitchesToLite) {
  timing_ms = 40.1;
  start(hands_source(HandsMode::open));
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 1; }));
  const auto status = shared->hands_status();
  // load_ms is rounded: the scripted 12.4 is reported as 12.0, just as the log line below turns
  // 40.1 into 40.
  EXPECT_EQ(status, (nlohmann::json{{"delegate", "cpu"}, {"load_ms", 12.0}, {"model", "lite"}, {"status", "on"}}));
  EXPECT_TRUE(recorder->contains(log::Level::info, "hands: the full landmark model takes 40 ms here; running the lite pair"));
  EXPECT_EQ(shared->gate(), Gate::open);
}

TEST_F(HandsThread, WrongCaseEnvironmentIsIgnoredAndLowLoadsLite) {
  timing_ms = 10.0;
  start(hands_source(HandsMode::open), "Lite");
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 1; }));
  EXPECT_EQ(shared->hands_status()["model"], "full");
  // A change to "low" reloads the lite pair on the next due frame.
  shared->set_source(hands_source(HandsMode::open, "low"));
  ASSERT_TRUE(feed_until([&] { return shared->hands_status()["model"] == "lite"; }));
  EXPECT_EQ(loads.load(), 2);
}

TEST_F(HandsThread, EventsCarryHandsAndStrictlyIncreasingTimes) {
  start(hands_source(HandsMode::open));
  // Two frames with the same capture instant.
  const auto at = Clock::now();
  publish(at);
  ASSERT_TRUE(events.wait([&] { return hand_events() >= 1; }, 30s));
  publish(at);  // taken once its pacing pause is over
  ASSERT_TRUE(events.wait([&] { return hand_events() >= 2; }, 30s));
  // Equal capture instants must not give equal event times: the second is pushed on by 0.001 ms,
  // which keeps at_ms strictly rising.
  const auto ev = events.of<event::Hands>();
  EXPECT_EQ(ev[0].value.hands.size(), 1u);
  EXPECT_NEAR(ev[1].value.at_ms, ev[0].value.at_ms + 0.001, 1e-9);
  EXPECT_DOUBLE_EQ(ev[0].value.aspect, 64.0 / 48);
  EXPECT_FALSE(ev[0].value.gated);
  EXPECT_GE(shared->hand_steps.load(), 2u);
}

TEST_F(HandsThread, ALoadFailureWaitsUnlessTheLoadSettingChanges) {
  load_fails = true;
  start(hands_source(HandsMode::open));
  ASSERT_TRUE(feed_until([&] { return shared->hands_status()["status"] == "error"; }));
  EXPECT_EQ(shared->hands_status()["detail"], "hand model: no weights");
  EXPECT_TRUE(recorder->contains(log::Level::warn, "hands: hand model: no weights; again in 30 s"));
  // Ten frames in 200 ms fall well inside the 30 s wait, so none of them may start a second load.
  for (int i = 0; i < 10; ++i) {
    publish(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(loads.load(), 1);
  load_fails = false;
  shared->set_source(hands_source(HandsMode::open, "high"));
  // feed_until gives up after 10 s, so a hand event here can come only from the changed load
  // setting, not from the 30 s retry.
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 1; }));
  EXPECT_EQ(loads.load(), 2);
}

TEST_F(HandsThread, AStepErrorSendsNoEvent) {
  pair.fail = true;
  start(hands_source(HandsMode::open));
  ASSERT_TRUE(feed_until([&] { return recorder->contains(log::Level::warn, "hands: a look failed: the engine broke"); }));
  // hand_steps counts looks that worked, so a failed one leaves it at 0 along with the event
  // count.
  EXPECT_EQ(hand_events(), 0u);
  EXPECT_EQ(shared->hand_steps.load(), 0u);
}

TEST_F(HandsThread, OffUnloadsAndClearsTheGate) {
  start(hands_source(HandsMode::open));
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 1; }));
  shared->set_source(hands_source(HandsMode::off));
  ASSERT_TRUE(feed_until([&] { return shared->hands_status().is_null(); }));
  EXPECT_EQ(shared->gate(), std::nullopt);
  // Counted after the status has cleared, so an event from a look already under way isn't mistaken
  // for a new one.
  const auto before = hand_events();
  for (int i = 0; i < 5; ++i) {
    publish(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(hand_events(), before);
  EXPECT_EQ(loads.load(), 1);
}

TEST_F(HandsThread, GatedWaitsThenProbesThenFollows) {
  // Without a palm, a probe still sends an event with no hands in it, which is what the counts
  // below rely on.
  pair.palm = false;
  start(hands_source(HandsMode::gated));
  // Taken after start, when the thread may already be counting its pause, so the bound is 2900 ms
  // rather than the full 3000.
  const auto started = Clock::now();
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 1; }, 30s));
  // Nothing during the first 3 s after the gate closed.
  EXPECT_GE(Clock::now() - started, 2900ms);
  ASSERT_TRUE(feed_until([&] { return hand_events() >= 3; }, 30s));
  // Frames are fed about 40 ms apart, so a probe's frame can be that old and a 125 ms gap can
  // shrink to about 85; 60 leaves some room.
  const auto ev = events.of<event::Hands>();
  // Then probes at least 125 ms apart (by capture instants, less the age of
  // the fed frame each probe took).
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i].value.at_ms - ev[i - 1].value.at_ms, 60.0);
  EXPECT_TRUE(ev[0].value.gated);
  EXPECT_EQ(shared->gate(), Gate::probing);
  // A probe that finds a hand: following, logged once.
  pair.palm = true;
  ASSERT_TRUE(feed_until([&] { return shared->gate() == Gate::following; }));
  EXPECT_TRUE(recorder->contains(log::Level::info, "hands: a hand found with the face gate closed; following it at full rate"));
}

// ---------------------------------------------------------------- faces threads

struct FaceScripted {
  std::atomic<int> loads{0};
  bool fails = false;
  // The load function holds this, so a test must see its thread end before the object goes out of
  // scope.
  FacesEngine engine() {
    FacesEngine e;
    e.load = [this]() -> core_wasm::Result<presence::FaceDetector> {
      ++loads;
      if (fails) return core_wasm::Result<presence::FaceDetector>::failure("no weights");
      presence::FaceDetector d;
      d.planar = true;
      // The answer ignores the input: even an all-zero frame yields one face, so the tests check
      // timing and arithmetic, not recognition.
      d.model = std::make_shared<ScriptedModel>([](auto, auto) -> ScriptedModel::Answer {
        std::vector<float> boxes(896 * 16, 0.0f), scores(896, -100.0f);
        scores[272] = 5.0f;  // the anchor at the middle of the input
        // Width and height in pixels of the 128 input, so the face is 32 / 128 = 0.25 wide.
        boxes[272 * 16 + 2] = boxes[272 * 16 + 3] = 32.0f;
        return std::vector<hands::Tensor>{tensor({1, 896, 16}, boxes), tensor({1, 896, 1}, scores)};
      });
      return d;
    };
    return e;
  }
};

TEST(FacesThread, AModelThatDoesNotLoadIsReportedOnce) {
  Events events;
  CameraSource src;
  src.faces = true;
  auto shared = std::make_shared<Shared>(src, events.fn());
  FaceScripted scripted;
  scripted.fails = true;
  std::atomic<bool> ended{false};
  spawn_camera_thread(shared, "bx-faces", [&](std::shared_ptr<Shared> s) {
    faces_thread_with(std::move(s), scripted.engine());
    ended = true;
  });
  for (std::uint64_t i = 1; i <= 5; ++i) {
    shared->publish(LatestFrame{64, 48, i, 1.0, std::make_shared<const Bytes>(64 * 48 * 3, 0), Clock::now()});
    std::this_thread::sleep_for(30ms);
  }
  // The thread must end by itself here, as release_camera comes only after the checks: a failed
  // load finishes it instead of being tried again for each of the five frames.
  ASSERT_TRUE(events.wait([&] { return ended.load(); }, 30s));
  const auto st = events.statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], (nlohmann::json{{"detail", "face model: no weights"}, {"fps", nullptr}, {"source", nullptr},
                                   {"status", "error"}}));
  EXPECT_TRUE(events.of<event::Faces>().empty());
  EXPECT_EQ(scripted.loads.load(), 1);
  shared->release_camera();
}

TEST(FacesThread, SharesAtThePeriodOnlyWhileFacesAreWanted) {
  Events events;
  CameraSource src;
  src.faces = false;
  // A scripted clock: the thread's period is measured on it.
  std::atomic<std::int64_t> fake_ms{0};
  const auto base = Clock::now();
  // The clock function is called on the faces thread and holds fake_ms and base by reference, so
  // both must live until ended is set.
  auto shared = std::make_shared<Shared>(src, events.fn(), false,
                                         [&] { return base + std::chrono::milliseconds(fake_ms.load()); });
  FaceScripted scripted;
  std::atomic<bool> ended{false};
  spawn_camera_thread(shared, "bx-faces", [&](std::shared_ptr<Shared> s) {
    faces_thread_with(std::move(s), scripted.engine());
    ended = true;
  });
  std::uint64_t seq = 0;
  auto frame = [&] {
    shared->publish(LatestFrame{128, 128, ++seq, 0.5, std::make_shared<const Bytes>(128 * 128 * 3, 0), Clock::now()});
  };
  // Published before faces are wanted and kept: once set_source turns them on, this frame is
  // looked at without a new one.
  frame();
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(events.of<event::Faces>().empty());  // faces not wanted
  src.faces = true;
  shared->set_source(src);
  ASSERT_TRUE(events.wait([&] { return events.of<event::Faces>().size() == 1; }, 30s));  // at once
  const auto first = events.of<event::Faces>()[0].value;
  ASSERT_TRUE(first.face);
  // 0.25 of the input times the frame's crop of 0.5 gives 0.125.
  EXPECT_DOUBLE_EQ(*first.face, 32.0 / 128 * 0.5);  // times the crop
  // The first look was at 0, so 469 ms is one short of the 470 that a period of 500 less the 30 ms
  // slack asks for. The frame sent now has to wait.
  fake_ms = 469;
  frame();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.of<event::Faces>().size(), 1u);
  fake_ms = 470;  // looked at again at the next wake-up
  ASSERT_TRUE(events.wait([&] { return events.of<event::Faces>().size() == 2; }, 30s));
  EXPECT_EQ(shared->face_steps.load(), 2u);
  shared->release_camera();
  EXPECT_TRUE(events.wait([&] { return ended.load(); }, 30s));
}

TEST(BoothFacesThread, FacesOnlyWhileClaimed) {
  Events events;
  auto shared = std::make_shared<Shared>(CameraSource{}, events.fn());
  FaceScripted scripted;
  std::atomic<bool> ended{false};
  spawn_camera_thread(shared, "bx-booth-faces", [&](std::shared_ptr<Shared> s) {
    booth_faces_thread_with(std::move(s), scripted.engine());
    ended = true;
  });
  // An unclaimed booth must not cost a model load: the frame is put in, yet loads stays 0.
  shared->put_small_frame(SmallFrame{Bytes(320 * 180 * 3, 0), 320, 180});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.of<event::BoothFaces>().empty());
  EXPECT_EQ(scripted.loads.load(), 0);
  shared->set_claimed(true);
  shared->put_small_frame(SmallFrame{Bytes(320 * 180 * 3, 0), 320, 180});
  ASSERT_TRUE(events.wait([&] { return events.of<event::BoothFaces>().size() == 1; }, 30s));
  const auto ev = events.of<event::BoothFaces>()[0].value;
  EXPECT_EQ(ev.width, 320u);
  EXPECT_EQ(ev.height, 180u);
  ASSERT_EQ(ev.faces.size(), 1u);
  EXPECT_DOUBLE_EQ(ev.faces[0]["w"].get<double>(), 0.25);
  shared->release_camera();
  EXPECT_TRUE(events.wait([&] { return ended.load(); }, 30s));
}

// ---------------------------------------------------------------- real models and the stand-in

class VisionStandIn : public ::testing::Test {
 protected:
  // TearDown runs even after a skip, which is why it checks shared and dir before using them.
  // Setting BX_HANDS_MODEL to lite also rules out the timing check, so the chosen pair doesn't
  // depend on the machine.
  void SetUp() override {
    if (!standin.prepare("bx-vision-")) GTEST_SKIP() << CameraStandIn::missing;
    dir = standin.dir;
    ::setenv("BX_HANDS_MODEL", "lite", 1);
  }
  // The environment is cleared and the folder removed only after the threads have had time to
  // stop, since they aren't joined here.
  void TearDown() override {
    if (shared) shared->release_camera();
    std::this_thread::sleep_for(200ms);  // the threads see the stop flag
    shared.reset();
    ::unsetenv("BX_FFMPEG");
    ::unsetenv("BX_STANDIN_PICTURE");
    ::unsetenv("BX_HANDS_MODEL");
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The picture is put in the environment before the camera thread starts. setenv copies the
  // string, so the temporary path may go at the end of the line.
  void start(CameraSource source, const char* picture) {
    ::setenv("BX_STANDIN_PICTURE", (std::string("/usr/share/doc/opencv-doc/opencv4/html/") + picture).c_str(), 1);
    source.network = NetworkCamera{"rtsp://127.0.0.1:8554/live", std::nullopt, std::nullopt};
    shared = std::make_shared<Shared>(std::move(source), events.fn());
    spawn_camera_thread(shared, "bx-camera", camera_thread);
    spawn_camera_thread(shared, "bx-faces", faces_thread);
    spawn_camera_thread(shared, "bx-hands", hands_thread);
  }
  CameraStandIn standin;
  fs::path dir;
  Events events;
  std::shared_ptr<Shared> shared;
};

TEST_F(VisionStandIn, HandEventsFromTheStreamedHandPhoto) {
  CameraSource src;
  src.hands = HandsMode::open;
  start(src, "handSrc.jpg");
  ASSERT_TRUE(events.wait([&] { return events.of<event::Hands>().size() >= 4; }, 60s));
  const auto ev = events.of<event::Hands>();
  std::size_t with_hand = 0;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    with_hand += ev[i].value.hands.size() == 1 ? 1 : 0;
    if (i > 0) EXPECT_GT(ev[i].value.at_ms, ev[i - 1].value.at_ms);
  }
  // One event without a hand is allowed, at any place in the run; the others must carry exactly
  // one.
  EXPECT_GE(with_hand, ev.size() - 1);
  EXPECT_EQ(shared->hands_status()["model"], "lite");
  EXPECT_EQ(shared->gate(), Gate::open);
}

TEST_F(VisionStandIn, OffLeavesNoStatusAndNoGate) {
  CameraSource src;
  src.faces = true;
  src.hands = HandsMode::off;
  start(src, "face_swapped.jpg");
  // Waiting for two face looks shows that frames flow, so the lack of hand events comes from the
  // mode and not from a silent camera.
  ASSERT_TRUE(events.wait([&] { return events.of<event::Faces>().size() >= 2; }, 60s));
  EXPECT_TRUE(events.of<event::Hands>().empty());
  EXPECT_TRUE(shared->hands_status().is_null());
  EXPECT_EQ(shared->gate(), std::nullopt);
  // bx-faces reports a share of the face photo.
  const auto faces = events.of<event::Faces>();
  ASSERT_TRUE(faces.back().value.face);
  EXPECT_GT(*faces.back().value.face, 0.05);
  EXPECT_GE(shared->face_steps.load(), 2u);
}

TEST_F(VisionStandIn, GatedProbesAfterThreeSeconds) {
  CameraSource src;
  src.hands = HandsMode::gated;
  start(src, "face_swapped.jpg");  // no hand in sight: probes only
  ASSERT_TRUE(events.wait([&] { return events.of<event::Hands>().size() >= 3; }, 60s));
  // At 15 fps a frame lasts 66.7 ms, and 125 - 66.7 is 58.3, so the spacing check below uses 55.
  const auto ev = events.of<event::Hands>();
  EXPECT_GE(ev[0].value.at_ms, 3000.0 - 100);  // the frame may be captured just before the pause ends
  // Probes at least 125 ms apart, less up to one frame period of the 15 fps stream.
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i].value.at_ms - ev[i - 1].value.at_ms, 55.0);
  for (const auto& e : ev) EXPECT_TRUE(e.value.gated);
}

}  // namespace
}  // namespace bx_player::camera
