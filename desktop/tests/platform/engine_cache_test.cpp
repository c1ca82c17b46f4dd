// The engine under the real platform keeps no copy of a file that no document
// shows any more: a screen reloads its page and changes its pictures for
// weeks, and each picture a page let go of would otherwise stay in the web
// process. A picture served as the cache serves its files (through a scheme
// of the shell's, kept for a year, immutable) is fetched again by the next
// document once the first is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "brastelline_desktop/platform/platform.hpp"
#include "harness.hpp"
#include "support/screen.hpp"

namespace bx_test {
namespace {

using namespace brastelline_desktop::platform;

// The page shows the picture; its width once it has it.
const char* kPictureWidth =
    "(function () { var i = document.getElementById('pic'); return i && i.complete ? i.naturalWidth : null; })()";

TEST(EngineCache, APictureNoDocumentShowsIsFetchedAgainByTheNextDocument) {
  std::string why;
  auto harness = make_gtk_harness(why);
  if (!harness) GTEST_SKIP() << "no display for the GTK platform: " << why;
  auto& p = harness->platform();
  const std::string picture = bd_test::png_bytes(bd_test::Screen::filled(64, 32, {200, 40, 40}));
  std::atomic<int> fetched{0};
  ASSERT_TRUE(p.register_scheme("bx-pics", [&fetched, picture](SchemeRequest request, SchemeResponder responder) {
                 SchemeResponse r;
                 if (request.path == "/pic.png") {
                   ++fetched;
                   r.headers = {{"Content-Type", "image/png"},
                                {"Cache-Control", "private, max-age=31536000, immutable"}};
                   r.body = picture;
                 } else {
                   r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                   r.body = request.path == "/page.html" ? "<!doctype html><body><img id=\"pic\" src=\"/pic.png\"></body>"
                                                         : "<!doctype html><body></body>";
                 }
                 responder.respond(std::move(r));
               }).ok());
  const std::string page = "http://bx-pics.localhost/page.html", blank = "http://bx-pics.localhost/blank.html";
  auto shown = [&](const char* label) {
    for (int i = 0; i < 400; ++i) {
      auto r = harness->evaluate(label, kPictureWidth);
      if (r && r->is_number()) return r->get<int>();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
  };
  harness->run_scenario([&] {
    WindowOptions o;
    o.label = "player";
    o.page = Page::external(page);
    o.width = 320;
    o.height = 180;
    o.background = Rgba{0, 0, 0, 255};
    auto made = p.create_window(o);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(harness->wait_address("player", page));
    ASSERT_EQ(shown("player"), 64);
    // The document goes, and the picture with it; the next one shows it again.
    ASSERT_TRUE(p.navigate("player", blank).ok());
    ASSERT_TRUE(harness->wait_address("player", blank));
    // The engine lets go of what no document holds once it is idle again.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(p.navigate("player", page).ok());
    ASSERT_TRUE(harness->wait_address("player", page));
    ASSERT_EQ(shown("player"), 64);
  });
  EXPECT_EQ(fetched.load(), 2) << "the engine kept the picture of a document that is gone";
}

}  // namespace
}  // namespace bx_test
