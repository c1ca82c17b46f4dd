// The booth view's picture path on the shell's side: a 100 KB preview JPEG
// handed to booth_picture, framed, queued to the link's thread and read by the
// page's end of the loopback WebSocket (the page's decode and draw are not in it).
// Then the whole path into the booth page, paced at 15 frames a second, in
// headless Chromium and in the real WebKitGTK booth view over a player window,
// and a flash timer to the booth view shown over a real player window (the
// last two under xvfb-run): each reports its p50 and p95.
//
// Aim of a preview drawn in the page: p95 at most 40 ms from booth_picture to
// drawn (a preview never drawn counts until a newer one was). Reference, in the same run and engine: a
// bare page on the same link that decodes each preview the plain way (a Blob
// to createImageBitmap) and draws it at the next animation frame. The booth
// page's rows print p95, the aim, the reference's p95 and the ratio, and say
// whether the aim was met.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brastelline_desktop/media/booth.hpp"
#include "brastelline_desktop/media/booth_link.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "brastelline_desktop/platform/headless_platform.hpp"
#include "headless_browser.hpp"

namespace {

namespace booth = brastelline_desktop::booth;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The player window of a headless platform with its booth view on a loopback link and a
// booth on screen (so that an attach hands the page its state).
struct BenchBoothRig {
  // Made before the link, whose attach hands each page to the view through it.
  std::shared_ptr<std::weak_ptr<booth::BoothView>> view_slot = std::make_shared<std::weak_ptr<booth::BoothView>>();
  brastelline_desktop::platform::HeadlessPlatform app;
  core_wasm::Result<std::shared_ptr<booth::BoothLink>> link;
  std::shared_ptr<booth::BoothView> view;

  // `on_message`: what the page sends back over its link.
  explicit BenchBoothRig(std::function<void(const core_wasm::Json&)> on_message = {})
      : link(start_link(view_slot, std::move(on_message))) {
    brastelline_desktop::platform::WindowOptions o;
    o.label = "player";
    (void)app.create_window(o);
    booth::Environment env;
    env.app = &app;
    view = std::make_shared<booth::BoothView>(std::move(env));
    *view_slot = view;
    view->sync(core_wasm::Json{{"t", "booth_draw"}, {"phase", "preview"}, {"show", true},
                               {"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}});
  }

  // A link handing each page to the view in `slot`.
  static core_wasm::Result<std::shared_ptr<booth::BoothLink>> start_link(
      std::shared_ptr<std::weak_ptr<booth::BoothView>> slot, std::function<void(const core_wasm::Json&)> on_message) {
    booth::BoothLink::Handlers handlers;
    handlers.on_attach = [slot](std::shared_ptr<booth::Channel> c) {
      if (auto v = slot->lock()) v->attach_command("player-booth", std::move(c));
    };
    handlers.on_message = std::move(on_message);
    return booth::BoothLink::start(booth::LinkOptions{}, std::move(handlers));
  }
};

void BM_BoothPreviewOverTheLink(benchmark::State& state) {
  BenchBoothRig rig;
  if (!rig.link) {
    state.SkipWithError("no loopback link");
    return;
  }
  auto& link = rig.link;
  auto& view = rig.view;

  auto address = (*link)->address();
  auto rest = address.substr(std::string("ws://127.0.0.1:").size());
  auto slash = rest.find('/');
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                        static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)))));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://bx-asset.localhost"); }));
  ws.handshake("127.0.0.1", rest.substr(slash));
  beast::flat_buffer buffer;
  ws.read(buffer);  // the state the attach sends
  buffer.consume(buffer.size());

  std::string jpeg(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>((i * 31 + 7) & 0xff);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    view->send_picture(1, ++seq, jpeg);
    ws.read(buffer);
    if (buffer.size() != jpeg.size() + 5) state.SkipWithError("a frame of the wrong size");
    buffer.consume(buffer.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  (*link)->stop();
}
BENCHMARK(BM_BoothPreviewOverTheLink)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BoothPlacement(benchmark::State& state) {
  core_wasm::Json s{{"t", "booth_draw"}, {"show", true}, {"rect", {{"x", 0.75}, {"y", 0.5}, {"w", 0.5}, {"h", 0.25}}},
                    {"flash", {{"from", 100}, {"until", 200}, {"at", 100}}}};
  std::int64_t now = 0;
  for (auto _ : state) {
    auto placed = booth::decide_placement(&s, (now++) % 300);
    benchmark::DoNotOptimize(placed);
  }
}
BENCHMARK(BM_BoothPlacement);

// The p50 and p95 of the samples (ms) as counters.
void booth_bench_percentiles(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// A JPEG of noise near `size` bytes, as a camera preview of a busy scene is.
std::string booth_bench_jpeg(std::size_t size) {
  const int w = 640, h = 480;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t r = 12345;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    r = r * 1664525u + 1013904223u;
    // Smooth areas with some grain, so the quality setting matters.
    rgb[i] = static_cast<unsigned char>(((i / 3) % w) / 3 + ((i / 3) / w) / 4 + ((r >> 24) & 0x1f));
  }
  std::string best;
  tjhandle tj = tjInitCompress();
  for (int quality = 95; quality >= 30; --quality) {
    unsigned char* out = nullptr;
    unsigned long got = 0;
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &got, TJSAMP_420, quality, 0) == 0) {
      best.assign(reinterpret_cast<char*>(out), got);
    }
    tjFree(out);
    if (best.size() <= size) break;
  }
  tjDestroy(tj);
  return best;
}

// What the page reports of each preview over its own link (page-side wall-clock
// ms): when its frame reached the page and when its bitmap was drawn.
struct BoothBenchReports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint32_t, double> arrived, drawn;
  // When each drawn report reached the shell (steady clock).
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> drawn_seen;

  void on_message(const core_wasm::Json& m) {
    if (!m.is_object() || !m.contains("seq") || !m.contains("at") || !m["seq"].is_number_unsigned() ||
        !m["at"].is_number())
      return;
    auto seq = m["seq"].get<std::uint32_t>();
    auto at = m["at"].get<double>();
    std::lock_guard lock(mutex);
    if (m.value("t", "") == "bench_arrived") {
      arrived[seq] = at;
    } else if (m.value("t", "") == "bench_drawn") {
      drawn[seq] = at;
      drawn_seen[seq] = std::chrono::steady_clock::now();
      changed.notify_all();
    }
  }
};

// Injected before the booth page's own script: it keeps the page's socket, stamps
// each preview frame as it arrives (before the page handles it) and each preview
// bitmap once drawImage has drawn it, and reports both back over the socket.
constexpr const char* kBoothBenchProbe = R"((() => {
  if (window.__benchProbe) return;
  window.__benchProbe = true;
  const stamp = () => performance.timeOrigin + performance.now();
  let sock = null, drawn = 0;
  const report = (m) => { if (sock && sock.readyState === 1) sock.send(JSON.stringify(m)); };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      sock = this;
      this.addEventListener('message', (e) => {
        if (typeof e.data === 'string' || !(e.data.byteLength > 5)) return;
        const at = stamp();
        const u = new Uint8Array(e.data, 0, 5);
        if (u[0] === 1) report({ t: 'bench_arrived', seq: ((u[1] << 24) >>> 0) + (u[2] << 16) + (u[3] << 8) + u[4], at });
      });
    }
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    draw.call(this, image, ...rest);
    const booth = window.__bxBooth, held = booth && booth.state.pics[1];
    if (held && held.bitmap === image && held.seq > drawn) {
      drawn = held.seq;
      report({ t: 'bench_drawn', seq: held.seq, at: stamp() });
    }
  };
})();)";

// The reference page: the preview frames on the same link, each decoded by
// createImageBitmap from a Blob and drawn at the next animation frame, drawn
// reported at once. The probe stamps arrivals here as on the booth page.
constexpr const char* kBoothBenchBarePagePath = "/bench/bare.html";
constexpr const char* kBoothBenchBarePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;overflow:hidden}
canvas{position:fixed;left:0;top:0;width:100vw;height:100vh}</style></head>
<body><canvas id="c"></canvas><script>
(() => {
  const canvas = document.getElementById('c'), ctx = canvas.getContext('2d');
  const ws = new URL(location.href).searchParams.get('ws');
  const sock = new WebSocket(ws);
  sock.binaryType = 'arraybuffer';
  let newest = 0, held = null, asked = false;
  const draw = () => {
    asked = false;
    canvas.width = innerWidth; canvas.height = innerHeight;
    if (!held) return;
    ctx.drawImage(held.bitmap, 0, 0, canvas.width, canvas.height);
    if (sock.readyState === 1)
      sock.send(JSON.stringify({ t: 'bench_drawn', seq: held.seq, at: performance.timeOrigin + performance.now() }));
  };
  sock.onmessage = (e) => {
    if (typeof e.data === 'string' || e.data.byteLength <= 5) return;
    const u = new Uint8Array(e.data);
    if (u[0] !== 1) return;
    const seq = ((u[1] << 24) >>> 0) + (u[2] << 16) + (u[3] << 8) + u[4];
    createImageBitmap(new Blob([u.subarray(5)], { type: 'image/jpeg' })).then((bitmap) => {
      if (seq <= newest) { bitmap.close(); return; }
      newest = seq;
      if (held) held.bitmap.close();
      held = { seq, bitmap };
      if (!asked) { asked = true; requestAnimationFrame(draw); }
    });
  };
})();
</script></body></html>)";

enum class BoothBenchPage { booth = 0, bare = 1 };

// The reference's p95 per engine, left by the bare page's run for the booth
// page's run after it.
std::map<std::string, double>& booth_bench_reference_p95() {
  static std::map<std::string, double> p95;
  return p95;
}

double booth_bench_wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 100 KB preview JPEGs handed to booth_picture at 15 frames a second, as a
// camera sends them (a slow page is not waited for: the next frame goes at its
// time). Each iteration waits for its frame's drawing up to the next frame's
// time. A frame the page never drew counts until the next one was drawn (the
// screen showed nothing newer till then). p50_ms/p95_ms: booth_picture to drawn;
// link_p95_ms: to the page's handler; page_p95_ms: from there to drawn.
void booth_bench_paced_previews(benchmark::State& state, booth::BoothView& view, BoothBenchReports& reports,
                                const std::string& engine, BoothBenchPage shown) {
  const std::string jpeg = booth_bench_jpeg(100 * 1024);
  state.counters["jpeg_kb"] = static_cast<double>(jpeg.size()) / 1024.0;
  const auto period = std::chrono::microseconds(1'000'000 / 15);
  std::map<std::uint32_t, double> sent_wall;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> sent_steady;
  std::uint32_t seq = 0;
  auto next = std::chrono::steady_clock::now() + period;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += period;
    ++seq;
    auto t0 = std::chrono::steady_clock::now();
    sent_wall[seq] = booth_bench_wall_ms();
    sent_steady[seq] = t0;
    view.send_picture(1, seq, jpeg);
    std::unique_lock lock(reports.mutex);
    reports.changed.wait_until(lock, next, [&] { return reports.drawn.count(seq) > 0; });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::unique_lock lock(reports.mutex);
  if (!reports.changed.wait_for(lock, std::chrono::seconds(10), [&] { return reports.drawn.count(seq) > 0; })) {
    state.SkipWithError("the page did not draw the last preview");
    return;
  }
  std::vector<double> total, link, page;
  double fallbacks = 0;
  for (const auto& [n, wall] : sent_wall) {
    auto drawn = reports.drawn.lower_bound(n);
    if (drawn == reports.drawn.end()) continue;
    auto seen = std::chrono::duration<double, std::milli>(reports.drawn_seen[drawn->first] - sent_steady[n]).count();
    double late = drawn->second - wall;
    // The page's clock is the system's; should they disagree, the report's arrival counts.
    if (!(late >= -1.0 && late <= seen + 1.0)) {
      late = seen;
      fallbacks += 1;
    }
    total.push_back(late);
    if (drawn->first != n) continue;
    if (auto arrived = reports.arrived.find(n); arrived != reports.arrived.end()) {
      link.push_back(arrived->second - wall);
      page.push_back(drawn->second - arrived->second);
    }
  }
  const auto not_drawn = static_cast<double>(sent_wall.size() - reports.drawn.size());
  state.counters["not_drawn"] = not_drawn;
  state.counters["clock_fallbacks"] = fallbacks;
  booth_bench_percentiles(state, total);
  if (!total.empty()) {
    std::sort(total.begin(), total.end());
    const double p95 = total[std::min(total.size() - 1, static_cast<std::size_t>(0.95 * total.size()))];
    if (shown == BoothBenchPage::bare) {
      booth_bench_reference_p95()[engine] = p95;
      state.SetLabel("reference (bare page) in " + engine);
    } else {
      constexpr double aim_p95_ms = 40.0;
      state.counters["aim_p95_ms"] = aim_p95_ms;
      std::string label = std::string(p95 <= aim_p95_ms ? "aim met" : "aim missed") + " (aim p95 <= 40 ms) in " + engine;
      if (auto ref = booth_bench_reference_p95().find(engine); ref != booth_bench_reference_p95().end()) {
        state.counters["ref_p95_ms"] = ref->second;
        state.counters["ratio"] = p95 / ref->second;
      } else {
        label += "; no reference in this run";
      }
      state.SetLabel(label);
    }
  }
  if (!link.empty()) {
    std::sort(link.begin(), link.end());
    std::sort(page.begin(), page.end());
    state.counters["link_p95_ms"] = link[std::min(link.size() - 1, link.size() * 95 / 100)];
    state.counters["page_p95_ms"] = page[std::min(page.size() - 1, page.size() * 95 / 100)];
  }
}

// The preview path into the booth page (or the bare reference page, arg 1) in
// headless Chromium, in a viewport of half a portrait 1080p screen.
void BM_BoothPreviewDrawnInThePage(benchmark::State& state) {
  const auto which = static_cast<BoothBenchPage>(state.range(0));
  if (!booth_page_test::booth_page_on_path("chromium")) {
    state.SkipWithError("no chromium on this machine");
    return;
  }
  auto page = brastelline_desktop::host_pages::embedded(std::string(booth::booth_page_path));
  if (!page) {
    state.SkipWithError("built without the booth page");
    return;
  }
  BoothBenchReports reports;
  BenchBoothRig rig([&reports](const core_wasm::Json& m) { reports.on_message(m); });
  if (!rig.link) {
    state.SkipWithError("no loopback link");
    return;
  }
  auto& link = rig.link;
  auto& view = rig.view;

  std::string why;
  auto browser = booth_page_test::HeadlessBrowser::start("chromium", why);
  std::optional<std::string> session;
  if (browser) session = browser->open_page(why);
  if (!session ||
      !browser->serve_origin(*session, "http://bx-asset.localhost",
                             {{std::string(booth::booth_page_path), std::string(*page)},
                              {kBoothBenchBarePagePath, kBoothBenchBarePage}},
                             nullptr, why) ||
      !browser->call("Emulation.setDeviceMetricsOverride",
                     core_wasm::Json{{"width", 540}, {"height", 960}, {"deviceScaleFactor", 1}, {"mobile", false}},
                     *session, &why) ||
      !browser->call("Page.enable", core_wasm::Json::object(), *session, &why) ||
      !browser->call("Page.addScriptToEvaluateOnNewDocument", core_wasm::Json{{"source", kBoothBenchProbe}}, *session,
                     &why) ||
      !browser->call("Page.navigate",
                     core_wasm::Json{{"url", "http://bx-asset.localhost" +
                                                 std::string(which == BoothBenchPage::bare ? kBoothBenchBarePagePath
                                                                                           : booth::booth_page_path) +
                                                 "?ws=" + (*link)->address()}},
                     *session, &why)) {
    state.SkipWithError(why.c_str());
    (*link)->stop();
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!view->has_channel() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!view->has_channel()) {
    state.SkipWithError("the page did not attach");
    (*link)->stop();
    return;
  }
  booth_bench_paced_previews(state, *view, reports, "chromium", which);
  (*link)->stop();
}
// The reference first, then the booth page.
BENCHMARK(BM_BoothPreviewDrawnInThePage)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(150);

// A GTK platform running on a thread of its own (its main thread), with the
// shell's scheme answering the booth page and a plain blue player page. GTK is
// set up once per process, so the benchmarks share one (booth_bench_gtk).
struct BoothBenchGtk {
  std::mutex mutex;
  std::condition_variable changed;
  brastelline_desktop::platform::GtkPlatform* app = nullptr;
  bool ready = false, failed = false, finished = false;
  std::thread thread;

  BoothBenchGtk() {
    thread = std::thread([this] {
      run_platform();
      std::lock_guard lock(mutex);
      finished = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready; });
  }

  // The platform's life on its own main thread: set up, run, torn down.
  void run_platform() {
    namespace platform = brastelline_desktop::platform;
    {
      platform::GtkPlatform platform_here;
      {
        std::lock_guard lock(mutex);
        failed = platform::GtkPlatform::display_problem().has_value() ||
                 !platform_here.register_scheme("bx-asset", [](platform::SchemeRequest request,
                                                               platform::SchemeResponder responder) {
                     platform::SchemeResponse r;
                     r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                     auto page = brastelline_desktop::host_pages::embedded(std::string(booth::booth_page_path));
                     if (request.path == booth::booth_page_path && page) {
                       r.body = std::string(*page);
                     } else if (request.path == kBoothBenchBarePagePath) {
                       r.body = kBoothBenchBarePage;
                     } else {
                       r.body = "<!doctype html><body style=\"margin:0;background:#00f\"></body>";
                     }
                     responder.respond(std::move(r));
                   }).ok();
        app = &platform_here;
        ready = true;
      }
      changed.notify_all();
      platform_here.run();
      std::lock_guard lock(mutex);
      app = nullptr;
    }
  }

  // Ends the platform and waits (at most 30 s) for its thread, so that its
  // views, web processes and tasks are gone before the process ends and its
  // globals go.
  void end() {
    std::unique_lock lock(mutex);
    if (app != nullptr) app->exit(0);
    if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) {
      lock.unlock();
      thread.join();
    } else {
      lock.unlock();
      std::fprintf(stderr, "the GTK platform did not end within 30 s\n");
      thread.detach();
    }
  }
  // A borderless player window of `width` × `height` showing the player page
  // (the former one resized: the platform ends with its last window).
  bool player_window(double width, double height) {
    if (failed || app == nullptr) return false;  // no display: the platform has already ended
    if (app->window_exists("player")) return app->set_size("player", width, height).ok();
    brastelline_desktop::platform::WindowOptions o;
    o.label = "player";
    o.page = brastelline_desktop::platform::Page::external("http://bx-asset.localhost/player.html");
    o.width = width;
    o.height = height;
    o.decorations = false;
    o.resizable = true;
    return app->create_window(o).ok();
  }
};

// The process's GTK platform: made by the first benchmark that needs it and
// ended by main once every benchmark has run.
BoothBenchGtk* booth_bench_gtk_made = nullptr;
BoothBenchGtk& booth_bench_gtk() {
  static auto* gtk = booth_bench_gtk_made = new BoothBenchGtk();
  return *gtk;
}

// The preview path into the booth page (or the bare reference page, arg 1) in
// the real booth view: WebKitGTK over a player window of half a portrait 1080p
// screen under Xvfb (run under xvfb-run).
void BM_BoothPreviewDrawnInWebKit(benchmark::State& state) {
  const auto which = static_cast<BoothBenchPage>(state.range(0));
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  if (!brastelline_desktop::host_pages::embedded(std::string(booth::booth_page_path))) {
    state.SkipWithError("built without the booth page");
    return;
  }
  BoothBenchReports reports;
  auto view_slot = std::make_shared<std::weak_ptr<booth::BoothView>>();
  auto link = BenchBoothRig::start_link(view_slot, [&reports](const core_wasm::Json& m) { reports.on_message(m); });
  if (!link) {
    state.SkipWithError("no loopback link");
    return;
  }
  auto& gtk = booth_bench_gtk();
  if (!gtk.player_window(540, 960)) {
    state.SkipWithError("no player window");
    (*link)->stop();
    return;
  }
  booth::Environment env;
  env.app = gtk.app;
  env.page_address = [address = (*link)->address(), which] {
    return "http://bx-asset.localhost" +
           std::string(which == BoothBenchPage::bare ? kBoothBenchBarePagePath : booth::booth_page_path) +
           "?ws=" + address;
  };
  env.pointer_script = kBoothBenchProbe;
  auto view = std::make_shared<booth::BoothView>(std::move(env));
  *view_slot = view;
  view->sync(core_wasm::Json{{"t", "booth_draw"}, {"phase", "preview"}, {"show", true},
                             {"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!view->has_channel() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!view->has_channel()) {
    state.SkipWithError("the booth page did not attach");
  } else {
    booth_bench_paced_previews(state, *view, reports, "webkit", which);
  }
  view->sync(std::nullopt);
  (*link)->stop();
}
BENCHMARK(BM_BoothPreviewDrawnInWebKit)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(150);

// A flash timer (an Asio timer posting to the GTK main thread, as the shell
// runs it) to the booth view shown over the whole player window.
void BM_BoothFlashShown(benchmark::State& state) {
  namespace platform = brastelline_desktop::platform;
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  using SysClock = std::chrono::system_clock;
  // What the view's placements tell, kept by the callback itself: a task of
  // the main thread may still place the view after this function returned.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<booth::Placement, SysClock::time_point>> placed;
  };
  auto seen_here = std::make_shared<Seen>();
  auto& mutex = seen_here->mutex;
  auto& changed = seen_here->changed;
  auto& placed = seen_here->placed;
  auto& gtk = booth_bench_gtk();
  if (!gtk.player_window(1280, 720)) {
    state.SkipWithError("no player window");
    return;
  }
  platform::GtkPlatform* app = gtk.app;
  boost::asio::io_context timers;
  auto work = boost::asio::make_work_guard(timers);
  std::thread timer_thread([&] { timers.run(); });
  booth::Environment env;
  env.app = app;
  env.after = [&timers, app](std::int64_t delay_ms, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(timers, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, app, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) (void)app->run_on_main(task);
    });
  };
  env.page_address = [] { return std::string("about:blank"); };
  env.on_placed = [seen_here](booth::Placement p) {
    auto at = SysClock::now();
    std::lock_guard lock(seen_here->mutex);
    seen_here->placed.emplace_back(p, at);
    seen_here->changed.notify_all();
  };
  auto view = std::make_shared<booth::BoothView>(std::move(env));
  auto ms_of = [](SysClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
  };
  core_wasm::Json base{{"t", "booth_draw"}, {"phase", "countdown"}, {"show", true},
                       {"rect", {{"x", 0.6}, {"y", 0.1}, {"w", 0.3}, {"h", 0.8}}}};
  view->sync(base);
  std::vector<double> samples;
  for (auto _ : state) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch()).count();
    // A flash long enough that a main thread late by a few frames still shows it.
    std::int64_t from = now + 40, until = from + 250;
    core_wasm::Json s = base;
    s["flash"] = core_wasm::Json{{"from", from}, {"until", until}, {"at", from}};
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = placed.size();
    }
    view->sync(s);
    std::unique_lock lock(mutex);
    auto shown = [&] {
      for (std::size_t i = seen; i < placed.size(); ++i)
        if (placed[i].first == booth::Placement::Full) return i;
      return placed.size();
    };
    bool got = changed.wait_for(lock, std::chrono::seconds(10), [&] { return shown() < placed.size(); });
    if (!got) {
      state.SkipWithError("the flash never showed the view");
      break;
    }
    double late = ms_of(placed[shown()].second) - static_cast<double>(from + 5);
    state.SetIterationTime(std::max(0.0, late) / 1000.0);
    samples.push_back(late);
    // Back over the booth block before the next flash.
    changed.wait_for(lock, std::chrono::seconds(10),
                     [&] { return !placed.empty() && placed.back().first == booth::Placement::Rect; });
  }
  booth_bench_percentiles(state, std::move(samples));
  view->sync(std::nullopt);
  work.reset();
  timers.stop();
  timer_thread.join();
}
BENCHMARK(BM_BoothFlashShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

// The GTK platform ends and its thread is joined before the process ends.
BX_AIM_END([] {
  if (booth_bench_gtk_made != nullptr) booth_bench_gtk_made->end();
});

// Aims: a preview drawn in the booth page within 40 ms at p95 in either engine, the bare page on the same
// link beside it; the placement within 100 us; the flash shown within 100 ms of its time at p95.
BX_AIM({"BM_BoothPreviewDrawnInWebKit/0/iterations:150/manual_time", "p95_ms", "<=", 40, "ms",
        "BM_BoothPreviewDrawnInWebKit/1/iterations:150/manual_time", "preview drawn in WebKit, p95", false});
BX_AIM({"BM_BoothPreviewDrawnInThePage/0/iterations:150/manual_time", "p95_ms", "<=", 40, "ms",
        "BM_BoothPreviewDrawnInThePage/1/iterations:150/manual_time", "preview drawn in headless Chromium, p95", false});
BX_AIM({"BM_BoothPlacement", "cpu_time", "<=", 100, "us"});
BX_AIM({"BM_BoothFlashShown/iterations:60/manual_time", "p95_ms", "<=", 100, "ms", "", "flash shown, p95"});
