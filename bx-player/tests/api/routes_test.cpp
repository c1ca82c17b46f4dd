// The player API's routes, answers, uploads and the HTTP layer against the fake cloud service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bx_player/api/client.hpp"
#include "support/fake_cloud.hpp"

namespace bx_player::api {
namespace {

using testing::FakeCloud;
using testing::Recorded;
using testing::Reply;

// A client of a service that lives under `base_path` ("" for the root).
struct ServiceAt {
  // The path goes into the service's options first, so the base_url() handed to the client below
  // already contains it.
  explicit ServiceAt(std::string base_path) : cloud(FakeCloud::Options{false, "127.0.0.1", std::move(base_path)}) {}
  // Must stay declared before client: members are built in declaration order, and the client's
  // initialiser calls cloud.base_url().
  FakeCloud cloud;
  // The device id holds a space on purpose to show its escaping: a query must carry it as dev%201,
  // a JSON body as "dev 1".
  ApiClient client{http_client("t"), cloud.base_url(), "dev 1", "bxd.k1.secret", std::nullopt};
};

// gtest builds a new fixture for each test, so every test here starts with an empty log, no
// session, and access tokens counted from at-1.
struct RoutesTest : ::testing::Test, ServiceAt {
  RoutesTest() : ServiceAt("") {}
};

// Every route the client builds goes under the whole server base: at the root,
// and under a path (a screen paired through ".../venue/play/<key>").
struct RouteTable : ::testing::TestWithParam<const char*>, ServiceAt {
  // gtest sets the parameter before it constructs the fixture, so GetParam() can already be called
  // while the bases are being built.
  RouteTable() : ServiceAt(GetParam()) {}
};

// The root, one path segment and two: a client that kept just the host, or just the first segment,
// would fail one of the later two.
INSTANTIATE_TEST_SUITE_P(Bases, RouteTable, ::testing::Values("", "/venue", "/venue/screens"));

// Runs each client method once and compares what the service recorded with the table. The expected
// targets are the same for all three bases, so they are written without the base path; the
// outside_base check at the end covers the path itself.
TEST_P(RouteTable, EachRouteSendsItsRequest) {
  // Set for the whole table, so a row with proof false shows that the header is held back from
  // that route, not that there was no proof to send.
  client.device_proof = "proof-1";
  struct Case {
    const char* what;
    std::function<ApiResult<Json>()> call;
    const char* method;
    const char* target;
    // Keys are expected in sorted order, whatever order the caller used: heartbeat is given b
    // before a and sends {"a":1,"b":2}.
    std::optional<std::string> body;  // compact JSON; none: no body
    bool proof;
  };
  // Rows with an odd input show a rule. The cell "eu 1/x" must arrive as eu%201%2Fx, so the slash
  // is escaped too. A readings object has its device_id "x" replaced by the client's own "dev 1",
  // while a readings array is sent as it is.
  const Case cases[] = {
      {"heartbeat", [&] { return client.heartbeat(Json{{"b", 2}, {"a", 1}}); }, "POST", "/api/player/heartbeat",
       R"({"a":1,"b":2})", false},
      {"due", [&] { return client.due(); }, "POST", "/api/player/due", "{}", false},
      {"sync", [&] { return client.sync(Json{{"have", {{"m", 1}}}}); }, "POST", "/api/player/sync",
       R"({"have":{"m":1}})", false},
      {"manifest", [&] { return client.manifest(std::nullopt); }, "GET",
       "/api/player/manifest?hours=12&names=program&prefetch=1", std::nullopt, false},
      {"manifest with cell", [&] { return client.manifest("eu 1/x"); }, "GET",
       "/api/player/manifest?hours=12&names=program&prefetch=1&cell=eu%201%2Fx", std::nullopt, false},
      {"program", [&] { return client.program({{"kind", "session"}, {"id", "a b&c"}}); }, "GET",
       "/api/player/program?kind=session&id=a%20b%26c", std::nullopt, false},
      {"played", [&] { return client.played(Json{{"story_id", "s"}, {"passes", Json::array()}}); }, "POST",
       "/api/player/played", R"({"passes":[],"story_id":"s"})", false},
      {"ack", [&] { return client.ack_commands({"c1", "c2"}); }, "POST", "/api/player/commands/ack",
       R"({"device_id":"dev 1","ids":["c1","c2"]})", false},
      {"sensor keys", [&] { return client.sensor_keys(); }, "GET", "/api/player/sensors?device_id=dev%201",
       std::nullopt, true},
      {"readings object", [&] { return client.sensor_readings(Json{{"device_id", "x"}, {"readings", Json::array()}}); },
       "POST", "/api/player/sensors/readings", R"({"device_id":"dev 1","readings":[]})", true},
      {"readings array", [&] { return client.sensor_readings(Json::array({1, 2})); }, "POST",
       "/api/player/sensors/readings", "[1,2]", true},
      {"sync token", [&] { return client.sync_token(); }, "GET", "/api/player/sync-token?device_id=dev%201",
       std::nullopt, false},
      {"booth camera done", [&] { return client.booth_camera_done(Json{{"shot", "s1"}}); }, "POST",
       "/api/player/booth-camera/done", R"({"device_id":"dev 1","shot":"s1"})", true},
      {"engagement", [&] { return client.get("/api/player/engage/e1?since=3"); }, "GET",
       "/api/player/engage/e1?since=3", std::nullopt, false},
      {"data",
       [&]() -> ApiResult<Json> {
         // data() yields an optional document, unlike the other calls. This folds it into the
         // table's common type: an error stays an error, and no document becomes a JSON null.
         auto answer = client.data("d 1");
         if (!answer) return answer.error();
         return answer->value_or(Json(nullptr));
       },
       "GET",
       "/api/player/data?since=d%201", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Without this, a call that sent nothing would be judged by the previous row's request.
    cloud.clear_log();
    auto answer = c.call();
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().text();
    auto log = cloud.requests();
    ASSERT_FALSE(log.empty()) << c.what;
    // The last entry, not the first: the first row also opens the session, which is logged ahead
    // of the heartbeat.
    const Recorded& r = log.back();
    EXPECT_EQ(r.method, c.method) << c.what;
    EXPECT_EQ(r.target, c.target) << c.what;
    // Still at-1 in the last row, so one session serves the whole table; a renewal along the way
    // would have turned it into at-2.
    EXPECT_EQ(r.header("authorization"), "Bearer at-1") << c.what;
    EXPECT_EQ(r.header("accept"), "application/json") << c.what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
    EXPECT_EQ(r.header("x-bx-device-proof"), c.proof ? std::optional<std::string>("proof-1") : std::nullopt)
        << c.what;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.what;
      EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
    } else {
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
  // The session, its renewal and the time go there too.
  cloud.clear_log();
  // The log was just cleared, so the counts below start at zero. With the session gone, due() has
  // to open one before it can send.
  client.forget_session();
  ASSERT_TRUE(client.due());
  EXPECT_EQ(cloud.count("/api/player/session"), 1u);
  // The client still holds its token and believes in it; the service's refusal is what makes it
  // renew, so one refresh is expected and due() still succeeds.
  cloud.expire_access_tokens();
  ASSERT_TRUE(client.due());
  EXPECT_EQ(cloud.count("/api/player/refresh"), 1u);
  ASSERT_TRUE(client.time());
  EXPECT_EQ(cloud.count("/api/player/time"), 1u);
  // outside_base marks a request that missed the base path, which the comparison of targets could
  // not show by itself.
  for (const auto& r : cloud.requests()) EXPECT_FALSE(r.outside_base) << r.target;
}

// device_proof is left unset here. The header has to be absent, which header() reports as nullopt,
// and not present with an empty value.
TEST_F(RoutesTest, ProofHeaderOnlyWithAProof) {
  ASSERT_TRUE(client.sensor_keys());
  EXPECT_EQ(cloud.requests("/api/player/sensors")[0].header("x-bx-device-proof"), std::nullopt);
}

// Status and code decide together. A 404 with code not_found, or with no code at all, is a success
// without a document; a 404 with stage_missing and a 410 with not_found both stay errors.
TEST_F(RoutesTest, DataNotFoundMeansNoDocument) {
  struct Case {
    Reply reply;
    bool ok;
    bool document;
  };
  const Case cases[] = {
      {Reply::json({{"data_version", "d2"}}), true, true},
      {Reply::error(404, "not_found"), true, false},
      {Reply::text(404, "Not Found"), true, false},             // "http_404"
      {Reply::error(404, "stage_missing"), false, false},
      {Reply::error(410, "not_found"), false, false},
      {Reply::text(500, "boom"), false, false},
  };
  for (const auto& c : cases) {
    // A scripted reply answers one request and is then used up, so each row meets its own reply
    // and the call after the loop gets the service's normal answer.
    cloud.script("GET", "/api/player/data", c.reply);
    auto answer = client.data("v 7");
    ASSERT_EQ(answer.ok(), c.ok) << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(answer->has_value(), c.document) << c.reply.body;
    }
  }
  // Entry 0 is the first row's request. The version is escaped in the query, and with no version
  // the whole query is left off instead of sent as an empty since.
  EXPECT_EQ(cloud.requests("/api/player/data")[0].target, "/api/player/data?since=v%207");
  ASSERT_TRUE(client.data(std::nullopt));
  EXPECT_EQ(cloud.requests("/api/player/data").back().target, "/api/player/data");
}

TEST_F(RoutesTest, AnswerBodies) {
  struct Case {
    const char* what;
    Reply reply;
    // Holding a value, even a JSON null, means the call must succeed, and code and message go
    // unused. None means it must fail with them.
    std::optional<Json> value;
    std::string code;
    std::string message;
  };
  // An empty or blank body reads as null, not as bad JSON. A repeated key is refused even inside a
  // nested object, so neither of its two values is silently picked. An error without a message
  // gets one made from its status.
  const Case cases[] = {
      {"204", Reply::text(204, ""), Json(nullptr), "", ""},
      {"white space", Reply::text(200, " \n\t "), Json(nullptr), "", ""},
      {"json", Reply::text(201, " {\"a\":[1]} "), Json{{"a", {1}}}, "", ""},
      {"not json", Reply::text(200, "<html>"), std::nullopt, "bad_response", "/api/player/thing: "},
      {"repeated key", Reply::text(200, R"({"a": {"b": 1, "b": 2}})"), std::nullopt, "bad_response",
       "/api/player/thing: duplicate field `b`"},
      {"500 text", Reply::text(500, "oops"), std::nullopt, "http_500", "The server answered 500."},
      {"500 code only", Reply::error(500, "busy"), std::nullopt, "busy", "The server answered 500."},
      {"gzip", [] { auto r = Reply::json({{"z", "compressed"}}); r.gzip = true; return r; }(), Json{{"z", "compressed"}},
       "", ""},
      {"chunked", [] { auto r = Reply::json({{"c", 1}}); r.announce_length = false; return r; }(), Json{{"c", 1}}, "",
       ""},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/api/player/thing", c.reply);
    // The query carries two recognisable values so that the checks below can search the error text
    // for them; the expected messages name just the path.
    auto answer = client.get("/api/player/thing?sig=s3cret&token=t0k");
    if (c.value) {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().text();
      EXPECT_EQ(*answer, *c.value) << c.what;
    } else {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error().code, c.code) << c.what;
      // The status stays that of the answer, so a body that cannot be parsed gives bad_response
      // together with status 200.
      EXPECT_EQ(answer.error().status, c.reply.status) << c.what;
      // Searched for, not compared whole, because for the "<html>" row the parser's own words
      // follow the path and are not fixed here.
      EXPECT_NE(answer.error().message.find(c.message), std::string::npos)
          << c.what << ": " << answer.error().message;
      // A signed query or token never reaches an error text.
      EXPECT_EQ(answer.error().text().find("s3cret"), std::string::npos) << c.what;
      EXPECT_EQ(answer.error().text().find("t0k"), std::string::npos) << c.what;
    }
  }
  // A service may compress its answer when the request offers gzip. value_or turns a missing
  // header into a failed search instead of an access to an empty optional.
  EXPECT_NE(cloud.requests("/api/player/thing")[0].header("accept-encoding").value_or("").find("gzip"),
            std::string::npos);
}

TEST_F(RoutesTest, AbsolutePathsAreSentUnchanged) {
  FakeCloud media;
  auto answer = client.get(media.base_url() + "/api/player/session-media?session_id=s1");
  // The other service knows no token of this one, which proves where the request went.
  ASSERT_FALSE(answer);
  // Renewing cannot help here, since the resend goes without a bearer as well, so the second
  // refusal is final and the call fails.
  EXPECT_EQ(media.count("/api/player/session-media"), 2u);  // once, then once more after a renewal
  EXPECT_EQ(cloud.count("/api/player/session-media"), 0u);
  // The device's access never leaves its own service.
  for (const auto& r : media.requests("/api/player/session-media"))
    EXPECT_EQ(r.header("authorization"), std::nullopt);
}

// Follows the Authorization header through four ways of reaching a host: a relative path, a full
// URL, a path that changes the host once joined, and a redirect.
TEST_F(RoutesTest, BearerGoesOnlyToTheServiceOrigin) {
  FakeCloud other;
  struct Case {
    std::string what;
    std::string url;
    // The service whose log is read for this row; the first three rows share one.
    const FakeCloud* target;
    bool bearer;
  };
  const std::string own = cloud.base_url();
  const std::string port = std::to_string(cloud.port());
  // LOCALHOST with the same port reaches the same listener as the base, but it is another host as
  // written, so it counts as another origin and gets no bearer.
  const std::vector<Case> cases = {
      {"relative", "/api/player/thing", &cloud, true},
      {"absolute, same origin", own + "/api/player/thing", &cloud, true},
      {"absolute, same origin, other spelling", "http://LOCALHOST:" + port + "/api/player/thing", &cloud, false},
      {"other port", other.base_url() + "/api/player/thing", &other, false},
  };
  for (const auto& c : cases) {
    // The log is not cleared between rows, and a refused request may be sent twice. So the row
    // remembers where its entries begin and checks all that follow.
    const std::size_t before = c.target->requests("/api/player/thing").size();
    (void)client.get(c.url);
    auto seen = c.target->requests("/api/player/thing");
    // Without this the loop below would pass on an empty range when nothing was sent.
    ASSERT_GT(seen.size(), before) << c.what;
    for (std::size_t i = before; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].header("authorization").has_value(), c.bearer) << c.what;
  }
  // A path that turns into another host once joined to the base ("<base>@host")
  // goes without the bearer.
  other.clear_log();
  (void)client.get("@127.0.0.1:" + std::to_string(other.port()) + "/api/player/thing");
  ASSERT_GE(other.count("/api/player/thing"), 1u);
  // In a URL, what stands before the @ is user information, which a client may turn into an
  // Authorization header of another scheme. So the check rules out the Bearer scheme and not the
  // header as a whole.
  for (const auto& r : other.requests("/api/player/thing"))
    EXPECT_FALSE(r.header("authorization").value_or("").starts_with("Bearer "));
  // The service's own route redirecting elsewhere: the next hop goes without it.
  cloud.script("GET", "/api/player/moved", Reply::redirect(302, other.base_url() + "/api/player/landed"));
  (void)client.get("/api/player/moved");
  ASSERT_EQ(other.count("/api/player/landed"), 1u);
  // Here the header must be missing altogether, as the redirect's URL holds no user information.
  EXPECT_FALSE(other.requests("/api/player/landed")[0].header("authorization").has_value());
  // The first hop did carry the bearer, so its absence on the second comes from the change of host
  // and not from a missing session.
  EXPECT_TRUE(cloud.requests("/api/player/moved").at(0).header("authorization").value_or("").starts_with("Bearer "));
}

// Every answer of the service is read up to 32 MiB, as it arrives unpacked:
// past that the request fails with "answer_too_large", however the size is
// told (a length, none, a small compressed body that unpacks past the cap).
TEST_F(RoutesTest, AnswersPastTheCapAreRefused) {
  // The x's alone fill the cap, and the JSON around them adds 23 bytes, so the body is 23 bytes
  // too large. It is valid JSON, so its size is the one reason to refuse it.
  const std::string big = R"({"manifest_version":")" + std::string(answer_cap_bytes, 'x') + R"("})";
  // 4 MiB of one letter, which compresses to very little: the counterpart of the refused
  // compressed row.
  const std::string under = R"({"manifest_version":")" + std::string(4u << 20, 'y') + R"("})";
  // Takes the reply by value and returns the changed copy, so each table row can alter one
  // property in place.
  auto with = [](Reply r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    Reply reply;
    bool refused;
  };
  // In "length claimed only" the body is two bytes and the announced length is the cap plus one,
  // so the announcement alone is enough to refuse it.
  const Case cases[] = {
      {"announced length", Reply::text(200, big, "application/json"), true},
      {"chunked", with(Reply::text(200, big, "application/json"), [](Reply& r) { r.announce_length = false; }), true},
      {"compressed", with(Reply::text(200, big, "application/json"), [](Reply& r) { r.gzip = true; }), true},
      {"compressed and chunked",
       with(Reply::text(200, big, "application/json"), [](Reply& r) {
         r.gzip = true;
         r.announce_length = false;
       }),
       true},
      {"length claimed only",
       with(Reply::text(200, "{}", "application/json"), [](Reply& r) { r.claimed_length = answer_cap_bytes + 1; }), true},
      {"error answer", Reply::text(500, big, "application/json"), true},
      {"under the cap, compressed", with(Reply::text(200, under, "application/json"), [](Reply& r) { r.gzip = true; }),
       false},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/api/player/manifest", c.reply);
    auto answer = client.manifest(std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error().code, "answer_too_large") << c.what;
      // Zero even for the row answered with 500: once an answer is refused for its size, its
      // status is not passed on.
      EXPECT_EQ(answer.error().status, 0) << c.what;
      EXPECT_EQ(answer.error().message, "The server's answer is larger than 32 MiB.") << c.what;
    } else {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().message;
      // The parsed string has all 4,194,304 letters, so the answer was unpacked in full and not
      // cut short.
      EXPECT_EQ((*answer)["manifest_version"].get_ref<const std::string&>().size(), 4u << 20) << c.what;
    }
    // The client goes on: the next answer is read as usual.
    auto next = client.due();
    // This would fail if the unread rest of a refused answer were taken for the beginning of the
    // next one.
    EXPECT_TRUE(next) << c.what;
  }
  // An upload's answer is held to the same cap.
  cloud.script("PUT", "/up", Reply::text(500, big, "application/json"));
  // The answer is a 500, yet the size error wins over http_500, just as it does for the manifest.
  auto up = client.upload("/up", "PUT", Json::object(), "image/jpeg", "abc");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code, "answer_too_large");
}

TEST_F(RoutesTest, NetworkFailures) {
  std::string dead;
  {
    // Its address outlives it: when this block ends the service is destroyed, and dead is left
    // naming a port where it no longer listens.
    FakeCloud gone;
    dead = gone.base_url();
  }
  // The base URL itself holds a query with a key, so an error text that quoted the URL would give
  // it away.
  ApiClient api(http_client("t"), dead + "/x?key=s3cret", "dev", "k", std::nullopt);
  // time() needs no session, so this failure is that of the request itself.
  auto answer = api.time();
  ASSERT_FALSE(answer);
  // Zero means that no HTTP answer came, which sets this apart from an error the service sent.
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_EQ(answer.error().code, "network");
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_EQ(answer.error().message.find("s3cret"), std::string::npos);
  EXPECT_EQ(answer.error().detail, nullptr);
  // A session that cannot be had stops an authorised request before it is sent.
  auto get = api.get("/api/player/manifest");
  ASSERT_FALSE(get);
  // The error of the failed session request is handed on unchanged as the error of the GET.
  EXPECT_EQ(get.error().code, "network");
}

// An upload goes to its URL with the caller's headers. An empty or invalid method falls back to
// PUT, while a header with a CR, LF or NUL in its name or value fails the upload before anything
// is sent.
TEST_F(RoutesTest, Uploads) {
  struct Case {
    const char* what;
    std::string method;
    Json headers;
    Reply reply;
    std::optional<std::string> error_code;
    // Zero for the bad_header rows, whose sent_method is therefore empty.
    std::size_t sent;
    std::string sent_method;
  };
  const Case cases[] = {
      {"put with headers", "PUT", Json{{"x-amz-acl", "private"}, {"x-n", 5}, {"x-sig", "abc"}}, Reply::text(200, ""),
       std::nullopt, 1, "PUT"},
      {"empty method", "", Json::array(), Reply::text(201, ""), std::nullopt, 1, "PUT"},
      {"invalid method", "P T", nullptr, Reply::text(204, ""), std::nullopt, 1, "PUT"},
      {"post", "POST", Json::object(), Reply::text(200, "ignored"), std::nullopt, 1, "POST"},
      {"refused", "PUT", Json::object(), Reply::error(403, "expired", "Link ran out."), "expired", 1, "PUT"},
      {"CR LF in a value", "PUT", Json{{"x-a", "v\r\nx-evil: 1"}}, Reply::text(200, ""), "bad_header", 0, ""},
      {"LF in a name", "PUT", Json{{"x-a\nx-evil", "1"}}, Reply::text(200, ""), "bad_header", 0, ""},
      {"NUL in a value", "PUT", Json{{"x-a", std::string("v\0w", 3)}}, Reply::text(200, ""), "bad_header", 0, ""},
  };
  for (const auto& c : cases) {
    cloud.clear_log();
    cloud.script(c.sent_method.empty() ? "PUT" : c.sent_method, "/upload/one", c.reply);
    // The length is given because the body ends in a NUL byte; built from the literal alone, the
    // string would stop after two bytes.
    auto done = client.upload("/upload/one?sig=1", c.method, c.headers, "image/jpeg", std::string("\xFF\xD8\x00", 3));
    // Counts every request and not just the upload, so a session opened on the side would make it
    // two.
    EXPECT_EQ(cloud.requests().size(), c.sent) << c.what;
    if (c.error_code) {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error().code, *c.error_code) << c.what;
    } else {
      ASSERT_TRUE(done) << c.what << ": " << done.error().text();
    }
    if (c.sent) {
      const Recorded r = cloud.requests()[0];
      EXPECT_EQ(r.method, c.sent_method) << c.what;
      EXPECT_EQ(r.target, "/upload/one?sig=1");
      EXPECT_EQ(r.body, std::string("\xFF\xD8\x00", 3));
      EXPECT_EQ(r.header("content-type"), "image/jpeg");
      // The headers that mark an API request, the bearer and cache-control, stay off an upload.
      EXPECT_EQ(r.header("authorization"), std::nullopt);
      EXPECT_EQ(r.header("cache-control"), std::nullopt);
      // False for the rows whose headers are an array or null, so those skip the checks.
      if (c.headers.contains("x-amz-acl")) {
        EXPECT_EQ(r.header("x-amz-acl"), "private");
        EXPECT_EQ(r.header("x-sig"), "abc");
        // The value 5 is a number, not a string: such a header is left out, neither turned into
        // text nor treated as an error.
        EXPECT_EQ(r.header("x-n"), std::nullopt);
      }
    }
  }
  EXPECT_EQ(cloud.count("/api/player/session"), 0u);  // uploads need no session
}

// An exchange is given up once its abandon mark is set, whatever it waits
// for: before it starts (nothing is sent), for an answer that never comes,
// for a body that comes slowly. One whose mark stays clear is answered.
TEST(Http, AnExchangeIsGivenUpOnceItsAbandonMarkIsSet) {
  using namespace std::chrono_literals;
  FakeCloud cloud;
  Reply slow = Reply::text(200, std::string(64 * 1024, 'x'));
  // The body must still be arriving when its row sets the mark at 1500 ms. With a much smaller
  // body or a higher rate the exchange could finish first and succeed.
  slow.rate = 1024;
  cloud.route("GET", "/slow", [slow](const Recorded&) { return slow; });
  cloud.route("GET", "/fine", [](const Recorded&) { return Reply::text(200, "fine"); });
  // A listener that never takes its connections: a request waits for an answer.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The system completes connections to a listening socket
  // by itself, so the client connects and sends, then waits because nothing here accepts or
  // answers.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::chrono::milliseconds> mark_after;  // none: never marked
  };
  const Case cases[] = {
      {"marked before the exchange", cloud.base_url() + "/fine", 0ms},
      {"no answer", silent_url, 300ms},
      {"a slow body", cloud.base_url() + "/slow", 1500ms},
      {"never marked", cloud.base_url() + "/fine", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.clear_log();
    // An empty optional compares unequal to 0ms, so the row that is never marked starts clear like
    // the delayed ones.
    std::atomic<bool> mark{c.mark_after == 0ms};
    // For the row marked from the start this first value is the time of the mark; in the delayed
    // rows the marker thread overwrites it.
    std::atomic<std::chrono::steady_clock::time_point> marked_at{std::chrono::steady_clock::now()};
    HttpOptions options;
    // Holds mark by reference, which is fine because exchange() blocks until it is done and mark
    // lives to the end of the loop body.
    options.abandon = [&mark] { return mark.load(); };
    std::thread marker;
    if (c.mark_after && *c.mark_after > 0ms)
      marker = std::thread([&, after = *c.mark_after] {
        std::this_thread::sleep_for(after);
        // Stored before the mark is set. The other way round, the exchange could end before the
        // time was taken, and the delay measured below would come out too small.
        marked_at = std::chrono::steady_clock::now();
        mark = true;
      });
    auto outcome = HttpClient(options).exchange(HttpRequest{"GET", c.url, {}, std::nullopt}, StreamHandler{});
    // Taken before the join, so that waiting for the marker thread does not count as delay.
    const auto ended = std::chrono::steady_clock::now();
    // Has to come before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program. The thread also uses mark and marked_at,
    // which must outlive it.
    if (marker.joinable()) marker.join();
    if (!c.mark_after) {
      ASSERT_TRUE(outcome) << outcome.error().text;
      EXPECT_EQ(outcome->head.status, 200);
      continue;
    }
    ASSERT_FALSE(outcome);
    // The flag tells a deliberate stop from a network failure.
    EXPECT_TRUE(outcome.error().abandoned);
    EXPECT_EQ(outcome.error().text, abandon_text);
    // Measured from the mark and not from the start, so the slow body, marked at 1500 ms, has
    // until about 2500 ms to end.
    EXPECT_LT(ended - marked_at.load(), 1000ms) << "given up late";
    if (*c.mark_after == 0ms) EXPECT_TRUE(cloud.requests().empty()) << "sent though marked before";
  }
}

TEST(Tls, RequestsOverHttpsWithTheTestCertificate) {
  // The first option turns on TLS, and the fake then offers its certificate through ca_file().
  FakeCloud cloud(FakeCloud::Options{true});
  HttpOptions trusting;
  trusting.ca_file = cloud.ca_file();
  ApiClient client(HttpClient(trusting), cloud.base_url(), "dev-1", "k", std::nullopt);
  auto answer = client.heartbeat(Json{{"state", "online"}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ(cloud.requests("/api/player/heartbeat").size(), 1u);

  // The system's store does not know the test certificate.
  ApiClient untrusting(http_client("t"), cloud.base_url(), "dev-1", "k", std::nullopt);
  // time() opens no session, so what fails is the connection itself; a certificate that is not
  // trusted gives the same code as a service that cannot be reached.
  auto refused = untrusting.time();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
}

}  // namespace
}  // namespace bx_player::api
