// The engagement status and the faces and crop of the live picture.

#include "booth/booth_host/fixture.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host::testing {
namespace {

using HostEngagement = HostFixture;

TEST_F(HostEngagement, notices_are_followed_at_most_every_five_seconds) {
  select();
  ASSERT_EQ(names(engagement_notice(host, "e1", 10000)), (std::vector<std::string>{"FetchEngagement"}));
  // Exactly 5000 ms after the last fetch is still too soon. The gap has to be larger, so 15001 is
  // the first moment that asks again.
  EXPECT_TRUE(engagement_notice(host, "e1", 15000).empty());
  EXPECT_EQ(engagement_notice(host, "e1", 15001).size(), 1u);
  EXPECT_TRUE(engagement_notice(host, "e2", 30000).empty());  // not this booth's
  // At 60000 the gap has long passed and the id matches, so only the display mode can be what
  // silences the notice.
  select(Json{{"mode", "display"}, {"engagement_id", "e1"}});
  EXPECT_TRUE(engagement_notice(host, "e1", 60000).empty());
}

TEST_F(HostEngagement, answers_keep_the_record_and_fetch_a_new_logo_once) {
  select();
  show_on_renderer();
  const Json record{{"open", true}, {"keepsake", {{"logo_url", "https://pictures.example/l.png"}}}};
  auto out = engagement_answer(host, "e1", record, 5000);
  ASSERT_EQ(of<action::FetchLogo>(out).size(), 1u);
  EXPECT_EQ(of<action::FetchLogo>(out)[0].url, "https://pictures.example/l.png");
  EXPECT_EQ(host.engagement, record);
  EXPECT_EQ(host.engagement_asked_at, 5000);

  // Set by hand, as if the fetch had finished. A repeated logo url must neither fetch again nor
  // clear this flag.
  host.logo_ready = true;
  out = engagement_answer(host, "e1", record, 6000);
  EXPECT_TRUE(of<action::FetchLogo>(out).empty());
  EXPECT_TRUE(host.logo_ready);

  // An empty url counts as no logo rather than a new one: the earlier logo_url stays, while the
  // answer itself is still taken at 7000.
  out = engagement_answer(host, "e1", Json{{"open", true}, {"keepsake", {{"logo_url", ""}}}}, 7000);
  EXPECT_TRUE(of<action::FetchLogo>(out).empty());
  EXPECT_EQ(host.logo_url, std::optional<std::string>("https://pictures.example/l.png"));

  // Failures and non-objects keep the record; other engagements are ignored without a publication.
  engagement_answer(host, "e1", std::nullopt, 8000);
  engagement_answer(host, "e1", Json("text"), 8000);
  EXPECT_EQ(host.engagement_asked_at, 7000);
  EXPECT_TRUE(engagement_answer(host, "e9", record, 9000).empty());
}

TEST_F(HostEngagement, the_booths_availability) {
  select();
  EXPECT_EQ(unavailable_view(host), "loading");  // status not known yet
  host.engagement = Json{{"open", false}};
  EXPECT_EQ(unavailable_view(host), "closed");
  host.engagement = Json{{"open", true}};
  EXPECT_EQ(unavailable_view(host), nullptr);
  host.camera_usable = false;
  EXPECT_EQ(unavailable_view(host), "camera_off");
  // camera_usable is still false from the step before, so this also shows that no_camera wins over
  // camera_off.
  host.has_camera = false;
  EXPECT_EQ(unavailable_view(host), "no_camera");
  // With a camera device the screen's own camera does not count.
  host.camera = Json{{"type", "input_device"}, {"key", "k"}, {"sensor_id", "s1"}, {"label", "k"}, {"problem", nullptr}};
  EXPECT_EQ(unavailable_view(host), nullptr);
  host.can_choose = false;
  EXPECT_EQ(unavailable_view(host), "no_interaction");
}

using HostCrops = HostFixture;

// Json::array keeps this a list holding one object; with plain nested braces the library itself
// chooses between array and object.
const Json one_face = Json::array({{{"x", 0.4}, {"y", 0.3}, {"w", 0.2}, {"h", 0.3}, {"score", 0.9}}});

TEST_F(HostCrops, faces_outside_the_live_phases_are_kept_without_a_core_call) {
  select();
  for (const char* p : {"idle", "develop", "review"}) {
    put(p, 1000);
    // A marker count. One face passed through the core would make it 1, so a 5 afterwards shows
    // the count was left alone while the boxes and frame size were stored.
    host.faces = 5;
    EXPECT_TRUE(faces_crop(host, 640, 480, one_face, 2000).empty()) << p;
    EXPECT_EQ(host.face_boxes, one_face);
    EXPECT_EQ(host.frame_w, 640);
    EXPECT_EQ(host.faces, 5);
  }
  faces_crop(host, 640, 480, Json("no list"), 2000);
  EXPECT_EQ(host.face_boxes, Json::array());
}

TEST_F(HostCrops, faces_while_opening_count_but_the_crop_waits_for_preview) {
  select();
  show_on_renderer();
  put("opening", 1000);
  const auto out = faces_crop(host, 640, 480, one_face, 2000);
  EXPECT_EQ(host.faces, 1);
  EXPECT_FALSE(out.empty());
  auto ticked = tick(host, 2050);
  EXPECT_FALSE(host.crop);
  // The tick makes no crop but still moves crop_at, so the time spent opening does not stay in the
  // gap that ease_crop measures.
  EXPECT_EQ(host.crop_at, 2050);
}

TEST_F(HostCrops, easing_counts_sixtieths_of_a_second) {
  select();
  put("preview", 1000);
  faces_crop(host, 640, 480, one_face, 1000);
  const Json target = core_op("booth.live_crop", Json{{"w", 640.0}, {"h", 480.0}, {"faces", one_face}})["crop"];
  struct Case {
    std::int64_t gap;
    double steps;
  };
  // Steps are the gap times 60 / 1000, with one as the least: 50 ms gives 3 and 1000 ms gives 60,
  // while 10 ms (0.6) and 8 ms (0.48) both count as 1.
  const Case cases[] = {{10, 1}, {50, 3}, {8, 1}, {1000, 60}};
  for (const auto& c : cases) {
    // ease_crop writes both the crop and crop_at, so each case has to start again from the full
    // frame at 5000.
    host.crop = Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
    host.crop_at = 5000;
    // The expected crop comes from the core too, so the test pins the step count and the target,
    // not the easing curve.
    const Json expected = core_op("booth.ease_crop", Json{{"from", *host.crop}, {"target", target}, {"steps", c.steps}});
    ease_crop(host, 5000 + c.gap);
    EXPECT_EQ(host.crop, expected["crop"]) << c.gap;
    EXPECT_EQ(host.crop_at, 5000 + c.gap);
  }
}

TEST_F(HostCrops, found_counts_are_whole_numbers_only) {
  // The core writes whole counts; a host that reads a float as a count would
  // show a wrong number. Checked on the reader the crop step uses.
  EXPECT_EQ(core_wasm::integer_number(core_wasm::member(Json{{"found", 2.0}}, "found")), std::nullopt);
  // The reader checks the type and not the range: a negative whole number passes through
  // unchanged.
  EXPECT_EQ(core_wasm::integer_number(core_wasm::member(Json{{"found", -1}}, "found")), -1);
}

TEST_F(HostCrops, without_a_frame_size_easing_waits_but_faces_still_count) {
  select();
  put("preview", 1000);
  host.crop_at = 0;
  tick(host, 2000);
  EXPECT_FALSE(host.crop);
  EXPECT_EQ(host.crop_at, 2000);
  faces_crop(host, 0, 0, one_face, 2100);
  EXPECT_EQ(host.face_boxes, one_face);
}

}  // namespace
}  // namespace bx_player::booth_host::testing
