// The stream table's operations on entries whose senders record what they
// were given, the booth caps test and the booth events' runtime form.
#include <gtest/gtest.h>

#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"

namespace table_cases {

namespace sh = bx_player::sensor_http;
using Json = core_wasm::Json;

struct Table {
  sh::SensorEndpoint endpoint = sh::server_state();
  std::map<sh::StreamKey, std::vector<sh::Outgoing>> got;

  void add(const std::string& sensor, const std::string& target, const std::string& kid, bool booth = false,
           bool ended = false) {
    const sh::StreamKey key{sensor, target};
    std::lock_guard hold(endpoint.streams->lock);
    endpoint.streams->entries[key] = sh::StreamEntry{
        [this, key, ended](sh::Outgoing o) {
          if (ended) return false;
          got[key].push_back(std::move(o));
          return true;
        },
        kid, endpoint.streams->entries.size() + 1, booth};
  }
  // The close codes queued per stream, as "sensor/target:code".
  std::vector<std::string> closes() const {
    std::vector<std::string> out;
    for (const auto& [key, list] : got) {
      for (const auto& o : list) {
        if (auto* c = std::get_if<sh::StreamClose>(&o))
          out.push_back(key.first + "/" + key.second + ":" + std::to_string(c->code));
      }
    }
    return out;
  }
};

TEST(StreamTable, ClosingOperationsPickTheirStreamsAndLeaveTheEntries) {
  Table t;
  t.add("a", "lobby", "a.1");
  t.add("a", "hall", "a.1");
  t.add("b", "lobby", "b.1");
  t.add("c", "lobby", "c.1");

  sh::close_streams_without_key(t.endpoint, 4401, {{"a", "a.1"}, {"b", "b.2"}});
  EXPECT_EQ(t.closes(), (std::vector<std::string>{"b/lobby:4401", "c/lobby:4401"}));
  t.got.clear();
  sh::close_streams_without_key(t.endpoint, 4401, {});
  EXPECT_EQ(t.closes().size(), 4u);
  t.got.clear();

  // "a" may send to the lobby only, "b" to nothing; "c" is not named.
  sh::close_streams_off_target(t.endpoint, 4403, {{"a", {"lobby"}}, {"b", {}}});
  EXPECT_EQ(t.closes(), (std::vector<std::string>{"a/hall:4403", "b/lobby:4403"}));
  t.got.clear();
  sh::close_streams_off_target(t.endpoint, 4403, {});
  EXPECT_TRUE(t.closes().empty());

  sh::close_all_streams(t.endpoint, 4409);
  EXPECT_EQ(t.closes().size(), 4u);
  EXPECT_EQ(sh::list_streams(t.endpoint).size(), 4u);
}

TEST(StreamTable, SessionNoticesGoToEveryStreamOfTheTarget) {
  Table t;
  t.add("a", "lobby", "a.1");
  t.add("b", "lobby", "b.1", false, true);  // ended: its sender refuses
  t.add("a", "hall", "a.1");
  sh::send_to_stream(t.endpoint, "lobby", true);
  ASSERT_EQ(t.got.size(), 1u);
  EXPECT_TRUE(std::get<sh::StreamSession>(t.got[{"a", "lobby"}].at(0)).open);
}

TEST(StreamTable, SendToSensorTakesOnlyAnOpenBoothStream) {
  Table t;
  t.add("cam", "lobby", "cam.1", true);
  t.add("cam", "hall", "cam.1", false);
  t.add("cam", "bar", "cam.1", true, true);
  const Json message{{"t", "booth_cancel"}, {"shot", "s1"}};
  EXPECT_TRUE(sh::sensor_sender(t.endpoint)("cam", "lobby", message));
  EXPECT_FALSE(sh::send_to_sensor(t.endpoint, "cam", "hall", message));
  EXPECT_FALSE(sh::send_to_sensor(t.endpoint, "cam", "bar", message));
  EXPECT_FALSE(sh::send_to_sensor(t.endpoint, "phone", "lobby", message));
  ASSERT_EQ(t.got.size(), 1u);
  EXPECT_EQ(std::get<sh::StreamBooth>(t.got[{"cam", "lobby"}].at(0)).message, message);
}

TEST(StreamTable, BoothCapsAreOneWordOfTheListInAnyCase) {
  struct Case {
    std::optional<std::string> caps;
    bool booth;
  };
  for (const auto& c : {Case{"booth", true}, Case{"input, Booth", true}, Case{" BOOTH ,x", true},
                        Case{"booths", false}, Case{"", false}, Case{std::nullopt, false}, Case{"input", false}}) {
    EXPECT_EQ(sh::caps_have_booth(c.caps), c.booth) << c.caps.value_or("(absent)");
  }
}

TEST(StreamTable, BoothEventsReachTheRuntimeAsRemoteMessages) {
  EXPECT_EQ(sh::remote_message_json(sh::BoothAttached{"cam", "lobby", true}),
            (Json{{"kind", "remote_message"}, {"lan", true}, {"sensor_id", "cam"}, {"target", "lobby"}}));
  EXPECT_EQ(sh::remote_message_json(sh::BoothMessage{"cam", "lobby", Json{{"t", "booth_ack"}}}),
            (Json{{"kind", "remote_message"}, {"message", {{"t", "booth_ack"}}}, {"sensor_id", "cam"},
                  {"target", "lobby"}}));
  sh::SensorEndpoint endpoint = sh::server_state();
  std::vector<sh::BoothEvent> seen;
  sh::forward_booth_event(endpoint, sh::BoothAttached{"cam", "lobby", true});  // no sink: dropped
  sh::set_booth_sink(endpoint, [&](sh::BoothEvent e) { seen.push_back(std::move(e)); });
  sh::forward_booth_event(endpoint, sh::BoothAttached{"cam", "lobby", false});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(std::get<sh::BoothAttached>(seen[0]).on);
}

}  // namespace table_cases
