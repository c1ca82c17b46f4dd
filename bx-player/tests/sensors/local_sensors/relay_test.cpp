// Readings relayed between the screens of a wall group: the message a screen
// builds and every refusal of the receiving check.
#include <gtest/gtest.h>

#include "bx_player/sensors/local_sensors/relay.hpp"

namespace relay_cases {

namespace ls = bx_player::local_sensors;
using ls::Json;

// The reading's time and the default time of the check are the same, so a message is fresh unless
// a test shifts the check time.
constexpr std::int64_t now = 1'700'000'000'000;

// Sender and receiver both use this key. It holds two secrets with their own ids: "k1" for the
// sensor and "gk1" for the group. The relayed message names "gk1", the group's.
ls::SensorKey grouped_sensor() {
  ls::SensorKey k;
  k.sensor_id = "s1";
  k.key = "door";
  k.kind = "count";
  k.collection_id = "c1";
  k.fields = {{"n", "number"}, {"t", ""}};
  k.kid = "k1";
  k.secret = "c2VjcmV0";
  k.relay = true;
  k.group = ls::GroupKey{"g1", "gk1", "Z3JvdXA="};
  return k;
}

// The text value has a quote, a slash and a letter outside ASCII, so the MAC only matches if both
// sides escape and encode the values in the same way.
ls::AcceptedReading reading() { return {grouped_sensor(), "reading-01", now, {{"n", "16"}, {"t", "a\"b/é"}}, false}; }

// GoogleTest builds a new fixture for each test, so reading ids that one test marks as seen in the
// receiver cannot cause a replay in another.
class RelayCheck : public ::testing::Test {
 protected:
  void SetUp() override { receiver.set_keys(ls::Keys{1, "v", "dev-b", {grouped_sensor()}}); }
  // Turns the result into one text, the refusal code or "accepted". A call is not free of effects:
  // an accepted message marks its reading id as seen in the receiver.
  std::string check(const Json& message, std::optional<std::string> group = "wall-1", std::string device = "dev-b",
                    std::int64_t at = now, std::int64_t mono = 1000) {
    auto r = ls::verify_reading(receiver, message, group, device, at, mono);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "accepted";
  }
  // Each call builds a fresh copy with the same content, which a test may alter freely. The
  // optional can be dereferenced because this reading meets every condition for relaying.
  Json message() { return *ls::relay_message(reading(), "wall-1", "dev-a", 7); }
  ls::AdmissionState receiver;
};

TEST_F(RelayCheck, TheMessageAndItsAcceptance) {
  Json m = message();
  EXPECT_EQ(m["v"], 1);
  EXPECT_EQ(m["t"], "sensor");
  EXPECT_EQ(m["seq"], 7);
  EXPECT_EQ(m["kid"], "gk1");
  EXPECT_EQ(m["mac"].get<std::string>().size(), 64u);
  // The keys are written in sorted order, so "device" comes first.
  EXPECT_EQ(m.dump().substr(0, 10), R"({"device":)");
  auto r = ls::verify_reading(receiver, m, std::string("wall-1"), "dev-b", now, 1000);
  ASSERT_TRUE(std::holds_alternative<ls::AcceptedReading>(r));
  const auto& taken = std::get<ls::AcceptedReading>(r);
  EXPECT_TRUE(taken.relayed);
  EXPECT_EQ(taken.values, reading().values);
  EXPECT_EQ(taken.at, now);
  // The same reading again, by relay or posted directly, is a replay.
  EXPECT_EQ(check(m), "replay");
  // Relayed and directly posted readings share one record of seen ids. A sensor whose post reaches
  // two screens is therefore counted once on each.
  EXPECT_TRUE(ls::reading_id_seen(receiver, "reading-01", 2000));
}

TEST_F(RelayCheck, EveryRefusalCode) {
  struct Case {
    std::string code;
    std::function<void(Json&)> change;
    // This is the receiver's own group, not the sender's. Two empty names must not count as a
    // match, and a receiver without a group refuses as well.
    std::optional<std::string> group = "wall-1";
  };
  // Each case changes one thing in a valid message. 1.0 is refused as a version because it is not
  // an integer, and the largest unsigned 64-bit number because it does not fit a signed time. A
  // change to a value shows up only in the MAC, which was made over the original.
  std::vector<Case> cases{
      {"not_a_relay", [](Json& m) { m["v"] = 2; }},
      {"not_a_relay", [](Json& m) { m["v"] = 1.0; }},
      {"not_a_relay", [](Json& m) { m["t"] = "input"; }},
      {"not_a_relay", [](Json& m) { m = Json::array(); }},
      {"not_a_relay", [](Json& m) { m = "text"; }},
      {"other_group", [](Json& m) { m["group"] = "wall-2"; }},
      {"other_group", [](Json& m) { m["group"] = ""; }, std::string("")},
      {"other_group", [](Json&) {}, std::nullopt},
      {"own_or_no_device", [](Json& m) { m["device"] = "dev-b"; }},
      {"own_or_no_device", [](Json& m) { m.erase("device"); }},
      {"invalid", [](Json& m) { m["reading"]["at"] = 1.5; }},
      {"invalid", [](Json& m) { m["reading"]["at"] = 18446744073709551615ull; }},
      {"invalid", [](Json& m) { m["reading"]["id"] = "short"; }},
      {"not_allowed", [](Json& m) { m["reading"]["sensor"] = "s9"; }},
      {"unknown_kid", [](Json& m) { m["kid"] = "gk0"; }},
      {"bad_signature", [](Json& m) { m["reading"]["values"]["n"] = "17"; }},
      {"bad_signature", [](Json& m) { m["mac"] = 5; }},
  };
  for (auto& c : cases) {
    Json m = message();
    c.change(m);
    EXPECT_EQ(check(m, c.group), c.code) << m.dump();
  }
  // A reading may be up to 30000 ms old, inclusive. The stale refusal, like all those above, does
  // not mark the id as seen, so the same reading is still accepted next and becomes a replay only
  // after that.
  EXPECT_EQ(check(message(), "wall-1", "dev-b", now + 30001), "stale");
  EXPECT_EQ(check(message(), "wall-1", "dev-b", now + 30000), "accepted");
  EXPECT_EQ(check(message()), "replay");

  // This receiver knows the sensor but holds no group key for it, and the empty state below does
  // not know the sensor at all. The two give different codes.
  ls::AdmissionState no_group;
  auto plain = grouped_sensor();
  plain.group.reset();
  no_group.set_keys(ls::Keys{1, "v", "dev-b", {plain}});
  auto r = ls::verify_reading(no_group, message(), std::string("wall-1"), "dev-b", now, 0);
  EXPECT_EQ(std::get<std::string>(r), "no_group_key");
  ls::AdmissionState empty;
  r = ls::verify_reading(empty, message(), std::string("wall-1"), "dev-b", now, 0);
  EXPECT_EQ(std::get<std::string>(r), "not_allowed");
}

TEST_F(RelayCheck, FieldsDeclaredDifferentlyBreakTheMac) {
  // The receiver builds the signed text from its own list of fields. With "t" missing from that
  // list its text differs from the sender's, so an untouched message fails the check.
  auto other = grouped_sensor();
  other.fields = {{"n", ""}};  // "t" not declared here
  receiver.set_keys(ls::Keys{1, "v", "dev-b", {other}});
  EXPECT_EQ(check(message()), "bad_signature");
  // A field declared here that the relay does not carry changes nothing.
  auto more = grouped_sensor();
  more.fields.push_back({"extra", ""});
  receiver.set_keys(ls::Keys{1, "v", "dev-b", {more}});
  EXPECT_EQ(check(message()), "accepted");
}

// One condition is broken at a time on a reading that can otherwise be relayed, and each gives an
// empty result.
TEST(RelayMessage, NotBuiltForWhatMustNotBeRelayed) {
  auto r = reading();
  EXPECT_FALSE(ls::relay_message(r, "", "dev-a", 1));
  auto relayed = r;
  // A reading that came by relay is not sent on, or the screens of a group would pass it round
  // among themselves.
  relayed.relayed = true;
  EXPECT_FALSE(ls::relay_message(relayed, "wall-1", "dev-a", 1));
  auto off = r;
  off.key.relay = false;
  EXPECT_FALSE(ls::relay_message(off, "wall-1", "dev-a", 1));
  auto bad_key = r;
  bad_key.key.group->secret = "not base64!";
  EXPECT_FALSE(ls::relay_message(bad_key, "wall-1", "dev-a", 1));
  auto no_values = r;
  // Having no values is allowed. They must then be written as an empty object and not as null, so
  // that both sides have the same text "{}" under the MAC.
  no_values.values.clear();
  auto m = ls::relay_message(no_values, "wall-1", "dev-a", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["reading"]["values"], Json::object());
  EXPECT_EQ(ls::values_text({}), "{}");
}

}  // namespace
