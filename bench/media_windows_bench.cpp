// The media windows' per-frame and per-request work: a monitor frame (window
// picture to scaled JPEG), the GTK window capture under X11 when a display is
// there, a 6 MB stream segment through the channel-test relay from a loopback
// upstream, and the rewrite of a 2 MiB playlist.
//
// Aim of the playlist rewrite: a 2 MiB playlist in at most 20 ms, measured
// against the same rewrite done with Boost.URL (each reference resolved
// against the base and percent-encoded whole) in the same run; its row prints
// the figure, the aim, the reference and the ratio.
#include <benchmark/benchmark.h>

#include "aims.hpp"
#include <gtk/gtk.h>

#include <boost/url.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/media/channel_test.hpp"
#include "bx_player/content/httpserver.hpp"

namespace {

namespace mon = brastelline_desktop::monitor;
namespace ct = brastelline_desktop::chtest;

brastelline_desktop::platform::Image bench_picture(std::uint32_t w, std::uint32_t h) {
  brastelline_desktop::platform::Image image{w, h, std::string(static_cast<std::size_t>(w) * h * 4, '\0')};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  return image;
}

void BM_MonitorFrame(benchmark::State& state) {
  auto image = bench_picture(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto frame = mon::encode_frame(image);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MonitorFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Capture + scale + JPEG of a 1920x1080 GTK window (run under xvfb-run).
void BM_MonitorCaptureGtk(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no X11 display");
    return;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Brastelline Player");
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  gtk_widget_show_all(window);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  auto capture = mon::gtk_window_capture();
  for (auto _ : state) {
    // The capture posts to the GTK thread, which is this one: turn its loop meanwhile.
    std::optional<core_wasm::Result<mon::Frame>> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      auto windows = capture->list();
      auto target = windows ? mon::pick_target(*windows) : std::nullopt;
      auto image = target ? capture->capture(target->id)
                          : core_wasm::Result<brastelline_desktop::platform::Image>::failure("no player window");
      out = image ? mon::encode_frame(*image) : core_wasm::Result<mon::Frame>::failure(image.error());
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE);
    worker.join();
    if (!*out) state.SkipWithError(out->error().c_str());
  }
  gtk_widget_destroy(window);
}
BENCHMARK(BM_MonitorCaptureGtk)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_RelaySegment(benchmark::State& state) {
  const std::string segment(6'000'000, 'G');
  bx_player::httpserver::Options o;
  o.address = "127.0.0.1";
  auto started = bx_player::httpserver::Server::start(o, [&](const bx_player::httpserver::Request&) {
    bx_player::httpserver::Reply reply;
    reply.headers.emplace_back("Content-Type", "video/mp2t");
    reply.body = segment;
    return reply;
  });
  auto server = std::get<std::shared_ptr<bx_player::httpserver::Server>>(started);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/seg.ts";
  auto tests = std::make_shared<ct::ChannelTests>(ct::Surroundings{});
  ct::ChannelTestArgs args;
  args.test_id = "bench";
  args.source_url = url;
  args.transport = "hls";
  tests->start(args, nullptr);
  const std::string query = "u=" + bx_player::api::percent_encode(url);
  for (auto _ : state) {
    auto reply = tests->relay(query);
    if (reply.status != 200) state.SkipWithError("the relay did not pass the segment");
    benchmark::DoNotOptimize(reply);
  }
  server->stop();
}
BENCHMARK(BM_RelaySegment)->Unit(benchmark::kMillisecond);

// The reference: the same rewrite with Boost.URL. Each line that is not a tag
// or blank is resolved against the base and the whole address percent-encoded
// after the prefix (the bench playlist's tags hold no URI attribute).
std::string bench_rewrite_with_boost_url(std::string_view text, std::string_view base, std::string_view prefix) {
  namespace urls = boost::urls;
  const auto base_url = urls::parse_uri(base);
  std::string out;
  out.reserve(text.size() * 3);
  urls::url resolved;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    auto reference = line.empty() || line.front() == '#' ? urls::result<urls::url_view>{} : urls::parse_uri_reference(line);
    if (line.empty() || line.front() == '#' || !base_url || !reference ||
        !urls::resolve(*base_url, *reference, resolved)) {
      out += line;
    } else {
      out += prefix;
      urls::encode(resolved.buffer(), urls::unreserved_chars, {}, urls::string_token::append_to(out));
    }
    out += '\n';
  }
  return out;
}

double bench_ms_of(const std::function<void()>& work, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A 2 MiB live playlist of plain segment names. Counters: ms (the median of
// the iterations), aim_ms, ref_ms (the Boost.URL rewrite's median, timed just
// after), ratio (ms / ref_ms); the label says whether the aim was met.
void BM_RewritePlaylist(benchmark::State& state) {
  constexpr double aim_ms = 20.0;
  const std::string base = "https://cdn.example/live/index.m3u8";
  const std::string prefix = "/chtest/s?u=";
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; playlist.size() < 2'097'152 - 80; ++i)
    playlist += "#EXTINF:2.000,\nsegment_" + std::to_string(i) + ".ts?token=abcdef\n";
  // Like for like: both write the same text.
  if (bx_player::channel_test::rewrite_playlist(playlist, base, prefix) !=
      bench_rewrite_with_boost_url(playlist, base, prefix)) {
    state.SkipWithError("the reference rewrite wrote another text");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = bx_player::channel_test::rewrite_playlist(playlist, base, prefix);
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const int ref_runs = static_cast<int>(std::clamp<std::size_t>(ms.size(), 5, 50));
  const double ref_ms = bench_ms_of([&] { benchmark::DoNotOptimize(bench_rewrite_with_boost_url(playlist, base, prefix)); },
                                    ref_runs);
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["ms"] = median;
  state.counters["aim_ms"] = aim_ms;
  state.counters["ref_ms"] = ref_ms;
  state.counters["ratio"] = median / ref_ms;
  state.SetLabel(std::string(median <= aim_ms ? "aim met" : "aim missed") + " (aim <= 20 ms; reference: Boost.URL)");
}
BENCHMARK(BM_RewritePlaylist)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: a monitor frame of a 1080p window within 50 ms and of a 4K one within 200 ms (a few frames a
// second beside the show); a 6 MB segment through the relay within 100 ms; the playlist rewrite within
// 20 ms, the Boost.URL rewrite beside it.
BX_AIM({"BM_MonitorFrame/1920/1080", "cpu_time", "<=", 50, "ms"});
BX_AIM({"BM_MonitorFrame/3840/2160", "cpu_time", "<=", 200, "ms"});
BX_AIM({"BM_MonitorCaptureGtk/1920/1080", "real_time", "<=", 50, "ms"});
BX_AIM({"BM_RelaySegment", "real_time", "<=", 100, "ms"});
BX_AIM({"BM_RewritePlaylist", "ms", "<=", 20, "ms", "@ref_ms", "playlist rewrite, median", false});
