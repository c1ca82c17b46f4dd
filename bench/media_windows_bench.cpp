// The media windows' per-frame and per-request work: a monitor frame (window
// picture to scaled JPEG), the GTK window capture under X11 when a display is
// there, a 6 MB stream segment through the channel-test relay from a loopback
// upstream, and the rewrite of a 2 MiB playlist.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <atomic>
#include <memory>
#include <thread>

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

void BM_RewritePlaylist(benchmark::State& state) {
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; playlist.size() < 2'097'152 - 80; ++i)
    playlist += "#EXTINF:2.000,\nsegment_" + std::to_string(i) + ".ts?token=abcdef\n";
  for (auto _ : state) {
    auto out = bx_player::channel_test::rewrite_playlist(playlist, "https://cdn.example/live/index.m3u8", "/chtest/s?u=");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RewritePlaylist)->Unit(benchmark::kMillisecond);

}  // namespace
