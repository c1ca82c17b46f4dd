// Fetches of a 1 KB file from a page in the real web view: through the shell's
// content proxy ("http://bx-asset.localhost/a/...") against a plain loopback
// server serving the same bytes in the same run. 1,000 sequential fetches each,
// in ten rounds of 100 that take turns, and 100 parallel ones each; prints
// milliseconds per fetch and the ratios.
// Aim: a sequential fetch through the proxy takes at most 1.10 times as long
// as one from the plain loopback server (the median of the rounds' ratios).
//
//   xvfb-run -a build/bin/bx_content_proxy_bench      (needs a display)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aims.hpp"
#include "brastelline_desktop/windows/assets.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "bx_player/content/httpserver.hpp"

namespace bd = brastelline_desktop;
namespace bp = brastelline_desktop::platform;
namespace fs = std::filesystem;

namespace {

// The page times both servers with the same code and leaves its outcome in window.__result: the
// string "__pending" while it runs, then an object with either the figures or an error. The
// counter `seen` gives each fetch a URL of its own, which together with no-store keeps cached
// answers out of the timing. Each origin first gets 50 sequential and 10 parallel fetches that
// aren't counted. A round's ratio is proxy time over plain time, so 110 ms against 100 ms gives
// 1.10.
const char* kPage = R"(<!doctype html><html><body><script>
var seen = 0;
async function sequential(base, count) {
  var url = base + "/a/one";
  var t0 = performance.now();
  for (var i = 0; i < count; i++) {
    var r = await fetch(url + "?s=" + (seen++), { cache: "no-store" });
    await r.arrayBuffer();
  }
  return performance.now() - t0;
}
async function parallel(base, count) {
  var url = base + "/a/one";
  var t0 = performance.now();
  var all = [];
  for (var j = 0; j < count; j++) {
    all.push(fetch(url + "?p=" + (seen++), { cache: "no-store" }).then(function (r) { return r.arrayBuffer(); }));
  }
  await Promise.all(all);
  return performance.now() - t0;
}
// Ten rounds of 100 sequential fetches from each, taking turns which goes
// first, so that both meet the same moment of a shared machine.
window.__bench = function (direct) {
  window.__result = "__pending";
  (async function () {
    var origin = location.origin;
    await sequential(origin, 50); await sequential(direct, 50);
    await parallel(origin, 10); await parallel(direct, 10);
    var proxy = { sequential_ms: 0, parallel_ms: 0 }, plain = { sequential_ms: 0, parallel_ms: 0 }, ratios = [];
    for (var round = 0; round < 10; round++) {
      var a, b;
      if (round % 2 === 0) { a = await sequential(origin, 100); b = await sequential(direct, 100); }
      else { b = await sequential(direct, 100); a = await sequential(origin, 100); }
      proxy.sequential_ms += a; plain.sequential_ms += b; ratios.push(a / b);
    }
    proxy.parallel_ms = await parallel(origin, 100);
    plain.parallel_ms = await parallel(direct, 100);
    window.__result = { proxy: proxy, plain: plain, ratios: ratios };
  })().catch(function (e) { window.__result = { error: String(e) }; });
};
</script></body></html>)";

}  // namespace

// The main thread runs the app's loop, while a second thread opens the window, starts the page's
// script, polls for its result and ends the loop through app.exit.
int main() {
  if (auto problem = bp::GtkPlatform::display_problem()) {
    std::fprintf(stderr, "no display (%s): run it under xvfb-run\n", problem->c_str());
    return 1;
  }
  // The process id keeps two runs at the same time from sharing, and deleting, one directory.
  fs::path dir = fs::temp_directory_path() / ("bx-proxy-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string bytes(1024, 'x');
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // server can open it.
  std::ofstream(dir / "one", std::ios::binary) << bytes;

  // The plain loopback server: the same bytes from the same streaming server.
  bx_player::httpserver::Options options;
  options.address = "127.0.0.1";
  // The request is ignored: any path or query gets the file, opened anew each time. The page comes
  // from another origin, so without the Access-Control-Allow-Origin header its script couldn't
  // read these replies.
  auto started = bx_player::httpserver::Server::start(options, [&](const bx_player::httpserver::Request&) {
    bx_player::httpserver::Reply r;
    r.headers = {{"Content-Type", "application/octet-stream"}, {"Access-Control-Allow-Origin", "*"}};
    r.file = bx_player::httpserver::FileSpan{bx_player::httpserver::OpenFile::open((dir / "one").string()), 0, 1024};
    return r;
  });
  if (auto* error = std::get_if<std::string>(&started)) {
    std::fprintf(stderr, "plain server: %s\n", error->c_str());
    return 1;
  }
  auto plain = std::get<std::shared_ptr<bx_player::httpserver::Server>>(started);
  std::string direct = "http://127.0.0.1:" + std::to_string(plain->port());

  bp::GtkPlatform app;
  auto sources = std::make_shared<bd::AssetSources>();
  // This must describe the same file, type and length as the plain server's reply, or the ratio
  // would compare different work. Any key but "one" is a miss.
  sources->cached = [&](std::string_view key) -> std::optional<bx_player::cache::CachedFile> {
    if (key != "one") return std::nullopt;
    return bx_player::cache::CachedFile{dir / "one", std::string("application/octet-stream"), 1024};
  };
  // Serving the page through the scheme makes location.origin the proxy's address, which the
  // script takes as its first base.
  sources->embedded = [](std::string_view route) -> std::optional<std::string_view> {
    if (route == "/host/zones.html") return std::string_view(kPage);
    return std::nullopt;
  };
  if (!app.register_scheme("bx-asset", bd::asset_scheme_handler([sources] { return sources; }))) return 1;
  // The plain server stands for the service on this computer, which the views reach directly.
  app.set_local_service(direct);

  // Written by the scenario thread and read by main only after the join, so it needs no lock.
  int code = 0;
  std::thread scenario([&] {
    bp::WindowOptions o;
    o.label = "player";
    o.page = bp::Page::external("http://bx-asset.localhost/host/zones.html");
    // Even on failure the loop has to be told to exit, or app.run() would keep main from reaching
    // the join.
    if (!app.create_window(o)) {
      code = 1;
      app.exit(1);
      return;
    }
    // Waits up to 30 s for the script to have defined __bench and the document to be complete,
    // asking every 50 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto ready = app.evaluate("player", "typeof window.__bench === 'function' && document.readyState === 'complete'");
      if (ready && *ready == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)app.evaluate("player", "window.__bench(" + bp::Json(direct).dump() + "); null");
    // Stays null if the 300 s pass without an outcome, which the check after the loop takes as a
    // failure.
    bp::Json result;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
      auto r = app.evaluate("player", "window.__result");
      // "__pending" is a string, so polling goes on; figures and errors are both objects and end
      // it.
      if (r && r->is_object()) {
        result = *r;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!result.is_object() || result.contains("error")) {
      std::fprintf(stderr, "the page gave no result: %s\n", result.dump().c_str());
      code = 1;
    } else {
      // The sequential figures are sums over ten rounds of 100 fetches, hence the division by 1000
      // below: 850 ms in all prints as 0.850 per fetch. The parallel figures are the time until
      // the whole group of 100 is done and stay undivided.
      double ps = result["proxy"]["sequential_ms"].get<double>(), pp = result["proxy"]["parallel_ms"].get<double>();
      double ds = result["plain"]["sequential_ms"].get<double>(), dp = result["plain"]["parallel_ms"].get<double>();
      std::printf("1 KB fetches from a page          through the proxy   plain loopback   ratio\n");
      std::printf("1,000 sequential, ms per fetch    %17.3f   %14.3f   %5.2f\n", ps / 1000, ds / 1000, ps / ds);
      std::printf("100 parallel, ms for all          %17.1f   %14.1f   %5.2f\n", pp, dp, pp / dp);
      std::vector<double> ratios;
      for (const auto& r : result["ratios"]) ratios.push_back(r.get<double>());
      std::sort(ratios.begin(), ratios.end());
      const std::size_t n = ratios.size();
      // With ten rounds the median is the mean of the fifth and sixth sorted ratios: 1.04 and 1.08
      // give 1.06. One disturbed round hardly moves it, whereas ps / ds, used only if there are no
      // ratios, would take in that round's full time.
      const double ratio = n == 0 ? ps / ds : n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
      std::printf("a sequential fetch through the proxy against the plain server's (median of 10 rounds taking "
                  "turns): %.2f (aim: at most 1.10), %s\n",
                  ratio, ratio <= 1.10 ? "met" : "MISSED");
      // The ratio is the rounds' median, so the figure is given as that ratio against a reference of 1.
      bx_bench::set_program("bx_content_proxy_bench");
      // A missed aim is printed and reported but leaves `code` at 0; only a failed window or a
      // missing result sets it to 1 in this thread.
      bx_bench::report({"sequential 1 KB fetch through the proxy", ratio, "x", "<=", 1.10, 1.0,
                        "median of the rounds' ratios to the plain loopback server"});
    }
    app.exit(code);
  });
  app.run();
  // The order matters: the join makes `code` final, and the server stops before the directory its
  // handler reads from is removed.
  scenario.join();
  plain->stop();
  fs::remove_all(dir);
  return code;
}
