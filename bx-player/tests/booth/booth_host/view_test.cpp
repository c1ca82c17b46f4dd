// What the booth shows: the zone view, the overlay state, flash records, the
// keepsake strip and the logo picture.

#include "booth/booth_host/fixture.hpp"

namespace bx_player::booth_host::testing {
namespace {

using HostView = HostFixture;

TEST_F(HostView, a_booth_in_display_mode_shows_no_overlay_and_hides_a_shown_one_once) {
  select();
  show_on_renderer();
  BoothActions out;
  publish_view(host, 1000, out);
  ASSERT_TRUE(host.last_overlay);
  select(Json{{"mode", "display"}, {"engagement_id", "e1"}}, 2000);
  out.clear();
  // Set by hand so that the host believes an overlay is up, whatever the select above has already
  // sent.
  host.last_overlay = "{}";  // an overlay was shown
  publish_view(host, 2000, out);
  const auto overlays = of<action::Overlay>(out);
  ASSERT_EQ(overlays.size(), 1u);
  // An Overlay action without a state is the message that hides it. Once sent, the two further
  // publishes stay silent.
  EXPECT_FALSE(overlays[0].state);
  out.clear();
  publish_view(host, 2100, out);
  publish_view(host, 2200, out);
  EXPECT_TRUE(of<action::Overlay>(out).empty());
}

TEST_F(HostView, a_test_flash_without_a_photobooth_shows_until_it_ends) {
  select(Json{{"mode", "display"}});
  // The flash starts at 10000 - 700 = 9300 and has three levels of 16 ms, so it ends at 9348.
  host.test = effect_levels(Json{{"from_ms", -700}, {"step_ms", 16}, {"levels", Json::array({0, 1, 1})}}, 10000);
  // view_model reports the test flash even at 9400, past its end. Dropping it is the work of
  // publish_view, so the order of the two calls matters here.
  auto state = view_model(host, 9400);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["photobooth"], false);
  EXPECT_EQ((*state)["test"]["until"], 10000 - 700 + 48);
  BoothActions out;
  publish_view(host, 9348, out);  // until is 9348: over
  EXPECT_FALSE(host.test);
  EXPECT_FALSE(view_model(host, 9348));
}

TEST_F(HostView, an_unchanged_view_is_sent_once) {
  select();
  BoothActions out;
  set_view_shown(host, std::nullopt, true, 1000);
  // Announcing a page that is already shown still sends it the zone view, while the overlay is
  // held back as unchanged.
  const auto first = names(set_view_shown(host, std::nullopt, true, 1000));
  EXPECT_EQ(first, (std::vector<std::string>{"Message"}));  // the zone view is sent again, the overlay is not
  out.clear();
  // A plain publish compares both parts with what was last sent, so nothing goes out.
  publish_view(host, 1000, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(HostView, the_zone_view_message_carries_the_cores_booth_view) {
  select(photobooth_config(), 1000, false, std::string("z1"));
  const auto out = set_view_shown(host, std::string("z1"), true, 1000);
  const auto messages = of<action::Message>(out);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].zone, std::optional<std::string>("z1"));
  EXPECT_EQ(messages[0].msg["v"], 1);
  EXPECT_EQ(messages[0].msg["type"], "booth_state");
  EXPECT_EQ(messages[0].msg["view"], *view_label(host, 1000));
  // A view of another zone does not want it.
  host.last_zone_view.reset();
  // The remembered view was just cleared, so the silence below comes from the zone list and not
  // from the rule against sending an unchanged view twice. The booth is in z1, but the listed page
  // is z2.
  host.zones = {"z2"};
  BoothActions more;
  publish_view(host, 1000, more);
  EXPECT_TRUE(of<action::Message>(more).empty());
}

TEST_F(HostView, review_shows_the_still_and_the_strip_but_no_crop) {
  select();
  show_on_renderer();
  put("review", 1772668800000);  // 5 March 2026
  // A crop is set on purpose: the null expected below shows that review withholds it, not that it
  // was missing.
  host.crop = Json{{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}};
  host.still_crop = Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  host.still_seq = 9;
  host.engagement = Json{{"open", true},
                         {"keepsake", {{"titles", {{"de", "Hallo"}, {"en", "Hello"}}}, {"brand", "B"},
                                       {"show_date", true}}}};
  auto state = view_model(host, 1772668805000);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["show"], true);
  EXPECT_EQ((*state)["crop"], nullptr);
  EXPECT_EQ((*state)["still"], (Json{{"seq", 9}, {"crop", *host.still_crop}}));
  // The title is picked from the titles by the host's language, here "de", which also sets the
  // form of the date. No logo has arrived, so logo_seq is null.
  EXPECT_EQ((*state)["strip"],
            (Json{{"title", "Hallo"}, {"brand", "B"}, {"date", "5. März 2026"}, {"logo_seq", nullptr}}));
  EXPECT_EQ((*state)["words"].size(), 3u);
  EXPECT_TRUE((*state)["words"]["opening"].is_string());

  // The test clears neither the still's crop nor the keepsake. The phase alone takes the still and
  // the strip out of the view.
  put("error", 1000);
  state = view_model(host, 2000);
  EXPECT_EQ((*state)["show"], false);
  EXPECT_EQ((*state)["still"], nullptr);
  EXPECT_EQ((*state)["strip"], nullptr);
}

TEST_F(HostView, countdown_reads_digit_and_ring_and_shows_the_remote_guide_until_frames_arrive) {
  select(photobooth_config({{"camera", {{"type", "input_device"}, {"key", "k1"}, {"sensor_id", "s1"}, {"label", "Phone"}}}}));
  ASSERT_TRUE(host.camera.is_object());
  show_on_renderer();
  put("countdown", 1000, {{"shot_at", 4000}});
  auto state = view_model(host, 2000);
  ASSERT_TRUE(state);
  // The expected digit and ring come from the core for the same machine and clock, so the test
  // holds the view to the core's answer and not to copied numbers.
  const Json countdown = core_op("booth.countdown", Json{{"machine", host.machine}, {"now", 2000}, {"flash_on", true}});
  EXPECT_EQ((*state)["digit"], countdown["digit"]);
  EXPECT_EQ((*state)["ring"].get<double>(), countdown["fraction"].get<double>());
  EXPECT_EQ((*state)["guide"], (Json{{"label", host.camera["label"]}}));

  host.remote_live = true;
  host.remote_frame_at = 1000;
  // A remote frame counts as current up to and including 2000 ms. After that the guide returns,
  // even though remote_live is still true.
  EXPECT_EQ((*view_model(host, 3000))["guide"], nullptr);          // 2000 ms old
  EXPECT_NE((*view_model(host, 3001))["guide"], nullptr);          // 2001 ms old
  put("idle", 1000);
  EXPECT_EQ((*view_model(host, 3001))["digit"], nullptr);
  EXPECT_EQ((*view_model(host, 3001))["ring"], 0.0);
}

TEST(HostKeepsake, dates_in_three_languages) {
  const std::int64_t march5 = 1772668800000 + 3600000;
  struct Case {
    const char* lang;
    const char* date;
  };
  // Language codes are matched exactly, case included. "it" and "EN" are both unknown and fall
  // back to the German form.
  const Case cases[] = {{"de", "5. März 2026"}, {"fr", "5 mars 2026"}, {"en", "March 5, 2026"},
                        {"it", "5. März 2026"}, {"EN", "5. März 2026"}};
  for (const auto& c : cases) EXPECT_EQ(keepsake_date(march5, c.lang), c.date) << c.lang;
  // One millisecond before the epoch belongs to the day before. Division that cuts toward zero
  // would give January 1, 1970.
  EXPECT_EQ(keepsake_date(-1, "en"), "December 31, 1969");
  // Times at the 64-bit limits have no usable date and yield an empty string, not an overflowed
  // one.
  EXPECT_EQ(keepsake_date(std::numeric_limits<std::int64_t>::max(), "en"), "");
  EXPECT_EQ(keepsake_date(std::numeric_limits<std::int64_t>::min(), "de"), "");
}

TEST_F(HostView, a_flash_with_flashing_off_is_not_shown_and_is_forgotten) {
  select(photobooth_config({{"flash", {{"on", false}}}}));
  show_on_renderer();
  put("countdown", 1000, {{"shot_at", 5000}});
  host.flash = effect_levels(Json{{"levels", Json::array({1, 1})}}, 5000);
  auto state = view_model(host, 4800);
  EXPECT_EQ((*state)["flash"], nullptr);
  // view_model is not a pure read: it drops the stored flash when flashing is off. The second half
  // therefore has to set the flash again.
  EXPECT_FALSE(host.flash);

  select(photobooth_config(), 1000);
  // With the default offset and step, two levels run from 5000 - 700 = 4300 to 4300 + 2 * 16 =
  // 4332. 4320 lies inside, and the end itself no longer counts.
  host.flash = effect_levels(Json{{"levels", Json::array({1, 1})}}, 5000);
  EXPECT_EQ((*view_model(host, 4320))["flash"], *host.flash);
  EXPECT_EQ((*view_model(host, 4332))["flash"], nullptr);  // until 4332 has come
}

TEST(HostFlashRecord, levels_span_the_flash) {
  Json levels = Json::array();
  for (int i = 0; i < 12; ++i) levels.push_back(0.5);
  // Twelve levels of 16 ms last 192 ms, so the flash runs from 999300 to 999492 and ends before
  // the shot at 1000000. The missing strength is kept as null.
  Json record = effect_levels(Json{{"from_ms", -700}, {"step_ms", 16}, {"levels", levels}, {"color", "rgb(1, 2, 3)"}},
                              1000000);
  EXPECT_EQ(record["from"], 999300);
  EXPECT_EQ(record["until"], 999492);
  EXPECT_EQ(record["at"], 1000000);
  EXPECT_EQ(record["color"], "rgb(1, 2, 3)");
  EXPECT_EQ(record["strength"], nullptr);

  // 75 levels last 1200 ms. Starting 700 ms before the shot, the flash reaches 500 ms past it.
  Json long_flash = effect_levels(Json{{"from_ms", -700}, {"step_ms", 16}, {"levels", Json(std::vector<int>(75, 1))}},
                                  1000000);
  EXPECT_EQ(long_flash["from"], 1000000 - 700);
  EXPECT_EQ(long_flash["until"], 1000000 + 500);

  // Without levels the span is empty, so the record is over at the moment it begins.
  Json bare = effect_levels(Json{{"from_ms", -700}, {"step_ms", 16}}, 1000000);
  EXPECT_EQ(bare["until"], bare["from"]);
  EXPECT_EQ(bare["levels"], nullptr);

  // Input that is no object gets the defaults -700 and 16. With the shot at 500 the start is -200,
  // and negative times are allowed.
  Json not_object = effect_levels(nullptr, 500);
  EXPECT_EQ(not_object, (Json{{"at", 500}, {"color", nullptr}, {"strength", nullptr}, {"from_ms", -700.0},
                              {"step_ms", 16.0}, {"levels", nullptr}, {"from", -200}, {"until", -200}}));
  // Fractions are cut toward zero; huge offsets hold at the 64-bit limits.
  EXPECT_EQ(effect_levels(Json{{"from_ms", -700.9}}, 0)["from"], -700);
  // Adding the shot time 5 to the clamped offset must not wrap round to a negative number.
  EXPECT_EQ(effect_levels(Json{{"from_ms", 1e300}}, 5)["from"], std::numeric_limits<std::int64_t>::max());
}

TEST_F(HostView, the_view_query_hands_the_core_the_hosts_knowledge) {
  EXPECT_FALSE(view_label(host, 1000));  // no settings: no view
  select();
  const auto view = view_label(host, 1000);
  ASSERT_TRUE(view);
  // No engagement record is set, hence "loading" and a null status. view_label passes on just the
  // "view" part of the core's answer.
  const Json expected = core_op("booth.view", Json{{"machine", host.machine}, {"booth", host.settings}, {"now", 1000},
                                                   {"unavailable", "loading"}, {"status", nullptr},
                                                   {"faces_ok", true}, {"faces", 0}, {"remote_camera", nullptr}});
  EXPECT_EQ(*view, expected["view"]);
  EXPECT_EQ(unavailable_view(host), "loading");
}

TEST_F(HostView, a_logo_for_another_address_is_dropped) {
  select();
  show_on_renderer();
  host.logo_url = "https://pictures.example/new.png";
  // The address may change while a picture is being fetched. A late answer for the old one must
  // neither send a frame nor mark the logo ready.
  EXPECT_TRUE(logo_image(host, "https://pictures.example/old.png", share_jpeg("png"), 1000).empty());
  EXPECT_FALSE(host.logo_ready);

  host.frame_seq = 4;  // a live frame went out as 4
  auto logo = share_jpeg("png");
  const auto out = logo_image(host, "https://pictures.example/new.png", logo, 1000);
  ASSERT_FALSE(out.empty());
  const auto frames = of<action::Frame>(out);
  ASSERT_EQ(frames.size(), 1u);
  // Live frames and the logo take their numbers from one counter, so the logo follows 4 as 5.
  // logo_seq keeps that number.
  EXPECT_EQ(frames[0].seq, 5u);
  EXPECT_EQ(frames[0].layer, 3);
  // Pointers are compared, not contents: the picture's buffer is shared with the action and not
  // copied.
  EXPECT_EQ(frames[0].frame.get(), logo.get());
  EXPECT_TRUE(host.logo_ready);
  EXPECT_EQ(host.logo_seq, 5u);
}

}  // namespace
}  // namespace bx_player::booth_host::testing
