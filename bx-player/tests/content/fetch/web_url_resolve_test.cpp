// References read against a base URL as a browser follows a link: the
// relative forms a playlist or a redirect uses, dot segments, queries and
// what is dropped (fragments) or kept (the base's host and port).

#include <gtest/gtest.h>

#include "bx_player/api/web_url.hpp"

namespace web_url_resolve_cases {

namespace api = bx_player::api;

TEST(WebUrlResolve, RelativeReferencesAgainstABase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* href;
  };
  const Case cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "g?y?z", "http://a/b/c/g?y?z"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "%2e%2E/g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "g h", "http://a/b/c/g%20h"},
      {"http://a/b/c/d;p?q", "g\\h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "https://x/y", "https://x/y"},
      {"http://a:8080/x/y", "z?k=v w", "http://a:8080/x/z?k=v%20w"},
      {"https://[::1]:9/x/", "seg_1.ts?token=t", "https://[::1]:9/x/seg_1.ts?token=t"},
  };
  for (const auto& c : cases) {
    auto base = api::parse_web_url(c.base);
    ASSERT_TRUE(base) << c.base;
    auto got = api::resolve_web_url(*base, c.reference);
    ASSERT_TRUE(got) << c.reference;
    EXPECT_EQ(got->href(), c.href) << c.base << " + \"" << c.reference << "\"";
    // What a relative reference resolves to reads back the same when parsed whole.
    auto again = api::parse_web_url(got->href());
    ASSERT_TRUE(again) << got->href();
    EXPECT_EQ(again->href(), got->href());
  }
}

TEST(WebUrlResolve, ABaseWithoutHostsTakesNoRelativeReference) {
  auto base = api::parse_web_url("mailto:someone@example.net");
  ASSERT_TRUE(base);
  EXPECT_FALSE(api::resolve_web_url(*base, "g"));
  auto absolute = api::resolve_web_url(*base, "http://x/");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->href(), "http://x/");
}

}  // namespace web_url_resolve_cases
