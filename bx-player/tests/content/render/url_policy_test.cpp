// URLs as browsers read them, the address classes and the fetch policy.

#include <gtest/gtest.h>

#include "bx_player/api/web_url.hpp"
#include "bx_player/content/render/url_policy.hpp"
#include "bx_player/store/store.hpp"

namespace {

using namespace bx_player;
using render::AddressClass;
namespace ip = boost::asio::ip;

TEST(WebUrl, ReadsHostsAndPathsAsABrowserDoes) {
  struct Case {
    std::string text;
    // No value stands for a URL without an origin, as with data:, where everything after the
    // scheme is the path.
    std::optional<std::string> origin;
    std::string path;
  };
  // The numeric hosts all come to 127.0.0.1. 2130706433 is 127 * 2^24 + 1; in 0x7f.1 the last part
  // fills the remaining three bytes; 0177 is octal for 127. An encoded dot counts as a dot, so
  // /api/player/%2e%2e/x climbs one level to /api/x. Default ports (443 for https and wss) drop
  // out of the origin, and 8080 stays.
  const std::vector<Case> cases = {
      {"http://2130706433/x", "http://127.0.0.1", "/x"},
      {"http://0x7f.1/", "http://127.0.0.1", "/"},
      {"http://0177.0.0.1", "http://127.0.0.1", "/"},
      {"HTTPS://Example.COM:443/a/../b", "https://example.com", "/b"},
      {"https://h/api/player/%2e%2e/x", "https://h", "/api/x"},
      {"https://h/api/player/.%2E/x?q=1", "https://h", "/api/x"},
      {"http://[::FFFF:10.0.0.1]:8080/", "http://[::ffff:a00:1]:8080", "/"},
      {"https:\\\\h\\a", "https://h", "/a"},
      {"  https://h/a\t", "https://h", "/a"},
      {"wss://h:443", "wss://h", "/"},
      {"data:text/plain,hi", std::nullopt, "text/plain,hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = api::parse_web_url(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->origin(), c.origin);
    // The path is kept apart from the query, so the case ending in ?q=1 still expects /api/x.
    EXPECT_EQ(url->path, c.path);
  }
  // Each of these gives no URL at all: no scheme, no host, a port above 65535 or with a letter in
  // it, a space in the host, five address parts, or a part above 255.
  for (std::string bad : {"", "example.com", "/path", "https://", "http://h:99999/", "http://h:8x/", "http://a b/",
                          "http://1.2.3.4.5/", "http://256.0.0.1/"}) {
    EXPECT_FALSE(api::parse_web_url(bad)) << bad;
  }
}

TEST(WebUrl, ServerAddressesStillNormaliseTheSameWay) {
  // A server address may come without a scheme and then gets https. The host is put in small
  // letters, and the default port and the trailing slash go, so one server has one spelling.
  EXPECT_EQ(store::normalize_server_url("Example.com:443/api/"), "https://example.com/api");
  EXPECT_EQ(store::normalize_server_url("http://[::1]:80/a/./b/../c"), "http://[::1]/a/c");
  EXPECT_EQ(store::normalize_server_url("ftp://h"), std::nullopt);
}

TEST(ListedSourceMatch, ComparesOrigins) {
  struct Case {
    std::string url;
    std::vector<std::string> sources;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"http://10.0.0.5/feed", {}, false},
      {"http://10.0.0.5/feed", {"10.0.0.5", "", "not a url"}, false},
      {"http://10.0.0.5/feed", {"http://10.0.0.5:80/other"}, true},
      {"http://10.0.0.5:80/feed", {"http://10.0.0.5"}, true},
      {"http://10.0.0.5:8080/feed", {"http://10.0.0.5"}, false},
      {"https://10.0.0.5/feed", {"http://10.0.0.5"}, false},
      {"http://10.0.0.5/feed", {"http://user:pw@10.0.0.5/x?y#z"}, true},
      {"http://10.0.0.5/", {"http://167772165/"}, true},  // the same address written as a number
      {"http://cam.local/", {"https://other", "http://CAM.local/live"}, true},
  };
  for (const auto& c : cases) {
    auto url = api::parse_web_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(render::listed_source_match(*url, c.sources), c.expected) << c.url;
  }
  // A data: URL has no origin, so it does not match even an entry with the very same text. Two
  // missing origins must not count as equal.
  auto opaque = api::parse_web_url("data:x");
  EXPECT_FALSE(render::listed_source_match(*opaque, {"data:x"}));
}

TEST(AddressClasses, ByHost) {
  struct Case {
    std::string url;
    AddressClass expected;
  };
  const std::vector<Case> cases = {
      {"https://192.168.1.20/", AddressClass::venue},
      {"https://[fe80::1]/", AddressClass::venue},
      {"https://[::ffff:10.0.0.1]/", AddressClass::venue},
      {"https://printer.local/", AddressClass::venue},
      {"https://localhost./", AddressClass::loopback},
      {"https://APP.LOCALHOST/", AddressClass::loopback},
      {"https://0.1.2.3/", AddressClass::unusable},
      {"https://239.1.1.1/", AddressClass::unusable},
      {"https://[2001:db8::1]/", AddressClass::unusable},
      {"https://192.0.2.1/", AddressClass::public_},
      {"https://100.63.0.1/", AddressClass::public_},
      {"https://100.64.0.1/", AddressClass::venue},
      {"https://100.200.0.1/", AddressClass::venue},
      {"https://local/", AddressClass::public_},
      {"https://2130706433/", AddressClass::loopback},
      {"https://0x7f.1/", AddressClass::loopback},
      {"https://172.15.0.1/", AddressClass::public_},
      {"https://172.16.0.1/", AddressClass::venue},
      {"https://172.31.255.255/", AddressClass::venue},
      {"https://192.0.0.8/", AddressClass::unusable},
      {"https://198.19.1.1/", AddressClass::unusable},
      {"https://169.254.169.254/", AddressClass::venue},
      {"https://[::]/", AddressClass::unusable},
      {"https://[::1]/", AddressClass::loopback},
      {"https://[::127.0.0.1]/", AddressClass::loopback},
      {"https://[64:ff9b::10.1.2.3]/", AddressClass::venue},
      {"https://[ff02::1]/", AddressClass::unusable},
      {"https://[fd00::1]/", AddressClass::venue},
      {"https://[feff::1]/", AddressClass::venue},
      {"https://[2606:4700::1]/", AddressClass::public_},
      {"https://example.com/", AddressClass::public_},
  };
  for (const auto& c : cases) {
    auto url = api::parse_web_url(c.url);
    ASSERT_TRUE(url) << c.url;
    // Only the host decides here. An ordinary name such as example.com comes out public_, and the
    // addresses it resolves to are judged separately by judge_addresses.
    EXPECT_EQ(render::classify_host(*url), c.expected) << c.url;
  }
}

TEST(CheckUrl, RefusesByTheRules) {
  const std::optional<std::string> server = "https://api.example.com";
  struct Case {
    std::string url;
    // No code means the URL passes and check_url hands back the parsed WebUrl. Otherwise both the
    // code and the message must match exactly.
    std::optional<std::string> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a url", "bad_url", "Not a URL."},
      {"ftp://files.example.com/x", "refused", "The ftp: scheme is not fetched."},
      {"https://user@cdn.example.com/", "refused", "Credentials in URLs are not sent."},
      {"https://:pw@cdn.example.com/", "refused", "Credentials in URLs are not sent."},
      {"http://cdn.example.com/a", "refused", "Plain http is only fetched from the server."},
      {"https://cdn.example.com/a", std::nullopt, ""},
      {"https://api.example.com:443/anything", std::nullopt, ""},
      {"http://api.example.com/x", "refused", "Plain http is only fetched from the server."},
      {"https://10.0.0.5/x", "venue", "Addresses on the venue network are fetched only for sources the server lists."},
      {"https://10.0.0.9/x", std::nullopt, ""},  // listed below
      {"https://127.1/x", "loopback", "This device's own addresses are not fetched."},
      {"https://0x7f000001/x", "loopback", "This device's own addresses are not fetched."},
      {"https://224.0.0.1/x", "bad_address", "That address cannot be fetched."},
  };
  for (const auto& c : cases) {
    auto result = render::check_url(c.url, server, {"https://10.0.0.9/feed"});
    SCOPED_TRACE(c.url);
    if (!c.code) {
      EXPECT_TRUE(std::holds_alternative<api::WebUrl>(result));
    } else {
      ASSERT_TRUE(std::holds_alternative<render::UrlVerdict>(result));
      EXPECT_EQ(std::get<render::UrlVerdict>(result), (render::UrlVerdict{*c.code, c.message}));
    }
  }
  // Plain http is fine on the server's own origin.
  EXPECT_TRUE(std::holds_alternative<api::WebUrl>(render::check_url("http://10.1.1.1:8080/x", "http://10.1.1.1:8080")));
}

TEST(CheckPictureUrl, OnlyFromTheServer) {
  const std::optional<std::string> server = "https://api.example.com/base";
  struct Case {
    std::string url;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"  /media/p.jpg ", std::nullopt},
      {"https://API.EXAMPLE.COM.:8443/p.jpg", std::nullopt},
      {"https://cdn.example.com/p.jpg", "not_server"},
      {"http://cdn.example.com/p.jpg", "refused"},
      {"https://192.168.0.2/p.jpg", "venue"},
      {"https://localhost/p.jpg", "loopback"},
      {"//api.example.com/p.jpg", "bad_url"},
  };
  for (const auto& c : cases) {
    auto result = render::check_picture_url(c.url, server);
    SCOPED_TRACE(c.url);
    if (!c.code) {
      EXPECT_TRUE(std::holds_alternative<api::WebUrl>(result));
    } else {
      ASSERT_TRUE(std::holds_alternative<render::UrlVerdict>(result));
      EXPECT_EQ(std::get<render::UrlVerdict>(result).code, *c.code);
    }
  }
  // check_picture_url takes no list of sources, so its venue message leaves out the exception that
  // check_url mentions.
  auto venue = std::get<render::UrlVerdict>(render::check_picture_url("https://10.0.0.1/p", server));
  EXPECT_EQ(venue.message, "Addresses on the venue network are not fetched.");
  // Without a server even a well-formed https URL ends in bad_url, with a message of its own.
  auto none = std::get<render::UrlVerdict>(render::check_picture_url("https://api.example.com/p", std::nullopt));
  EXPECT_EQ(none, (render::UrlVerdict{"bad_url", "No server to fetch from."}));
}

TEST(CheckingResolver, EveryAddressMustBePublicUnlessTheNameIsAllowed) {
  // Endpoints are built from numeric addresses, so judge_addresses can be tried without a name
  // lookup. The port is 0 because only the address matters to these verdicts.
  auto ep = [](const char* a) { return ip::tcp::endpoint(ip::make_address(a), 0); };
  auto venue = render::judge_addresses("feed.example", {ep("10.0.0.5")});
  ASSERT_TRUE(std::holds_alternative<render::AddrRefused>(venue));
  EXPECT_EQ(std::get<render::AddrRefused>(venue).code, "venue");
  EXPECT_EQ(std::get<render::AddrRefused>(venue).text(),
            "feed.example resolves to an address that is not fetched (venue)");
  // One refused address spoils the whole answer, even after a public one. The code names the class
  // of the refused address, here ::1 and so loopback.
  auto mixed = render::judge_addresses("mixed.example", {ep("93.184.216.34"), ep("::1")});
  ASSERT_TRUE(std::holds_alternative<render::AddrRefused>(mixed));
  EXPECT_EQ(std::get<render::AddrRefused>(mixed).code, "loopback");
  auto fine = render::judge_addresses("ok.example", {ep("93.184.216.34")});
  EXPECT_TRUE(std::holds_alternative<std::vector<ip::tcp::endpoint>>(fine));

  // The allowance is kept outside the test and acts on later calls, so the refusal of feed.example
  // above has to be checked before this line. The capitals in FEED.example show that the name is
  // matched without regard to case.
  render::allow_host(*api::parse_web_url("https://FEED.example/"));
  EXPECT_TRUE(std::holds_alternative<std::vector<ip::tcp::endpoint>>(
      render::judge_addresses("feed.example", {ep("10.0.0.5")})));

  // A real lookup of this computer's own name is refused.
  auto own = render::check_address("localhost");
  // check_address gives a plain string when the lookup itself failed. That says nothing about the
  // rules, so the test is skipped.
  if (std::holds_alternative<std::string>(own)) GTEST_SKIP() << "no resolver: " << std::get<std::string>(own);
  ASSERT_TRUE(std::holds_alternative<render::AddrRefused>(own));
  EXPECT_EQ(std::get<render::AddrRefused>(own).code, "loopback");
}

}  // namespace
