// A page of the shell's content in the real web view (WebKitGTK on a display
// of its own) sending requests with bodies to a host of the venue, in network
// namespaces: the test program itself runs in one screen's namespace, the
// venue host in another on the same bridge. A JSON POST, a PUT and a DELETE
// (each preceded by the engine's CORS preflight) and a 216 KB POST all arrive
// whole, and the host's CORS answer reaches the page; requests to an address
// of this computer are still refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "brastelline_desktop/platform/content_proxy.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "support/display.hpp"
#include "support/fake_cloud.hpp"
#include "support/venue_lan.hpp"
#include "wall/lan/netns.hpp"

namespace bp = brastelline_desktop::platform;
using bx_player::testing::Recorded;

namespace {

// The page: each request's outcome lands in window.__r under its name.
const char* kVenuePage = R"(<!doctype html><html><body><script>
var q = new URLSearchParams(location.search);
var venue = q.get("venue"), own = q.get("own");
var big = "";
for (var i = 0; big.length < 216 * 1024; i++) big += ("0000000" + i).slice(-7) + "\n";
window.__r = {};
function go(name, url, init) {
  fetch(url, init).then(function (r) {
    return r.text().then(function (t) {
      window.__r[name] = { status: r.status, body: t, venue: r.headers.get("X-Venue") };
    });
  }, function (e) { window.__r[name] = { error: String(e) }; });
}
go("json", venue + "/json", { method: "POST", headers: { "Content-Type": "application/json" },
                              body: JSON.stringify({ screen: "lobby", n: 1 }) });
go("put", venue + "/put", { method: "PUT", headers: { "Content-Type": "application/json" }, body: '{"put":true}' });
go("delete", venue + "/delete", { method: "DELETE" });
go("big", venue + "/big", { method: "POST", body: big });
go("own_json", own + "/json", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
go("own_simple", own + "/simple", { method: "POST", body: "x" });
</script></body></html>)";

// Moves the calling thread into a namespace, and back when it goes. Threads
// and processes it starts meanwhile stay in the namespace.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

TEST(ContentProxyPage, RequestsWithBodiesReachTheVenueWholeAndThisComputerStaysRefused) {
  if (auto problem = bx_test::ensure_display()) GTEST_SKIP() << "no display: " << *problem;
  bx_test::NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  InNamespace inside(lab.name(1));
  ASSERT_TRUE(inside.entered()) << "could not enter the screen's namespace";

  auto venue = bd_test::cors_venue_host(lab.name(2), lab.address(2));
  ASSERT_TRUE(venue) << "the venue host did not listen";
  // A server on this computer's own address on the venue network.
  auto own = bd_test::cors_venue_host(lab.name(1), lab.address(1));
  ASSERT_TRUE(own);

  const std::string page = kVenuePage;
  bp::GtkPlatform app;
  ASSERT_TRUE(app.register_scheme("bx-asset", [&page](bp::SchemeRequest, bp::SchemeResponder responder) {
    bp::SchemeResponse r;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = page;
    responder.respond(std::move(r));
  }).ok());

  std::optional<bp::Json> results;
  std::thread scenario([&] {
    bp::WindowOptions o;
    o.label = "player";
    o.page = bp::Page::external("http://bx-asset.localhost/host/venue.html?venue=" + venue->base_url() +
                                "&own=" + own->base_url());
    o.width = 320;
    o.height = 240;
    if (app.create_window(o).ok()) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        auto r = app.evaluate("player", "Object.keys(window.__r || {}).length === 6 ? window.__r : '__pending'");
        if (r && !(r->is_string() && *r == "__pending")) {
          results = *r;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    app.exit(0);
  });
  app.run();
  scenario.join();
  ASSERT_TRUE(results) << "the page's requests did not all end";
  const auto& r = *results;

  // Each answer reached the page, the host's exposed header with it.
  struct Case {
    const char* name;
    const char* body;
  };
  for (const Case& c : {Case{"json", "got POST 24"}, Case{"put", "got PUT 12"}, Case{"delete", "got DELETE 0"},
                        Case{"big", "got POST 221184"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r[c.name].value("status", 0), 200) << r[c.name].dump();
    EXPECT_EQ(r[c.name].value("body", ""), c.body) << r[c.name].dump();
    EXPECT_EQ(r[c.name].value("venue", ""), "yes") << r[c.name].dump();
  }
  // This computer stays out of the pages' reach, preflighted or not.
  EXPECT_TRUE(r["own_json"].contains("error")) << r["own_json"].dump();
  EXPECT_TRUE(r["own_simple"].contains("error")) << r["own_simple"].dump();
  EXPECT_EQ(own->requests().size(), 0u);

  // What the host received: each preflight, then each request with its body whole.
  std::map<std::string, Recorded> seen;
  for (const auto& got : venue->requests()) {
    seen.emplace(got.method + " " + got.path, got);
    for (const auto& [name, value] : got.headers) {
      EXPECT_NE(name, "proxy-authorization") << got.method << " " << got.path;
      EXPECT_EQ(value.find(app.content_proxy()->credentials_for("player").password), std::string::npos) << name;
    }
  }
  for (const auto& [path, method] : {std::pair{"/json", "POST"}, std::pair{"/put", "PUT"}, std::pair{"/delete", "DELETE"}}) {
    SCOPED_TRACE(path);
    auto preflight = seen.find(std::string("OPTIONS ") + path);
    ASSERT_NE(preflight, seen.end());
    EXPECT_EQ(preflight->second.header("access-control-request-method"), method);
    EXPECT_EQ(preflight->second.header("origin"), "http://bx-asset.localhost");
    EXPECT_NE(seen.find(std::string(method) + " " + path), seen.end());
  }
  EXPECT_EQ(seen["POST /json"].body, R"({"screen":"lobby","n":1})");
  EXPECT_EQ(seen["POST /json"].header("content-type"), "application/json");
  EXPECT_EQ(seen["PUT /put"].body, R"({"put":true})");
  EXPECT_EQ(seen["DELETE /delete"].body, "");
  EXPECT_TRUE(seen["POST /big"].body == bd_test::numbered_lines(216 * 1024)) << "the 216 KB body arrived as " << seen["POST /big"].body.size()
                                                    << " other bytes";
}

}  // namespace
