// The sensing configuration read from the sensor keys, the camera
// description, the grants' lifetimes, the realtime relay and the shot's stop.

#include <gtest/gtest.h>

#include "bx_player/api/urls.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/fake_realtime.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

// A key is taken only if it has an input block, a mode of exactly "sender" or "both" (case counts)
// and at least one target to send to. Of the keys that pass, the earliest in the list wins, here
// cam-1 over cam-2.
TEST(ConfigFromKeys, TakesTheFirstSendingKeyWithTargets) {
  auto first = sensing_key("cam-1", "sender", {sensing_target("lobby")});
  auto second = sensing_key("cam-2", "sender", {sensing_target("bar")});
  auto empty_both = sensing_key("cam-0", "both", {});
  auto odd = sensing_key("cam-9", "Sender", {sensing_target("hall")});
  auto receiver = sensing_key("cam-8", "receiver", {sensing_target("hall")});

  auto keys = sensing_keys({odd, receiver, empty_both, first, second});
  auto config = config_from_keys(&keys);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->key, first);
  ASSERT_EQ(config->targets.size(), 1u);
  EXPECT_EQ(config->targets[0].stage_id, "lobby");

  auto none = sensing_keys({odd, receiver, empty_both});
  EXPECT_FALSE(config_from_keys(&none)) << "\"Sender\" and an empty target list make no configuration";
  EXPECT_FALSE(config_from_keys(nullptr));
  auto no_block = sensing_keys({first});
  // The key accepted above yields no configuration once its input block is gone.
  no_block.sensors[0].input.reset();
  EXPECT_FALSE(config_from_keys(&no_block));
}

TEST(ConfigFromKeys, ReadsTheCameraSource) {
  // Camera names are trimmed: " Front cam " becomes "Front cam", and a blank name becomes null
  // just like a missing one. A network source is described by its host alone, so path, user and
  // password drop out. A null source counts as the local default camera.
  struct Case {
    Json source;
    Json described;
  } cases[] = {
      {Json{{"type", "local"}, {"camera", "  "}}, Json{{"camera", nullptr}, {"type", "local"}}},
      {Json{{"type", "local"}}, Json{{"camera", nullptr}, {"type", "local"}}},
      {Json{{"type", "local"}, {"camera", " Front cam "}}, Json{{"camera", "Front cam"}, {"type", "local"}}},
      {Json{{"type", "network"}, {"url", "rtsps://10.0.0.7/stream1"}, {"user", "u"}, {"password", "p"}},
       Json{{"host", "10.0.0.7"}, {"type", "network"}}},
      {Json(nullptr), Json{{"camera", nullptr}, {"type", "local"}}},
  };
  for (const auto& c : cases) {
    auto keys = sensing_keys({sensing_key("cam-1", "both", {sensing_target("lobby")}, c.source, true)});
    auto config = config_from_keys(&keys);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->booth_photos);
    EXPECT_EQ(camera_source_json(*config), c.described) << c.source.dump();
  }
  auto keys = sensing_keys({sensing_key("cam-1", "both", {sensing_target("lobby")}, Json{{"type", "local"}})});
  auto config = config_from_keys(&keys);
  EXPECT_TRUE(config->local);
  EXPECT_FALSE(config->network);
}

TEST(KeyDigest, IsTheSha256OfTheKeysWrittenForm) {
  auto key = sensing_key("cam-1", "sender", {sensing_target("lobby")});
  EXPECT_EQ(key_digest(key), api::sha256_hex(local_sensors::sensor_key_text(key)));
  EXPECT_EQ(key_digest(key).size(), 64u);
  // Changing nothing but a target's display name must change the digest, so it reaches further
  // than the key's id.
  auto renamed = key;
  renamed.input->sender->targets[0].name = "Lobby";
  EXPECT_NE(key_digest(renamed), key_digest(key));
}

TEST(SensedTarget, StartsWithTheTargetsAreaAndItsPresenceFlag) {
  // presence_off is the inverse of the "presence" sense: it is listed here, so the flag is false,
  // while the plain target below lacks it and gets true.
  auto t = sensing_target("lobby", {"presence"});
  t.area = Json{{"corners", {{{"x", 0.1}, {"y", 0.1}}, {{"x", 0.9}, {"y", 0.1}}, {{"x", 0.9}, {"y", 0.9}},
                             {{"x", 0.1}, {"y", 0.9}}}}};
  auto entry = sensed_target(t, 1234);
  EXPECT_TRUE(entry.area);
  EXPECT_FALSE(entry.presence_off);
  EXPECT_EQ(entry.since_ms, 1234);
  auto plain = sensed_target(sensing_target("bar"), 5);
  EXPECT_FALSE(plain.area);
  EXPECT_TRUE(plain.presence_off);
  EXPECT_FALSE(plain.fact_state);
  EXPECT_EQ(plain.fact_count, 0u);
}

// expires_in is a span in seconds, not a point in time; set_grants turns it into one with the now
// it is given.
InputGrant grant_for(std::string target, std::int64_t expires_in) {
  InputGrant g;
  g.sensor_id = "cam-1";
  g.target = std::move(target);
  g.channel = "private-bx-input-" + g.target;
  g.token = "tok";
  g.kid = "gk";
  g.key = "c2VjcmV0";
  g.expires_in_s = expires_in;
  return g;
}

TEST(Grants, AreTakenOutOfUseFifteenSecondsEarly) {
  SensorShared shared;
  const std::int64_t now = 1'700'000'000'000;
  // Expiry is now plus the span less 15 s: 15 gives now itself, 10 gives now - 5000, already past.
  // "hall" comes twice, and the one later in the list replaces the other although it ends sooner:
  // 60 gives now + 45000, where 100 would have given now + 85000.
  set_grants(shared, {grant_for("lobby", 15), grant_for("bar", 10), grant_for("hall", 100), grant_for("hall", 60)},
             now);
  {
    std::lock_guard guard(shared.grants_lock);
    EXPECT_EQ(shared.grants.at("lobby").expires_at_ms, now);
    EXPECT_EQ(shared.grants.at("bar").expires_at_ms, now - 5000);
    EXPECT_EQ(shared.grants.at("hall").expires_at_ms, now + 45000) << "the later grant of a target wins";
  }
  EXPECT_TRUE(has_grant(shared, "lobby"));
  EXPECT_FALSE(relay_frame_at(shared, "lobby", "{}", now)) << "usable at once no more";
  // has_grant takes no time and tells only whether an entry exists; whether it has expired is
  // judged in relay_frame_at.
  EXPECT_TRUE(has_grant(shared, "lobby")) << "an expired grant stays";
  drop_grant(shared, "lobby");
  EXPECT_FALSE(has_grant(shared, "lobby"));
  // Each call replaces the whole table, so an empty list also removes "hall", which was never
  // dropped by name.
  set_grants(shared, {}, now);
  EXPECT_FALSE(has_grant(shared, "hall"));
}

TEST(Grants, RelayPublishesOnTheGrantedChannelUntilTheGrantExpires) {
  testing::FakeRealtime service;
  auto handle = realtime::spawn(service.url(), "sense-1");
  ASSERT_TRUE(service.wait_for([&] { return handle->up(); }));
  SensorShared shared;
  auto g = grant_for("lobby", 100);
  // The token has to come from the fake service, issued for this very channel, in place of the
  // fixed one from grant_for.
  g.token = service.grant(g.channel);
  const std::int64_t now = 1'700'000'000'000;
  set_grants(shared, {g}, now);
  EXPECT_FALSE(relay_frame_at(shared, "lobby", R"({"t":"ping"})", now)) << "no realtime handle yet";
  set_realtime(shared, handle);
  EXPECT_TRUE(relay_frame_at(shared, "lobby", R"({"t":"ping"})", now));
  EXPECT_FALSE(relay_frame_at(shared, "bar", R"({"t":"ping"})", now)) << "no grant for that target";
  // 100 s less the 15 s margin is 85000 ms. The end is exclusive: at that very millisecond the
  // grant no longer relays.
  EXPECT_FALSE(relay_frame_at(shared, "lobby", R"({"t":"ping"})", now + 85000)) << "at expires_at_ms exactly";
  // A true result from relay_frame_at does not mean the service has the frame yet, so the test
  // waits for a publish to arrive before it looks at the frames.
  ASSERT_TRUE(service.wait_for([&] {
    for (const auto& f : service.frames())
      if (f.value("action", "") == "publish") return true;
    return false;
  }));
  for (const auto& f : service.frames()) {
    if (f.value("action", "") != "publish") continue;
    EXPECT_EQ(f.value("channel", ""), "private-bx-input-lobby");
    EXPECT_EQ(f.value("token", ""), g.token);
    // The relayed frame names the sensor and the target.
    const std::string text = f.dump();
    EXPECT_NE(text.find("cam-1"), std::string::npos) << text;
    EXPECT_NE(text.find("lobby"), std::string::npos) << text;
  }
  handle->close();
}

TEST(SetRealtime, EmptiesTheSubscriptionsOnlyForAnotherConnection) {
  testing::FakeRealtime service;
  auto a = realtime::spawn(service.url(), "a");
  auto b = realtime::spawn(service.url(), "b");
  SensorShared shared;
  set_realtime(shared, a);
  shared.subscribed.insert("private-bx-input-lobby");
  set_realtime(shared, a);
  EXPECT_EQ(shared.subscribed.size(), 1u) << "the same handle twice keeps them";
  // Subscriptions belong to one connection. Entries kept across a change of handle would mark
  // channels as subscribed that the new connection never asked for; a null handle below counts as
  // a change too.
  set_realtime(shared, b);
  EXPECT_TRUE(shared.subscribed.empty());
  shared.subscribed.insert("private-bx-input-lobby");
  set_realtime(shared, nullptr);
  EXPECT_TRUE(shared.subscribed.empty());
  EXPECT_EQ(shared.realtime, nullptr);
  a->close();
  b->close();
}

TEST(ShotStop, KeepsTheFirstReasonAndAStopBeforeTheWait) {
  ShotStop stop;
  EXPECT_FALSE(stop.reason());
  // Both stops come before anyone waits, so the reason has to be stored and not just signalled.
  // The second stop leaves it alone, and wait_for returns the stored text.
  stop.stop("not_target");
  stop.stop("photos_off");
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(1)), "not_target");
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
