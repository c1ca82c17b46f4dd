// Sessions and authorised requests against the fake cloud service.
#include <gtest/gtest.h>

#include <atomic>

#include "bx_player/api/client.hpp"
#include "support/fake_cloud.hpp"

namespace bx_player::api {
namespace {

using testing::FakeCloud;
using testing::Reply;

// One fixed time for both clocks, so that a test can place an expiry exactly on a boundary or one
// unit before it.
constexpr std::int64_t T = 1'700'000'000'000;

struct SessionTest : ::testing::Test {
  // Declared ahead of client, whose initialiser needs the address of the running service.
  FakeCloud cloud;
  // The two extra slashes are there to be removed; left in place, they would end up in each
  // request's path.
  ApiClient client{http_client(std::string(user_agent)), cloud.base_url() + "//", "dev-1", "bxd.k1.secret",
                   std::nullopt};
  void SetUp() override {
    // Both clocks stand at T, so the local and service times agree unless a test sets an offset.
    cloud.set_clock([] { return T; });
    client.set_wall_clock([] { return T; });
  }
};

TEST_F(SessionTest, FirstAuthorisedRequestOpensASession) {
  // Equal although the client was given the address with "//" at its end.
  EXPECT_EQ(client.base_url(), cloud.base_url());
  auto answer = client.get("/api/player/manifest?hours=12");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["manifest_version"], "m1");

  auto log = cloud.requests();
  // Exactly two requests, in this order: the session first, then the GET that needed it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/player/session");
  // The key travels in the body here, as there is no access token yet. A client without a cell
  // sends an explicit null for it.
  EXPECT_EQ(log[0].header("authorization"), std::nullopt);
  EXPECT_EQ(log[0].body, R"({"cell":null,"device_id":"dev-1","key":"bxd.k1.secret"})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[1].target, "/api/player/manifest?hours=12");
  EXPECT_EQ(log[1].header("authorization"), "Bearer at-1");
  EXPECT_EQ(log[1].header("accept"), "application/json");
  EXPECT_EQ(log[1].header("cache-control"), "no-store");
  EXPECT_EQ(log[1].header("user-agent"), "BrastellineDesktop/0.4.18");
  EXPECT_EQ(client.current_session()->access_token, "at-1");

  // The session is kept: a second request starts none.
  ASSERT_TRUE(client.get("/api/player/manifest"));
  EXPECT_EQ(cloud.sessions_started(), 1u);
  EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer at-1");
}

// A 401 other than "revoked" leads to one refresh and one resend, whose answer is final. For two
// 401 replies that makes two GETs, one refresh and the second reply's error.
TEST_F(SessionTest, RefusedTokenRenewsOnceAndResends) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // answers to the first GETs, in order
    std::size_t gets;
    std::size_t refreshes;
    std::optional<std::string> error_code;
  };
  const Case cases[] = {
      {"revoked", {Reply::error(401, "revoked", "Removed.")}, 1, 0, "revoked"},
      {"other 401", {Reply::error(401, "unauthorized")}, 2, 1, std::nullopt},
      {"401 without a body", {Reply::text(401, "")}, 2, 1, std::nullopt},
      {"second 401", {Reply::error(401, "unauthorized"), Reply::error(401, "token_stale", "Again.")}, 2, 1,
       "token_stale"},
      {"500 is not renewed", {Reply::error(500, "boom")}, 1, 0, "boom"},
  };
  for (const auto& c : cases) {
    // A new service and client per row, so the counts start at zero and the first token is at-1
    // again.
    FakeCloud fake;
    ApiClient api(http_client("t"), fake.base_url(), "dev-1", "bxd.k1.secret", std::nullopt);
    // Scripted replies are used up before the route below answers, so a row with one 401 gets the
    // route's answer on the resend.
    for (const auto& r : c.replies) fake.script("GET", "/api/player/due-list", r);
    // Sends the request's own Authorization header back, which lets the test read from the answer
    // which token the resend carried.
    fake.route("GET", "/api/player/due-list", [](const auto& req) {
      return Reply::json({{"token", req.header("authorization").value_or("")}});
    });
    auto answer = api.get("/api/player/due-list");
    EXPECT_EQ(fake.count("/api/player/due-list"), c.gets) << c.what;
    EXPECT_EQ(fake.count("/api/player/refresh"), c.refreshes) << c.what;
    // The renewal goes through the refresh route and opens no second session.
    EXPECT_EQ(fake.sessions_started(), 1u) << c.what;
    if (c.error_code) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error().code, *c.error_code) << c.what;
      // The last scripted reply is the one the caller must see; in "second 401" that is
      // token_stale and not the first refusal.
      EXPECT_EQ(answer.error().status, c.replies.back().status) << c.what;
    } else {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().text();
      // The resend carries the renewed token.
      EXPECT_EQ((*answer)["token"], "Bearer at-2") << c.what;
    }
  }
}

TEST_F(SessionTest, ExpiredTokenAtTheServiceIsRenewed) {
  ASSERT_TRUE(client.get("/api/player/manifest"));
  cloud.expire_access_tokens();
  // A POST, to show that the resend after the renewal repeats the body as well as the target.
  auto answer = client.post("/api/player/heartbeat", Json{{"a", 1}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(cloud.count("/api/player/refresh"), 1u);
  auto beats = cloud.requests("/api/player/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].header("authorization"), "Bearer at-1");
  EXPECT_EQ(beats[1].header("authorization"), "Bearer at-2");
  EXPECT_EQ(beats[1].body, R"({"a":1})");
}

// time() is sent without a token, so a renewal could not change its answer: the 401 goes straight
// back, and the log holds that single request.
TEST_F(SessionTest, UnauthorisedRequestIsNotRetried) {
  cloud.script("GET", "/api/player/time", Reply::error(401, "unauthorized"));
  auto answer = client.time();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 401);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

// A stored session is reused while expires_at minus the service's time, which is the local time
// plus the offset, is at least 120,000. So 180,000 with an offset of 60,000 leaves exactly 120,000
// and is kept, while 179,999 leaves 119,999 and is refreshed.
TEST_F(SessionTest, ReuseBoundaryOnTheServiceClock) {
  struct Case {
    std::int64_t lifetime;  // expires_at - local now
    std::int64_t offset;    // service clock - local clock
    bool refreshed;
  };
  const Case cases[] = {
      {120'000, 0, false},
      {119'999, 0, true},
      {150'000, 60'000, true},
      {180'000, 60'000, false},
      {179'999, 60'000, true},
      {60'000, -60'000, false},
      {-5'000, 0, true},
  };
  for (const auto& c : cases) {
    FakeCloud fake;
    fake.set_clock([] { return T; });
    fake.set_session_lifetime(c.lifetime);
    ApiClient api(http_client("t"), fake.base_url(), "dev-1", "k", std::nullopt);
    api.set_wall_clock([] { return T; });
    // A session just opened is returned whatever its lifetime, even the row that has already
    // expired; the limit is applied by the second call.
    ASSERT_TRUE(api.valid_session());
    // Set after the session was stored, so the offset has to be applied when the session is
    // checked and not when it is saved.
    api.set_clock_offset(c.offset);
    auto session = api.valid_session();
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(fake.count("/api/player/refresh"), c.refreshed ? 1u : 0u) << c.lifetime << " " << c.offset;
    EXPECT_EQ(session->access_token, c.refreshed ? "at-2" : "at-1");
  }
}

// A refresh refused with 400 or 401 is made good by a new session, unless the code is "revoked". A
// 403 or 503 is returned as an error and opens none.
TEST_F(SessionTest, RefusedRefreshOpensANewSessionUnlessRevoked) {
  struct Case {
    Reply refresh;
    std::size_t sessions;
    std::optional<std::string> error_code;
  };
  const Case cases[] = {
      {Reply::error(401, "revoked"), 1, "revoked"},
      {Reply::error(401, "unknown_token"), 2, std::nullopt},
      {Reply::error(400, "bad_request"), 2, std::nullopt},
      {Reply::error(403, "forbidden"), 1, "forbidden"},
      {Reply::text(503, "down"), 1, "http_503"},
  };
  for (const auto& c : cases) {
    FakeCloud fake;
    fake.set_session_lifetime(0);  // every session is due at once
    ApiClient api(http_client("t"), fake.base_url(), "dev-1", "k", std::nullopt);
    ASSERT_TRUE(api.valid_session());
    fake.script("POST", "/api/player/refresh", c.refresh);
    auto session = api.valid_session();
    // Includes the session opened above, so 2 means that the failed refresh led to one more.
    EXPECT_EQ(fake.sessions_started(), c.sessions) << c.refresh.body;
    if (c.error_code) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().code, *c.error_code);
      // A failed renewal leaves the stored session as it was.
      EXPECT_EQ(api.current_session()->access_token, "at-1");
    } else {
      ASSERT_TRUE(session) << session.error().text();
      // The service goes on numbering its tokens across sessions, so the second session brings
      // at-2 without any refresh having succeeded.
      EXPECT_EQ(session->access_token, "at-2");
      auto refresh = fake.requests("/api/player/refresh");
      ASSERT_EQ(refresh.size(), 1u);
      // The refresh was tried once, with the first session's refresh token, before the new session
      // was opened.
      EXPECT_EQ(refresh[0].body, R"({"device_id":"dev-1","refresh_token":"rt-1"})");
    }
  }
}

TEST_F(SessionTest, SessionAnswersThatDoNotRead) {
  struct Case {
    Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {Reply::json({{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 1}}, 201),
       "session: missing field `stage_id`"},
      {Reply::text(200, R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"stage_id":"s"})"),
       "session: duplicate field `access_token`"},
      {Reply::text(204, ""), "session: "},
  };
  for (const auto& c : cases) {
    cloud.script("POST", "/api/player/session", c.reply);
    auto s = client.start_session();
    ASSERT_FALSE(s);
    // The error reports 200 for each of these rows, although the replies were 201, 200 and 204.
    EXPECT_EQ(s.error().status, 200);
    EXPECT_EQ(s.error().code, "bad_response");
    // rfind from position 0 tests for a prefix; the 204 row fixes no more than "session: ", as the
    // parser's words come after it.
    EXPECT_EQ(s.error().message.rfind(c.message, 0), 0u) << s.error().message;
    // An answer that cannot be read stores nothing, not even the fields that were fine.
    EXPECT_FALSE(client.current_session());
  }
  cloud.script("POST", "/api/player/session", Reply::json({{"access_token", "a"}, {"refresh_token", "r"},
                                                           {"expires_at", T + 999'999}, {"stage_id", "s"}}));
  auto ok = client.start_session();
  ASSERT_TRUE(ok) << ok.error().text();
  // workspace_id may be missing and reads as empty, whereas a missing stage_id is an error.
  EXPECT_EQ(ok->workspace_id, "");
}

TEST_F(SessionTest, AdoptsTheCellsApiBaseOnTheSameHost) {
  FakeCloud fake;
  const std::string local = "http://localhost:" + std::to_string(fake.port());
  ApiClient api(http_client("t"), local, "dev-1", "k", "cell-eu");
  fake.set_session_extra({{"api_base", "http://LOCALHOST:" + std::to_string(fake.port()) + "/cell-eu/"}});
  ASSERT_TRUE(api.valid_session());
  // The host is compared without regard to case, and the new base is then kept in the spelling the
  // service gave, less its final slash.
  EXPECT_EQ(api.base_url(), "http://LOCALHOST:" + std::to_string(fake.port()) + "/cell-eu");
  EXPECT_EQ(fake.requests()[0].json()["cell"], "cell-eu");

  FakeCloud other;
  ApiClient api2(http_client("t"), other.base_url(), "dev-1", "k", std::nullopt);
  other.set_session_extra({{"api_base", "https://elsewhere.example/"}});
  auto s = api2.valid_session();
  ASSERT_TRUE(s);
  // This api_base names another host and scheme, so the client keeps sending to the address it was
  // made with.
  EXPECT_EQ(api2.base_url(), other.base_url());
  EXPECT_EQ(s->api_base, "https://elsewhere.example/");  // stored all the same
}

TEST_F(SessionTest, ForgetSessionOpensANewOne) {
  ASSERT_TRUE(client.get("/api/player/manifest"));
  client.forget_session();
  // The session is gone at once, not at the next request.
  EXPECT_FALSE(client.current_session());
  ASSERT_TRUE(client.get("/api/player/manifest"));
  EXPECT_EQ(cloud.sessions_started(), 2u);
}

TEST_F(SessionTest, CopiesShareTheSession) {
  ApiClient copy = client;
  ASSERT_TRUE(copy.get("/api/player/manifest"));
  // The session was opened through the copy and shows up in the original, and the clock offset set
  // on the original below shows up in the copy.
  EXPECT_EQ(client.current_session()->access_token, "at-1");
  client.set_clock_offset(5);
  EXPECT_EQ(copy.clock_offset(), 5);

  // Many tasks at once on copies of one client: one session serves them all.
  std::vector<std::thread> threads;
  // Atomic, as eight threads raise it; it is read after they have all been joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([c = client, &ok] {
      if (c.post("/api/player/played", Json{{"story_id", "s"}})) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Counted from the start of the test: the one session is that opened through copy above, and the
  // threads added none.
  EXPECT_EQ(cloud.sessions_started(), 1u);
}

TEST_F(SessionTest, NoSessionNoRequest) {
  // Revoked before the first request, so opening a session is refused, and the GET fails with that
  // error without being sent.
  cloud.revoke();
  auto answer = client.get("/api/player/manifest");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "revoked");
  EXPECT_EQ(cloud.count("/api/player/manifest"), 0u);
  // The time route needs no session.
  auto time = client.time();
  ASSERT_TRUE(time) << time.error().text();
  EXPECT_EQ((*time)["server_now"], T);
  EXPECT_EQ(cloud.requests("/api/player/time")[0].header("authorization"), std::nullopt);
}

}  // namespace
}  // namespace bx_player::api

namespace bx_player::api {
namespace {

TEST_F(SessionTest, StageChannelToken) {
  // Asking for the token opens a session if there is none; the answer is empty because that
  // session names no stage channel.
  EXPECT_EQ(client.stage_channel_token(), std::nullopt);  // a valid session without a stage channel
  EXPECT_EQ(cloud.sessions_started(), 1u);
  FakeCloud fake;
  fake.set_clock([] { return T; });
  fake.set_session_extra(Json{{"stage_channel", {{"channel", "private-stage-1"}, {"token", "tok-1"}}}});
  ApiClient api(http_client("t"), fake.base_url(), "dev-1", "k", std::nullopt);
  api.set_wall_clock([] { return T; });
  EXPECT_EQ(api.stage_channel_token(), "tok-1");
  // A session about to run out whose refresh fails gives no token, though one is still stored.
  FakeCloud short_lived;
  short_lived.set_clock([] { return T; });
  // 60,000 is below the 120,000 a session needs to be reused, so it is due for renewal as soon as
  // it is stored.
  short_lived.set_session_lifetime(60000);
  short_lived.set_session_extra(Json{{"stage_channel", {{"channel", "private-stage-1"}, {"token", "tok-2"}}}});
  ApiClient later(http_client("t"), short_lived.base_url(), "dev-1", "k", std::nullopt);
  later.set_wall_clock([] { return T; });
  ASSERT_TRUE(later.start_session());
  // Comes after start_session(), which would otherwise fail and leave nothing stored; now it is
  // the refresh that fails.
  short_lived.set_outage(0);
  EXPECT_EQ(later.stage_channel_token(), std::nullopt);
  EXPECT_TRUE(later.current_session());
}

}  // namespace
}  // namespace bx_player::api
