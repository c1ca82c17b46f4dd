// The frame operation's slot memory: creation, eviction, reset, "hand.forget"
// and the poisoned state after a fault under its lock.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core_wasm/hand/frame.hpp"
#include "core_wasm/base/reader.hpp"
#include "frame_helpers.hpp"

namespace core_wasm::calibration_test {
namespace {

// Room is made by slot number, not by age: the seventeenth slot pushes out the lowest number held,
// even if that one was used last.
TEST_F(FrameTest, SeventeenthSlotEvictsTheSmallest) {
  for (std::uint32_t s = 1; s <= 16; ++s) answer("hand.frame", frame(s, 0));
  EXPECT_EQ(held(), 16u);
  answer("hand.frame", frame(100, 0));
  EXPECT_EQ(held(), 16u);
  EXPECT_EQ(slot(1), nullptr);
  EXPECT_NE(slot(100), nullptr);
  answer("hand.frame", frame(1, 0));
  // Slot 1 comes back into a memory holding 2 to 16 and 100. The newcomer is not a candidate
  // itself, so 2 goes.
  EXPECT_EQ(slot(2), nullptr);
  EXPECT_NE(slot(1), nullptr);
  // A frame for a slot already held evicts nothing, however old the others are.
  for (std::uint32_t s : {3u, 100u, 16u, 1u}) answer("hand.frame", frame(s, 1));
  EXPECT_EQ(held(), 16u);
  for (std::uint32_t s = 3; s <= 16; ++s) EXPECT_NE(slot(s), nullptr) << s;
  // The largest slot number is a slot like any other.
  answer("hand.frame", frame(4294967295u, 0));
  // After the return of slot 1 it is again the smallest number held, and therefore the next to go.
  EXPECT_EQ(slot(1), nullptr);
  EXPECT_NE(slot(4294967295u), nullptr);
}

TEST_F(FrameTest, ForgetDropsASlot) {
  answer("hand.frame", frame(5, 0));
  EXPECT_EQ(answer("hand.forget", parse(R"({"slot": 5})")), parse(R"({"released": true})"));
  // Forgetting a slot that is not held is answered with false, not refused.
  EXPECT_EQ(answer("hand.forget", parse(R"({"slot": 5})")), parse(R"({"released": false})"));
  EXPECT_EQ(slot(5), nullptr);
  // 2^32 + 5 is slot 5; other members are ignored.
  answer("hand.frame", frame(5, 0));
  EXPECT_EQ(answer("hand.forget", parse(R"({"slot": 4294967301, "why": "saved"})")), parse(R"({"released": true})"));
  answer("hand.frame", frame(7, 0));
  // The number is 2^64 - 1, whose low 32 bits are 4294967295. That slot is not held, so nothing is
  // released and slot 7 is not touched.
  EXPECT_EQ(answer("hand.forget", parse(R"({"slot": 18446744073709551615})")), parse(R"({"released": false})"));
}

// The number must be written as a non-negative integer. 5.0 and 5e0 have the value 5 but parse as
// floating point, so they are refused like a string.
TEST_F(FrameTest, ForgetNeedsASlotNumber) {
  answer("hand.frame", frame(5, 0));
  for (const char* in : {R"({"slot": "5"})", R"({"slot": -1})", R"({"slot": 5.5})", R"({"slot": 5.0})",
                         R"({"slot": 5e0})", R"({})", R"([5])", "null", "5", R"({"slot": null})"})
    EXPECT_EQ(refusal("hand.forget", parse(in)), "hand.forget: a slot number is required") << in;
  EXPECT_NE(slot(5), nullptr);
}

TEST_F(FrameTest, AfterForgetASlotStartsAfresh) {
  Json presence = {{"face_on", true}, {"face", {{"w", 0.3}}}};
  // Thirty frames 33 ms apart run from 0 to 957 ms, well past the half second that a face must be
  // seen.
  for (int i = 0; i < 30; ++i) {
    Json extra = presence;
    answer("hand.frame", frame(5, i * 33.0, Json::array({hand_object(0.3 + 0.01 * i, 0.5)}), extra));
  }
  ASSERT_TRUE(slot(5)->face_near);
  answer("hand.forget", {{"slot", 5}});
  Json a = answer("hand.frame", frame(5, 1000, {}, presence));
  // The count starts again with the frame at 1000: at 1250 only 250 ms have passed, and at 1500
  // exactly 500, which is enough.
  EXPECT_EQ(a["visitor"]["face_near"], false);  // a face must be seen for 0.5 s again
  EXPECT_TRUE(a["pointer"].is_null());
  EXPECT_TRUE(slot(5)->stepper.tracks.empty());
  EXPECT_TRUE(slot(5)->stepper.memory.empty());
  EXPECT_FALSE(slot(5)->stepper.pointer);
  EXPECT_EQ(answer("hand.frame", frame(5, 1250, {}, presence))["visitor"]["face_near"], false);
  EXPECT_EQ(answer("hand.frame", frame(5, 1500, {}, presence))["visitor"]["face_near"], true);
}

// ---------------------------------------------------------------- reset

hand::Track track(std::optional<hand::Hand> which, bool confirmed, bool active, double seen_at, double x, double y) {
  // Fields not set here keep the defaults of hand::Track.
  hand::Track t;
  t.hand = which;
  t.confirmed = confirmed;
  t.active = active;
  t.seen_at = seen_at;
  t.cursor = {x, y};
  return t;
}

hand::Remembered remembered(std::optional<hand::Hand> which, double at, double x, double y) {
  hand::Remembered r;
  r.hand = which;
  r.at = at;
  r.x = x;
  r.y = y;
  return r;
}

// The two tracks that qualify replace the old left and right entries, while the entry without a
// hand stays. Kept entries come first and new ones follow in track order, so the times read 2,
// 500, 510.
TEST(StepperReset, RemembersConfirmedActiveTracks) {
  hand::HandStepper s;
  s.seeing = true;
  s.closing = 0.7;
  s.pointer = hand::Point{10, 20};
  s.memory = {remembered(hand::Hand::left, 1, 1, 1), remembered(std::nullopt, 2, 2, 2),
              remembered(hand::Hand::right, 3, 3, 3)};
  s.tracks = {track(hand::Hand::left, true, true, 500, 100, 200), track(hand::Hand::right, true, true, 510, 300, 400),
              track(std::nullopt, true, false, 520, 5, 5),  // confirmed, not active: forgotten
              track(std::nullopt, false, true, 530, 6, 6)};  // not confirmed: forgotten
  calibration::reset_stepper(s);
  EXPECT_TRUE(s.tracks.empty());
  EXPECT_EQ(s.closing, 0.0);
  EXPECT_FALSE(s.seeing);
  // The pointer survives the reset, unlike the tracks, closing and seeing.
  EXPECT_EQ(s.pointer, (hand::Point{10, 20}));
  Json memory = reader::write(s)["memory"];
  EXPECT_EQ(text(memory),
            R"([{"at":2.0,"hand":null,"x":2.0,"y":2.0},{"at":500.0,"hand":"left","x":100.0,"y":200.0},)"
            R"({"at":510.0,"hand":"right","x":300.0,"y":400.0}])");
}

// Having no hand counts as a key of its own: the one new entry removes both old ones without a
// hand and leaves the left hand's alone.
TEST(StepperReset, ATrackWithoutAHandReplacesTheEntriesWithoutAHand) {
  hand::HandStepper s;
  s.memory = {remembered(std::nullopt, 1, 1, 1), remembered(hand::Hand::left, 2, 2, 2),
              remembered(std::nullopt, 3, 3, 3)};
  s.tracks = {track(std::nullopt, true, true, 9, 9, 9)};
  calibration::reset_stepper(s);
  EXPECT_EQ(text(reader::write(s)["memory"]),
            R"([{"at":2.0,"hand":"left","x":2.0,"y":2.0},{"at":9.0,"hand":null,"x":9.0,"y":9.0}])");
}

TEST_F(FrameTest, ResetThroughTheFrame) {
  // Track a hand until it is confirmed and active, then reset: no tracks, one memory entry.
  for (int i = 0; i < 30; ++i)
    answer("hand.frame", frame(2, i * 33.0, Json::array({hand_object(0.3 + 0.01 * i, 0.5)})));
  // This is a reference into the slot, and the reset empties the list behind it. The hand, cursor
  // and pointer are therefore copied before the next frame is sent.
  const auto& tracks = slot(2)->stepper.tracks;
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_TRUE(tracks[0].confirmed && tracks[0].active);
  const auto which = tracks[0].hand;
  const auto cursor = tracks[0].cursor;
  const auto pointer = slot(2)->stepper.pointer;
  // The reset comes before this frame's tracking, which sees no hand.
  Json a = answer("hand.frame", frame(2, 30 * 33.0, {}, {{"reset", true}}));
  EXPECT_EQ(a["seeing"], false);
  EXPECT_EQ(a["pointers"], Json::array());
  ASSERT_EQ(slot(2)->stepper.memory.size(), 1u);
  EXPECT_EQ(slot(2)->stepper.memory[0].hand, which);
  EXPECT_EQ(slot(2)->stepper.memory[0].x, cursor.x);
  EXPECT_EQ(slot(2)->stepper.memory[0].y, cursor.y);
  EXPECT_EQ(slot(2)->stepper.pointer, pointer);
}

// ---------------------------------------------------------------- poisoned

TEST_F(FrameTest, AFaultUnderTheLockPoisonsTheMemory) {
  answer("hand.frame", frame(5, 0));
  answer("hand.frame", frame(6, 0));
  // The hook throws for slot 6 only, which shows below that a fault in one slot blocks the others
  // too.
  slots.on_frame = [](std::uint32_t slot) {
    if (slot == 6) throw std::runtime_error("out of memory");
  };
  EXPECT_EQ(refusal("hand.frame", frame(6, 33)), "hand.frame: internal fault: out of memory");
  EXPECT_TRUE(slots.poisoned());
  // With the hook gone, the refusals that follow can only come from the poisoned state. Slot 7 was
  // never held and is refused as well.
  slots.on_frame = nullptr;
  for (std::uint32_t s : {5u, 6u, 7u})
    EXPECT_EQ(refusal("hand.frame", frame(s, 66)), "hand.frame: the core's state is poisoned") << s;
  // Input errors are still reported as such.
  EXPECT_EQ(refusal("hand.frame", parse(R"({"slot": 1})")), "hand.frame: invalid input: missing field `now`");
  // Forgetting is no error and changes nothing.
  EXPECT_EQ(answer("hand.forget", parse(R"({"slot": 5})")), parse(R"({"released": false})"));
  // The input is checked before the poisoned state is looked at, so a bad slot number keeps its
  // own message.
  EXPECT_EQ(refusal("hand.forget", parse(R"({"slot": -5})")), "hand.forget: a slot number is required");
  // The entries stay untouched.
  calibration::FrameSlots* memory = &slots;
  // locked() reports false once the memory is poisoned.
  EXPECT_FALSE(memory->locked([](calibration::FrameSlots&) {}));
}

TEST_F(FrameTest, TheProcessMemoryIsLeftAloneByTests) {
  // A test's own memory replaces the process's only while the test runs.
  EXPECT_EQ(&calibration::frame_slots(), &slots);
}

// Four threads with eight slots each use 32 different numbers, twice the capacity, so threads
// evict each other's slots while frames and forgets are running.
TEST(FrameSlotsConcurrency, CallsForManySlotsFromManyThreads) {
  calibration::FrameSlots slots;
  calibration::ScopedFrameSlots scope{slots};
  std::vector<std::thread> threads;
  // The workers only count their failures in an atomic; the check follows on the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        const std::uint32_t s = static_cast<std::uint32_t>(t * 8 + i % 8);
        Json hands = Json::array({hand_object(0.2 + 0.01 * (i % 50), 0.5)});
        if (!call_op("hand.frame", frame(s, i * 33.0, hands))) ++failures;
        // The slot may already have been evicted by another thread. That still counts as success,
        // since forgetting a missing slot is an answer and not an error.
        if (i % 10 == 9 && !call_op("hand.forget", {{"slot", s}})) ++failures;
      }
    });
  }
  // The threads must end before the counter is read and before scope and slots, which their calls
  // use, go out of existence.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t n = 0;
  slots.locked([&](calibration::FrameSlots& m) { n = m.size(); });
  EXPECT_LE(n, calibration::FrameSlots::capacity);
}

}  // namespace
}  // namespace core_wasm::calibration_test
