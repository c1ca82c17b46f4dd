// The booth host's record, its step through the core, the constants, the still
// and picture helpers, on the real core.

#include <fstream>
#include <iterator>

#include "booth/booth_host/fixture.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host::testing {
namespace {

using HostStep = HostFixture;

TEST_F(HostStep, without_settings_an_event_does_nothing) {
  BoothActions out;
  // The same event opens the camera once settings are there, so the idle phase below is due to the
  // missing select() alone.
  step(host, Json{{"type", "start"}, {"block", "b1"}}, 1000, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(host.machine["phase"], "idle");
}

TEST_F(HostStep, an_event_the_machine_ignores_appends_nothing) {
  select();
  BoothActions out;
  step(host, Json{{"type", "keep"}}, 2000, out);  // keep only counts in review
  EXPECT_TRUE(out.empty());
  // The since of 0 is the one the host was built with. Neither select() at 1000 nor the ignored
  // event at 2000 may rewrite it.
  EXPECT_EQ(host.machine, initial_machine(0));
}

TEST_F(HostStep, a_core_error_is_logged_and_keeps_the_machine) {
  select();
  // The tick itself is a valid event. The unknown phase makes the core refuse the step, and the
  // host then keeps even this record instead of resetting it.
  host.machine = Json{{"phase", "dancing"}};
  BoothActions out;
  step(host, Json{{"type", "tick"}}, 2000, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(host.machine, (Json{{"phase", "dancing"}}));
  EXPECT_TRUE(logs->contains(log::Level::warn, "[booth] booth.step: machine: unknown phase"));
}

TEST_F(HostStep, start_opens_the_camera_and_starts_the_ticks) {
  select();
  BoothActions out;
  step(host, Json{{"type", "start"}, {"block", "b1"}}, 2000, out);
  EXPECT_EQ(host.machine["phase"], "opening");
  // Comparing the whole list pins the order as well as the kinds, so an extra action fails here
  // too.
  EXPECT_EQ(names(out), (std::vector<std::string>{"Camera", "Activity", "Ticker"}));
  EXPECT_TRUE(of<action::Camera>(out)[0].borrow);
  EXPECT_TRUE(of<action::Ticker>(out)[0].run);
  // The flags are set in the step that appends the actions, before anything has carried them out.
  EXPECT_TRUE(host.camera_open && host.camera_opening && host.ticking);
  EXPECT_EQ(host.activity_at, 2000);
}

TEST(HostRecord, initial_machine_is_an_idle_booth) {
  // The whole record is compared, so a field added to or dropped from the machine fails this test.
  // Only since comes from the argument.
  EXPECT_EQ(initial_machine(1234),
            (Json{{"phase", "idle"}, {"since", 1234}, {"block", nullptr}, {"retries_left", 0}, {"shot_at", nullptr},
                  {"flashed_at", nullptr}, {"error", nullptr}, {"post_id", nullptr}, {"take_home_url", nullptr},
                  {"pending", false}}));
  BoothHost host;
  EXPECT_EQ(phase(host), "idle");
  // A machine that is no object, or whose phase is no string, reads as idle instead of throwing.
  host.machine = Json::array();
  EXPECT_EQ(phase(host), "idle");
  host.machine = Json{{"phase", 3}};
  EXPECT_EQ(phase(host), "idle");
}

TEST(HostConstants, remote_constants_read_whole_numbers_only) {
  // The fallback of 1 differs from the real value, which proves that 12000 was read from the core.
  // In the next two checks 12000 is the fallback itself.
  EXPECT_EQ(remote_constant("ready_timeout_ms", 1), 12000);  // the core's own value
  EXPECT_EQ(remote_constant("no_such_constant", 12000), 12000);
  EXPECT_EQ(booth_constant("no_group", "ready_timeout_ms", 12000), 12000);
  EXPECT_EQ(booth_constant("flash", "pre_level", 7), 7);  // 0.35 is no whole number
  EXPECT_EQ(booth_constant("flash", "min_gap_ms", 1), 3000);
  // The value of c is 2^64 - 1, beyond the signed 64-bit range. It has to be refused, since a
  // plain cast would turn it into -1.
  const Json floats{{"a", 5.0}, {"b", -3}, {"c", 18446744073709551615ULL}, {"d", "5"}};
  EXPECT_EQ(core_wasm::integer_number(core_wasm::member(floats, "a")), std::nullopt);
  EXPECT_EQ(core_wasm::integer_number(core_wasm::member(floats, "b")), -3);
  EXPECT_EQ(core_wasm::integer_number(core_wasm::member(floats, "c")), std::nullopt);
  EXPECT_EQ(core_wasm::integer_number(core_wasm::member(floats, "d")), std::nullopt);
}

TEST(HostStill, stills_take_consecutive_sequence_numbers_shared_with_live_frames) {
  BoothHost host;
  // The counter is raised before it is used: from 41 the two stills get 42 and 43, and still_seq
  // keeps the last one.
  host.frame_seq = 41;
  BoothActions out;
  auto jpeg = share_jpeg("a still");
  store_still(host, jpeg, Json{{"x", 0.1}}, out);
  store_still(host, share_jpeg("another"), Json{{"x", 0.2}}, out);
  const auto frames = of<action::Frame>(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 42u);
  EXPECT_EQ(frames[1].seq, 43u);
  EXPECT_EQ(frames[0].layer, 2);
  EXPECT_EQ(frames[0].frame.get(), jpeg.get());  // shared, not copied
  EXPECT_EQ(host.still_seq, 43u);
  EXPECT_EQ(host.still_crop, (Json{{"x", 0.2}}));

  // The next number is computed in 32 unsigned bits, so 0xFFFFFFFF + 1 gives 0. The list out has
  // grown over all three calls, hence back() below.
  host.frame_seq = 0xFFFFFFFFu;  // the counter wraps
  store_still(host, jpeg, nullptr, out);
  EXPECT_EQ(of<action::Frame>(out).back().seq, 0u);
}

TEST(HostJpeg, sizes_of_headers) {
  EXPECT_EQ(jpeg_info(jpeg_header(640, 480))->width, 640);
  EXPECT_EQ(jpeg_info(jpeg_header(640, 480))->height, 480);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string no_soi = jpeg_header(640, 480);
  // Turns the start marker FF D8 into FF D9 and leaves the rest of the header valid.
  no_soi[1] = '\xD9';
  // The 45-byte cut follows the layout of jpeg_header: 2 bytes of SOI, 18 of APP0 and 24 of DHT
  // make 44, so one 0xFF of the frame header is left. The 10-byte case ends in the middle of the
  // width, and its length is given because the literal contains a zero byte.
  const Case nothing[] = {
      {"shorter than 12 bytes", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x01\xE0\x02", 10)},
      {"height 0", jpeg_header(640, 0)},
      {"width 0", jpeg_header(0, 480)},
      {"no start marker", no_soi},
      {"no frame header", jpeg_header(640, 480).substr(0, 45)},
      {"text", std::string(64, 'x')},
  };
  for (const auto& c : nothing) EXPECT_EQ(jpeg_info(c.bytes), std::nullopt) << c.what;
}

TEST(HostJpeg, the_huffman_table_segment_is_skipped_not_read) {
  // The 0xC4 segment's bytes would read as 0x0101 x 0x0101 if it were taken
  // for a frame header.
  const auto size = jpeg_info(jpeg_header(320, 200));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320);
  EXPECT_EQ(size->height, 200);
}

TEST(HostJpeg, a_real_photo) {
  const char* path = "/usr/share/doc/opencv-doc/examples/data/apple.jpg";
  std::ifstream in(path, std::ios::binary);
  // The photo belongs to an optional system package, so a machine without it skips the test
  // instead of failing.
  if (!in) GTEST_SKIP() << "no " << path << " (Debian's opencv-doc)";
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto size = jpeg_info(bytes);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 512);
  EXPECT_EQ(size->height, 512);
}

TEST(HostActions, every_variant_has_its_name_and_payload) {
  // The JSON form reports the size of the picture, 3 for "abc", and not its bytes.
  EXPECT_EQ(action_json(action::Frame{share_jpeg("abc"), 7, 3}),
            (Json{{"action", "Frame"}, {"bytes", 3}, {"seq", 7}, {"layer", 3}}));
  EXPECT_EQ(action_json(action::Message{std::nullopt, Json{{"v", 1}}}),
            (Json{{"action", "Message"}, {"zone", nullptr}, {"msg", {{"v", 1}}}}));
  EXPECT_EQ(action_name(action::Ticker{true}), "Ticker");
  EXPECT_EQ(action_name(action::RemoteCommand{}), "RemoteCommand");
  // The indexes pin the order of the variant's alternatives. One inserted ahead of these two
  // shifts the numbers and fails here.
  EXPECT_EQ(BoothAction(action::Ticker{}).index(), 16u);
  EXPECT_EQ(BoothAction(action::DetectFaces{}).index(), 14u);
}

}  // namespace
}  // namespace bx_player::booth_host::testing
