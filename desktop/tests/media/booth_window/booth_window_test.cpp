// The booth view in a real player window (GTK and WebKitGTK under Xvfb), fed
// the state the runtime's booth host publishes: the
// booth page loads without the page bridge and attaches over its loopback
// link, the screenshot shows the print card over the booth block with the
// player page around it, a resize moves it, a preview picture shows in the
// card's photo, and a flash covers the window from its start to its end, 5 ms
// late each time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "brastelline_desktop/media/booth.hpp"
#include "brastelline_desktop/media/booth_link.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "support/booth_host_state.hpp"
#include "support/display.hpp"
#include "support/eventually.hpp"
#include "support/x_input.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace booth = brastelline_desktop::booth;
namespace platform = brastelline_desktop::platform;
using core_wasm::Json;
using bx_player::testing::eventually;

// The player page counts the presses that reach it.
constexpr const char* kPlayerPage =
    "<!doctype html><html><body style=\"margin:0;background:rgb(0,0,255);height:100vh\">"
    "<script>window.presses = 0; addEventListener('mousedown', () => { window.presses += 1; });</script>"
    "</body></html>";

struct Pixel {
  int r = 0, g = 0, b = 0;
};

Pixel pixel_at(const platform::Image& image, std::uint32_t x, std::uint32_t y) {
  if (x >= image.width || y >= image.height) return {-1, -1, -1};
  std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(image.rgba[at + i])); };
  return {byte(0), byte(1), byte(2)};
}

bool near(Pixel p, int r, int g, int b, int tolerance = 12) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

// A JPEG of one colour (0xRRGGBB), made with GdkPixbuf.
std::string booth_window_jpeg(int width, int height, std::uint32_t rgb) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (pixbuf == nullptr) return {};
  gdk_pixbuf_fill(pixbuf, (rgb << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string jpeg;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "95", nullptr)) {
    jpeg.assign(buffer, size);
  }
  g_free(buffer);
  g_object_unref(pixbuf);
  return jpeg;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()); }

struct Placed {
  booth::Placement placement;
  std::int64_t at;
};

// A player window with the booth view of the shell in it, fed by the test.
class BoothRig {
 public:
  BoothRig() : base_(std::filesystem::temp_directory_path() / ("bx-booth-window-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(base_);
    platform::PlatformPaths paths;
    paths.runtime_dir = (base_ / "run").string();
    app_ = std::make_unique<platform::GtkPlatform>(paths);
  }
  BoothRig(const BoothRig&) = delete;
  BoothRig& operator=(const BoothRig&) = delete;
  ~BoothRig() {
    for (auto& t : threads_) t.join();
    if (link_) link_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Serves the pages, starts the booth link and makes the view; false with a failure recorded.
  bool start() {
    auto& app = *app_;
    bool registered = app.register_scheme("bx-asset", [](platform::SchemeRequest request, platform::SchemeResponder responder) {
                           platform::SchemeResponse r;
                           r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                           if (request.path == "/host/booth.html") {
                             r.body = std::string(*bd::host_pages::embedded("/host/booth.html"));
                           } else if (request.path == "/player.html") {
                             r.body = kPlayerPage;
                           } else {
                             r.status = 404;
                           }
                           responder.respond(std::move(r));
                         })
                          .ok();
    EXPECT_TRUE(registered);
    if (!registered) return false;
    app.set_command_origins({"http://bx-asset.localhost"});

    auto view_slot = std::make_shared<std::weak_ptr<booth::BoothView>>();
    booth::BoothLink::Handlers handlers;
    handlers.on_attach = [view_slot](std::shared_ptr<booth::Channel> c) {
      if (auto v = view_slot->lock()) v->attach_command("player-booth", std::move(c));
    };
    handlers.on_message = [view_slot](const Json& m) {
      if (auto v = view_slot->lock()) v->pointer_command("player-booth", m);
    };
    auto started = booth::BoothLink::start(booth::LinkOptions{}, std::move(handlers));
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) return false;
    link_ = *started;

    booth::Environment env;
    env.app = &app;
    env.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(task));
    };
    // As the shell does: the timer waits off the main thread, the placement runs on it.
    env.after = [this](std::int64_t delay, std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([app = app_.get(), delay, task = std::move(task)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        (void)app->run_on_main(task);
      });
    };
    env.send_event = [this](bx_player::runtime::RuntimeEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      return true;
    };
    env.page_address = [link = link_] { return "http://bx-asset.localhost/host/booth.html?ws=" + link->address(); };
    env.on_placed = [this](booth::Placement p) {
      std::lock_guard lock(mutex_);
      placed_.push_back({p, now_ms()});
    };
    view_ = std::make_shared<booth::BoothView>(std::move(env));
    *view_slot = view_;
    return true;
  }

  // Runs `scenario` beside the main loop, in a player window of 800x600 that
  // shows its blue page, within 120 s; the booth view is closed at its end.
  void run(const std::function<void()>& scenario) {
    auto& app = *app_;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      platform::WindowOptions o;
      o.label = "player";
      o.page = platform::Page::external("http://bx-asset.localhost/player.html");
      o.width = 800;
      o.height = 600;
      o.decorations = false;
      o.resizable = true;
      EXPECT_TRUE(app.create_window(o).ok());
      if (eventually([&] { return near(pixel_at(shot(), 100, 100), 0, 0, 255); }, std::chrono::seconds(20))) {
        scenario();
      } else {
        ADD_FAILURE() << "the player page does not show";
      }
      view_->sync(std::nullopt);
      EXPECT_TRUE(eventually([&] { return !app.webview_exists("player-booth"); }));
      done = true;
      app.exit(0);
    });
    std::thread watchdog([&] {
      for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) {
        ADD_FAILURE() << "the scenario did not end within 120 s";
        app.exit(99);
      }
    });
    app.run();
    runner.join();
    done = true;
    watchdog.join();
  }

  platform::GtkPlatform& app() { return *app_; }
  booth::BoothView& view() { return *view_; }

  bool attached() {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (std::holds_alternative<bx_player::runtime::BoothAttach>(e)) return true;
    return false;
  }
  // The page's words that it paints.
  int paintings() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_)
      if (const auto* a = std::get_if<bx_player::runtime::BoothAttach>(&e); a && a->painting) ++n;
    return n;
  }
  platform::Image shot() {
    auto image = app_->capture_window("player");
    return image ? *image : platform::Image{};
  }
  // A click at (x, y) of the player window, as the display server routes a person's.
  void click(int x, int y) {
    std::atomic<bool> found{false};
    std::atomic<int> ox{0}, oy{0};
    (void)app_->run_on_main([&] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* t = toplevels; t != nullptr && !found; t = t->next) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(t->data));
        if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
        int x0 = 0, y0 = 0;
        gdk_window_get_origin(window, &x0, &y0);
        ox = x0;
        oy = y0;
        found = true;
      }
      g_list_free(toplevels);
    });
    ASSERT_TRUE(eventually([&] { return found.load(); })) << "no player window to click in";
    ASSERT_TRUE(bx_test::x_click(ox + x, oy + y)) << "the display cannot make clicks (no XTest)";
  }
  int player_presses() {
    auto presses = app_->evaluate("player", "window.presses");
    return presses.ok() && presses->is_number_integer() ? presses->get<int>() : -1;
  }

  std::vector<Placed> placed() {
    std::lock_guard lock(mutex_);
    return placed_;
  }
  void clear_placed() {
    std::lock_guard lock(mutex_);
    placed_.clear();
  }

 private:
  std::filesystem::path base_;
  std::unique_ptr<platform::GtkPlatform> app_;
  std::shared_ptr<booth::BoothLink> link_;
  std::shared_ptr<booth::BoothView> view_;
  std::mutex mutex_;
  std::vector<Placed> placed_;
  std::vector<bx_player::runtime::RuntimeEvent> events_;
  std::vector<std::thread> threads_;
};

// Why the booth window cannot be shown here, if it cannot.
std::optional<std::string> booth_window_unavailable() {
  if (auto problem = bx_test::ensure_display()) return "no display for the GTK platform: " + *problem;
  if (!bd::host_pages::embedded("/host/booth.html")) return "the program was built without the booth page";
  return std::nullopt;
}

TEST(BoothWindow, TheBoothPageDrawsOverThePlayerWindow) {
  if (auto why = booth_window_unavailable()) GTEST_SKIP() << *why;
  BoothRig rig;
  ASSERT_TRUE(rig.start());
  auto& app = rig.app();
  auto& view = rig.view();
  auto shot = [&] { return rig.shot(); };
  rig.run([&] {
    // The state as the runtime's booth host publishes it when a visitor starts
    // the booth whose camera window is the right half.
    auto published = bd_test::booth_host_overlay(Json{{"x", 0.5}, {"y", 0}, {"w", 0.5}, {"h", 1}}, now_ms());
    ASSERT_TRUE(published);
    Json state = *published;
    view.sync(state);
    EXPECT_TRUE(eventually([&] { return rig.attached(); }, std::chrono::seconds(20))) << "the page attached over its link";
    auto page = app.evaluate("player-booth", "[typeof window.__bxBridge, window.__bxBooth && window.__bxBooth.link]");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(*page, (Json{"undefined", "ws"})) << "no bridge in the booth view: the page takes its link";

    // The card: 400 wide (the box's width) and 486 tall, centred in the right half.
    EXPECT_TRUE(eventually([&] { return near(pixel_at(shot(), 600, 300), 0x1c, 0x1c, 0x1c, 8); }, std::chrono::seconds(30)))
        << "the photo area of the card";
    auto image = shot();
    EXPECT_TRUE(near(pixel_at(image, 600, 70), 0xfb, 0xfa, 0xf6, 6)) << "the card's paper above the photo";
    EXPECT_TRUE(near(pixel_at(image, 200, 300), 0, 0, 255)) << "the player page around the booth block";
    EXPECT_TRUE(near(pixel_at(image, 600, 20), 0, 0, 255, 40)) << "the view is transparent above the card";
    // The card's height over its width is 107:88: find its top and bottom edge in the column x = 410.
    int top = -1, bottom = -1;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      if (near(pixel_at(image, 410, y), 0xfb, 0xfa, 0xf6, 10)) {
        if (top < 0) top = static_cast<int>(y);
        bottom = static_cast<int>(y);
      }
    }
    EXPECT_NEAR(bottom - top + 1, 400.0 * 107 / 88, 6) << top << ".." << bottom;

    // A resize places the view again over the new box.
    EXPECT_TRUE(app.set_size("player", 1000, 600).ok());
    EXPECT_TRUE(eventually([&] {
      auto i = shot();
      return i.width == 1000 && near(pixel_at(i, 750, 300), 0x1c, 0x1c, 0x1c, 8) && near(pixel_at(i, 480, 300), 0, 0, 255);
    }, std::chrono::seconds(10)))
        << "the card follows the window";

    // A preview picture: the page decodes it and draws it in the card's photo.
    auto green = booth_window_jpeg(320, 240, 0x00c800);
    ASSERT_FALSE(green.empty());
    state["phase"] = "preview";
    view.sync(state);
    view.send_picture(1, 1, green);
    EXPECT_TRUE(eventually([&] { return near(pixel_at(shot(), 750, 300), 0, 200, 0, 30); }, std::chrono::seconds(30)))
        << "the preview shows in the photo";
    EXPECT_TRUE(near(pixel_at(shot(), 480, 300), 0, 0, 255)) << "only in the photo";

    // A booth block inside the window, touching none of its edges: the view
    // covers the block only, so its card (as tall as the block) stays in it.
    // The block 200,60 400x300; the card 247x300 from x 277; its photo 289..511 across, 77..298 down.
    state["rect"] = Json{{"x", 0.2}, {"y", 0.1}, {"w", 0.4}, {"h", 0.5}};
    view.sync(state);
    EXPECT_TRUE(eventually([&] {
      auto i = shot();
      return near(pixel_at(i, 300, 200), 0, 200, 0, 30) && near(pixel_at(i, 700, 450), 0, 0, 255);
    }, std::chrono::seconds(10)))
        << "the card in the block: " << pixel_at(shot(), 300, 200).g << ", beside it: " << pixel_at(shot(), 700, 450).b;
    state["phase"] = "opening";

    // A flash covers the whole window from its start to its end.
    std::int64_t from = now_ms() + 600;
    std::int64_t until = from + 1500;
    Json flash_page{{"at", from}, {"from_ms", 0}, {"step_ms", 100}, {"levels", Json::array()}, {"strength", 1},
                    {"color", "rgb(255, 0, 0)"}};
    for (int i = 0; i < 16; ++i) flash_page["levels"].push_back(1);
    state["flash"] = Json{{"from", from}, {"until", until}, {"at", from}};
    state["flash"].update(flash_page);
    state["flash"]["at"] = from;
    rig.clear_placed();
    view.sync(state);
    EXPECT_TRUE(eventually([&] {
      auto i = shot();
      return near(pixel_at(i, 100, 100), 255, 0, 0, 30) && near(pixel_at(i, 900, 500), 255, 0, 0, 30);
    }, std::chrono::seconds(5)))
        << "the flash fills the window";
    EXPECT_TRUE(eventually([&] {
      auto placed = rig.placed();
      return !placed.empty() && placed.back().placement == booth::Placement::Rect && placed.size() >= 2;
    }, std::chrono::seconds(10)));
    {
      auto placed = rig.placed();
      ASSERT_GE(placed.size(), 2u);
      auto full = std::find_if(placed.begin(), placed.end(), [](const Placed& p) { return p.placement == booth::Placement::Full; });
      ASSERT_NE(full, placed.end());
      EXPECT_GE(full->at, from + 5);
      EXPECT_LT(full->at, from + 5 + 500) << "shown with the flash (generous: the machine may be busy)";
      EXPECT_GE(placed.back().at, until + 5);
    }
    EXPECT_TRUE(eventually([&] { return near(pixel_at(shot(), 100, 100), 0, 0, 255); }, std::chrono::seconds(30)))
        << "the window shows the player again after the flash";
  });
}

// The booth's first state keeps it hidden (the booth is idle), and the visitor
// starts it a moment later, while its page may still be loading. A hidden booth
// view is never out of the engine's sight: its page stays visible to it (the
// engine sometimes never drew a view again that was hidden while its page
// loaded and shown a moment later), drawn transparent and letting the pointer
// through, and it draws once shown.
// The page, attached and placed, tells once that it paints (a test flash
// held for it begins then), through the booth link the program gives it. Its
// word goes on to the runtime once the display shows the view: not while the
// display server is held up, but once it has drawn the view again.
TEST(BoothWindow, TheAttachedPageTellsOnceThatItPaints) {
  if (auto why = booth_window_unavailable()) GTEST_SKIP() << *why;
  BoothRig rig;
  ASSERT_TRUE(rig.start());
  auto& view = rig.view();
  rig.run([&] {
    auto published = bd_test::booth_host_overlay(Json{{"x", 0.5}, {"y", 0}, {"w", 0.5}, {"h", 1}}, now_ms());
    ASSERT_TRUE(published);
    view.sync(*published);
    ASSERT_TRUE(eventually([&] { return rig.attached(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(eventually([&] { return rig.paintings() > 0; }, std::chrono::seconds(20)))
        << "the placed page never told that it paints";
    EXPECT_TRUE(eventually([&] { return near(pixel_at(rig.shot(), 600, 300), 0x1c, 0x1c, 0x1c, 8); }, std::chrono::seconds(10)))
        << "the card's photo area in the booth block";
    EXPECT_EQ(rig.paintings(), 1);

    bx_player::log::RecordGuard logs;
    bx_test::XServerHold busy;
    ASSERT_TRUE(busy) << "the display cannot be held";
    // The shell's thread may wait for the display server meanwhile: the word comes from another.
    std::thread word([&] { view.pointer_command("player-booth", Json{{"t", "painting"}}); });
    EXPECT_TRUE(eventually([&] { return logs.recorder().contains("booth: the booth page paints"); }));
    EXPECT_EQ(rig.paintings(), 1) << "the word went on before the display showed the view";
    busy.release();
    word.join();
    EXPECT_TRUE(eventually([&] { return rig.paintings() == 2; }, std::chrono::seconds(10)))
        << "the word did not go on once the display showed the view";
  });
}

TEST(BoothWindow, AViewHiddenWhileItsPageLoadsDrawsWhenShown) {
  if (auto why = booth_window_unavailable()) GTEST_SKIP() << *why;
  BoothRig rig;
  ASSERT_TRUE(rig.start());
  auto& app = rig.app();
  auto& view = rig.view();
  rig.run([&] {
    auto published = bd_test::booth_host_overlay(Json{{"x", 0.5}, {"y", 0}, {"w", 0.5}, {"h", 1}}, now_ms());
    ASSERT_TRUE(published);
    Json idle = *published;
    idle["show"] = false;
    view.sync(idle);
    ASSERT_TRUE(app.webview_exists("player-booth"));
    {
      auto placed = rig.placed();
      ASSERT_FALSE(placed.empty());
      EXPECT_EQ(placed.back().placement, booth::Placement::Hidden);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the visitor's start, a moment later
    view.sync(*published);
    EXPECT_TRUE(eventually([&] { return near(pixel_at(rig.shot(), 600, 300), 0x1c, 0x1c, 0x1c, 8); }, std::chrono::seconds(30)))
        << "the card's photo area in the booth block";

    // Hidden again once its page has loaded: the engine still sees it, the
    // player page shows through it, and the pointer reaches the player page.
    ASSERT_TRUE(eventually([&] { return rig.attached(); }, std::chrono::seconds(20)));
    view.sync(idle);
    EXPECT_TRUE(eventually([&] { return near(pixel_at(rig.shot(), 600, 300), 0, 0, 255); }, std::chrono::seconds(10)))
        << "the player page in the block of the hidden booth";
    auto seen = app.evaluate("player-booth", "document.visibilityState");
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_EQ(*seen, Json("visible")) << "the engine saw the booth view hidden";
    rig.click(600, 300);
    EXPECT_TRUE(eventually([&] { return rig.player_presses() == 1; }, std::chrono::seconds(10)))
        << "a press in the hidden booth's block reaches the player page: " << rig.player_presses();

    view.sync(*published);
    EXPECT_TRUE(eventually([&] { return near(pixel_at(rig.shot(), 600, 300), 0x1c, 0x1c, 0x1c, 8); }, std::chrono::seconds(10)))
        << "the booth shows again";
    rig.click(600, 300);  // the shown booth takes it
    rig.click(200, 300);  // beside the booth: the player page's
    EXPECT_TRUE(eventually([&] { return rig.player_presses() == 2; }, std::chrono::seconds(10))) << rig.player_presses();
    EXPECT_EQ(rig.player_presses(), 2);
  });
}

}  // namespace
