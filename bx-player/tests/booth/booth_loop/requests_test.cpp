// The booth's cloud requests and the photo upload against the fake service
// (booth routes) and a second fake instance (upload host and picture host).
#include <gtest/gtest.h>

#include "bx_player/base/log.hpp"
#include "bx_player/content/render/upload_policy.hpp"
#include "bx_player/booth/booth_requests.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::booth_loop {
namespace {

using testing::BoothHosts;
using testing::BoothService;
using testing::FakeCloud;
using testing::Reply;

// A shared buffer of one repeated character, so tests can check a size or a whole body exactly; it
// is no decodable JPEG, which the paths tested here do not need.
Picture bytes_of(std::size_t n, char fill = 'j') { return booth_host::share_jpeg(std::string(n, fill)); }

// Null when the result holds an answer and not a failure, so assert on it before reading its
// fields. The pointer reaches into `r`, which must outlive it.
const ApiFailure* failure_in(const CloudResult& r) { return std::get_if<ApiFailure>(&r); }

// Members are built in the order they are declared: both fakes have to come before the services
// wrapped around them, and `cloud` before `api`, which takes its base address.
struct BoothRequestsTest : ::testing::Test {
  FakeCloud cloud;
  FakeCloud hosts_fake;
  BoothService service{cloud};
  BoothHosts hosts{hosts_fake};
  api::ApiClient api{api::http_client("t"), cloud.base_url(), "dev-1", "bxd.k.s", std::nullopt};

  // Upload answers point at the second fake, so the photo goes to another origin than the booth
  // requests and each side's log can be counted on its own. The picture policy passes each address
  // unchanged, because the fake picture host sits on a loopback address.
  BoothRequestsTest() {
    service.set_upload_base(hosts_fake.base_url());
    api.set_picture_policy([](std::string_view url, const std::string&) -> std::variant<std::string, api::PictureRefusal> {
      return std::string(url);
    });
  }

  // The fixed values come back in the expectations: 1000 bytes in the ask, `x` 0.25 as the crop
  // hint, and the shot id inside the upload and post ids.
  UploadRequest photo(std::optional<std::string> zone = std::nullopt) {
    return UploadRequest{"e1", std::move(zone), Json{{"x", 0.25}}, "0123456789abcdef0123456789abcdef", bytes_of(1000)};
  }
  // Runs the whole upload with the policy that admits any target. The standard policy would refuse
  // the second fake as a loopback address before the photo was sent.
  api::ApiResult<Json> upload(const UploadRequest& r) { return upload_shot(api, render::any_upload_target(), r); }
};

TEST_F(BoothRequestsTest, RoutesEncodeIdsAndAnswerWithThemAsGiven) {
  // The fake is keyed by the id as it stands in the request path, so the space is already "%20"
  // here, while the answer must name the plain "e 1" the caller asked with.
  service.set_engagement("e%201", Json{{"open", false}});
  auto got = std::get<answer::Engagement>(get_engagement(api, "e 1"));
  EXPECT_EQ(got.engagement_id, "e 1");
  EXPECT_EQ(std::get<Json>(got.result), (Json{{"open", false}}));

  auto cloud_shot = std::get<answer::ShotRequest>(post_cloud_shot(api, "e1", Json{{"shot", "s1"}, {"n", 2}}, "s1"));
  EXPECT_EQ(cloud_shot.shot, "s1");
  EXPECT_TRUE(std::holds_alternative<Json>(cloud_shot.result));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/player/engage/e%201/booth");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/player/engage/e1/booth/remote");
  // The body goes out just as the caller built it; this route adds neither a shot nor a booth of
  // its own.
  EXPECT_EQ(requests[1].json(), (Json{{"shot", "s1"}, {"n", 2}}));
}

TEST_F(BoothRequestsTest, BodiesCarryTheBoothOnlyWithAZone) {
  struct Case {
    std::optional<std::string> zone;
    const char* status_target;
    Json discard_body;
  };
  // The shot id "s/1" holds a slash on purpose: left unencoded it would split into two path
  // segments and hit another route. The zone travels in the query for the status GET but in the
  // JSON body for the two POSTs, and without a zone the discard body is an empty object, not null.
  const Case cases[] = {
      {std::nullopt, "/api/player/engage/e1/booth/remote/s%2F1", Json::object()},
      {"zone a", "/api/player/engage/e1/booth/remote/s%2F1?booth=zone%20a", Json{{"booth", "zone a"}}},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case, since the count of three and the indexes below refer to
    // this pass alone.
    cloud.clear_log();
    auto post = std::get<answer::Post>(post_remote_shot(api, "e1", c.zone, Json{{"w", 1}}, "u1", "s/1"));
    EXPECT_TRUE(std::holds_alternative<Json>(post.result));
    auto status = std::get<answer::UploadStatus>(get_upload_status(api, "e1", c.zone, "s/1"));
    EXPECT_EQ(status.shot, "s/1");
    post_discard(api, "e1", "s/1", c.zone);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    Json post_body{{"shot", "s/1"}, {"upload_id", "u1"}, {"crop_hint", {{"w", 1}}}};
    if (c.zone) post_body["booth"] = *c.zone;
    EXPECT_EQ(requests[0].target, "/api/player/engage/e1/booth/post");
    EXPECT_EQ(requests[0].json(), post_body);
    EXPECT_EQ(requests[1].target, c.status_target);
    EXPECT_EQ(requests[2].target, "/api/player/engage/e1/booth/remote/s%2F1/discard");
    EXPECT_EQ(requests[2].json(), c.discard_body);
  }
}

TEST_F(BoothRequestsTest, RefusalsBecomeFailuresWithCodeBodyAndStatus) {
  // The scripted refusal carries a JSON body, so the failure takes its code from there and keeps
  // the body as an object beside the HTTP status.
  cloud.script("POST", "/api/player/engage/e1/booth/post", Reply::error(423, "closed", "The engagement is closed."));
  auto post = std::get<answer::Post>(post_remote_shot(api, "e1", std::nullopt, nullptr, "u1", "s1"));
  const ApiFailure* f = failure_in(post.result);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, 423);
  EXPECT_EQ(f->code, "closed");
  EXPECT_TRUE(f->body.is_object());

  // A failed discard only logs.
  log::RecordGuard guard;
  // An HTML body offers no code or message, so both are made from the status: "http_500" and "The
  // server answered 500."
  cloud.script("POST", "/api/player/engage/e1/booth/remote/s1/discard", Reply::text(500, "<html>down</html>", "text/html"));
  post_discard(api, "e1", "s1", std::nullopt);
  EXPECT_TRUE(guard.recorder().contains(log::Level::info, "[booth] discard: http_500 (500): The server answered 500."));
}

TEST_F(BoothRequestsTest, AnswersTravelAsBoothEventsAndBack) {
  // The samples include the awkward shapes: an empty shot id, a null JSON result, and a failure
  // with status 0 and no body, as when no HTTP answer came at all.
  const BoothAnswer answers[] = {
      answer::Engagement{"e 1", Json{{"open", true}}},
      answer::Post{ApiFailure{"closed", Json{{"code", "closed"}}, 423}},
      answer::ShotRequest{"", Json(nullptr)},
      answer::UploadStatus{"s1", ApiFailure{"network", nullptr, 0}},
  };
  for (const auto& a : answers) {
    auto back = read_answer(answer_event(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->index(), a.index());
    // The answer read back is turned into an event again and the two JSON forms are compared, so a
    // field lost on the way in shows up here. The index check above it catches an answer read back
    // as another kind.
    EXPECT_EQ(answer_event(*back).event, answer_event(a).event);
  }
  // Pictures ride in the event's frame: the same buffer, not a copy.
  auto logo = bytes_of(10);
  auto e = answer_event(answer::Logo{"https://x/l.png", logo});
  EXPECT_EQ(e.picture.get(), logo.get());
  auto read = std::get<answer::Logo>(*read_answer(e));
  EXPECT_EQ(read.picture.get(), logo.get());
  EXPECT_EQ(read.url, "https://x/l.png");
  // Size and faces must survive the trip along with the shared JPEG buffer.
  auto still = answer_event(answer::RemoteStill{"s1", StillInfo{logo, 640, 480, Json::array({{{"x", 0.5}}})}});
  auto info = std::get<StillInfo>(std::get<answer::RemoteStill>(*read_answer(still)).still);
  EXPECT_EQ(info.jpeg.get(), logo.get());
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.faces.size(), 1u);
  // A still that could not be used travels as a plain string with the reason, in the place of the
  // picture details; reading it back must keep the two apart.
  auto failed = answer_event(answer::RemoteStill{"s1", std::string("not a JPEG")});
  EXPECT_EQ(std::get<std::string>(std::get<answer::RemoteStill>(*read_answer(failed)).still), "not a JPEG");
  // Other booth events share the channel, so an event of a foreign kind gives an empty result and
  // no error.
  EXPECT_FALSE(read_answer(BoothEvent{Json{{"kind", "faces"}}, nullptr}));
}

TEST_F(BoothRequestsTest, PictureCapsHoldForAnnouncedAndChunkedBodies) {
  struct Case {
    const char* what;
    std::size_t size;
    bool chunked;
    bool ok;
  };
  // The cap is 8 * 1024 * 1024 = 8388608 bytes and is inclusive: that size passes and one byte
  // more fails. Both transfer forms are tried because an announced length can be judged up front,
  // while a chunked body has no length and must be counted as it arrives.
  const Case remote[] = {{"8 MiB announced", 8388608, false, true},
                         {"8 MiB chunked", 8388608, true, true},
                         {"one more announced", 8388609, false, false},
                         {"one more chunked", 8388609, true, false}};
  for (const auto& c : remote) {
    hosts.put_picture("p.jpg", std::string(c.size, 'x'), c.chunked);
    auto got = download_remote_picture(api, hosts.picture_url("p.jpg"));
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<Picture>(got)) << c.what;
      EXPECT_EQ(std::get<Picture>(got)->size(), c.size) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
      // A refused picture comes back as text in the form "code (status): message". The 413 is the
      // player's own verdict on the size, as the host did serve the picture.
      EXPECT_EQ(std::get<std::string>(got), "too_large (413): The picture is too large.") << c.what;
    }
  }
  log::RecordGuard guard;
  // The logo has a smaller cap, 2 * 1024 * 1024 = 2097152 bytes, again inclusive. Over it the
  // caller gets an empty result, and the reason goes to the log only.
  for (bool chunked : {false, true}) {
    hosts.put_picture("logo.png", std::string(2097152, 'l'), chunked);
    auto logo = download_logo(api, hosts.picture_url("logo.png"));
    ASSERT_TRUE(logo);
    EXPECT_EQ(std::get<answer::Logo>(*logo).picture->size(), 2097152u);
    hosts.put_picture("logo.png", std::string(2097153, 'l'), chunked);
    EXPECT_FALSE(download_logo(api, hosts.picture_url("logo.png")));
  }
  EXPECT_TRUE(guard.recorder().contains(log::Level::info, "[booth] keepsake logo: too_large (413): The picture is too large."));
}

TEST_F(BoothRequestsTest, UploadAsksSendsAndPostsWithTheBoothOnlyWithAZone) {
  for (std::optional<std::string> zone : {std::optional<std::string>{}, std::optional<std::string>{"z1"}}) {
    // Both logs are cleared, because the counts below (two booth requests, one upload) hold for
    // one pass.
    cloud.clear_log();
    hosts_fake.clear_log();
    auto request = photo(zone);
    auto got = upload(request);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got.value()["post_id"], "p-" + request.shot);
    auto booth = service.requests();
    ASSERT_EQ(booth.size(), 2u);
    Json ask{{"shot", request.shot}, {"mime", "image/jpeg"}, {"bytes", 1000}};
    // The upload id given in the answer to the ask must return in the post, which ties the stored
    // photo to the shot. The crop hint appears here and not in the ask.
    Json post{{"shot", request.shot}, {"upload_id", "u-" + request.shot}, {"crop_hint", {{"x", 0.25}}}};
    if (zone) ask["booth"] = post["booth"] = *zone;
    EXPECT_EQ(booth[0].path, "/api/player/engage/e1/booth/upload");
    EXPECT_EQ(booth[0].json(), ask);
    EXPECT_EQ(booth[1].path, "/api/player/engage/e1/booth/post");
    EXPECT_EQ(booth[1].json(), post);
    auto uploads = hosts.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "PUT");
    EXPECT_EQ(uploads[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(uploads[0].body, std::string(1000, 'j'));
    EXPECT_FALSE(uploads[0].header("authorization"));  // the address carries the permission
  }
}

TEST_F(BoothRequestsTest, UploadMethodAndHeadersFromTheAnswer) {
  struct Case {
    std::optional<std::string> method;
    const char* sent;
  };
  // A missing method, an empty one and "PUT X", whose space makes it no valid method name, fall
  // back to PUT; "PATCH" is used as given.
  const Case cases[] = {{std::nullopt, "PUT"}, {"PATCH", "PATCH"}, {"PUT X", "PUT"}, {"", "PUT"}};
  // Only the header with a string value is sent. The number and the object are dropped one by one,
  // and the upload still succeeds.
  service.set_upload_headers(Json{{"x-amz-acl", "private"}, {"x-number", 5}, {"x-object", {{"a", 1}}}});
  for (const auto& c : cases) {
    hosts_fake.clear_log();
    service.set_upload_method(c.method);
    ASSERT_TRUE(upload(photo()));
    auto uploads = hosts.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, c.sent);
    EXPECT_EQ(uploads[0].header("x-amz-acl"), "private");
    EXPECT_FALSE(uploads[0].header("x-number"));
    EXPECT_FALSE(uploads[0].header("x-object"));
  }
}

TEST_F(BoothRequestsTest, UploadAnswerWithoutIdPostsNullAndARelativeAddressIsTheServers) {
  BoothHosts own{cloud};  // the fake cloud takes the photo itself
  // The answer lacks an upload id, and its headers are a string where an object belongs; neither
  // stops the upload.
  cloud.script("POST", "/api/player/engage/e1/booth/upload",
               Reply::json({{"upload_url", "/upload/here"}, {"headers", "not an object"}}));
  // The standard policy is used here on purpose: the relative address resolves to the paired
  // server's own origin, which passes although it is a loopback address.
  ASSERT_TRUE(upload_shot(api, render::standard_upload_policy(), photo()));
  ASSERT_EQ(own.uploads().size(), 1u);
  EXPECT_EQ(own.uploads()[0].path, "/upload/here");
  auto booth = service.requests();
  // The ask and the post; the photo itself, taken by the same fake, is not counted among the booth
  // requests.
  ASSERT_EQ(booth.size(), 2u);
  EXPECT_EQ(booth[1].json()["upload_id"], nullptr);
}

TEST_F(BoothRequestsTest, RefusedTransfersBecomeErrorsAndNothingIsPosted) {
  // Valid JSON as a whole, with a message of 1 MiB, so only the cut can make it unreadable. Were
  // it read in full, the code would be "big" and not "http_500".
  std::string big_json = R"({"code":"big","message":")" + std::string(1 << 20, 'm') + R"("})";
  struct Case {
    const char* what;
    Reply reply;
    std::uint16_t status;
    const char* code;
    const char* message;
  };
  // A readable JSON error supplies its own code and message; otherwise both are built from the
  // status, so no raw HTML reaches the error text.
  const Case cases[] = {
      {"403 JSON", Reply::error(403, "denied", "The signature ran out."), 403, "denied", "The signature ran out."},
      {"500 HTML", Reply::text(500, "<html><body>Internal error</body></html>", "text/html"), 500, "http_500",
       "The server answered 500."},
      // A 1 MiB error body is cut to 64 KiB, which no longer reads as JSON.
      {"1 MiB body", Reply::text(500, big_json, "application/json"), 500, "http_500", "The server answered 500."},
  };
  for (const auto& c : cases) {
    cloud.clear_log();
    hosts_fake.script("PUT", "/upload/*", c.reply);
    auto got = upload(photo());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().status, c.status) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
    EXPECT_EQ(service.requests().size(), 1u) << c.what;  // the ask, no post
  }
}

TEST_F(BoothRequestsTest, ASuccessBodyIsNeverRead) {
  // The host announces a body it never sends: reading it would wait for the client's time limit.
  Reply endless = Reply::text(200, "");
  // Claims 1 GiB while the body is empty, so a client that waited for the rest would hang here.
  endless.claimed_length = std::size_t{1} << 30;
  hosts_fake.script("PUT", "/upload/*", endless);
  const auto started = std::chrono::steady_clock::now();
  auto got = upload(photo());
  ASSERT_TRUE(got) << got.error().text();
  // The bound proves something only while it is longer than a slow local exchange and shorter than
  // the client's time limit; keep it between the two if that limit changes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(BoothRequestsTest, DefaultPolicyRefusesPlainHttpAndLoopbackHostsBeforeSending) {
  // The upload host is another origin on 127.0.0.1: refused as this device's own address.
  auto got = upload_shot(api, render::standard_upload_policy(), photo());
  ASSERT_FALSE(got);
  // A refusal by policy looks like a transport failure, code "network" with status 0, because no
  // HTTP answer exists. The message is what names the rule.
  EXPECT_EQ(got.error().code, "network");
  EXPECT_EQ(got.error().status, 0);
  EXPECT_NE(got.error().message.find("loopback"), std::string::npos);
  EXPECT_TRUE(hosts.uploads().empty());
  // The ask had to go out to learn the address; after the refusal there is neither an upload nor a
  // post.
  EXPECT_EQ(service.requests().size(), 1u);

  // Behind an https server, a plain-http public address is refused too.
  FakeCloud secure{FakeCloud::Options{true}};
  BoothService secure_service{secure};
  // The address is from a range reserved for documentation, neither loopback nor private, so the
  // plain-http rule is the one that refuses it.
  secure_service.set_upload_base("http://203.0.113.7");
  api::HttpOptions trusting;
  // The client must trust the fake's certificate, or the ask itself would fail and the upload
  // address would never be judged.
  trusting.ca_file = secure.ca_file();
  api::ApiClient secure_api{api::HttpClient(trusting), secure.base_url(), "dev-1", "bxd.k.s", std::nullopt};
  auto plain = upload_shot(secure_api, render::standard_upload_policy(), photo());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "network");
  EXPECT_NE(plain.error().message.find("https"), std::string::npos);
  EXPECT_EQ(secure_service.requests().size(), 1u);
}

TEST(UploadPolicy, Addresses) {
  struct Case {
    const char* url;
    const char* server;
    const char* verdict;  // the refusal's code, or "" for a pass
  };
  // The scheme is judged against the server's: plain http passes beside an http server and is
  // refused beside an https one. The last two rows show that the exemption for the paired server
  // covers the exact origin: port 4000 passes, port 4001 on the same host is "loopback".
  const Case cases[] = {
      {"https://uploads.example.com/p?sig=1", "https://api.example.com", ""},
      {"http://uploads.example.com/p", "https://api.example.com", "refused"},
      {"http://uploads.example.com/p", "http://api.example.com", ""},
      {"https://user:pw@uploads.example.com/p", "https://api.example.com", "refused"},
      {"https://127.0.0.1/p", "https://api.example.com", "loopback"},
      {"https://localhost/p", "https://api.example.com", "loopback"},
      {"https://[::1]/p", "https://api.example.com", "loopback"},
      {"https://192.168.1.20/p", "https://api.example.com", "venue"},
      {"https://10.0.0.5/p", "https://api.example.com", "venue"},
      {"https://0.0.0.0/p", "https://api.example.com", "bad_address"},
      {"/upload/p", "http://127.0.0.1:4000", ""},  // the paired server itself
      {"http://127.0.0.1:4001/p", "http://127.0.0.1:4000", "loopback"},
  };
  for (const auto& c : cases) {
    auto got = render::check_upload_url(c.url, c.server);
    // A pass holds the address to use as a string, a refusal holds a verdict with its code, so the
    // type is checked before the value is read.
    if (std::string(c.verdict).empty()) {
      EXPECT_TRUE(std::holds_alternative<std::string>(got)) << c.url;
    } else {
      ASSERT_TRUE(std::holds_alternative<render::UrlVerdict>(got)) << c.url;
      EXPECT_EQ(std::get<render::UrlVerdict>(got).code, c.verdict) << c.url;
    }
  }
  // A pass returns the address made absolute against the server, with the leading space trimmed.
  EXPECT_EQ(std::get<std::string>(render::check_upload_url(" /upload/p", "http://127.0.0.1:4000")),
            "http://127.0.0.1:4000/upload/p");
}

}  // namespace
}  // namespace bx_player::runtime::booth_loop
