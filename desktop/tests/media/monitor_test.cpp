// The live monitor: frame sizes, JPEG frames read back, the frame rate, the
// run with a scripted window capture, and the real GTK capture under X11.
#include "brastelline_desktop/media/monitor.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <turbojpeg.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/display.hpp"
#include "support/eventually.hpp"
#include "support/report_sink.hpp"

namespace mon = brastelline_desktop::monitor;
using brastelline_desktop::platform::Image;
using bx_player::testing::eventually;
using core_wasm::Json;

namespace {

using bx_test::RecordingSink;

// Pixels as three bytes each, row after row with no padding, which is the layout at() counts on.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const {
    // Example: at width 1280, pixel (100, 360) starts at byte (360 * 1280 + 100) * 3 = 1,382,700.
    // The caller keeps x and y inside the picture; there is no check.
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  // The header is read first because the pixel buffer is sized from the width and height found
  // there.
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &d.width, &d.height, &sub,
                      &space);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // The pitch of 0 tells TurboJPEG that rows are packed at width * 3 bytes, matching the buffer.
  tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), d.rgb.data(), d.width, 0,
                d.height, TJPF_RGB, 0);
  tjDestroy(tj);
  return d;
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  // JPEG is lossy, so each channel may be off by up to 24: 231 still passes for 255, and 230 does
  // not.
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 24) return false;
  return true;
}

// Left half red, right half blue.
Image halves(std::uint32_t w, std::uint32_t h) {
  // Starts out as zeros, so green needs no write; red, blue and alpha are set per pixel below, at
  // four bytes each.
  Image image{w, h, std::string(static_cast<std::size_t>(w) * h * 4, '\0')};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      char* p = &image.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = x < w / 2 ? '\xff' : 0;
      p[2] = x < w / 2 ? 0 : '\xff';
      p[3] = '\xff';
    }
  return image;
}

TEST(MonitorFrames, Sizes) {
  // The longer side is held to 1280 and the shape kept: 1080x1920 becomes 720x1280. Smaller
  // windows are not enlarged, but odd sides go up to even ones, 801x601 to 802x602. A zero side
  // gives the full 1280x720.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {1920, 1080, 1280, 720}, {1080, 1920, 720, 1280}, {1000, 500, 1000, 500}, {1281, 721, 1280, 720},
      {801, 601, 802, 602},    {3840, 2160, 1280, 720}, {0, 600, 1280, 720},    {1, 1, 2, 2},
  };
  for (const auto& [w, h, W, H] : cases)
    EXPECT_EQ(mon::frame_size(w, h), std::make_pair(W, H)) << w << "x" << h;
}

TEST(MonitorFrames, EncodedFramesReadBack) {
  auto frame = mon::encode_frame(halves(1920, 1080));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  auto d = decode(frame->jpeg);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
  // The halves meet at x = 640 in the reduced frame, so both samples lie far from the edge, where
  // scaling and compression mix the colours.
  EXPECT_TRUE(near(d.at(100, 360), {255, 0, 0}));
  EXPECT_TRUE(near(d.at(1180, 360), {0, 0, 255}));
  // An image without a size is no error: it gives a black frame of the default size, in line with
  // the zero case of frame_size().
  auto black = mon::encode_frame(Image{});
  ASSERT_TRUE(black);
  auto b = decode(black->jpeg);
  EXPECT_EQ(std::make_pair(b.width, b.height), std::make_pair(1280, 720));
  EXPECT_TRUE(near(b.at(640, 360), {0, 0, 0}));
  // A 10x10 image needs 400 bytes of pixels and has five here, so the encoder must refuse it
  // before reading past the end.
  EXPECT_FALSE(mon::encode_frame(Image{10, 10, "short"}));
}

TEST(MonitorFrames, TargetReasonAndRate) {
  using W = mon::TopWindow;
  // The title beats the area: the player's window has 100 square pixels against 16,000,000 and is
  // still chosen.
  const std::vector<W> titled = {{1, "Other", std::pair<std::int64_t, std::int64_t>{4000, 4000}},
                                 {2, "Brastelline Player", std::pair<std::int64_t, std::int64_t>{10, 10}}};
  EXPECT_EQ(mon::pick_target(titled)->id, 2u);
  // With no player title the largest area wins, but the monitor's own page is left out however big
  // it is, or it would film itself. 300x200 and 200x300 both make 60,000, which sets up the tie.
  const std::vector<W> untitled = {{1, "Brastelline live monitor", std::pair<std::int64_t, std::int64_t>{4000, 4000}},
                                   {2, std::nullopt, std::pair<std::int64_t, std::int64_t>{300, 200}},
                                   {3, "Setup", std::pair<std::int64_t, std::int64_t>{200, 300}},
                                   {4, "No frame", std::nullopt}};
  EXPECT_EQ(mon::pick_target(untitled)->id, 3u);  // equal areas: the later window
  EXPECT_FALSE(mon::pick_target({{1, "Brastelline live monitor", std::nullopt}}));

  // The kind of failure is read from the message's wording, whatever its case; text that fits
  // neither form of refusal falls back to "capture_failed".
  EXPECT_EQ(mon::capture_failure_reason("Access DENIED by the server"), "permission");
  EXPECT_EQ(mon::capture_failure_reason("Not Authorized"), "permission");
  EXPECT_EQ(mon::capture_failure_reason("The player window is not on screen."), "capture_failed");

  std::deque<std::int64_t> times;
  // Twenty frames from 100,000 to 109,500 ms: 19 gaps in 9.5 seconds make 2.0 a second.
  for (int i = 0; i < 20; ++i) times.push_back(100'000 + i * 500);
  EXPECT_EQ(mon::frame_rate(times, 109'500), 2.0);
  // frame_rate() also prunes the deque it is given: at 121,500 the newest frame is 12 seconds old,
  // so the times are dropped and no rate is left.
  EXPECT_EQ(mon::frame_rate(times, 109'500 + 12'000), std::nullopt);
  EXPECT_TRUE(times.empty());
}

// ---------------------------------------------------------------- the run

// A capture whose answers the test sets.
class ScriptedCapture : public mon::WindowCapture {
 public:
  // Guards the errors and the window list, which the test sets while the monitor's capture thread
  // reads them.
  std::mutex mutex;
  std::optional<std::string> list_error, capture_error;
  std::vector<mon::TopWindow> windows = {{7, "Brastelline Player", std::pair<std::int64_t, std::int64_t>{1920, 1080}}};
  std::atomic<int> captures{0};
  // Captures wait here until the test opens the gate.
  std::promise<void> gate;
  // A shared future can be waited on by capture after capture, and once the gate is open each wait
  // returns at once.
  std::shared_future<void> opened = gate.get_future().share();

  // The gate is open from the start here. A promise takes its value once, so a test that opens the
  // gate itself has to build the capture with closed = true.
  ScriptedCapture() { gate.set_value(); }
  explicit ScriptedCapture(bool closed) {
    if (!closed) gate.set_value();
  }

  core_wasm::Result<std::vector<mon::TopWindow>> list() override {
    std::lock_guard lock(mutex);
    if (list_error) return core_wasm::Result<std::vector<mon::TopWindow>>::failure(*list_error);
    return windows;
  }
  core_wasm::Result<Image> capture(std::uint64_t) override {
    // Waits before taking the lock, so a closed gate holds up captures but not list() or a test
    // that is changing the answers.
    opened.wait();
    ++captures;
    std::lock_guard lock(mutex);
    if (capture_error) return core_wasm::Result<Image>::failure(*capture_error);
    return halves(1920, 1080);
  }
};

struct MonitorFixture {
  std::shared_ptr<ScriptedCapture> capture;
  std::atomic<int> opened{0}, closed{0};
  std::mutex mutex;
  std::vector<std::function<void()>> limits;
  // Time moves just when a test moves it, which makes frame rates repeatable however fast the
  // captures really run.
  std::atomic<std::int64_t> now{1'000'000};
  std::shared_ptr<mon::LiveMonitors> monitors;

  explicit MonitorFixture(bool gated = false) : capture(std::make_shared<ScriptedCapture>(gated)) {
    mon::Surroundings s;
    s.open_window = [this] { ++opened; };
    s.close_window_step = [this] { ++closed; };
    s.after = [this](std::chrono::milliseconds, std::function<void()> f) {
      std::lock_guard lock(mutex);
      limits.push_back(std::move(f));
    };
    // The fixture keeps its own share of the capture, so a test can change the script while the
    // monitor is using it.
    s.capture = capture;
    s.now_ms = [this] { return now.load(); };
    monitors = std::make_shared<mon::LiveMonitors>(std::move(s));
  }
  // Ends whichever monitor is running while the fixture's members still exist, since the callbacks
  // given away above capture this.
  ~MonitorFixture() { monitors->end(std::nullopt); }
  // Hands out a copy, which the caller invokes after the lock is gone: f.limit(0)() may safely
  // lead back into after.
  std::function<void()> limit(std::size_t i) {
    std::lock_guard lock(mutex);
    return limits.at(i);
  }
};

mon::MonitorArgs monitor_args(const std::string& id, std::uint32_t fps = 5) {
  mon::MonitorArgs a;
  a.monitor_id = id;
  a.room = "r";
  a.media_url = "wss://media.example";
  a.token = "tok";
  a.fps = fps;
  return a;
}

// Gives "" for a missing header. std::stoull throws on that, so the tests read X-Seq once a 200
// has been seen.
std::string header(const mon::FrameReply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(MonitorRun, FramesArriveAndTheFrameRouteCounts) {
  // The gate starts closed, so the state before the first frame can be checked without racing the
  // capture thread.
  MonitorFixture f(true);
  auto empty = f.monitors->frame_reply();
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(header(empty, "Cache-Control"), "no-store");
  auto sink = std::make_shared<RecordingSink>();
  f.monitors->start(monitor_args("mon-1"), sink);
  ASSERT_EQ(sink->all().size(), 1u);
  EXPECT_EQ(sink->all()[0].status, "starting");
  EXPECT_EQ(sink->all()[0].stats, (Json{{"method", "window"}}));
  EXPECT_EQ(f.opened, 1);
  // The monitor is running but has no frame yet, so the route still answers 204, as it did with no
  // monitor at all.
  EXPECT_EQ(f.monitors->frame_reply().status, 204);
  f.monitors->report("live", std::nullopt, std::nullopt);
  // With no frame stored there is no size or rate to add, so "live" carries the method alone.
  EXPECT_EQ(sink->all().back().stats, (Json{{"method", "window"}}));
  f.capture->gate.set_value();
  ASSERT_TRUE(eventually([&] { return f.monitors->frame_reply().status == 200; }));
  auto first = f.monitors->frame_reply();
  EXPECT_EQ(first.content_type, "image/jpeg");
  const auto seq = std::stoull(header(first, "X-Seq"));
  // At least 1 and not exactly 1: the capture goes on between the poll and this request.
  EXPECT_GE(seq, 1u);
  EXPECT_EQ(decode(first.body).width, 1280);
  // A higher number proves a second frame was stored, which the rate check further down depends
  // on.
  ASSERT_TRUE(eventually([&] { return std::stoull(header(f.monitors->frame_reply(), "X-Seq")) > seq; }));
  auto args = f.monitors->monitor_args();
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["fps"], 5);
  EXPECT_EQ((*args)["monitor_id"], "mon-1");
  // Frames all at one clock instant: a rate once two are stored.
  f.monitors->report("live", std::nullopt, std::nullopt);
  auto live = sink->all().back();
  EXPECT_EQ(live.stats->at("width"), 1280);
  EXPECT_EQ(live.stats->at("height"), 720);
  EXPECT_TRUE(live.stats->contains("fps"));
  // Twelve seconds after the last frame the rate is gone.
  {
    // From here captures fail, so no fresh frames can bring the rate back once the clock is moved.
    std::lock_guard lock(f.capture->mutex);
    f.capture->capture_error = "paused";
  }
  // (A pass already past its capture stores at most one more frame: no rate from one.)
  f.now += 12'000;
  f.monitors->report("live", std::nullopt, std::nullopt);
  EXPECT_FALSE(sink->all().back().stats->contains("fps"));
}

TEST(MonitorRun, TenFailedCapturesFailTheMonitor) {
  struct Case {
    std::optional<std::string> list_error;
    std::vector<mon::TopWindow> windows;
    std::optional<std::string> capture_error;
    std::string reason, detail;
  };
  // One case for each step that can fail: no window to pick, the capture itself, and the listing.
  // In the second the window has no size but is picked by its title, so the capture is reached.
  const Case cases[] = {
      {std::nullopt, {{1, "Brastelline live monitor", std::nullopt}}, std::nullopt, "capture_failed",
       "The player window is not on screen. (10 captures in a row)"},
      {std::nullopt, {{1, "Brastelline Player", std::nullopt}}, "window capture Denied", "permission",
       "window capture Denied (10 captures in a row)"},
      {"listing broke", {}, std::nullopt, "capture_failed", "listing broke (10 captures in a row)"},
  };
  for (const auto& c : cases) {
    MonitorFixture f;
    {
      std::lock_guard lock(f.capture->mutex);
      // The script is set before start(), so the first pass already fails and the ten failures are
      // in a row.
      f.capture->list_error = c.list_error;
      f.capture->windows = c.windows;
      f.capture->capture_error = c.capture_error;
    }
    auto sink = std::make_shared<RecordingSink>();
    f.monitors->start(monitor_args("mon-1"), sink);
    // The reports come from the capture thread. The two are "starting" and the failure; the nine
    // earlier misses are not reported.
    ASSERT_TRUE(eventually([&] { return sink->all().size() == 2; }, std::chrono::seconds(20))) << c.detail;
    auto failed = sink->all()[1];
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.reason, c.reason);
    EXPECT_EQ(failed.detail, c.detail);
    // No frame was ever stored, so the final report has no width or height.
    EXPECT_EQ(failed.stats, (Json{{"method", "window"}}));
    EXPECT_FALSE(f.monitors->running());
    // The window closes just after the report, on the capture's thread.
    EXPECT_TRUE(eventually([&] { return f.closed.load() == 1; }, std::chrono::seconds(20))) << f.closed.load();
  }
}

TEST(MonitorRun, ANewerMonitorEndsTheOlderAndOutlivesItsLimit) {
  MonitorFixture f;
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  f.monitors->start(monitor_args("mon-1"), first);
  // A stored frame is needed first, because the "ended" report is later expected to carry its
  // width.
  ASSERT_TRUE(eventually([&] { return f.monitors->frame_reply().status == 200; }));
  // An end that names another monitor is ignored, so a late stop for an old one can't hit the
  // current one.
  f.monitors->end(std::string("someone-else"));
  EXPECT_TRUE(f.monitors->running());
  // The older monitor is ended before start() returns, so its report and the one closed window can
  // be checked at once.
  f.monitors->start(monitor_args("mon-2"), second);
  auto ended = first->all().back();
  EXPECT_EQ(ended.status, "ended");
  EXPECT_EQ(ended.stats->at("width"), 1280);
  EXPECT_EQ(f.closed, 1);
  EXPECT_EQ(second->all()[0].status, "starting");
  // The older monitor's limit fires late: no report, the newer page stays.
  f.limit(0)();
  EXPECT_EQ(first->all().size(), 2u);
  EXPECT_EQ(f.closed, 1);
  EXPECT_TRUE(f.monitors->running());
  // A page failure is reported once and ends the monitor.
  f.monitors->report("failed", std::string("media_failed"), std::string("Media room: down"));
  f.monitors->report("live", std::nullopt, std::nullopt);
  // "starting" and "failed" make two; the "live" sent after the failure adds nothing.
  EXPECT_EQ(second->all().size(), 2u);
  EXPECT_EQ(second->all()[1].reason, "media_failed");
  EXPECT_FALSE(f.monitors->running());
  EXPECT_EQ(f.monitors->monitor_args().error(), "No live monitor is running.");
  // Frames were captured earlier, but the route stops handing them out when the monitor ends.
  EXPECT_EQ(f.monitors->frame_reply().status, 204);
}

// ---------------------------------------------------------------- GTK on X11

TEST(MonitorGtkCapture, CapturesThePlayerWindow) {
  // The capture needs an X11 display, so a machine that can't provide one skips the test with the
  // reason.
  if (auto problem = bx_test::ensure_display()) GTEST_SKIP() << *problem;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // A decoy: it is larger than the player's window and carries the monitor page's title, so
  // picking by size alone would take the wrong one.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "Brastelline live monitor");
  gtk_window_set_default_size(GTK_WINDOW(other), 900, 700);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Brastelline Player");
  // Without decorations the window is just its content, so the captured width can be compared with
  // 801 exactly.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  // Odd on purpose: the frame has to come out at 802x602, through the same rounding as in the size
  // table.
  gtk_window_set_default_size(GTK_WINDOW(window), 801, 601);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  // Left half green, right half white.
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) -> gboolean {
                     const int width = gtk_widget_get_allocated_width(w);
                     const int height = gtk_widget_get_allocated_height(w);
                     cairo_set_source_rgb(cr, 0, 1, 0);
                     cairo_rectangle(cr, 0, 0, width / 2.0, height);
                     cairo_fill(cr);
                     cairo_set_source_rgb(cr, 1, 1, 1);
                     cairo_rectangle(cr, width / 2.0, 0, width / 2.0, height);
                     cairo_fill(cr);
                     // TRUE stops further draw handling, so nothing paints over the two halves.
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(other);
  gtk_widget_show_all(window);
  auto capture = mon::gtk_window_capture();
  // The capture thread posts to this (the GTK) thread, which keeps its loop turning.
  auto run = [&](auto work) {
    // The work runs on its own thread because it waits for the GTK thread. Blocking here in get()
    // straight away would leave what it posts unserved, so the loop turns the main context until
    // the result is ready.
    auto done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      g_main_context_iteration(nullptr, FALSE);
    return done.get();
  };
  std::optional<mon::Frame> frame;
  // Mapping and painting a window take the server some time, so a missing window, a wrong width or
  // unpainted pixels just mean another try, up to 200 of them.
  for (int attempt = 0; attempt < 200 && !frame; ++attempt) {
    frame = run([&]() -> std::optional<mon::Frame> {
      auto windows = capture->list();
      if (!windows) return std::nullopt;
      auto target = mon::pick_target(*windows);
      if (!target) return std::nullopt;
      auto image = capture->capture(target->id);
      if (!image || image->width != 801) return std::nullopt;
      auto encoded = mon::encode_frame(*image);
      if (!encoded) return std::nullopt;
      auto d = decode(encoded->jpeg);
      if (!near(d.at(100, 300), {0, 255, 0})) return std::nullopt;  // not painted yet
      return *encoded;
    });
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 802u);
  EXPECT_EQ(frame->height, 602u);
  auto d = decode(frame->jpeg);
  EXPECT_TRUE(near(d.at(100, 300), {0, 255, 0}));
  // The halves meet at about x = 400, so 100 and 700 are well inside the green and the white part.
  EXPECT_TRUE(near(d.at(700, 300), {255, 255, 255}));
  gtk_widget_destroy(window);
  gtk_widget_destroy(other);
  // Works off the events left by the destroyed windows, so they don't reach a later test that uses
  // GTK in this process.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
