// The remote booth camera's decisions: shot timing bounds, photos off, not a
// target, busy, repeats from memory, the link and cloud answers, preview
// watchers with their limit and lapse, and the still's delay.

#include <gtest/gtest.h>

#include "bx_player/sensors/sensor_mode/booth_shots.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

constexpr std::int64_t now0 = 1'800'000'000'000;
const std::vector<std::string> booths{"booth-a", "booth-b"};

ShotCommand shot(std::string id, std::int64_t shoot_at, std::int64_t expires_at, std::string booth = "booth-a") {
  return ShotCommand{std::move(id), "tok", std::move(booth), shoot_at, expires_at, false};
}

struct Book {
  std::optional<PendingShot> pending;
  ShotOutcomes outcomes;
  ShotDecision decide(const ShotCommand& c, std::int64_t now, bool photos = true,
                      const std::vector<std::string>& list = booths) {
    return shot_outcome_code(pending, outcomes, photos, list, c, now);
  }
};

using Kind = ShotDecision::Kind;

TEST(BoothShots, TimingBounds) {
  struct Case {
    const char* name;
    std::int64_t shoot_at, expires_at, now;
    ShotDecision want;
  };
  for (const auto& c : std::vector<Case>{
           {"lead 11500", now0 + 11500, now0 + 12000, now0, {Kind::accepted, ""}},
           {"lead 11501", now0 + 11501, now0 + 12000, now0, {Kind::outcome, "ignore"}},
           {"window 15000", now0, now0 + 15000, now0, {Kind::accepted, ""}},
           {"window 15001", now0, now0 + 15001, now0, {Kind::outcome, "ignore"}},
           {"now = expires_at", now0 - 1000, now0, now0, {Kind::accepted, ""}},
           {"now past expires_at", now0 - 1000, now0 - 1, now0, {Kind::outcome, "ignore"}},
           {"1500 after shoot_at", now0 - 1500, now0 + 5000, now0, {Kind::accepted, ""}},
           {"1501 after shoot_at", now0 - 1501, now0 + 5000, now0, {Kind::outcome, "too_late"}},
       }) {
    Book b;
    EXPECT_EQ(b.decide(shot("s1", c.shoot_at, c.expires_at), c.now), c.want) << c.name;
    EXPECT_EQ(b.pending.has_value(), c.want.kind == Kind::accepted) << c.name;
  }
}

TEST(BoothShots, RefusalsAndTheirAnswers) {
  Book b;
  auto photos_off = b.decide(shot("s1", now0 + 100, now0 + 5000), now0, false);
  EXPECT_EQ(photos_off, (ShotDecision{Kind::outcome, "refused:photos_off"}));
  EXPECT_EQ(ack_answer(photos_off), (AckAnswer{"refused", "photos_off"}));
  // Photos off with bad timing: "ignore", answered as too late.
  auto ignore = b.decide(shot("s2", now0 + 20000, now0 + 21000), now0, false);
  EXPECT_EQ(ignore.text, "ignore");
  EXPECT_EQ(ack_answer(ignore), (AckAnswer{"refused", "too_late"}));
  EXPECT_EQ(cloud_refusal(ignore), std::nullopt);
  auto not_target = b.decide(shot("s3", now0 + 100, now0 + 5000, "elsewhere"), now0);
  EXPECT_EQ(not_target.text, "refused:not_target");
  EXPECT_EQ(cloud_refusal(not_target), "not_target");
  // An empty booth list never holds the booth.
  EXPECT_EQ(b.decide(shot("s4", now0 + 100, now0 + 5000), now0, true, {}).text, "refused:not_target");
  EXPECT_EQ(ack_answer(ShotDecision{Kind::outcome, "odd"}), (AckAnswer{"refused", std::nullopt}));
  EXPECT_FALSE(b.pending);
}

TEST(BoothShots, RepeatsAreAnsweredFromMemory) {
  Book b;
  auto first = b.decide(shot("s1", now0 + 1000, now0 + 5000), now0);
  EXPECT_EQ(first.kind, Kind::accepted);
  auto again = b.decide(shot("s1", now0 + 1000, now0 + 5000), now0 + 10);
  EXPECT_EQ(again, (ShotDecision{Kind::repeat, "accepted"}));
  EXPECT_EQ(ack_answer(again), ack_answer(first));
  EXPECT_EQ(cloud_refusal(again), std::nullopt);
  // Another shot while one is pending: busy, not remembered.
  auto busy = b.decide(shot("s2", now0 + 1000, now0 + 5000), now0 + 20);
  EXPECT_EQ(busy, (ShotDecision{Kind::outcome, "busy"}));
  EXPECT_EQ(cloud_refusal(busy), "busy");
  EXPECT_FALSE(b.outcomes.contains("s2"));
  // The first ends; its id is remembered "accepted", and s2 may now be taken.
  ASSERT_TRUE(take_pending_shot(b.pending, b.outcomes, "s1", now0 + 2000));
  EXPECT_EQ(b.outcomes.at("s1").keep_until, now0 + 17000);
  EXPECT_EQ(b.decide(shot("s1", now0 + 1000, now0 + 5000), now0 + 2001), (ShotDecision{Kind::repeat, "accepted"}));
  EXPECT_EQ(b.decide(shot("s2", now0 + 3000, now0 + 5000), now0 + 2002).kind, Kind::accepted);
  // Too late while another is pending is still "too_late", kept past expires_at.
  auto late = b.decide(shot("s3", now0, now0 + 9000), now0 + 2003);
  EXPECT_EQ(late.text, "too_late");
  EXPECT_EQ(b.outcomes.at("s3").keep_until, now0 + 24000);
  // Memories end: after keep_until the same id is decided anew.
  EXPECT_EQ(b.decide(shot("s3", now0 + 30000, now0 + 31000), now0 + 24001).text, "busy");
  EXPECT_FALSE(take_pending_shot(b.pending, b.outcomes, "other", now0));
}

// The expiry hands in the pending shot's own id, which the removal ends: the
// id is still the one remembered.
TEST(BoothShots, TakingThePendingShotByItsOwnIdRemembersThatId) {
  Book b;
  const std::string id = "0123456789abcdef0123456789abcdef";  // longer than any in-place string
  ASSERT_EQ(b.decide(shot(id, now0 + 1000, now0 + 4000), now0).kind, Kind::accepted);
  auto taken = take_pending_shot(b.pending, b.outcomes, b.pending->shot, now0 + 4001);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->shot, id);
  EXPECT_FALSE(b.pending);
  ASSERT_EQ(b.outcomes.size(), 1u);
  EXPECT_TRUE(b.outcomes.contains(id));
  EXPECT_EQ(b.decide(shot(id, now0 + 3501, now0 + 6501), now0 + 4001), (ShotDecision{Kind::repeat, "accepted"}));
}

TEST(BoothShots, StillDelay) {
  EXPECT_EQ(still_delay_ms(now0 + 2000, now0, false), 2000);
  EXPECT_EQ(still_delay_ms(now0 + 2000, now0, true), 2300);
  EXPECT_EQ(still_delay_ms(now0 - 2000, now0, true), 0);
}

TEST(BoothShots, PreviewWatchers) {
  PreviewWatchers w;
  EXPECT_EQ(preview_request(w, false, booths, "a", true, 1), (PreviewAnswer{"a", false, "photos_off"}));
  EXPECT_EQ(preview_request(w, true, {"a"}, "x", true, 1), (PreviewAnswer{"x", false, "not_target"}));
  EXPECT_TRUE(w.empty());
  const std::vector<std::string> four{"a", "b", "c", "d"};
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(preview_request(w, true, four, s, true, 10), (PreviewAnswer{s, true, std::nullopt}));
  EXPECT_EQ(preview_request(w, true, four, "d", true, 10), (PreviewAnswer{"d", false, "too_many"}));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(preview_request(w, true, four, "a", true, 20), std::nullopt);  // refreshed, no answer
  EXPECT_EQ(w.at("a"), 20);
  // "off" is carried out whatever the photos flag and the list say.
  EXPECT_EQ(preview_request(w, false, {}, "b", false, 30), (PreviewAnswer{"b", false, std::nullopt}));
  EXPECT_EQ(preview_request(w, false, {}, "b", false, 30), std::nullopt);
  // Lapse: 45000 ms after the last request stays, 45001 goes.
  EXPECT_TRUE(lapse_watchers(w, 10 + 45000).empty());
  EXPECT_EQ(lapse_watchers(w, 10 + 45001), std::vector<std::string>{"c"});
  EXPECT_EQ(lapse_watchers(w, 20 + 45001), std::vector<std::string>{"a"});
  EXPECT_TRUE(w.empty());
}

TEST(BoothShots, ExpiryWaitsForTheStill) {
  std::optional<PendingShot> p = PendingShot{"s", "t", "b", now0, now0 + 100, true, false};
  EXPECT_FALSE(shot_expired(p, now0 + 100));
  EXPECT_TRUE(shot_expired(p, now0 + 101));
  p->taken = true;
  EXPECT_FALSE(shot_expired(p, now0 + 101));
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
