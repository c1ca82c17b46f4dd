// The runtime's request tasks against the fake cloud service.
#include <gtest/gtest.h>

#include <future>

#include "bx_player/base/log.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/base/tasks.hpp"
#include "bx_player/base/time.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"

namespace bx_player::runtime {
namespace {

using testing::EventLog;
using testing::FakeCloud;
using testing::RecordingHost;
using testing::Reply;

// The client is built from cloud.base_url(), so cloud has to stay declared before api: members are
// initialised in the order of their declaration.
struct RequestsTest : ::testing::Test {
  FakeCloud cloud;
  ApiClient api{api::http_client("t"), cloud.base_url(), "dev-1", "bxd.k.s", std::nullopt};
  EventLog log;

  // Hands back the one event the task sent, as type E. The count is checked too, so an event left
  // from an earlier task fails here; that is why log.clear() stands between tasks. With another
  // type std::get throws and ends the test.
  template <class E>
  E only_event() {
    auto events = log.events();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(!events.empty() && std::holds_alternative<E>(events.back()));
    return std::get<E>(events.back());
  }
};

TEST_F(RequestsTest, ClockSamples) {
  struct Case {
    const char* what;
    // Scripted for the time endpoint in this order. An empty list leaves the answers to the fake
    // service and its clock.
    std::vector<Reply> replies;
    std::size_t samples;
  };
  // A reply counts only when server_now is a whole number that fits a signed 64-bit integer. In
  // the third case 5 and 7 count and 1.5 does not, which leaves 2 samples. 9223372036854775808 is
  // 2^63, one more than the largest such integer.
  const Case cases[] = {
      {"all answer", {}, 3},
      {"all fail", {Reply::text(500, "x"), Reply::text(500, "x"), Reply::text(503, "x")}, 0},
      {"a fraction", {Reply::json({{"server_now", 5}}), Reply::json({{"server_now", 1.5}}), Reply::json({{"server_now", 7}})}, 2},
      {"out of range and missing",
       {Reply::text(200, R"({"server_now":9223372036854775808})"), Reply::json({{"now", 1}}), Reply::json(Json::array())}, 0},
  };
  for (const auto& c : cases) {
    // A service for each case, so the request count starts at zero and no scripted reply is left
    // over from the case before.
    FakeCloud fake;
    fake.set_clock([] { return 4242; });
    for (const auto& r : c.replies) fake.script("GET", "/api/player/time", r);
    EventLog events;
    std::int64_t before = static_cast<std::int64_t>(now_unix_ms());
    fetch_time(ApiClient(api::http_client("t"), fake.base_url(), "d", "k", std::nullopt), events.sink());
    auto all = events.events();
    // One event comes even when all three requests fail. Failures shorten the sample list, they do
    // not hold the event back.
    ASSERT_EQ(all.size(), 1u) << c.what;
    const auto& samples = std::get<ClockSamples>(all[0]).samples;
    EXPECT_EQ(samples.size(), c.samples) << c.what;
    // Three requests go out whatever the replies are: a bad reply neither ends the round early nor
    // adds another try.
    EXPECT_EQ(fake.count("/api/player/time"), 3u) << c.what;
    for (const auto& s : samples) {
      EXPECT_GE(s.sent_at, before);
      EXPECT_GE(s.received_at, s.sent_at);
      // Only unscripted replies take their time from the clock set to 4242 above.
      if (c.replies.empty()) {
        EXPECT_EQ(s.server_now, 4242);
      }
    }
  }
}

TEST_F(RequestsTest, AnswersComeBackAsEvents) {
  std::int64_t before = static_cast<std::int64_t>(now_unix_ms());
  post_heartbeat(api, log.sink(), Json{{"state", "online"}});
  auto beat = only_event<HeartbeatAnswer>();
  ASSERT_TRUE(beat.result);
  EXPECT_GE(beat.started_at, before);

  log.clear();
  // The heartbeat part and the wants are given to the task beside the body and come back in its
  // answer, so whoever handles the answer can tell what was asked.
  post_sync(api, log.sink(), Json{{"heartbeat", {{"s", 1}}}}, Json{{"s", 1}}, SyncWants{true, false, true});
  auto sync = only_event<SyncAnswer>();
  EXPECT_TRUE(sync.result);
  EXPECT_EQ(sync.heartbeat, (Json{{"s", 1}}));
  EXPECT_EQ(sync.wants, (SyncWants{true, false, true}));

  log.clear();
  // A 404 for the data is a good answer that says there is none. The result therefore has two
  // layers: the outer one tells whether the request worked, the inner optional whether there is a
  // document.
  cloud.script("GET", "/api/player/data", Reply::error(404, "not_found"));
  fetch_data(api, log.sink(), "d1");
  auto data = only_event<DataAnswer>();
  ASSERT_TRUE(data.result);
  EXPECT_FALSE(data.result->has_value());

  log.clear();
  cloud.script("POST", "/api/player/due", Reply::error(503, "no_desk", "Later."));
  post_due(api, log.sink());
  auto due = only_event<DueAnswer>();
  ASSERT_FALSE(due.result);
  // The code comes from the error body, not from the status 503.
  EXPECT_EQ(due.result.error().code, "no_desk");

  log.clear();
  post_sensor_readings(api, log.sink(), Json{{"readings", {{{"id", "r1"}}}}}, {"r1"});
  auto readings = only_event<ReadingsAnswer>();
  EXPECT_EQ(readings.ids, std::vector<std::string>{"r1"});
  // Accepted is the service's own answer, while ids above is the list handed to the task.
  EXPECT_EQ((*readings.result)["accepted"], Json::array({"r1"}));

  log.clear();
  fetch_manifest(api, log.sink(), "c 1");
  EXPECT_TRUE(only_event<ManifestAnswer>().result);
  // The space in the cell has to survive the encoding of the query.
  EXPECT_EQ(cloud.requests("/api/player/manifest").back().param("cell"), "c 1");
}

TEST_F(RequestsTest, ProgrammesAndSessionMedia) {
  fetch_by_kind(api, log.sink(), "abc");
  auto kind = only_event<ProgramAnswer>();
  // The key is made from the session id: "abc" gives "s:abc". With fetch_schedule below the caller
  // gives the key.
  EXPECT_EQ(kind.key, "s:abc");
  EXPECT_EQ(kind.session_id, "abc");
  EXPECT_EQ(kind.story_id, std::nullopt);
  EXPECT_EQ(cloud.requests("/api/player/program").back().target, "/api/player/program?kind=session&id=abc");

  log.clear();
  fetch_schedule(api, log.sink(), {{"kind", "story"}, {"id", "st1"}, {"tz", "Europe/Berlin"}}, "k1", "st1");
  auto story = only_event<ProgramAnswer>();
  EXPECT_EQ(story.key, "k1");
  EXPECT_EQ(story.story_id, "st1");
  EXPECT_EQ(story.session_id, std::nullopt);
  // The parameters keep the order they were given in, and the slash in the zone name is escaped as
  // %2F.
  EXPECT_EQ(cloud.requests("/api/player/program").back().target,
            "/api/player/program?kind=story&id=st1&tz=Europe%2FBerlin");

  log.clear();
  // Without a media token URL the task asks the server's own session-media endpoint, with the
  // space in the id escaped as %20.
  fetch_session_media(api, log.sink(), "s 1", std::nullopt);
  EXPECT_EQ(only_event<SessionMediaAnswer>().session_id, "s 1");
  EXPECT_EQ(cloud.requests("/api/player/session-media").back().target, "/api/player/session-media?session_id=s%201");

  // A media token URL that is a whole address is fetched as it is, not joined to the server base.
  FakeCloud media;
  media.route("GET", "/media/token", [](const auto& r) { return Reply::json({{"auth", r.header("authorization").value_or("")}}); });
  log.clear();
  fetch_session_media(api, log.sink(), "s1", media.base_url() + "/media/token?exp=1");
  auto answer = only_event<SessionMediaAnswer>();
  ASSERT_TRUE(answer.result) << answer.result.error().text();
  // The query of the given URL arrives unchanged, with no session_id added.
  EXPECT_EQ(media.requests("/media/token").at(0).target, "/media/token?exp=1");
  EXPECT_EQ(cloud.count("/media/token"), 0u);
}

TEST_F(RequestsTest, CommandAcknowledgement) {
  log::RecordGuard guard;
  std::vector<Json> ran;
  // Collects the commands in place of running them, so the order and the content can be compared.
  auto runner = [&](Json c) { ran.push_back(std::move(c)); };
  const std::vector<Json> held{Json{{"id", "c1"}, {"kind", "reboot"}}, Json{{"id", "c2"}, {"kind", "screenshot"}}};

  // The ids are acknowledged and the held commands are then given to the runner in their order.
  run_commands_task(api, log.sink(), {"c1", "c2"}, held, runner);
  only_event<CommandsDone>();
  EXPECT_EQ(ran, held);
  EXPECT_EQ(cloud.requests("/api/player/commands/ack").back().body, R"({"device_id":"dev-1","ids":["c1","c2"]})");

  ran.clear();
  log.clear();
  // When the acknowledgement fails, the held commands are not run. CommandsDone comes all the
  // same, so the end of the task is seen either way.
  cloud.script("POST", "/api/player/commands/ack", Reply::error(500, "boom", "It broke."));
  run_commands_task(api, log.sink(), {"c3"}, held, runner);
  only_event<CommandsDone>();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "ack before an action: boom (500): It broke."));

  log.clear();
  // The body is no JSON, so code and message are made from the status: http_502 and a sentence
  // with the number.
  cloud.script("POST", "/api/player/commands/ack", Reply::text(502, "bad gateway"));
  ack_commands_task(api, log.sink(), {"c4"});
  only_event<CommandsDone>();
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "ack: http_502 (502): The server answered 502."));
}

TEST_F(RequestsTest, PlayedReports) {
  log::RecordGuard guard;
  // The session key is not part of the body; it travels beside it and returns in the answer.
  post_played(api, log.sink(), Json{{"story_id", "s"}, {"passes", Json::array()}}, "sess-1");
  EXPECT_EQ(only_event<PlayedAnswer>().session_key, "sess-1");
  EXPECT_FALSE(guard.recorder().contains("played:"));

  log.clear();
  // A refused report still ends in a PlayedAnswer; the refusal itself shows up as a warning in the
  // log.
  cloud.script("POST", "/api/player/played", Reply::error(409, "stale"));
  post_played(api, log.sink(), Json::object(), std::nullopt);
  EXPECT_EQ(only_event<PlayedAnswer>().session_key, std::nullopt);
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "played: stale (409)"));
}

TEST_F(RequestsTest, EngagementGoesToTheRenderer) {
  auto host = std::make_shared<RecordingHost>();
  // Builds the renderer's message from either outcome: Json is the service's answer and goes under
  // data, a string is the error text and goes under error.
  auto make = [](const std::string& key, const std::variant<Json, std::string>& outcome) {
    Json m{{"type", "engage_result"}, {"key", key}};
    if (auto* j = std::get_if<Json>(&outcome)) m["data"] = *j;
    else m["error"] = std::get<std::string>(outcome);
    return m;
  };
  fetch_engagement(api, host, "k1", "/api/player/engage/e1?since=2", make);
  cloud.script("GET", "/api/player/engage/e2", Reply::error(404, "not_found", "No such engagement."));
  fetch_engagement(api, host, "k2", "/api/player/engage/e2", make);
  // The results go straight to the host, not through the event log. For the failed fetch the
  // renderer gets the readable message, not the code not_found.
  auto rendered = host->rendered();
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_EQ(rendered[0]["data"]["engagement_id"], "e1");
  EXPECT_EQ(rendered[1], (Json{{"type", "engage_result"}, {"key", "k2"}, {"error", "No such engagement."}}));
}

TEST_F(RequestsTest, PageFetchesGetATokenForPlayerApiUrls) {
  struct Case {
    Json request;
    bool session_works;
    std::optional<std::string> token;
  };
  // An image address and a request without a URL get no token. In the last case the session is
  // refused, so there is no token to give although the path is a player one.
  const Case cases[] = {
      {Json{{"id", 1}, {"url", "/api/player/engage/x"}}, true, "at-1"},
      {Json{{"id", 2}, {"url", "https://other.example/api/player/x"}}, true, "at-1"},
      {Json{{"id", 3}, {"url", "https://other.example/img.png"}}, true, std::nullopt},
      {Json{{"id", 4}}, true, std::nullopt},
      {Json{{"id", 5}, {"url", "/api/player/x"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeCloud fake;
    if (!c.session_works) fake.revoke();
    ApiClient client(api::http_client("t"), fake.base_url(), "d", "k", std::nullopt);
    auto host = std::make_shared<RecordingHost>();
    std::optional<std::string> seen_token;
    std::optional<std::string> seen_base;
    // The callback runs in each case, with or without a token, and what it returns is what the
    // host renders.
    proxy_api_get(client, c.request, fake.base_url(),
                  [&](const Json& req, const std::optional<std::string>& base, const std::optional<std::string>& token) {
                    seen_token = token;
                    seen_base = base;
                    return Json{{"type", "fetch_result"}, {"id", req["id"]}};
                  },
                  host);
    EXPECT_EQ(seen_token, c.token) << c.request.dump();
    EXPECT_EQ(seen_base, fake.base_url());
    ASSERT_EQ(host->rendered().size(), 1u);
    EXPECT_EQ(host->rendered()[0]["id"], c.request["id"]);
  }
}

TEST_F(RequestsTest, PresenceJoin) {
  struct Joined {
    std::string channel, user, token;
    Json meta;
  };
  std::vector<Joined> joined;
  auto join = [&](const std::string& ch, const std::string& user, const Json& meta, const std::string& token) {
    joined.push_back({ch, user, token, meta});
  };
  // In this order: platform, app version, role, panel, leader and the device's own id, as the
  // joined user and the compact text further down show.
  PresenceInfo info{"linux", "0.4.18", "leader", std::nullopt, "dev-9", "dev-1"};

  presence_join_task(api, info, join);  // no session yet
  ASSERT_TRUE(api.valid_session());
  presence_join_task(api, info, join);  // a session without a stage channel
  EXPECT_TRUE(joined.empty());
  EXPECT_EQ(cloud.count("/api/player/session"), 1u);  // the task never starts one itself

  FakeCloud granted;
  // The stage channel and its token come with the session, so they have to be set before
  // valid_session() starts one.
  granted.set_session_extra({{"stage_channel", {{"channel", "private-stage-1"}, {"token", "grant-1"}}}});
  ApiClient client(api::http_client("t"), granted.base_url(), "dev-1", "k", std::nullopt);
  ASSERT_TRUE(client.valid_session());
  presence_join_task(client, info, join);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].channel, "private-stage-1");
  EXPECT_EQ(joined[0].token, "grant-1");
  EXPECT_EQ(joined[0].user, "dev-1");
  // Compares the text, so the order of the keys counts as well. The stage id is not in info; it
  // comes with the client.
  EXPECT_EQ(core_wasm::to_compact(joined[0].meta),
            R"({"app_version":"0.4.18","leader":"dev-9","panel":null,"platform":"linux","role":"leader","stage_id":"stage-1"})");
}

TEST_F(RequestsTest, ClockOffsetReachesEveryCopy) {
  // The tasks work on copies of the client, so the offset has to be shared between the copies. A
  // value kept in each copy would leave api at its old offset.
  ApiClient copy = api;
  session_update_task(copy, -2500);
  EXPECT_EQ(api.clock_offset(), -2500);
}

TEST_F(RequestsTest, TasksRunOnThePoolAndKnowIt) {
  TaskPool pool(2);
  std::promise<bool> inside;
  // The executor is known only to code that runs on the pool; the test's own thread has none, as
  // the check after it shows.
  spawn(pool.executor(), [&] { inside.set_value(current_executor().has_value()); });
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_FALSE(current_executor().has_value());

  // A task whose event finds the loop gone ends quietly.
  std::promise<void> done;
  // The client is captured by value, so the task has its own copy, and an EventSender built empty
  // stands for a loop that is gone.
  spawn(pool.executor(), [&, client = api] {
    post_due(client, EventSender{});
    done.set_value();
  });
  // Waits until post_due has returned. The task refers to the local promise, so the test must not
  // leave before it is set.
  done.get_future().get();
}

}  // namespace
}  // namespace bx_player::runtime
