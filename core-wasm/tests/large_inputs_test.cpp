// Large inputs from the service, the LAN peers and the pages: each operation
// answers a list of thousands as it answers the few entries that matter (a
// small reference computation), so a long list costs time in proportion and
// changes nothing. The times themselves are measured in bench/.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/core.hpp"
#include "support/large_inputs.hpp"

namespace core_wasm::test {
namespace {

constexpr int n = 600;

std::string text(std::string_view op, const Json& input) { return answer_text(op, input); }

TEST(LargeInputs, ZonesResolveManyZoneStages) {
  Json input = large::zones_resolve(n);
  Json small = input;
  small["zones"] = Json::array({input["zones"][n - 1]});
  const std::string answer = text("zones.resolve", input);
  EXPECT_EQ(answer, text("zones.resolve", small));
  // The first item of a stage gives its rectangle.
  Json zones = J(answer)["arrangement"]["zones"];
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["zone_id"], large::zone_id(n - 1));
  EXPECT_EQ(zones[0]["rect"]["x"], n - 1);
}

TEST(LargeInputs, ManifestSelectManyZoneManifests) {
  Json input = large::select_zones(n);
  Json small = input;
  small["manifest"]["zones"] = Json::array({input["manifest"]["zones"][n - 1]});
  const std::string answer = text("manifest.select", input);
  EXPECT_EQ(answer, text("manifest.select", small));
  Json a = J(answer);
  ASSERT_EQ(a["arrangement"]["zones"].size(), 1u);
  EXPECT_EQ(a["arrangement"]["zones"][0]["rect"]["x"], n - 1);
  EXPECT_EQ(a["zones"][large::zone_id(n - 1)]["reason"], "idle_story");
}

TEST(LargeInputs, RunOrderViewManyStepsWithEndings) {
  Json input = large::run_order_view(n);
  // The reference: the same view from the run standing in the step before the last.
  Json small = input;
  small["state"] = {{"run", "ro"},
                    {"phase", "story"},
                    {"step_id", "s" + std::to_string(n - 2)},
                    {"index", n - 2},
                    {"since", large::run_start + 1000 * std::int64_t{n - 2} + 1}};
  const std::string answer = text("run_order.view", input);
  EXPECT_EQ(answer, text("run_order.view", small));
  Json a = J(answer);
  EXPECT_EQ(a["phase"], "story");
  EXPECT_EQ(a["step_id"], "s" + std::to_string(n - 1));
  EXPECT_EQ(a["since"], large::run_start + 1000 * std::int64_t{n - 1} + 1);
}

TEST(LargeInputs, RealtimeOpenWithManySubscriptions) {
  Json input = large::realtime_open(n);
  // The reference: one subscribe per public channel at its first
  // subscription, a token request per private one, then the memberships.
  Json expected = Json::array();
  std::set<std::string> live;
  for (const Json& sub : input["state"]["subs"]) {
    if (sub.contains("private")) {
      expected.push_back({{"type", "ask_token"}, {"id", sub["id"]}, {"gen", 1}});
    } else if (live.insert(sub["channel"].get<std::string>()).second) {
      expected.push_back({{"type", "send"}, {"frame", {{"action", "subscribe"}, {"channel", sub["channel"]}}}});
    }
  }
  for (const Json& member : input["state"]["joined"]) {
    const std::string channel = member["channel"];
    expected.push_back({{"type", "send"},
                        {"frame",
                         {{"action", "presence:join"}, {"channel", channel}, {"userId", "u"},
                          {"metadata", member["metadata"]}, {"token", "t" + channel.substr(8)}}}});
  }
  expected.push_back({{"type", "status"}, {"up", true}});
  Json answer = call_ok("realtime.step", input);
  EXPECT_EQ(answer["effects"], expected);
  for (const Json& sub : answer["state"]["subs"]) EXPECT_EQ(sub["live"], !sub["private"].get<bool>()) << sub;
}

TEST(LargeInputs, SyncTickWithManyPeers) {
  Json answer = call_ok("sync.step", large::sync_tick(n));
  const Json& s = answer["state"];
  // The reference: the ranks of the versions that peers play stay, the others go.
  Json rank = Json::object();
  for (int i = 0; i < n; ++i) rank["v" + std::to_string(i)] = i;
  EXPECT_EQ(s["rank"], rank);
  EXPECT_EQ(s["peers_live"], n);
  EXPECT_EQ(s["peers"].size(), static_cast<std::size_t>(n));
  EXPECT_EQ(s["leader"], large::peer_id(n - 1));  // plays the highest-ranked version
}

TEST(LargeInputs, ResolveManyBookingsAndOverrides) {
  Json input = large::resolve_bookings(n);
  Json small = input;
  Json& overrides = small["overrides"];
  overrides.erase(overrides.begin(), overrides.begin() + n);  // only the overrides that name a booking
  const std::string answer = text("resolve", input);
  EXPECT_EQ(answer, text("resolve", small));
  Json a = J(answer);
  EXPECT_EQ(a["source"]["story_id"], "changed");
  EXPECT_EQ(a["label"], "Missing story (only today)");
}

TEST(LargeInputs, ManifestSelectManyBookingsAndOverrides) {
  Json input = large::select_bookings(n);
  Json small = input;
  Json& overrides = small["manifest"]["schedule"]["overrides"];
  overrides.erase(overrides.begin(), overrides.begin() + n);
  const std::string answer = text("manifest.select", input);
  EXPECT_EQ(answer, text("manifest.select", small));
  EXPECT_EQ(J(answer)["playback"]["source"]["story_id"], "changed");
}

}  // namespace
}  // namespace core_wasm::test
