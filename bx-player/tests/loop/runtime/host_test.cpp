// The host interface's helpers and the recording host of the tests.
#include <gtest/gtest.h>

#include "bx_player/loop/host.hpp"
#include "support/recording_host.hpp"

namespace bx_player::runtime {
namespace {

// A whole number from the environment wins over the processor count, whether it is below or above
// what the count would give, and is capped at 6: "9" and the 23-digit number both give 6, while
// "0" stays 0. Spaces and a plus sign are accepted. Anything else ("x", "-1", "2.5", empty) counts
// as unset, and the processors decide: 2 or 3 give 2, 4 or 8 give 4.
TEST(Host, ZoneBudgetFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> env;
    unsigned processors;
    unsigned budget;
  };
  const std::vector<Case> cases = {
      {"3", 2, 3},      {"x", 2, 2},       {"x", 8, 4},     {std::nullopt, 3, 2}, {std::nullopt, 4, 4},
      {std::nullopt, 0, 4},  // processor count unknown
      {" +5 ", 2, 5},   {"9", 8, 6},       {"0", 8, 0},     {"-1", 2, 2},         {"", 8, 4},
      {"2.5", 8, 4},    {"99999999999999999999999", 2, 6},
  };
  // The input is printed with a failure because the rows share one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(zone_budget_from(c.env, c.processors), c.budget) << (c.env ? *c.env : "(unset)") << " " << c.processors;
}

// Unlike the zone budget, a port out of range is not capped: 70000 gives the default 47772, not
// 65535. Zero and trailing letters also give the default.
TEST(Host, SensorPortFromTheEnvironment) {
  EXPECT_EQ(sensor_port_from("70000"), 47772);
  EXPECT_EQ(sensor_port_from("48000"), 48000);
  EXPECT_EQ(sensor_port_from("65535"), 65535);
  EXPECT_EQ(sensor_port_from("0"), 47772);
  EXPECT_EQ(sensor_port_from("80a"), 47772);
  EXPECT_EQ(sensor_port_from(std::nullopt), 47772);
}

// The first flag adds the camera, the second the microphone; "network" is there even with both
// off.
TEST(Host, ExtensionOfferNamesItsCapabilitiesInOrder) {
  EXPECT_EQ(shell_action("http://bx-ext.localhost", false, false).capabilities, std::vector<std::string>{"network"});
  auto all = shell_action("o", true, true);
  EXPECT_EQ(all.origin, "o");
  EXPECT_EQ(all.capabilities, (std::vector<std::string>{"network", "camera", "microphone"}));
  EXPECT_EQ(shell_action("o", false, true).capabilities, (std::vector<std::string>{"network", "microphone"}));
}

TEST(Host, LiveLineCapsOfTheDesktop) {
  LiveLineCaps desktop;  // 0, 1, 2: plays no lines, tier 2
  EXPECT_FALSE(desktop.plays_lines());
  EXPECT_EQ(desktop.tier(), 2);
  // The two answers are independent: 1, 0, 7 plays lines yet has no tier.
  LiveLineCaps player{{1, 0, 7}};
  EXPECT_TRUE(player.plays_lines());
  EXPECT_FALSE(player.tier());
}

TEST(Host, RecordingHostRecordsEveryCallAsJson) {
  testing::RecordingHost host;
  PlayerHost& h = host;
  h.emit_render(Json{{"type", "vars"}});
  h.play_sound(SoundRequest::stop_all());
  h.zones_message(std::nullopt, Json{{"t", "x"}});
  h.end_monitor(std::nullopt);
  EXPECT_FALSE(h.offer_command(Json{{"kind", "odd"}}));
  EXPECT_EQ(h.zone_budget(), 4u);
  // The whole list is compared, so the refused offer and the plain budget query must appear too,
  // in call order.
  EXPECT_EQ(host.ops(), (std::vector<std::string>{"emit_render", "play_sound", "zones_message", "end_monitor",
                                                  "offer_command", "zone_budget"}));
  EXPECT_EQ(host.calls("play_sound")[0]["action"], "stop_all");
  EXPECT_EQ(host.calls("zones_message")[0]["zone"], nullptr);
  EXPECT_EQ(host.rendered(), std::vector<Json>{Json({{"type", "vars"}})});
  auto outcome = h.run_remote_command("reboot", Json{{"id", "c1"}});
  EXPECT_TRUE(std::holds_alternative<CommandOutcome::Reply>(outcome.value));
}

}  // namespace
}  // namespace bx_player::runtime
