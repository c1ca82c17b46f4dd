// The show's booth settings and the booth page's messages.

#include "booth/booth_host/fixture.hpp"

namespace bx_player::booth_host::testing {
namespace {

using HostSettings = HostFixture;

TEST_F(HostSettings, the_same_show_again_disturbs_nothing) {
  // The last argument of select is the flag that asks for a fresh status. It is false here, so the
  // fetch comes from the engagement id being new to the host.
  auto first = select(photobooth_config(), 1000, false);
  EXPECT_EQ(of<action::FetchEngagement>(first).size(), 1u);  // a new engagement id
  put("countdown", 1000, {{"shot_at", 5000}});
  // This is a full copy, taken after the countdown began. Comparing it later catches a changed
  // phase and also a changed time inside the machine, since the next selects come with later
  // clocks.
  const Json machine = host.machine;
  auto again = select(photobooth_config(), 2000, false);
  EXPECT_EQ(host.machine, machine);
  EXPECT_TRUE(of<action::FetchEngagement>(again).empty());

  host.engagement = Json{{"open", true}};
  // The settings and the id are unchanged, so the flag alone causes this fetch. The countdown must
  // survive it, and the known record stays in place while the new answer is pending.
  auto changed = select(photobooth_config(), 3000, true);
  const auto fetches = of<action::FetchEngagement>(changed);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].engagement_id, "e1");
  EXPECT_TRUE(host.engagement);  // the same engagement keeps its record
  EXPECT_EQ(host.machine, machine);
}

TEST_F(HostSettings, moving_to_another_zone_cancels_a_countdown) {
  select(photobooth_config(), 1000, false, std::string("z1"));
  put("countdown", 1000, {{"shot_at", 5000}});
  host.camera_open = true;
  // Both calls pass equal settings, so the zone is the one thing that differs. Comparing settings
  // alone would leave the countdown running for a page that is no longer the booth's. The camera
  // is open at this point and has to be given back, which is the single Camera action with borrow
  // false.
  auto out = select(photobooth_config(), 2000, false, std::string("z2"));
  EXPECT_EQ(host.machine["phase"], "idle");
  EXPECT_EQ(host.zone, std::optional<std::string>("z2"));
  const auto cameras = of<action::Camera>(out);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_FALSE(cameras[0].borrow);
}

TEST_F(HostSettings, dropping_the_booth_in_review_cancels_then_resets) {
  select();
  put("review", 1000);
  auto out = select(nullptr, 7000);
  EXPECT_EQ(host.settings, nullptr);
  // "cancel" steps the review machine back to idle under the old settings.
  EXPECT_EQ(host.machine["phase"], "idle");

  // Old settings that were no object: stepping does nothing, so the machine is reset.
  put("review", 1000);
  // The first drop already left the settings null, so a cancel has nothing to step with here.
  out = select(nullptr, 8000);
  // The whole machine is compared, not just its phase. Its times must come from the drop at 8000
  // and not from the review at 1000.
  EXPECT_EQ(host.machine, [] {
    Json m = initial_machine(8000);
    return m;
  }());
}

TEST_F(HostSettings, engagement_changes) {
  select();
  host.engagement = Json{{"open", true}};
  host.engagement_asked_at = 900;
  // A new id throws away the record and the time it was asked for, because both belong to the old
  // engagement. Keeping them would let the status of e1 decide whether a start for e2 is accepted.
  auto out = select(photobooth_config({{"engagement_id", "e2"}}), 2000);
  EXPECT_FALSE(host.engagement);
  EXPECT_FALSE(host.engagement_asked_at);
  ASSERT_EQ(of<action::FetchEngagement>(out).size(), 1u);
  EXPECT_EQ(of<action::FetchEngagement>(out)[0].engagement_id, "e2");

  // Display mode needs no engagement status: neither the new id e3 nor the raised flag leads to a
  // fetch.
  out = select(Json{{"mode", "display"}, {"engagement_id", "e3"}}, 3000, true);
  EXPECT_TRUE(of<action::FetchEngagement>(out).empty());

  // An empty id counts as no id. engagement_id then yields nullopt, so there is nothing to ask for
  // even with the flag raised.
  out = select(photobooth_config({{"engagement_id", ""}}), 4000, true);
  EXPECT_TRUE(of<action::FetchEngagement>(out).empty());
  EXPECT_EQ(engagement_id(host), std::nullopt);
}

TEST_F(HostSettings, a_camera_that_is_switched_off_cancels_the_booth) {
  select();
  put("preview", 1000);
  auto p = placement(photobooth_config());
  p.camera_usable = false;
  // The settings match those already selected and just camera_usable differs, so this change must
  // be noticed apart from the settings.
  auto out = apply_settings(host, p, false, 2000);
  EXPECT_EQ(host.machine["phase"], "idle");
  EXPECT_TRUE(logs->contains(log::Level::info, "[booth] the camera was switched off: the booth cancels"));
}

using HostPage = HostFixture;

TEST_F(HostPage, messages_count_only_from_the_booths_own_page) {
  select();
  // Three mismatches are tried: a zone page while the booth has no zone, a page without a zone
  // while the booth is in z1, and a page of another zone. A missing zone is a value of its own
  // here and does not match every page.
  EXPECT_TRUE(handle_message(host, std::string("z1"), Json{{"type", "booth_start"}}, 1000).empty());
  select(photobooth_config(), 1000, false, std::string("z1"));
  EXPECT_TRUE(handle_message(host, std::nullopt, Json{{"type", "booth_start"}}, 1000).empty());
  EXPECT_TRUE(handle_message(host, std::string("z2"), Json{{"type", "booth_start"}}, 1000).empty());
  EXPECT_EQ(host.machine["phase"], "idle");
}

Json start_message(Json rect = Json{{"x", 0.5}, {"y", 0.5}, {"w", 0.25}, {"h", 0.25}}) {
  return Json{{"type", "booth_start"}, {"block", "b1"}, {"rect", std::move(rect)}};
}

TEST(HostPageRect, a_rect_in_a_zone_is_mapped_onto_the_stage) {
  const std::array<double, 4> zone{0.25, 0.5, 0.5, 0.25};
  // The zone is x, y, w, h. Positions are scaled and shifted, sizes just scaled: x = 0.25 + 0.5 *
  // 0.5 = 0.5, y = 0.5 + 0.5 * 0.25 = 0.625, w = 0.25 * 0.5 = 0.125. The missing h counts as 0.
  EXPECT_EQ(rect_on_stage(Json{{"x", 0.5}, {"y", 0.5}, {"w", 0.25}}, zone),
            (Json{{"x", 0.5}, {"y", 0.625}, {"w", 0.125}, {"h", 0}}));
  // Text in x counts as 0. For y, 1e308 + 1e308 * 10 overflows a double, and the result is null
  // because JSON has no infinity.
  EXPECT_EQ(rect_on_stage(Json{{"x", "a"}, {"y", 1e308}, {"w", 1}, {"h", 1}}, std::array<double, 4>{0, 1e308, 1, 10}),
            (Json{{"x", 0}, {"y", nullptr}, {"w", 1}, {"h", 10}}));
}

TEST_F(HostPage, a_rect_from_a_zone_page_is_stored_in_stage_terms) {
  auto p = placement(photobooth_config(), std::string("z1"));
  p.zone_rect = std::array<double, 4>{0.25, 0.5, 0.5, 0.25};
  apply_settings(host, p, false, 1000);
  handle_message(host, std::string("z1"),
                 Json{{"type", "booth_rect"}, {"block", "b1"}, {"rect", {{"x", 0.5}, {"y", 0.5}, {"w", 0.25}, {"h", 0.5}}}},
                 1000);
  // The optional must be filled before the next line reads through it, so this check ends the test
  // on failure.
  ASSERT_TRUE(host.rect);
  EXPECT_EQ(*host.rect, (Json{{"x", 0.5}, {"y", 0.625}, {"w", 0.125}, {"h", 0.125}}));
}

TEST_F(HostPage, without_a_zone_rect_the_rect_is_kept_as_given) {
  // No zone_rect is given on this path, so there is nothing to scale by and the numbers pass
  // through unchanged, even though the booth sits in a zone.
  select(photobooth_config(), 1000, false, std::string("z1"));
  handle_message(host, std::string("z1"),
                 Json{{"type", "booth_rect"}, {"block", "b1"}, {"rect", {{"x", 0.5}, {"y", 0.5}, {"w", 0.25}, {"h", 0.5}}}},
                 1000);
  ASSERT_TRUE(host.rect);
  EXPECT_EQ(*host.rect, (Json{{"x", 0.5}, {"y", 0.5}, {"w", 0.25}, {"h", 0.5}}));
}

TEST_F(HostPage, start_is_accepted_and_runs_its_effects) {
  select();
  // A start needs an engagement known to be open. Without this record the booth counts as
  // "loading" and refuses.
  host.engagement = Json{{"open", true}};
  show_on_renderer();
  const auto out = handle_message(host, std::nullopt, start_message(), 2000);
  EXPECT_EQ(host.machine["phase"], "opening");
  EXPECT_EQ(host.lang, "de");
  const auto n = names(out);
  // This guards the range below, which would run past the end of a shorter list.
  ASSERT_GE(n.size(), 4u);
  // The order of the first three effects is fixed and the overlay comes last. What lies between
  // them is left open.
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + 3),
            (std::vector<std::string>{"Camera", "Activity", "Ticker"}));
  EXPECT_EQ(n.back(), "Overlay");
}

TEST_F(HostPage, a_refused_start_changes_nothing) {
  select();  // the engagement's status is not known yet: the booth is "loading"
  EXPECT_TRUE(handle_message(host, std::nullopt, start_message(), 2000).empty());
  EXPECT_EQ(host.machine["phase"], "idle");
  // The message carried a rect, but a refused start must not store it.
  EXPECT_FALSE(host.rect);
}

TEST_F(HostPage, refresh_status_asks_again_only_after_a_minute) {
  select();
  host.engagement = Json{{"open", true}};
  host.engagement_asked_at = 1000;
  // 61000 - 1000 is exactly 60000 ms, which is still too soon. One millisecond later the status is
  // asked for again.
  EXPECT_TRUE(of<action::FetchEngagement>(handle_message(host, std::nullopt, start_message(), 61000)).empty());
  EXPECT_EQ(host.machine["phase"], "opening");
  // The first start left the machine in "opening". It goes back to idle so that the next start is
  // accepted and reaches the status check.
  host.machine = initial_machine(61000);
  const auto out = handle_message(host, std::nullopt, start_message(), 61001);
  ASSERT_EQ(of<action::FetchEngagement>(out).size(), 1u);
  EXPECT_EQ(of<action::FetchEngagement>(out)[0].engagement_id, "e1");
  EXPECT_EQ(host.engagement_asked_at, 1000);  // only the answer sets it
}

TEST_F(HostPage, a_start_drops_the_still_on_show) {
  select();
  host.engagement = Json{{"open", true}};
  host.still = share_jpeg("old");
  host.still_crop = Json::object();
  host.still_seq = 3;
  const auto out = handle_message(host, std::nullopt, start_message(), 2000);
  const auto frames = of<action::Frame>(out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].layer, 2);
  // The frame pointer is set but its buffer is empty: that is how layer 2 is cleared. It has to be
  // the first frame sent, and the stored crop goes with it.
  EXPECT_TRUE(frames[0].frame->empty());
  EXPECT_FALSE(host.still_crop);
}

TEST_F(HostPage, views_are_listed_once_and_removed_when_they_stop_showing_the_booth) {
  set_view_shown(host, std::string("z1"), true, 1000);
  set_view_shown(host, std::string("z1"), true, 1000);
  set_view_shown(host, std::string("z2"), true, 1000);
  EXPECT_EQ(host.zones, (std::vector<std::string>{"z1", "z2"}));
  set_view_shown(host, std::string("z1"), false, 1000);
  EXPECT_EQ(host.zones, (std::vector<std::string>{"z2"}));
  // A page without a zone has no name to list, so it is kept in a flag of its own beside the
  // zones.
  set_view_shown(host, std::nullopt, true, 1000);
  EXPECT_TRUE(host.publish_unzoned);
}

}  // namespace
}  // namespace bx_player::booth_host::testing
