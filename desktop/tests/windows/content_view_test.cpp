// The shell's local content in the real web view (WebKitGTK on a display of
// its own): origins of the page, a frame and a worker, ranged replies, a video
// made here playing and seeking from the cache, the Origin a cross-origin
// fetch carries, and the proxy's refusals (no token, another view's route).
// The frame is an extension page the shell serves from the shared content
// cache (ContentSlot over ext::serve), as the program does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "brastelline_desktop/windows/assets.hpp"
#include "brastelline_desktop/host/content.hpp"
#include "brastelline_desktop/host/shared.hpp"
#include "brastelline_desktop/windows/widgets.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/ext/ext.hpp"
#include "brastelline_desktop/windows/ext_scheme.hpp"
#include "brastelline_desktop/platform/content_proxy.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "support/display.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop;
namespace bp = brastelline_desktop::platform;

namespace {

// The page runs its checks on load and gathers the answers in window.__t, which the tests poll.
// @HEX@ is replaced in SetUp by the frame document's digest. The fetch to the extension host
// reports "sent" on success and failure alike, because the test cares about the request that
// arrives and the Origin it carries, not about the reply.
const char* kPage = R"(<!doctype html><html><body>
<iframe id="f" src="http://bx-ext.localhost/x/@HEX@/index.html"></iframe>
<video id="v" src="/a/clip.mp4" muted preload="auto"></video>
<script>
window.__t = { origin: location.origin };
window.addEventListener("message", function (e) {
  if (e.data && e.data.frame) { window.__t.frame = e.data.frame; window.__t.frameSender = e.origin; }
});
var w = new Worker("/a/worker.js");
w.onmessage = function (e) { window.__t.worker = e.data; };
fetch("/a/data.bin", { headers: { Range: "bytes=10-19" } }).then(function (r) {
  return r.arrayBuffer().then(function (b) {
    window.__t.range = { status: r.status, contentRange: r.headers.get("Content-Range"), length: b.byteLength,
                         first: new Uint8Array(b)[0] };
  });
});
fetch("http://bx-ext.localhost/probe").then(function () { window.__t.ext = "sent"; },
  function () { window.__t.ext = "sent"; });
</script></body></html>)";

// The frame reports its own location.origin; the page also keeps the sender origin the browser
// attaches, so the two can be compared.
const char* kFrame = R"(<!doctype html><script>parent.postMessage({ frame: location.origin }, "*");</script>)";

// Takes the first path that this user may execute. nullopt makes SetUp skip the test instead of
// failing it.
std::optional<std::string> find_ffmpeg() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/ffmpeg";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Speaks to the proxy over a plain socket, as any other program on the computer could. The target
// is a full address, the form a proxy expects, and no Proxy-Authorization is sent. Connection or
// parse errors throw.
unsigned status_without_token(std::uint16_t port) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, "http://bx-asset.localhost/host/zones.html", 11};
  req.set(http::field::host, "bx-asset.localhost");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.result_int();
}

// One request as the scheme handler saw it. Status stays 0 for bx-ext requests, which are noted
// before their reply exists; bx-asset requests are noted once the reply is known.
struct Seen {
  std::string label;
  std::string path;
  std::optional<std::string> origin;
  std::optional<std::string> range;
  int status = 0;
};

class ContentView : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so no test sees app_ptr_ while
    // it is still null. The display has to be there before the platform object is made.
    if (auto problem = bx_test::ensure_display()) GTEST_SKIP() << "no display: " << *problem;
    auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";
    app_holder_ = std::make_unique<bp::GtkPlatform>();
    app_ptr_ = app_holder_.get();
    auto clip = (tmp_ / "clip.mp4").string();
    // Three seconds at 25 frames a second with a keyframe at least every 25 frames, so a seek has
    // a nearby frame to decode from. faststart moves the index to the front of the file, so
    // playback can begin before the end is read.
    std::string command = *ffmpeg + " -v error -y -f lavfi -i testsrc=duration=3:size=160x120:rate=25 "
                          "-pix_fmt yuv420p -c:v libx264 -g 25 -movflags +faststart " + clip;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string data(1024, '\0');
    // Each byte holds its own offset up to 250, so the range starting at 10 must begin with the
    // value 10.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    bx_test::write_file(tmp_ / "data.bin", data);
    bx_test::write_file(tmp_ / "worker.js", "postMessage(self.location.origin);");
    files_["clip.mp4"] = {tmp_ / "clip.mp4", std::string("video/mp4"), std::filesystem::file_size(clip)};
    files_["data.bin"] = {tmp_ / "data.bin", std::string("application/octet-stream"), 1024};
    files_["worker.js"] = {tmp_ / "worker.js", std::string("text/javascript"), 35};
    page_ = kPage;
    // The frame's extension page, in a content cache the shell's content slot serves from.
    const std::string hex = bx_player::api::sha256_hex(kFrame);
    // 5 is the length of "@HEX@". The address must carry the digest of exactly this document,
    // because the cache key below is made from the same hex.
    page_.replace(page_.find("@HEX@"), 5, hex);
    shared_->cache = bx_player::cache::Cache::open(tmp_ / "cache",
                                                   bx_player::cache::download_client("t", std::chrono::seconds(1)));
    // The file is put where the cache expects it and then recorded with its true size, so the
    // extension is served as if it had been downloaded. The cache must be in shared_ before the
    // slot is attached to it.
    bx_test::write_file(shared_->cache->file_path(bx_player::ext::cache_key(hex)), kFrame);
    bx_player::cache::Entry entry;
    entry.bytes = std::string_view(kFrame).size();
    shared_->cache->record(bx_player::ext::cache_key(hex), entry);
    slot_.attach(shared_);

    auto sources = std::make_shared<bd::AssetSources>();
    sources->cached = [this](std::string_view key) -> std::optional<bx_player::cache::CachedFile> {
      auto it = files_.find(std::string(key));
      if (it == files_.end()) return std::nullopt;
      return it->second;
    };
    sources->bundle_dir = tmp_ / "bundles";
    sources->monitor = std::make_shared<bd::LiveMonitorFrames>();
    sources->embedded = [this](std::string_view route) -> std::optional<std::string_view> {
      if (route == "/host/zones.html") return std::string_view(page_);
      return std::nullopt;
    };
    auto assets = bd::asset_scheme_handler([sources] { return sources; });
    // Wraps the real handler to note what passes through. note() has to run before the request is
    // moved on. The responder sits in a shared_ptr so that the callback can be copied without
    // copying the responder.
    ASSERT_TRUE(app().register_scheme("bx-asset", [this, assets](bp::SchemeRequest r, bp::SchemeResponder responder) {
      Seen seen = note(r);
      assets(std::move(r), bp::SchemeResponder([this, seen, responder = std::make_shared<bp::SchemeResponder>(
                                                                  std::move(responder))](bp::SchemeResponse out) mutable {
        // Read before out is moved into respond(). The lock covers just the push, so it is not
        // held while the reply goes out.
        seen.status = out.status;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
        }
        responder->respond(std::move(out));
      }));
    }).ok());
    auto ext = bd::ext_scheme_handler([this](std::string_view method, std::string_view path) {
      return slot_.serve_extension(method, path);
    });
    ASSERT_TRUE(app().register_scheme("bx-ext", [this, ext](bp::SchemeRequest r, bp::SchemeResponder responder) {
      Seen seen = note(r);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      ext(std::move(r), std::move(responder));
    }).ok());
  }

  // The content slot put its media decider in place for the whole process.
  void TearDown() override { bd::widgets::set_media_decider(nullptr); }

  bp::GtkPlatform& app() { return *app_ptr_; }

  // Copies what the tests compare, matching header names without regard to case. It also checks on
  // every request that the view's proxy credentials were taken off before the handler; a header of
  // that name here fails the test.
  Seen note(const bp::SchemeRequest& r) {
    Seen seen;
    seen.label = r.webview_label;
    seen.path = r.address;
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), "origin") == 0) seen.origin = v;
      if (strcasecmp(k.c_str(), "range") == 0) seen.range = v;
      EXPECT_NE(strcasecmp(k.c_str(), "proxy-authorization"), 0);
    }
    return seen;
  }

  // Returns a copy made under the lock, so callers can walk it while handlers still add entries.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Polls a script until it answers something other than "__pending".
  std::optional<bp::Json> poll(const std::string& label, const std::string& script, int ms = 20000) {
    // A failed evaluate counts as "not yet", which covers a window whose page is still loading.
    // Any other answer ends the wait, JSON null included, so a script must return "__pending"
    // itself for as long as it has nothing to say. nullopt means the time ran out.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      auto r = app().evaluate(label, script);
      if (r && !(r->is_string() && *r == "__pending")) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // The GTK loop keeps the test's own thread and the scenario runs on a second one, since it
  // blocks while polling. A failed ASSERT inside the scenario returns from that lambda alone:
  // exit(0) is still reached and the loop ends, but the checks after run() are carried out too.
  // The join keeps the captured locals alive until the scenario is done.
  void run(std::function<void()> scenario) {
    std::thread thread([&] {
      scenario();
      app().exit(0);
    });
    app().run();
    thread.join();
  }

  bx_test::TempDir tmp_;
  std::shared_ptr<bd::Shared> shared_ = std::make_shared<bd::Shared>();
  bd::ContentSlot slot_;
  std::unique_ptr<bp::GtkPlatform> app_holder_;
  bp::GtkPlatform* app_ptr_ = nullptr;
  std::map<std::string, bx_player::cache::CachedFile> files_;
  std::string page_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(ContentView, PagesFramesWorkersAndVideoFromTheCache) {
  run([&] {
    bp::WindowOptions o;
    o.label = "player";
    o.page = bp::Page::external("http://bx-asset.localhost/host/zones.html");
    o.width = 480;
    o.height = 320;
    ASSERT_TRUE(app().create_window(o).ok());
    // Waits for all four answers, which arrive in no fixed order. Testing window.__t first keeps
    // the script from throwing while the page is not there yet.
    auto t = poll("player",
                  "(window.__t && window.__t.worker && window.__t.frame && window.__t.range && window.__t.ext) "
                  "? window.__t : '__pending'");
    ASSERT_TRUE(t) << "the page did not report";
    EXPECT_EQ((*t)["origin"], "http://bx-asset.localhost");
    EXPECT_EQ((*t)["worker"], "http://bx-asset.localhost");
    EXPECT_EQ((*t)["frame"], "http://bx-ext.localhost");
    EXPECT_EQ((*t)["frameSender"], "http://bx-ext.localhost");
    EXPECT_EQ((*t)["range"]["status"], 206);
    EXPECT_EQ((*t)["range"]["contentRange"], "bytes 10-19/1024");
    EXPECT_EQ((*t)["range"]["length"], 10);
    EXPECT_EQ((*t)["range"]["first"], 10);
    auto address = app().current_address("player");
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(*address, "http://bx-asset.localhost/host/zones.html");

    // The video plays, then seeks, from the cache.
    ASSERT_TRUE(app().evaluate("player", "document.getElementById('v').play().catch(function (e) { window.__playError = String(e); }); null").ok());
    // Waits until playback has passed 0.3 s, which shows that frames really advance, and then
    // returns the duration. If play() was rejected it returns the error text instead, which fails
    // the is_number check below and is printed by it.
    auto played = poll("player", "(function () { var v = document.getElementById('v'); "
                                 "return window.__playError ? window.__playError : (v.currentTime > 0.3 ? v.duration : '__pending'); })()");
    ASSERT_TRUE(played) << "the video did not play";
    ASSERT_TRUE(played->is_number()) << played->dump();
    EXPECT_NEAR(played->get<double>(), 3.0, 0.2);
    // The listener is added before currentTime is set, so the event cannot be missed. The video is
    // paused first so that the position stays at 2.2. The closing null gives the script a plain
    // result.
    ASSERT_TRUE(app().evaluate("player", "(function () { var v = document.getElementById('v'); v.pause(); "
                                        "v.addEventListener('seeked', function () { window.__seeked = v.currentTime; }, { once: true }); "
                                        "v.currentTime = 2.2; })(); null").ok());
    // Compared with undefined and not by truth, so that a position of 0 would also count as an
    // answer.
    auto seeked = poll("player", "window.__seeked === undefined ? '__pending' : window.__seeked");
    ASSERT_TRUE(seeked && seeked->is_number()) << "the video did not seek";
    EXPECT_NEAR(seeked->get<double>(), 2.2, 0.1);

    // A route reserved to the monitor is refused to the player's view...
    auto refused = poll("player", "window.__m ? window.__m : (window.__m = '__pending', fetch('/monitor/frame.jpg')"
                                  ".then(function (r) { return r.json().then(function (j) { window.__m = { status: r.status, code: j.code }; }); }), '__pending')");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 404);
    EXPECT_EQ((*refused)["code"], "forbidden");
    // ...and served to the monitor's own view, whose credentials name it.
    bp::WindowOptions m;
    // The same page is loaded again; the label alone makes this view the monitor's.
    m.label = "monitor";
    m.page = bp::Page::external("http://bx-asset.localhost/host/zones.html");
    m.width = 320;
    m.height = 240;
    ASSERT_TRUE(app().create_window(m).ok());
    ASSERT_TRUE(poll("monitor", "window.__t && window.__t.range ? true : '__pending'"));
    // The first poll sets the variable to "__pending" and starts the fetch, and later polls just
    // read the variable, so one request goes out however often the script runs.
    auto frame = poll("monitor", "window.__m ? window.__m : (window.__m = '__pending', fetch('/monitor/frame.jpg')"
                                 ".then(function (r) { window.__m = { status: r.status }; }), '__pending')");
    ASSERT_TRUE(frame);
    // The route is open to this view, but no frame was ever stored, hence 204 and not 200.
    EXPECT_EQ((*frame)["status"], 204);
    // The player's view keeps its own credentials after the monitor's came in.
    auto again = poll("player", "window.__m2 ? window.__m2 : (window.__m2 = '__pending', fetch('/monitor/frame.jpg')"
                                ".then(function (r) { window.__m2 = { status: r.status }; }), '__pending')");
    // This fetch uses a new variable, __m2: __m still holds the first answer, and reusing it would
    // send no second request.
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], 404);

    // Without a view's token the proxy answers 407.
    auto proxy = app().content_proxy();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(status_without_token(proxy->port()), 407u);
  });

  // The answers the pages gave are now checked against what the handlers saw, since a page cannot
  // tell which view label its request arrived under.
  auto all = seen();
  bool clip_served = false;
  bool ext_origin = false;
  bool frame_for_monitor = false;
  for (const auto& s : all) {
    if (s.path.find("/a/clip.mp4") != std::string::npos && (s.status == 200 || s.status == 206)) clip_served = true;
    if (s.path == "http://bx-ext.localhost/probe") ext_origin = s.origin == "http://bx-asset.localhost";
    if (s.path.find("/monitor/frame.jpg") != std::string::npos) {
      // A 204 for this path means the gate let it through, which may happen for the monitor alone.
      // Any other status must belong to the player's refused attempts.
      if (s.status == 204) {
        EXPECT_EQ(s.label, "monitor");
        frame_for_monitor = true;
      } else {
        EXPECT_EQ(s.label, "player");
      }
    }
    EXPECT_TRUE(s.label == "player" || s.label == "monitor") << s.label;
  }
  // One line for each request, printed if a check below fails, to show what the web view did ask
  // for.
  std::string trail;
  for (const auto& s : all) {
    trail += s.label + " " + s.path + " origin=" + s.origin.value_or("-") + " range=" + s.range.value_or("-") + " " +
             std::to_string(s.status) + "\n";
  }
  EXPECT_TRUE(clip_served) << "the video did not come from the cache route:\n" << trail;
  EXPECT_TRUE(ext_origin) << "the fetch to the extension host did not carry the page's origin:\n" << trail;
  EXPECT_TRUE(frame_for_monitor);
}

// A widget's sandboxed frame runs in an opaque origin: what it asks of the
// shell's routes carries "Origin: null" and gets nothing, while the page itself
// is served.
TEST_F(ContentView, ASandboxedFrameGetsNothingOfTheRoutes) {
  run([&] {
    bp::WindowOptions o;
    o.label = "player";
    o.page = bp::Page::external("http://bx-asset.localhost/host/zones.html");
    o.width = 480;
    o.height = 320;
    ASSERT_TRUE(app().create_window(o).ok());
    // Waiting for the range answer makes sure that the page's own request for data.bin has been
    // made before the frame asks for the same file.
    ASSERT_TRUE(poll("player", "(window.__t && window.__t.range) ? true : '__pending'")) << "the page did not load";
    const std::string frame =
        "<script>fetch('http://bx-asset.localhost/a/data.bin').then(function (r) {"
        " parent.postMessage({ sandboxed: { status: r.status, origin: self.origin } }, '*'); },"
        " function (e) { parent.postMessage({ sandboxed: { error: String(e), origin: self.origin } }, '*'); });</script>";
    // The listener is in place before the frame is added, so its message cannot be lost.
    // allow-scripts without allow-same-origin is what makes the origin opaque. Dumping the markup
    // as JSON turns it into a quoted script string, with its inner quotes escaped.
    std::string script =
        "window.addEventListener('message', function (e) { if (e.data && e.data.sandboxed) window.__s = e.data.sandboxed; });"
        "var f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-scripts');"
        "f.srcdoc = " + bp::Json(frame).dump() + "; document.body.appendChild(f); null";
    ASSERT_TRUE(app().evaluate("player", script).ok());
    auto got = poll("player", "window.__s ? window.__s : '__pending'");
    ASSERT_TRUE(got) << "the sandboxed frame did not report";
    EXPECT_EQ((*got)["origin"], "null") << got->dump();
    // The frame can read this status because the reply allows any origin, 404s included. Without
    // that header the fetch would be rejected and the error branch would answer.
    EXPECT_EQ((*got)["status"], 404) << got->dump();
  });
  int refused = 0, served = 0;
  for (const auto& s : seen()) {
    if (s.path.find("/a/data.bin") == std::string::npos) continue;
    // A request without an Origin header holds nullopt, which does not equal "null", so the page's
    // own same-origin fetch is counted as served.
    if (s.origin == "null") {
      EXPECT_EQ(s.status, 404);
      ++refused;
    } else {
      ++served;
    }
  }
  // Exactly one, so the frame's request reached the handler and was refused there, not stopped
  // earlier in the browser.
  EXPECT_EQ(refused, 1);
  EXPECT_GE(served, 1);  // the page's own ranged fetch
}

// The web views reach the service directly when it runs on this computer,
// and no other address of this computer: a page's picture from another
// loopback server goes to the content proxy, which refuses it.
TEST_F(ContentView, OnlyTheServiceOnThisComputerIsReachedDirectly) {
  // Two servers on the same computer with the same route; they differ in address, and just the
  // first is named to the platform as the service.
  bx_player::testing::FakeCloud service, internal;
  for (auto* server : {&service, &internal}) {
    server->route("GET", "/pic", [](const bx_player::testing::Recorded&) {
      return bx_player::testing::Reply::text(200, "not a picture", "image/png");
    });
  }
  // Set before the window is created, so the view has the exception from its first request on.
  app().set_local_service(service.base_url());
  run([&] {
    bp::WindowOptions o;
    o.label = "player";
    o.page = bp::Page::external("http://bx-asset.localhost/host/zones.html");
    o.width = 480;
    o.height = 320;
    ASSERT_TRUE(app().create_window(o).ok());
    ASSERT_TRUE(poll("player", "(window.__t && window.__t.range) ? true : '__pending'")) << "the page did not load";
    // The body is no real picture, so even a delivered reply ends in onerror. Both events
    // therefore set the same flag, which means "finished" and not "loaded"; whether a server was
    // reached is read from its own count.
    std::string script = "window.__p = {}; [['service', " + bp::Json(service.base_url() + "/pic").dump() + "], ['internal', " +
                         bp::Json(internal.base_url() + "/pic").dump() +
                         "]].forEach(function (p) { var i = new Image(); i.onload = i.onerror = function () { "
                         "window.__p[p[0]] = true; }; i.src = p[1]; document.body.appendChild(i); }); null";
    ASSERT_TRUE(app().evaluate("player", script).ok());
    ASSERT_TRUE(poll("player", "(window.__p.service && window.__p.internal) ? true : '__pending'"))
        << "the pictures did not finish";
  });
  // One request at the service shows that the direct way works. Without it, the zero below could
  // just mean that no picture was asked for at all.
  EXPECT_EQ(service.count("/pic"), 1u);
  EXPECT_EQ(internal.count("/pic"), 0u) << "another server of this computer was reached past the proxy";
}

}  // namespace
