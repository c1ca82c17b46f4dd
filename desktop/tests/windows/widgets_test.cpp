// Where the player's views may go and how widget media requests are decided.
#include "brastelline_desktop/windows/widgets.hpp"

#include <gtest/gtest.h>

#include "brastelline_desktop/windows/ext_scheme.hpp"
#include "brastelline_desktop/platform/headless_platform.hpp"
#include "bx_player/base/log.hpp"

namespace bd = brastelline_desktop;
namespace w = brastelline_desktop::widgets;

namespace {

// Checks the rules for where the player's views may go, who gets camera or microphone, and which
// views reach the extension host. Most tests walk a table of inputs and expected answers, with a
// trace that names the failing row. The widget host and the media decider are kept between calls,
// so the tests that set them clear them again. Refusals and media decisions are also checked in
// the log, through a recorder that each such test creates first.
const std::string kHex(64, 'a');
const std::string kExt = "http://bx-ext.localhost/x/" + kHex + "/index.html";

TEST(Widgets, HttpsAuthority) {
  EXPECT_EQ(w::https_authority("https://Cloud.Example.COM/embed?x#y"),
            (std::pair<std::string, std::string>{"cloud.example.com", "/embed?x#y"}));
  EXPECT_EQ(w::https_authority("https://a.example:8443"), (std::pair<std::string, std::string>{"a.example:8443", ""}));
  EXPECT_EQ(w::https_authority("https://a.example?q"), (std::pair<std::string, std::string>{"a.example", "?q"}));
  EXPECT_FALSE(w::https_authority("http://a.example/"));
  EXPECT_FALSE(w::https_authority("HTTPS://a.example/"));
  EXPECT_FALSE(w::https_authority("https:///path"));
  EXPECT_FALSE(w::https_authority("https://user@a.example/"));
}

TEST(Widgets, TheServiceOnThisComputer) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" http://127.0.0.2:9000/api/ ", "http://127.0.0.2:9000"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"https://cloud.example.com", std::nullopt},
      {"http://10.0.0.5:8080", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
      {"not a url", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [server, origin] : cases) {
    SCOPED_TRACE(server.value_or("(none)"));
    EXPECT_EQ(w::local_service_origin(server), origin);
  }
}

TEST(Widgets, NavigationGuardTable) {
  bx_player::log::RecordGuard logs;
  // Only the host is kept, without the spaces and the path and in lower case.
  w::set_widget_host(std::string("  https://Cloud.Example.com/app  "));
  EXPECT_EQ(w::widget_host(), "cloud.example.com");
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"http://bx-asset.localhost/renderer/index.html?v=1", true},
      {"http://bx-asset.localhost", true},
      {"http://bx-asset.localhost?x", true},
      {"blob:http://bx-asset.localhost/1234-5678", true},
      {"http://bx-asset.localhost.evil.example/", false},
      {"http://bx-asset.localhostx/", false},
      {"http://bx-asset.localhost:8080/", false},
      {"blob:http://bx-ext.localhost/1234", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:config", false},
      {kExt, true},
      {kExt + "?x=1", false},
      {kExt + "#f", false},
      {"http://bx-ext.localhost/x/" + std::string(64, 'A') + "/index.html", false},
      {"http://bx-ext.localhost/x/" + std::string(63, 'a') + "/index.html", false},
      {"http://bx-ext.localhost/x/" + kHex + "/index.html/", false},
      {"https://cloud.example.com/embed/youtube", true},
      {"https://cloud.example.com/embed/youtube?v=abc", true},
      {"https://CLOUD.example.com/embed/youtube#t", true},
      {"https://other.example.com/embed/youtube", false},
      {"https://www.youtube.com/embed/youtube", false},
      {"https://www.youtube.com/embed/abc?autoplay=1", true},
      {"https://www.youtube-nocookie.com/embed/abc", true},
      {"https://www.youtube.com/watch?v=abc", false},
      {"https://me@www.youtube.com/embed/abc", false},
      {"http://www.youtube.com/embed/abc", false},
      {"https://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Both guards must give the same answer for each row.
    EXPECT_EQ(bd::on_player_navigation(c.address), c.allowed);
    EXPECT_EQ(bd::on_zones_navigation(c.address), c.allowed);
  }
  EXPECT_TRUE(logs.recorder().contains(bx_player::log::Level::warn, "zones: navigation refused: about:config"));
  // The address is 320 characters long (20 and 300), but the log keeps the first 120. The check
  // with 121 characters proves the cut.
  std::string long_address = "https://example.com/" + std::string(300, 'p');
  EXPECT_FALSE(bd::on_player_navigation(long_address));
  EXPECT_TRUE(logs.recorder().contains("zones: navigation refused: " + long_address.substr(0, 120)));
  EXPECT_FALSE(logs.recorder().contains(long_address.substr(0, 121)));

  // A plain-http server records no widget host: its embed page is refused everywhere.
  w::set_widget_host(std::string("http://cloud.example.com"));
  // The plain-http server also clears the host recorded before it, so cloud.example.com no longer
  // passes.
  EXPECT_FALSE(w::widget_host());
  EXPECT_FALSE(w::is_allowed_embed_host("https://cloud.example.com/embed/youtube"));
  w::set_widget_host(std::nullopt);
  EXPECT_FALSE(w::is_allowed_embed_host("https://cloud.example.com/embed/youtube"));
}

TEST(Widgets, MediaDecisionsAreLogged) {
  bx_player::log::RecordGuard logs;
  // No decider yet: denied.
  EXPECT_FALSE(w::decide_media_permission("http://bx-ext.localhost", true, false));
  EXPECT_TRUE(logs.recorder().contains("media request from http://bx-ext.localhost (camera true, microphone false): denied"));
  // Grants the camera to the extension origin and ignores the microphone flag.
  w::set_media_decider([](const std::string& origin, bool camera, bool) {
    return origin == "http://bx-ext.localhost" && camera;
  });
  EXPECT_TRUE(w::decide_media_permission("http://bx-ext.localhost", true, false));
  EXPECT_TRUE(logs.recorder().contains("(camera true, microphone false): granted"));
  EXPECT_FALSE(w::decide_media_permission("", false, true));
  // The two spaces after "from" are right: the origin between them is empty.
  EXPECT_TRUE(logs.recorder().contains("media request from  (camera false, microphone true): denied"));
  // Takes the decider away again, because the first check of this test relies on there being none.
  w::set_media_decider(nullptr);
}

TEST(Widgets, InstallingTheMediaHandlerTellsThePlayer) {
  bd::platform::HeadlessPlatform app;
  int told = 0;
  // Without a window under that label the installation fails, and the callback must not run.
  EXPECT_FALSE(w::install_media_permission_handler(app, "player", [&] { ++told; }).ok());
  EXPECT_EQ(told, 0);
  bd::platform::WindowOptions o;
  o.label = "player";
  o.page = bd::platform::Page::external("http://bx-asset.localhost/host/waiting.html");
  ASSERT_TRUE(app.create_window(o).ok());
  EXPECT_TRUE(w::install_media_permission_handler(app, "player", [&] { ++told; }).ok());
  // The callback has run by the time the installation returns, and exactly once.
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(w::media_handled());
}

TEST(ExtScheme, OnlyThePlayersViewsReachTheHost) {
  std::vector<std::pair<std::string, std::string>> asked;
  // Notes each request before answering, so an empty `asked` proves that the host was never
  // reached. The views are stored as strings of their own, which stay valid after the call.
  bd::ExtensionHost host = [&](std::string_view method, std::string_view path) {
    asked.emplace_back(method, path);
    return bd::ExtReply{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Referrer-Policy", "no-referrer"}}, "<p>w</p>"};
  };
  struct Case {
    std::string label;
    bool served;
  };
  // Starting with "player" isn't enough: "player-1" and "player-zones" are served, while
  // "player-window" and "player-booth" are refused.
  const Case cases[] = {{"player", true},        {"player-1", true},  {"player-zones", true}, {"player-window", false},
                        {"player-booth", false}, {"setup", false},    {"chtest", false},      {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each row, so that the count of one below belongs to this row alone.
    asked.clear();
    auto r = bd::serve_ext_request(host, "GET", "/x/" + kHex + "/index.html", c.label);
    if (c.served) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "<p>w</p>");
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].second, "/x/" + kHex + "/index.html");
      // Nothing is added to the host's reply.
      EXPECT_EQ(r.headers.size(), 2u);
    } else {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "Not found.");
      // A refused view gets the same reply as a page that isn't found, so the answer doesn't tell
      // the two apart.
      EXPECT_EQ(r.headers, bd::ext_not_found().headers);
    }
  }
  auto fixed = bd::ext_not_found();
  EXPECT_EQ(fixed.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "text/plain; charset=utf-8"},
                               {"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"}}));
  // Without the runtime's host every request is not found.
  EXPECT_EQ(bd::serve_ext_request(nullptr, "GET", "/x/" + kHex + "/index.html", "player").status, 404);

  // Through the platform's handler: the query is not part of the path.
  auto handler = bd::ext_scheme_handler(host);
  bd::platform::SchemeRequest request;
  request.method = "HEAD";
  request.path = "/x/" + kHex + "/index.html";
  request.query = "a=1";
  request.webview_label = "player-zones";
  std::optional<bd::platform::SchemeResponse> got;
  asked.clear();
  // The responder is called before the handler returns, which is why `got` can be checked straight
  // away.
  handler(request, bd::platform::SchemeResponder([&](bd::platform::SchemeResponse r) { got = std::move(r); }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  ASSERT_EQ(asked.size(), 1u);
  // The method passes through as HEAD, and the query "a=1" is gone from the path.
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"HEAD", "/x/" + kHex + "/index.html"}));
}

}  // namespace
