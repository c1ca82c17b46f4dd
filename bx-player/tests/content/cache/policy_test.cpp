// Where a download may go: the service's own origin whatever its address,
// public addresses, and venue addresses only of the sources the service lists;
// never this computer, never credentials from a URL, and every redirect judged
// before anything is sent to it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <netdb.h>

#include "asset_server.hpp"
#include "bx_player/wire/addresses.hpp"
#include "fixture.hpp"
#include "wall/lan/netns.hpp"

namespace bx_test {
namespace {

struct Policy : CacheFixture, ::testing::Test {
  AssetServer service;  // the service, on this computer (as with the "Local" server)
  AssetServer inside;   // something else on this computer that a manifest must not reach
  std::shared_ptr<Cache> cache = open();
  std::string body = pattern_bytes(3000, 5);

  Policy() {
    service.put("/a", body);
    inside.put("/internal-admin-page", "secret");
  }

  DownloadJob job(std::string url) {
    DownloadJob j;
    j.key = "a";
    j.url = std::move(url);
    j.bytes = body.size();
    j.sha256 = hex_of(body);
    j.mime = "text/html";
    j.server_base = service.url("");
    return j;
  }
};

TEST_F(Policy, TheServicesOwnLoopbackOriginIsFetched) {
  auto r = download_asset(*cache, job(service.url("/a")));
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  EXPECT_EQ(read_file(cache->file_path("a")), body);
  // A redirect within the service's origin is followed.
  service.put("/b", body);
  service.fault("/b", redirect_fault("/a"));
  auto j = job(service.url("/b"));
  j.key = "b";
  ASSERT_TRUE(download_asset(*cache, j));
  EXPECT_EQ(read_file(cache->file_path("b")), body);
}

TEST_F(Policy, AddressesInsideAreRefusedBeforeAnythingIsSent) {
  const std::string port = std::to_string(inside.port());
  struct Case {
    std::string url;
    std::string code;
  };
  const Case cases[] = {
      {inside.url("/internal-admin-page"), "loopback"},             // this computer, another port
      {"http://localhost:" + port + "/internal-admin-page", "loopback"},
      {"http://[::1]:" + port + "/internal-admin-page", "loopback"},
      {"http://169.254.169.254/latest/meta-data/", "venue"},        // link-local
      {"http://192.168.1.20:8082/internal-admin-page", "venue"},    // the venue network
      {"http://10.0.0.7/x", "venue"},
      {"http://0.0.0.0:" + port + "/internal-admin-page", "bad_address"},
      {"ftp://cdn.example.com/a", "refused"},
  };
  for (const auto& c : cases) {
    auto r = download_asset(*cache, job(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().code, c.code) << c.url;
    EXPECT_EQ(cache->usage().last_error, c.code) << c.url;
  }
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_FALSE(cache->contains("a"));
}

TEST_F(Policy, ARedirectIntoTheComputerOrTheVenueIsNotFollowed) {
  const std::string targets[] = {inside.url("/internal-admin-page"), "http://169.254.169.254/latest/meta-data/",
                                 "http://192.168.1.20:8082/internal-admin-page"};
  for (const auto& target : targets) {
    service.fault("/a", redirect_fault(target));
    auto r = download_asset(*cache, job(service.url("/a")));
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().code, "network") << target;
    EXPECT_TRUE(r.error().code == "loopback" || r.error().code == "venue") << target << " " << r.error().code;
  }
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_EQ(service.requests("/a").size(), 3u);
  EXPECT_FALSE(cache->contains("a"));
  // Redirects that go round in circles end.
  service.put("/loop", body);
  for (int i = 0; i < 10; ++i) service.fault("/loop", redirect_fault("/loop", 307));
  auto r = download_asset(*cache, job(service.url("/loop")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "too_many_redirects");
  EXPECT_EQ(service.requests("/loop").size(), 6u);
}

TEST_F(Policy, CredentialsInAUrlAreNeverSent) {
  const std::string origin = service.url("");
  const std::string with_user = "http://user:secret@" + origin.substr(7) + "/a";
  auto r = download_asset(*cache, job(with_user));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"refused", "Credentials in URLs are not sent."}));
  // Nor when a redirect brings them.
  service.put("/b", body);
  service.fault("/b", redirect_fault(with_user));
  r = download_asset(*cache, job(service.url("/b")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "refused");
  EXPECT_TRUE(service.requests("/a").empty());
}

TEST_F(Policy, ThisComputersOwnAddressesAreRefusedEvenWhenListed) {
  const std::string port = std::to_string(inside.port());
  int tried = 0;
  for (const auto& a : bx_player::input_stream::interface_addresses()) {
    const std::string text = bx_player::local_sensors::address_text(a);
    const std::string origin = "http://" + (a.v6 ? "[" + text + "]" : text) + ":" + port;
    if (a.v6 && text.starts_with("fe80")) continue;  // needs a zone to be reached at all
    auto j = job(origin + "/internal-admin-page");
    j.sources = {origin};
    auto r = download_asset(*cache, j);
    ASSERT_FALSE(r) << origin;
    EXPECT_EQ(r.error(), (DownloadError{"loopback", "This device's own addresses are not fetched."})) << origin;
    ++tried;
  }
  // The computer's name leads to it as well.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    addrinfo* found = nullptr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(name, "0", &hints, &found) == 0) {
      ::freeaddrinfo(found);
      auto r = download_asset(*cache, job("http://" + std::string(name) + ":" + port + "/internal-admin-page"));
      ASSERT_FALSE(r) << name;
      EXPECT_TRUE(r.error().code == "loopback" || r.error().code == "venue") << r.error().code << " " << r.error().message;
      ++tried;
    }
  }
  EXPECT_TRUE(inside.requests().empty());
  if (tried == 0) GTEST_SKIP() << "this computer lists no address of its own and its name does not resolve";
}

// A venue address is fetched for a source the service lists, and only then;
// this computer's own venue address never. Two network namespaces on a bridge
// of their own: the screen and a media box of the venue.
TEST(PolicyVenue, ListedSourcesAreFetchedAndThisComputerIsNot) {
  NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  CacheFixture f;
  auto cache = f.open();
  const std::string body = pattern_bytes(2000, 9);
  HostServers servers(lab);
  AssetServer* media_box = servers.start(2, lab.address(2));
  AssetServer* own = servers.start(1, lab.address(1));
  ASSERT_TRUE(media_box && own);
  media_box->put("/menu.png", body);
  own->put("/menu.png", body);

  auto download = [&](const std::string& url, std::vector<std::string> sources) {
    DownloadJob j;
    j.key = url;
    j.url = url;
    j.sha256 = hex_of(body);
    j.server_base = "https://service.example";
    j.sources = std::move(sources);
    std::optional<DownloadResult> r;
    EXPECT_TRUE(NetnsLab::run_in(lab.name(1), [&] { r = download_asset(*cache, j); }));
    return *r;
  };
  const std::string url = media_box->url("/menu.png");
  auto unlisted = download(url, {"https://cdn.example.com"});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().code, "venue");
  EXPECT_TRUE(media_box->requests().empty());

  auto listed = download(url, {"https://cdn.example.com", media_box->url("/")});
  ASSERT_TRUE(listed) << listed.error().code << " " << listed.error().message;
  EXPECT_EQ(read_file(cache->file_path(url)), body);
  EXPECT_EQ(media_box->requests("/menu.png").size(), 1u);

  auto mine = download(own->url("/menu.png"), {own->url("/")});
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().code, "loopback");
  EXPECT_TRUE(own->requests().empty());
}

}  // namespace
}  // namespace bx_test
