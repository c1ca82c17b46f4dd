// Reading and writing the realtime channel's input, state and events.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace core_wasm::realtime_test {
namespace {

constexpr const char* prefix = "realtime.step: invalid input: ";

// A step that changes nothing in a closed channel: the state as read comes back.
Json written(const Json& state) { return step(state, R"({"type": "tick"})", 0)["state"]; }

TEST(RealtimeRecords, EmptyStateReadsAsAClosedChannel) {
  const char* closed = R"({"attempt":0,"joined":[],"last_ping":0,"last_presence":0,"pending":[],"subs":[],"up":false})";
  for (const Json& s : {Json::object(), Json::array(), Json(nullptr)}) EXPECT_EQ(written(s).dump(), closed) << s;
  // Without the key at all, in both input shapes.
  for (const char* input : {R"({"event": {"type": "tick"}, "now": 5})", R"([null, ["tick"], 5])"}) {
    auto r = call_op("realtime.step", parse(input));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["state"].dump(), closed);
    EXPECT_TRUE(r.value()["effects"].empty());
  }
}

TEST(RealtimeRecords, RecordsReadWithTheirDefaults) {
  struct Case {
    const char* state;
    const char* want;
  };
  const Case cases[] = {
      {R"({"subs": [{"id": 3.7, "channel": "a"}]})",
       R"([{"asking":false,"channel":"a","gen":0,"granted_at":null,"id":3,"live":false,"private":false,)"
       R"("refused_at":null,"retry_at":null,"token":null}])"},
      {R"({"subs": [[7, "news"]]})",
       R"([{"asking":false,"channel":"news","gen":0,"granted_at":null,"id":7,"live":false,"private":false,)"
       R"("refused_at":null,"retry_at":null,"token":null}])"},
      {R"({"subs": [{"id": 1, "channel": "a", "granted_at": null, "token": null, "gen": -0.5}]})",
       R"([{"asking":false,"channel":"a","gen":-1,"granted_at":null,"id":1,"live":false,"private":false,)"
       R"("refused_at":null,"retry_at":null,"token":null}])"},
      {R"({"subs": [[1, "private-a", true, true, 4, true, "t", 10, 20, 30]]})",
       R"([{"asking":true,"channel":"private-a","gen":4,"granted_at":10,"id":1,"live":true,"private":true,)"
       R"("refused_at":30,"retry_at":20,"token":"t"}])"},
      {R"({"joined": [["c", "u"]]})", R"([{"channel":"c","metadata":null,"token":null,"user_id":"u"}])"},
      {R"({"joined": [{"channel": "c", "user_id": "u"}]})", R"([{"channel":"c","metadata":null,"token":null,"user_id":"u"}])"},
      {R"({"pending": [{"channel": "c", "data": null}]})", R"([{"channel":"c","data":null}])"},
      {R"({"pending": [["c", {"k": [1, 2.5]}]]})", R"([{"channel":"c","data":{"k":[1,2.5]}}])"},
  };
  for (const auto& c : cases) {
    Json s = written(parse(c.state));
    const char* key = std::string(c.state).find("subs") != std::string::npos      ? "subs"
                      : std::string(c.state).find("joined") != std::string::npos ? "joined"
                                                                                 : "pending";
    EXPECT_EQ(s[key].dump(), c.want) << c.state;
  }
  // The state's own numbers, leniently; its array shape.
  EXPECT_EQ(written(parse(R"({"attempt": 2.9, "last_ping": -0.5, "last_presence": 1e300})")).dump(),
            R"({"attempt":2,"joined":[],"last_ping":-1,"last_presence":9223372036854775807,"pending":[],"subs":[],"up":false})");
  EXPECT_EQ(written(parse(R"([false, 3, [], [], [], 4, 5])")).dump(),
            R"({"attempt":3,"joined":[],"last_ping":4,"last_presence":5,"pending":[],"subs":[],"up":false})");
}

// The written state is the seven keys and no more, whatever the step, and a
// key it does not have is skipped on the way in.
TEST(RealtimeRecords, TheWrittenStateHoldsItsSevenKeys) {
  const Json seven = Json::array({"attempt", "joined", "last_ping", "last_presence", "pending", "subs", "up"});
  struct Case {
    const char* state;
    const char* event;
    std::int64_t now;
  };
  const Case cases[] = {
      {"null", R"({"type": "open"})", 1000},
      {R"({"up": true, "last_ping": 1000})", R"({"type": "tick"})", 26000},
      {R"({"up": true, "last_ping": 26000})", R"({"type": "tick"})", 51000},
      {R"({"up": true, "last_ping": 1000})", R"({"type": "tick"})", 600000},
      {R"({"up": true})", R"({"type": "frame", "frame": {"event": "pong"}})", 5},
      {R"({"up": true})", R"({"type": "frame", "frame": 5})", 5},
      {R"({"up": true})", R"({"type": "closed"})", 5},
      {R"({"up": true, "last_heard": 3})", R"({"type": "tick"})", 90000},
      {R"({"up": true, "last_heard": "any value at all"})", R"({"type": "frame", "frame": {}})", 7},
      {R"({"last_heard": null, "last_ping": 2})", R"({"type": "open"})", 9},
  };
  for (const auto& c : cases) {
    Json state = step(parse(c.state), c.event, c.now)["state"];
    Json keys = Json::array();
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, seven) << c.state << " " << c.event;
  }
}

TEST(RealtimeRecords, StateRefusals) {
  struct Case {
    const char* state;
    const char* text;
  };
  const Case cases[] = {
      {R"({"subs": [{"id": 1, "channel": "a", "gen": null}]})", "invalid type: null, expected a number"},
      {R"({"subs": [{"id": 1, "channel": "a", "gen": "1"}]})", "invalid type: string \"1\", expected a number"},
      {R"({"subs": [{"id": 1, "channel": "a", "gen": true}]})", "invalid type: boolean `true`, expected a number"},
      {R"({"subs": [{"id": 1, "channel": "a", "live": null}]})", "invalid type: null, expected a boolean"},
      {R"({"subs": [{"id": 1, "channel": 5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"subs": [{"channel": "a"}]})", "missing field `id`"},
      {R"({"subs": [[7]]})", "invalid length 1, expected struct Sub with 10 elements"},
      {R"({"subs": [[1, "a", false, false, 0, false, null, null, null, null, 1]]})",
       "invalid length 11, expected fewer elements in array"},
      {R"({"subs": ["a"]})", "invalid type: string \"a\", expected struct Sub"},
      {R"({"subs": null})", "invalid type: null, expected a sequence"},
      {R"({"pending": [{"channel": "c"}]})", "missing field `data`"},
      {R"({"pending": [["c"]]})", "invalid length 1, expected struct Pending with 2 elements"},
      {R"({"joined": [{"channel": "c"}]})", "missing field `user_id`"},
      {R"({"joined": [["c"]]})", "invalid length 1, expected struct Joined with 4 elements"},
      {R"({"joined": [["c", "u", null, null, 1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"attempt": null})", "invalid type: null, expected a number"},
      {R"({"up": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"([false, 0, [], [], [], 0, 0, 0])", "invalid length 8, expected fewer elements in array"},
      {R"("closed")", "invalid type: string \"closed\", expected struct RealtimeState"},
  };
  for (const auto& c : cases) {
    Json input = {{"state", parse(c.state)}, {"event", {{"type", "tick"}}}, {"now", 0}};
    EXPECT_EQ(refusal(input), std::string(prefix) + c.text) << c.state;
  }
}

TEST(RealtimeRecords, EventsRead) {
  // Each event read, shown by what it does to a closed channel with one public subscription.
  struct Case {
    const char* event;
    const char* subs_or_effect;  // compared with the answer's JSON at `where`
    const char* where;
  };
  const Case cases[] = {
      {R"({"type": "open", "extra": 1})", "true", "/state/up"},
      {R"(["open"])", "true", "/state/up"},
      {R"({"type": "closed", "id": 4})", "1", "/state/attempt"},
      {R"({"type": "subscribe", "id": 2, "channel": "private-x"})", "true", "/state/subs/1/private"},
      {R"({"type": "subscribe", "id": 2, "channel": "private-x", "private": false})", "false", "/state/subs/1/private"},
      {R"({"type": "subscribe", "id": 2, "channel": "private-x", "private": null})", "true", "/state/subs/1/private"},
      {R"({"type": "subscribe", "id": 2, "channel": "news", "private": true})", "true", "/state/subs/1/private"},
      {R"(["subscribe", 2, "news"])", "false", "/state/subs/1/private"},
      {R"(["subscribe", 2.9, "news"])", "2", "/state/subs/1/id"},
      {R"({"type": "unsubscribe", "id": 1})", "[]", "/state/subs"},
      {R"({"type": "publish", "channel": "a", "data": null})", R"([{"channel":"a","data":null}])", "/state/pending"},
      {R"(["publish", "a", [1]])", R"([{"channel":"a","data":[1]}])", "/state/pending"},
      {R"({"type": "presence_join", "channel": "a", "user_id": "u"})",
       R"([{"channel":"a","metadata":null,"token":null,"user_id":"u"}])", "/state/joined"},
      {R"(["presence_join", "a", "u", {"m": 1}, "t"])",
       R"([{"channel":"a","metadata":{"m":1},"token":"t","user_id":"u"}])", "/state/joined"},
      {R"({"type": "token", "id": 1, "gen": 0})", "16000", "/state/subs/0/retry_at"},
      {R"({"type": "token", "id": 1, "gen": 0, "token": null})", "16000", "/state/subs/0/retry_at"},
      {R"(["token", 1, 0, "t"])", R"("t")", "/state/subs/0/token"},
      {R"({"type": "frame", "frame": null})", "[]", "/effects"},
      {R"(["tick"])", "[]", "/effects"},
  };
  const Json start = parse(R"({"subs": [{"id": 1, "channel": "news"}]})");
  for (const auto& c : cases) {
    Json answer = step(start, parse(c.event), 1000);
    EXPECT_EQ(answer.at(Json::json_pointer(c.where)).dump(), c.subs_or_effect) << c.event;
  }
  // The time reads leniently.
  for (auto [now, want] : {std::pair<const char*, std::int64_t>{"5.9", 5}, {"-0.5", -1}}) {
    auto r = call_op("realtime.step", parse((std::string(R"({"event": {"type": "open"}, "now": )") + now + "}").c_str()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["state"]["last_ping"], want);
  }
}

TEST(RealtimeRecords, EventAndInputRefusals) {
  struct Case {
    Json input;
    const char* text;
  };
  auto ev = [](const char* text) { return Json{{"event", parse(text)}, {"now", 1}}; };
  const char* names =
      "expected one of `open`, `closed`, `subscribe`, `unsubscribe`, `publish`, `token`, `presence_join`, "
      "`presence_update`, `presence_leave`, `frame`, `tick`";
  const std::string open_caps = std::string("unknown variant `Open`, ") + names;
  const std::string hyphen = std::string("unknown variant `presence-join`, ") + names;
  const Case cases[] = {
      {ev(R"({"id": 1})"), "missing field `type`"},
      {ev(R"([])"), "missing field `type`"},
      {ev(R"({"type": 1})"), "invalid type: integer `1`, expected variant identifier"},
      {ev(R"({"type": "Open"})"), open_caps.c_str()},
      {ev(R"({"type": "presence-join", "channel": "a", "user_id": "u"})"), hyphen.c_str()},
      {ev(R"("open")"), "invalid type: string \"open\", expected internally tagged enum RealtimeEvent"},
      {ev(R"(null)"), "invalid type: null, expected internally tagged enum RealtimeEvent"},
      {ev(R"(["tick", 1])"), "invalid length 1, expected fewer elements in array"},
      {ev(R"(["subscribe", 2])"), "invalid length 1, expected struct variant RealtimeEvent::Subscribe with 3 elements"},
      {ev(R"(["subscribe", 2, "a", true, 4])"), "invalid length 4, expected fewer elements in array"},
      {ev(R"({"type": "subscribe", "id": "2", "channel": "a"})"), "invalid type: string \"2\", expected a number"},
      {ev(R"({"type": "subscribe", "id": 2, "channel": 5})"), "invalid type: integer `5`, expected a string"},
      {ev(R"({"type": "subscribe", "id": 2, "channel": "a", "private": "yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {ev(R"(["unsubscribe"])"), "invalid length 0, expected struct variant RealtimeEvent::Unsubscribe with 1 element"},
      {ev(R"({"type": "publish", "channel": "a"})"), "missing field `data`"},
      {ev(R"(["publish", "a"])"), "invalid length 1, expected struct variant RealtimeEvent::Publish with 2 elements"},
      {ev(R"({"type": "token", "id": "2", "gen": 3})"), "invalid type: string \"2\", expected a number"},
      {ev(R"(["token", 2])"), "invalid length 1, expected struct variant RealtimeEvent::Token with 3 elements"},
      {ev(R"({"type": "token", "id": 2, "gen": 3, "token": 4})"), "invalid type: integer `4`, expected a string"},
      {ev(R"(["presence_join", "a"])"),
       "invalid length 1, expected struct variant RealtimeEvent::PresenceJoin with 4 elements"},
      {ev(R"(["presence_update"])"),
       "invalid length 0, expected struct variant RealtimeEvent::PresenceUpdate with 2 elements"},
      {ev(R"({"type": "presence_leave"})"), "missing field `channel`"},
      {ev(R"(["frame"])"), "invalid length 0, expected struct variant RealtimeEvent::Frame with 1 element"},
      {parse(R"({"event": {"type": "open"}})"), "missing field `now`"},
      {parse(R"({"now": 1})"), "missing field `event`"},
      {parse(R"({"event": {"type": "open"}, "now": "1"})"), "invalid type: string \"1\", expected a number"},
      {parse(R"([null, ["open"]])"), "invalid length 2, expected struct StepInput with 3 elements"},
      {parse(R"([null, ["open"], 1, 2])"), "invalid length 4, expected fewer elements in array"},
      {parse(R"(7)"), "invalid type: integer `7`, expected struct StepInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), std::string(prefix) + c.text) << c.input.dump();
}

TEST(RealtimeRecords, WrittenStateReadsBackToItself) {
  Channel run;
  run(R"({"type": "subscribe", "id": 1, "channel": "private-wall"})", 0)
     (R"({"type": "subscribe", "id": 2, "channel": "news"})", 0)
     (R"({"type": "publish", "channel": "news", "data": {"n": 1.5}})", 0)
     (R"({"type": "presence_join", "channel": "private-wall", "user_id": "s1", "metadata": [1, "x"]})", 0)
     (R"({"type": "open"})", 10)
     (R"({"type": "token", "id": 1, "gen": 1, "token": "tk"})", 20)
     (R"({"type": "frame", "frame": {"event": "error", "channel": "private-wall"}})", 30);
  const Json s = run.state;
  ASSERT_EQ(s["subs"].size(), 2u);
  EXPECT_TRUE(strict_equal(written(s), s)) << written(s).dump() << "\n" << s.dump();
}

}  // namespace
}  // namespace core_wasm::realtime_test
