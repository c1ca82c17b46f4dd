// The realtime channel machine: reconnects, subscriptions, tokens, presence
// and incoming frames.
#include <gtest/gtest.h>

#include "core_wasm/connectivity/realtime.hpp"
#include "helpers.hpp"

namespace core_wasm::realtime_test {
namespace {

using Kinds = std::vector<std::string>;

TEST(RealtimeStep, ReconnectDelaysDoubleUpToTheCap) {
  Channel run;
  const std::int64_t want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    run(R"({"type": "closed"})", 0);
    // While down, a close yields the reconnect alone.
    EXPECT_EQ(run.last["effects"].dump(), Json::array({{{"type", "reconnect"}, {"delay_ms", want[i]}}}).dump()) << i;
    EXPECT_EQ(run.state["attempt"], i + 1);
  }
  run(R"({"type": "open"})", 0);
  EXPECT_EQ(run.state["attempt"], 0);
  run(R"({"type": "closed"})", 0);
  EXPECT_EQ(kinds(run.last), (Kinds{"status", "reconnect"}));
  EXPECT_EQ(run.last["effects"][0].dump(), R"({"type":"status","up":false})");
  EXPECT_EQ(run.last["effects"][1]["delay_ms"], 1000);
  // A huge attempt count stays defined and capped.
  Json far = step(parse(R"({"attempt": 9223372036854775807})"), R"({"type": "closed"})", 0);
  EXPECT_EQ(far["effects"][0]["delay_ms"], 30000);
  Json below = step(parse(R"({"attempt": -3})"), R"({"type": "closed"})", 0);
  EXPECT_EQ(below["effects"][0]["delay_ms"], 1000);
  EXPECT_EQ(below["state"]["attempt"], -2);
}

TEST(RealtimeStep, PublicSubscriptionsShareOneFrame) {
  Channel run;
  run(R"({"type": "open"})", 0);
  run(R"({"type": "subscribe", "id": 1, "channel": "news"})", 1);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"subscribe","channel":"news"}])");
  run(R"({"type": "subscribe", "id": 2, "channel": "news"})", 2);
  EXPECT_TRUE(run.last["effects"].empty());
  EXPECT_EQ(run.state["subs"][1]["live"], true);
  run(R"({"type": "unsubscribe", "id": 1})", 3);
  EXPECT_TRUE(run.last["effects"].empty());
  run(R"({"type": "unsubscribe", "id": 2})", 4);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"unsubscribe","channel":"news"}])");
  run(R"({"type": "unsubscribe", "id": 2})", 5);  // none left: nothing
  EXPECT_TRUE(run.last["effects"].empty());
  // A subscription with a number in use replaces the old one, without a frame.
  run(R"({"type": "subscribe", "id": 7, "channel": "a"})", 6)(R"({"type": "subscribe", "id": 7, "channel": "b"})", 7);
  ASSERT_EQ(run.state["subs"].size(), 1u);
  EXPECT_EQ(run.state["subs"][0]["channel"], "b");
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"subscribe","channel":"b"}])");
}

TEST(RealtimeStep, PrivateSubscriptionsWaitForTheirToken) {
  Channel run;
  run(R"({"type": "open"})", 0)(R"({"type": "subscribe", "id": 3, "channel": "private-wall"})", 10);
  EXPECT_EQ(run.last["effects"].dump(), R"([{"gen":1,"id":3,"type":"ask_token"}])");
  const Json asking = run.state;
  // An answer of an older generation is ignored.
  EXPECT_TRUE(step(asking, R"({"type": "token", "id": 3, "gen": 0, "token": "tk"})", 20)["effects"].empty());
  EXPECT_TRUE(step(asking, R"({"type": "token", "id": 4, "gen": 1, "token": "tk"})", 20)["effects"].empty());
  run(R"({"type": "token", "id": 3, "gen": 1, "token": "tk"})", 20);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"subscribe","channel":"private-wall","token":"tk"}])");
  const Json& sub = run.state["subs"][0];
  EXPECT_EQ(sub["live"], true);
  EXPECT_EQ(sub["asking"], false);
  EXPECT_EQ(sub["granted_at"], 20);
  // Said to be public by the player, a private-looking channel goes without a token.
  Json pub = step(parse(R"({"up": true})"), R"({"type": "subscribe", "id": 1, "channel": "private-x", "private": false})", 0);
  EXPECT_EQ(frames(pub).dump(), R"([{"action":"subscribe","channel":"private-x"}])");
}

TEST(RealtimeStep, RefusedTokensAreAskedAgainAfterFifteenSeconds) {
  Channel run;
  run(R"({"type": "open"})", 0)(R"({"type": "subscribe", "id": 3, "channel": "private-wall"})", 0);
  for (const char* refusal : {R"({"type": "token", "id": 3, "gen": 1, "token": ""})",
                              R"({"type": "token", "id": 3, "gen": 1})"}) {
    Json refused = step(run.state, refusal, 1000);
    EXPECT_EQ(refused["state"]["subs"][0]["retry_at"], 16000) << refusal;
    EXPECT_EQ(refused["state"]["subs"][0]["asking"], false);
    EXPECT_TRUE(refused["effects"].empty());
    EXPECT_TRUE(step(refused["state"], R"({"type": "tick"})", 15999)["effects"].empty());
    Json again = step(refused["state"], R"({"type": "tick"})", 16000);
    EXPECT_EQ(again["effects"].dump(), R"([{"gen":2,"id":3,"type":"ask_token"}])");
    EXPECT_TRUE(again["state"]["subs"][0]["retry_at"].is_null());
    // An outstanding request is not repeated by later ticks.
    EXPECT_TRUE(step(again["state"], R"({"type": "tick"})", 17000)["effects"].empty());
  }
}

TEST(RealtimeStep, GrantsAreRenewedAfterFortyFiveMinutes) {
  Channel run;
  run(R"({"type": "open"})", 0)(R"({"type": "subscribe", "id": 3, "channel": "private-wall"})", 0)
     (R"({"type": "token", "id": 3, "gen": 1, "token": "old"})", 0)
     (R"({"type": "presence_join", "channel": "private-wall", "user_id": "s1"})", 0);
  EXPECT_TRUE(effects_of(step(run.state, R"({"type": "tick"})", 2699999), "ask_token").empty());
  Json renew = step(run.state, R"({"type": "tick"})", 2700000);
  EXPECT_EQ(effects_of(renew, "ask_token").dump(), R"([{"gen":2,"id":3,"type":"ask_token"}])");
  // After a reconnect the token held from before still signs the presence frame.
  run(R"({"type": "closed"})", 100)(R"({"type": "open"})", 200);
  EXPECT_EQ(kinds(run.last), (Kinds{"ask_token", "send:presence:join", "status"}));
  EXPECT_EQ(frames(run.last)[0]["token"], "old");
  EXPECT_EQ(run.state["subs"][0]["live"], false);
}

TEST(RealtimeStep, OpenSendsInOrder) {
  Channel run;
  run(R"({"type": "subscribe", "id": 1, "channel": "news"})", 0)
     (R"({"type": "subscribe", "id": 2, "channel": "sport"})", 0)
     (R"({"type": "presence_join", "channel": "news", "user_id": "s1", "metadata": {"zone": 2}})", 0);
  for (int i = 0; i < 101; ++i) run(Json{{"type", "publish"}, {"channel", "news"}, {"data", i}}, 0);
  ASSERT_EQ(run.state["pending"].size(), 100u);
  EXPECT_EQ(run.state["pending"][0]["data"], 1);
  EXPECT_TRUE(run.last["effects"].empty());

  run(R"({"type": "open"})", 500);
  Kinds want{"send:subscribe", "send:subscribe"};
  for (int i = 0; i < 100; ++i) want.push_back("send:publish");
  want.push_back("send:presence:join");
  want.push_back("status");
  EXPECT_EQ(kinds(run.last), want);
  Json f = frames(run.last);
  EXPECT_EQ(f[2].dump(), R"({"action":"publish","channel":"news","data":1})");
  EXPECT_EQ(f[101]["data"], 100);
  EXPECT_EQ(f[102].dump(), R"({"action":"presence:join","channel":"news","metadata":{"zone":2},"userId":"s1"})");
  EXPECT_TRUE(run.state["pending"].empty());
  EXPECT_EQ(run.state["last_ping"], 500);
  EXPECT_EQ(run.state["last_presence"], 500);
  // Publishing while up goes out at once.
  run(R"({"type": "publish", "channel": "x", "data": null})", 600);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"publish","channel":"x","data":null}])");
}

TEST(RealtimeStep, PresenceMemberships) {
  Channel run;
  run(R"({"type": "open"})", 0)(R"({"type": "presence_join", "channel": "c", "user_id": "u1", "metadata": 1})", 0);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"presence:join","channel":"c","metadata":1,"userId":"u1"}])");
  // The same member and metadata: nothing; 1.0 is other metadata than 1.
  run(R"({"type": "presence_join", "channel": "c", "user_id": "u1", "metadata": 1})", 1);
  EXPECT_TRUE(run.last["effects"].empty());
  run(R"({"type": "presence_join", "channel": "c", "user_id": "u1", "metadata": 1.0})", 2);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"presence:update","channel":"c","metadata":1.0,"userId":"u1"}])");
  // Another member on the channel: leave for the old one, join for the new.
  run(R"({"type": "presence_join", "channel": "c", "user_id": "u2"})", 3);
  EXPECT_EQ(frames(run.last).dump(),
            R"([{"action":"presence:leave","channel":"c","userId":"u1"},)"
            R"({"action":"presence:join","channel":"c","metadata":null,"userId":"u2"}])");
  ASSERT_EQ(run.state["joined"].size(), 1u);
  run(R"({"type": "presence_update", "channel": "c", "metadata": {"a": null}})", 4);
  EXPECT_EQ(frames(run.last).dump(),
            R"([{"action":"presence:update","channel":"c","metadata":{"a":null},"userId":"u2"}])");
  run(R"({"type": "presence_update", "channel": "none"})", 5)(R"({"type": "presence_leave", "channel": "none"})", 5);
  EXPECT_TRUE(run.last["effects"].empty());
  run(R"({"type": "presence_leave", "channel": "c"})", 6);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"presence:leave","channel":"c","userId":"u2"}])");
  EXPECT_TRUE(run.state["joined"].empty());
  // While down, memberships change without frames.
  Json down = step(nullptr, R"({"type": "presence_join", "channel": "c", "user_id": "u"})", 0);
  EXPECT_TRUE(down["effects"].empty());
  EXPECT_EQ(down["state"]["joined"].size(), 1u);
}

TEST(RealtimeStep, PresenceOnPrivateChannelsNeedsAToken) {
  // No token anywhere: nothing goes out, the membership is kept.
  Json up = parse(R"({"up": true})");
  Json none = step(up, R"({"type": "presence_join", "channel": "private-c", "user_id": "u"})", 0);
  EXPECT_TRUE(none["effects"].empty());
  EXPECT_EQ(none["state"]["joined"].size(), 1u);
  // Its own token is enough.
  Json own = step(up, R"({"type": "presence_join", "channel": "private-c", "user_id": "u", "token": "mine"})", 0);
  EXPECT_EQ(frames(own)[0]["token"], "mine");
  // A grant on the channel announces the members without a token of their own.
  Channel run;
  run(R"({"type": "open"})", 0)(R"({"type": "subscribe", "id": 1, "channel": "private-c"})", 0)
     (R"({"type": "presence_join", "channel": "private-c", "user_id": "u"})", 0)
     (R"({"type": "token", "id": 1, "gen": 1, "token": "granted"})", 5);
  EXPECT_EQ(frames(run.last).dump(),
            R"([{"action":"subscribe","channel":"private-c","token":"granted"},)"
            R"({"action":"presence:join","channel":"private-c","metadata":null,"token":"granted","userId":"u"}])");
  // A second grant while live announces nothing again.
  run(R"({"type": "tick"})", 2700005)(R"({"type": "token", "id": 1, "gen": 2, "token": "fresh"})", 2700006);
  EXPECT_EQ(kinds(run.last), (Kinds{"send:subscribe"}));
}

TEST(RealtimeStep, IncomingFrames) {
  const Json s = parse(R"({"up": true, "subs": [
      {"id": 1, "channel": "news", "live": true}, {"id": 2, "channel": "news", "live": false},
      {"id": 3, "channel": "news", "live": true}, {"id": 4, "channel": "sport", "live": true}]})");
  struct Case {
    const char* frame;
    const char* effects;
  };
  const Case cases[] = {
      {R"({"event": "update", "channel": "news", "data": {"x": 1}})",
       R"([{"channel":"news","data":{"x":1},"ids":[1,3],"type":"deliver"}])"},
      {R"({"channel": "news", "data": null})", R"([{"channel":"news","data":null,"ids":[1,3],"type":"deliver"}])"},
      {R"({"event": 5, "channel": "sport", "data": 2})", R"([{"channel":"sport","data":2,"ids":[4],"type":"deliver"}])"},
      {R"({"event": "update", "channel": "news"})", "[]"},
      {R"({"event": "update", "channel": "weather", "data": 1})", "[]"},
      {R"({"event": "update", "channel": 5, "data": 1})", "[]"},
      {R"(["news", 1])", "[]"},
      {R"({"event": "presence:join", "channel": "news", "user_id": "u9"})",
       R"([{"channel":"news","kind":"join","metadata":null,"ts":null,"type":"presence","user_id":"u9"}])"},
      {R"({"event": "presence.leave", "channel": "x", "userId": "u1", "user_id": "u2", "metadata": [1], "ts": 77})",
       R"([{"channel":"x","kind":"leave","metadata":[1],"ts":77,"type":"presence","user_id":"u1"}])"},
      {R"({"event": "presence:update", "channel": "x", "userId": 5})",
       R"([{"channel":"x","kind":"update","metadata":null,"ts":null,"type":"presence","user_id":""}])"},
      {R"({"event": "presence:kick", "channel": "news", "data": 1})", "[]"},
      {R"({"event": "presence:", "channel": "news", "data": 1})", "[]"},
      {R"({"event": "presence", "channel": "news", "data": 1})",
       R"([{"channel":"news","data":1,"ids":[1,3],"type":"deliver"}])"},
  };
  for (const auto& c : cases) {
    Json answer = step(s, Json{{"type", "frame"}, {"frame", parse(c.frame)}}, 0);
    EXPECT_EQ(answer["effects"].dump(), c.effects) << c.frame;
  }
}

TEST(RealtimeStep, ErrorFramesAskForAFreshTokenOncePerFifteenSeconds) {
  Channel run;
  run(R"({"type": "open"})", 0)(R"({"type": "subscribe", "id": 1, "channel": "private-c"})", 0)
     (R"({"type": "subscribe", "id": 2, "channel": "private-c"})", 0)
     (R"({"type": "token", "id": 1, "gen": 1, "token": "t"})", 0)(R"({"type": "token", "id": 2, "gen": 1, "token": "t"})", 0);
  const Json error = parse(R"({"type": "frame", "frame": {"event": "error", "channel": "private-c"}})");
  run(error, 1000);
  EXPECT_EQ(run.last["effects"].dump(),
            R"([{"level":"warn","message":"realtime refused private-c: error; asking for a fresh token","type":"log"},)"
            R"({"gen":2,"id":1,"type":"ask_token"},{"gen":2,"id":2,"type":"ask_token"}])");
  EXPECT_EQ(run.state["subs"][0]["refused_at"], 1000);
  run(error, 15999);
  EXPECT_TRUE(run.last["effects"].empty());
  // After the quiet time: logged again, but outstanding requests are not repeated.
  run(Json{{"type", "frame"}, {"frame", {{"event", "error"}, {"channel", "private-c"}, {"data", {{"code", "expired"}}}}}},
      16000);
  EXPECT_EQ(run.last["effects"].dump(),
            R"([{"level":"warn","message":"realtime refused private-c: expired; asking for a fresh token","type":"log"}])");
  EXPECT_EQ(run.state["subs"][1]["refused_at"], 16000);
  // A public channel's errors produce nothing; while down only the mark is kept.
  Json pub = step(parse(R"({"up": true, "subs": [{"id": 1, "channel": "news", "live": true}]})"),
                  R"({"type": "frame", "frame": {"event": "error", "channel": "news"}})", 0);
  EXPECT_TRUE(pub["effects"].empty());
  Json down = step(parse(R"({"subs": [{"id": 1, "channel": "private-c", "private": true}]})"), error, 0);
  EXPECT_EQ(kinds(down), (Kinds{"log"}));
  EXPECT_EQ(down["state"]["subs"][0]["refused_at"], 0);
}

TEST(RealtimeStep, TicksPingAndAnnounce) {
  Channel run;
  run(R"({"type": "presence_join", "channel": "c", "user_id": "u"})", 0)(R"({"type": "open"})", 1000);
  run(R"({"type": "tick"})", 20999);
  EXPECT_TRUE(run.last["effects"].empty());
  run(R"({"type": "tick"})", 21000);
  EXPECT_EQ(kinds(run.last), (Kinds{"send:presence:join"}));
  EXPECT_EQ(run.state["last_presence"], 21000);
  run(R"({"type": "tick"})", 26000);
  EXPECT_EQ(frames(run.last).dump(), R"([{"action":"ping"}])");
  EXPECT_EQ(run.state["last_ping"], 26000);
  // While down a tick changes nothing at all.
  run(R"({"type": "closed"})", 27000);
  const Json before = run.state;
  run(R"({"type": "tick"})", 999999999);
  EXPECT_TRUE(run.last["effects"].empty());
  EXPECT_EQ(run.state, before);
}

// A service that never answers the ping frame is pinged on, every 25 s, and
// nothing else happens: whether the socket lives is the socket's own affair.
TEST(RealtimeStep, AServiceThatNeverAnswersThePingIsPingedOn) {
  const char* tick = R"({"type": "tick"})";
  const char* open = R"({"type": "open"})";
  const char* pong = R"({"type": "frame", "frame": {"event": "pong"}})";
  const char* other = R"({"type": "frame", "frame": 5})";
  const Kinds ping{"send:ping"}, none{};
  struct Step {
    const char* event;
    std::int64_t now;
    Kinds want;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"silent", {{open, 1000, {"status"}}, {tick, 26000, ping}, {tick, 50999, none}, {tick, 51000, ping},
                  {tick, 76000, ping}, {tick, 101000, ping}}},
      {"answered", {{open, 1000, {"status"}}, {tick, 26000, ping}, {pong, 26000, none}, {tick, 51000, ping},
                    {tick, 76000, ping}}},
      {"other frames only", {{open, 1000, {"status"}}, {other, 2000, none}, {tick, 26000, ping}, {other, 27000, none},
                             {tick, 51000, ping}}},
      {"ticks missed for a long while", {{open, 0, {"status"}}, {tick, 600000, ping}, {tick, 624999, none},
                                         {tick, 625000, ping}, {tick, 650000, ping}}},
  };
  for (const auto& c : cases) {
    Channel run;
    for (const auto& s : c.steps) {
      run(s.event, s.now);
      EXPECT_EQ(kinds(run.last), s.want) << c.what << " at " << s.now;
      EXPECT_EQ(run.state["up"], true) << c.what << " at " << s.now;
    }
  }
}

TEST(RealtimeHelpers, FramesAndTokens) {
  using realtime::Sub;
  auto sub = [](std::int64_t id, const char* channel, bool priv, const char* token, bool live = false) {
    Sub s;
    s.id = id;
    s.channel = channel;
    s.private_ = priv;
    s.live = live;
    if (token) s.token = token;
    return s;
  };
  // The first private subscription of the channel with a token signs the publish.
  std::vector<Sub> subs = {sub(1, "c", false, "public-token"), sub(2, "c", true, nullptr), sub(3, "c", true, "first"),
                           sub(4, "c", true, "second")};
  EXPECT_EQ(realtime::publish_frame(subs, "c", 5).dump(), R"({"action":"publish","channel":"c","data":5,"token":"first"})");
  EXPECT_EQ(realtime::publish_frame({sub(1, "c", false, "x")}, "c", nullptr).dump(),
            R"({"action":"publish","channel":"c","data":null})");
  EXPECT_EQ(realtime::publish_frame({}, "private-c", 1).dump(), R"({"action":"publish","channel":"private-c","data":1})");

  // Private by name: eight bytes or more, "private-" in that case.
  const std::pair<const char*, bool> names[] = {{"private-", true}, {"private-x", true}, {"private", false},
                                                 {"Private-x", false}, {"PRIVATE-x", false}, {"x-private-", false}};
  for (auto [name, priv] : names) EXPECT_EQ(realtime::private_by_name(name), priv) << name;

  // collect_subs: live ones of the channel in list order.
  std::vector<Sub> mixed = {sub(5, "c", false, nullptr, true), sub(6, "c", false, nullptr, false),
                            sub(7, "d", false, nullptr, true), sub(8, "c", true, nullptr, true)};
  EXPECT_EQ(realtime::collect_subs(mixed, "c"), (std::vector<std::int64_t>{5, 8}));

  // resubscribe: a private subscription with gen 4 asks with gen 5.
  realtime::RealtimeState st;
  st.subs = {sub(9, "private-c", true, "old", true)};
  st.subs[0].gen = 4;
  st.subs[0].retry_at = 77;
  realtime::Ctx c{st};
  realtime::resubscribe(c, 0);
  EXPECT_EQ(c.effects.dump(), R"([{"gen":5,"id":9,"type":"ask_token"}])");
  EXPECT_FALSE(st.subs[0].live);
  EXPECT_TRUE(st.subs[0].asking);
  EXPECT_FALSE(st.subs[0].retry_at.has_value());
  EXPECT_EQ(st.subs[0].token, "old");

  // remove_joined_at keeps the order of the rest.
  realtime::RealtimeState js;
  js.joined = {{"a", "u1", nullptr, {}}, {"b", "u2", nullptr, {}}, {"c", "u3", nullptr, {}}};
  auto removed = realtime::remove_joined_at(js, 0);
  EXPECT_EQ(removed.channel, "a");
  ASSERT_EQ(js.joined.size(), 2u);
  EXPECT_EQ(js.joined[0].channel, "b");
  EXPECT_EQ(js.joined[1].channel, "c");

  // presence_frame: leave carries no metadata; a private subscription's token signs it.
  realtime::RealtimeState ps;
  ps.subs = {sub(1, "private-c", true, "shared")};
  realtime::Ctx pc{ps};
  realtime::Joined member{"private-c", "u", Json{{"m", 1}}, std::nullopt};
  realtime::presence_frame(pc, "presence:leave", member);
  realtime::presence_frame(pc, "presence:update", member);
  EXPECT_EQ(pc.effects.dump(),
            R"([{"frame":{"action":"presence:leave","channel":"private-c","token":"shared","userId":"u"},"type":"send"},)"
            R"({"frame":{"action":"presence:update","channel":"private-c","metadata":{"m":1},"token":"shared","userId":"u"},"type":"send"}])");
}

}  // namespace
}  // namespace core_wasm::realtime_test
