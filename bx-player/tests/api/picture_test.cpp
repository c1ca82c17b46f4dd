// The picture download: redirects followed by hand, the size cap and the address policy.
#include <gtest/gtest.h>

#include "bx_player/api/client.hpp"
#include "support/fake_cloud.hpp"

namespace bx_player::api {
namespace {

using testing::FakeCloud;
using testing::Recorded;
using testing::Reply;

// The server is declared before the client because members are built in that order and the client
// takes its address from it. Each test gets a fresh pair, so routes and logs do not carry over.
struct PictureTest : ::testing::Test {
  FakeCloud cloud;
  ApiClient client{http_client("t"), cloud.base_url(), "dev-1", "k", std::nullopt};
  void SetUp() override {
    // "/hop/<n>" redirects to "/hop/<n-1>"; "/hop/0" is the picture.
    cloud.route("GET", "/hop/*", [](const Recorded& r) {
      // "/hop/" is five characters long, so the rest of the path is the number.
      int n = std::stoi(r.path.substr(5));
      if (n == 0) return Reply::text(200, "picture-bytes", "image/jpeg");
      return Reply::redirect(n == 6 ? 307 : 302, "/hop/" + std::to_string(n - 1));
    });
  }
};

// Checks the limit from both sides: five redirects are followed to the picture, a sixth is not and
// its status becomes the error.
TEST_F(PictureTest, RedirectLimit) {
  auto five = client.download_picture(cloud.base_url() + "/hop/5", 1000);
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(*five, "picture-bytes");
  // /hop/5 down to /hop/0 makes five redirects and the picture, six requests in all.
  EXPECT_EQ(cloud.requests().size(), 6u);
  // Checked on each request, since a redirect must not bring the credentials back in.
  for (const auto& r : cloud.requests()) {
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_EQ(r.header("accept"), "*/*");  // no JSON headers
  }

  // The counts below cover the whole log, so the requests of the first download have to go.
  cloud.clear_log();
  // Six redirects in a row: the sixth (a 307) is not followed.
  cloud.route("GET", "/six/*", [](const Recorded& r) {
    // This route counts upwards and never reaches a picture, so only the client's own limit can
    // end the chain. Five redirects lead from /six/1 to /six/6, whose 307 is the one reported.
    int n = std::stoi(r.path.substr(5));
    return Reply::redirect(n == 6 ? 307 : 302, "/six/" + std::to_string(n + 1));
  });
  auto six = client.download_picture("/six/1", 1000);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().status, 307);
  EXPECT_EQ(six.error().code, "http_307");
  EXPECT_EQ(six.error().message, "The server answered 307.");
  EXPECT_EQ(cloud.requests().size(), 6u);
  EXPECT_EQ(cloud.requests().back().path, "/six/6");
  EXPECT_EQ(cloud.count("/api/player/session"), 0u);  // pictures need no session
}

// A Location that is missing or unusable leaves the redirect itself as the error, with its own
// status. One that parses but leads to another origin is refused by the policy instead. In both
// cases the target is never requested, hence the count of 1.
TEST_F(PictureTest, LocationChecks) {
  struct Case {
    const char* what;
    std::optional<std::string> location;
    std::uint16_t status;
    std::string code;
    std::size_t requests;
  };
  // An empty code marks the case that must succeed: "../hop/0" seen from "/start/a" is "/hop/0",
  // which makes a second request.
  const Case cases[] = {
      {"DEL byte", std::string("/hop/0\x7F"), 302, "http_302", 1},
      {"byte above 0x7F", std::string("/hop/\xC3\xA9"), 302, "http_302", 1},
      {"control byte", std::string("/hop/\x01"), 301, "http_301", 1},
      {"missing", std::nullopt, 303, "http_303", 1},
      {"does not parse", std::string("http://[bad/x"), 302, "http_302", 1},
      {"other origin", std::string("https://elsewhere.example/p.jpg"), 302, "refused_url", 1},
      {"relative", std::string("../hop/0"), 302, "", 2},
  };
  for (const auto& c : cases) {
    // Each case counts its own requests, so the log starts empty.
    cloud.clear_log();
    Reply r;
    r.status = c.status;
    if (c.location) r.headers.push_back({"location", *c.location});
    cloud.script("GET", "/start/a", r);
    auto got = client.download_picture("/start/a", 1000);
    EXPECT_EQ(cloud.requests().size(), c.requests) << c.what;
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, "picture-bytes");
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    if (c.code == "refused_url") {
      // Status 0 tells that the client refused by itself; the 302 the server sent is not passed
      // on.
      EXPECT_EQ(got.error().status, 0);
      EXPECT_EQ(got.error().message, "not_server: Pictures are fetched only from the player's server.");
    } else {
      EXPECT_EQ(got.error().status, c.status) << c.what;
    }
  }
}

// The policy is asked for the first address and for each redirect target, not just once per
// download.
TEST_F(PictureTest, EveryHopGoesThroughThePolicy) {
  std::vector<std::string> asked;
  // The policy returns the address to fetch or a refusal. The list records what it was asked, to
  // be compared with what reached the server.
  client.set_picture_policy([&](std::string_view url, const std::string& base) -> std::variant<std::string, PictureRefusal> {
    asked.emplace_back(url);
    EXPECT_EQ(base, cloud.base_url());
    if (url.find("/hop/0") != std::string_view::npos) return PictureRefusal{"venue", "Addresses on the venue network are not fetched."};
    return std::string(url);
  });
  auto got = client.download_picture(cloud.base_url() + "/hop/2", 1000);
  ASSERT_FALSE(got);
  // The refusal's own code moves into the message, before the colon; the error's code is the
  // general refused_url.
  EXPECT_EQ(got.error(), (ApiError{0, "refused_url", "venue: Addresses on the venue network are not fetched.", nullptr}));
  // Asked for /hop/2, /hop/1 and /hop/0, but only the first two were fetched.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(cloud.requests().size(), 2u);  // the refused hop is never fetched
}

// Calls the default rule directly, without a download. An address is resolved against the base and
// must share its origin; white space around it is dropped.
TEST_F(PictureTest, DefaultPolicy) {
  struct Case {
    std::string base;
    std::string url;
    std::string code;
  };
  const Case cases[] = {
      {"", "/p.jpg", "bad_url: No server to fetch from."},
      {"https://srv.example", "https://other.example/p.jpg", "not_server: Pictures are fetched only from the player's server."},
      {"https://srv.example", "  /p.jpg ", ""},
      {"https://srv.example", "https://srv.example/p.jpg", ""},
      {"https://srv.example", "nonsense", "bad_url: Not a URL."},
  };
  auto policy = server_origin_pictures();
  for (const auto& c : cases) {
    auto v = policy(c.url, c.base);
    if (c.code.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(v)) << c.url;
      // One expected text serves both accepted cases, because the padded path and the full address
      // resolve to the same URL.
      EXPECT_EQ(std::get<std::string>(v), "https://srv.example/p.jpg");
    } else {
      ASSERT_TRUE(std::holds_alternative<PictureRefusal>(v)) << c.url;
      auto& r = std::get<PictureRefusal>(v);
      EXPECT_EQ(r.code + ": " + r.message, c.code);
    }
  }
}

// The cap is inclusive: 65536 bytes pass and 65537 fail. The cases run with and without an
// announced length, since a chunked answer shows its size only while it is being read. An empty
// picture is a success, not an error.
TEST_F(PictureTest, SizeCap) {
  const std::uint64_t cap = 64 * 1024;
  struct Case {
    const char* what;
    std::size_t size;
    bool announce;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the cap", cap, true, true},
      {"one byte more", cap + 1, true, false},
      {"exactly the cap, chunked", cap, false, true},
      {"one byte more, chunked", cap + 1, false, false},
      {"far more, chunked", cap * 8, false, false},
      {"empty", 0, true, true},
  };
  for (const auto& c : cases) {
    Reply r = Reply::text(200, std::string(c.size, 'p'), "image/jpeg");
    r.announce_length = c.announce;
    // The reply is scripted anew for each case, so every download meets its own size.
    cloud.script("GET", "/pic.jpg", r);
    auto got = client.download_picture("/pic.jpg", cap);
    if (c.ok) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(got->size(), c.size) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // The whole error is compared, including the detail, which repeats code and message as a
      // server's error body would.
      EXPECT_EQ(got.error(), (ApiError{413, "too_large", "The picture is too large.",
                                       Json{{"code", "too_large"}, {"message", "The picture is too large."}}}))
          << c.what;
    }
  }
}

// The announced 8388609 bytes are one more than the cap of 8388608, so the length alone decides.
TEST_F(PictureTest, AnnouncedLengthFailsBeforeTheBody) {
  // The answer announces 8388609 bytes but sends only the headers and a few bytes, then stalls:
  // the download must give up on the announcement alone, long before any time limit.
  cloud.route("GET", "/big.jpg", [](const Recorded&) {
    Reply r = Reply::text(200, "abc", "image/jpeg");
    r.claimed_length = 8388609;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  auto got = client.download_picture("/big.jpg", 8388608);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 413);
  EXPECT_EQ(got.error().code, "too_large");
  // A generous bound: it only has to tell an early refusal from waiting for the stalled body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Two kinds of failure: an answer with an error body keeps the server's status, code and message,
// while a server that cannot be reached gives "network" with status 0.
TEST_F(PictureTest, ErrorAnswers) {
  cloud.script("GET", "/gone.jpg", Reply::error(404, "missing", "No such picture."));
  auto got = client.download_picture("/gone.jpg", 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 404);
  EXPECT_EQ(got.error().code, "missing");
  EXPECT_EQ(got.error().message, "No such picture.");

  std::string dead;
  {
    // The server ends with this block and only its address remains, so the download below finds
    // nobody listening there.
    FakeCloud gone;
    dead = gone.base_url();
  }
  ApiClient offline(http_client("t"), dead, "dev", "k", std::nullopt);
  auto net = offline.download_picture("/p.jpg?sig=s3cret", 100);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().code, "network");
  EXPECT_EQ(net.error().status, 0);
  // The query of a picture address can carry a signature, so it must not show up in an error
  // message.
  EXPECT_EQ(net.error().message.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace bx_player::api
