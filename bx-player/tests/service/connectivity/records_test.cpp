// The held clock sample, the recent errors and the remote settings' update times.
#include <gtest/gtest.h>

#include "bx_player/loop/realtime.hpp"
#include "bx_player/settings/settings.hpp"

namespace bx_player::realtime {
namespace {

TEST(ClockSample, Parse) {
  auto good = ClockSample::parse(R"({"offset_ms":1500,"server_at":1700000000000,"local_at":1699999998500,"x":1})");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (ClockSample{1500, 1700000000000, 1699999998500}));
  for (const char* bad : {R"({"offset_ms":1.5,"server_at":1700000000000,"local_at":1699999998500})",
                          R"({"offset_ms":1500,"server_at":1700000000000})",
                          R"({"offset_ms":1e3,"server_at":1,"local_at":1})",
                          R"({"offset_ms":9223372036854775808,"server_at":1,"local_at":1})",
                          R"({"offset_ms":"1","server_at":1,"local_at":1})", "[1,2,3]", "", "not json"})
    EXPECT_FALSE(ClockSample::parse(std::string(bad))) << bad;
  EXPECT_FALSE(ClockSample::parse(std::nullopt));
  EXPECT_TRUE(ClockSample::parse(R"({"offset_ms":-9223372036854775808,"server_at":0,"local_at":0})"));
}

TEST(ClockSample, TextRoundTrips) {
  ClockSample s{-20, 1700000000000, 1700000000020};
  EXPECT_EQ(s.to_text(), R"({"local_at":1700000000020,"offset_ms":-20,"server_at":1700000000000})");
  EXPECT_EQ(ClockSample::parse(s.to_text()), s);
}

TEST(ErrorRecord, RepeatsMoveTheTime) {
  Json list = Json::array();
  ErrorRecord::push_recent(list, 1, "a", "one");
  ErrorRecord::push_recent(list, 2, "a", "one");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Json{{"at", 2}, {"code", "a"}, {"message", "one"}}));
  ErrorRecord::push_recent(list, 3, "b", "two");
  ErrorRecord::push_recent(list, 4, "a", "one");
  EXPECT_EQ(list.size(), 3u);
}

TEST(ErrorRecord, KeepsTheNewestTen) {
  Json list = Json::array();
  for (int i = 0; i < 11; ++i) ErrorRecord::push_recent(list, i, "c" + std::to_string(i), "m");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0]["code"], "c1");
  EXPECT_EQ(list[9]["code"], "c10");
}

TEST(ErrorRecord, CutsCharactersNotBytes) {
  Json list = Json::array();
  std::string code(70, 'x');
  std::string message;
  for (int i = 0; i < 400; ++i) message += "\xC3\xA9";  // é
  ErrorRecord::push_recent(list, 1, code, message);
  EXPECT_EQ(list[0]["code"], std::string(64, 'x'));
  EXPECT_EQ(list[0]["message"].get<std::string>().size(), 600u);
  // The repetition test compares the cut texts.
  ErrorRecord::push_recent(list, 2, code + "yy", message);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["at"], 2);
}

TEST(UpdateTimes, EdgeCases) {
  using settings::read_update_times;
  auto times = read_update_times(Json{{"volume", 1.9},
                                      {"muted", -1},
                                      {"rotation", "123"},
                                      {"camera", true},
                                      {"notes", nullptr},
                                      {"power", -0.0},
                                      {"log_level", 1e300},
                                      {"unknown_key", 5},
                                      {"display_mode_kept", 7}});
  EXPECT_EQ(times, (settings::TimeMap{{"volume", 1}, {"power", 0}, {"log_level", INT64_MAX}, {"display_mode_kept", 7}}));
  EXPECT_TRUE(read_update_times(Json::array({1})).empty());
  EXPECT_TRUE(read_update_times(Json("volume")).empty());
  EXPECT_TRUE(read_update_times(nullptr).empty());
}

}  // namespace
}  // namespace bx_player::realtime
