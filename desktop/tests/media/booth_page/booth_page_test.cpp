// The booth page in headless Chromium over its loopback link: the shell's own
// link server on one side, the page as the shell serves it on the other. The
// page takes its ws link without a bridge, draws the print card at its place
// and 88:107, test-made JPEG pictures in it, the countdown badge and the
// flash colour (read back from screenshots), sends pointer messages in
// fractions of the player window, and reloads 2 s after its link closes.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "brastelline_desktop/media/booth.hpp"
#include "brastelline_desktop/media/booth_link.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/time.hpp"
#include "headless_browser.hpp"
#include "support/eventually.hpp"

namespace {

namespace booth = brastelline_desktop::booth;
using booth_page_test::HeadlessBrowser;
using bx_player::testing::eventually;
using core_wasm::Json;
using Rgb = std::array<int, 3>;
using Clock = std::chrono::steady_clock;

// The tests send states and pictures through the link's channel, let Chromium draw them, and
// compare pixels of decoded screenshots with positions worked out here from the same fractions.
// One browser serves the whole suite, while each test gets its own link and page. The order in the
// set-up matters: the link, the served origin and the screen settings come before the navigation,
// and a test starts only once the page has connected. Drawing takes time, so the checks poll until
// a screenshot passes. Callbacks and tests share their lists under one mutex.
constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr Rgb kBehind{0, 0, 255};        // what shows through the transparent page
constexpr Rgb kPaper{0xfb, 0xfa, 0xf6};  // the print card
constexpr Rgb kPhoto{0x1c, 0x1c, 0x1c};  // the card's photo area without a picture

// A JPEG of one colour, made here.
std::string solid_jpeg(int width, int height, Rgb colour) {
  // Three bytes a pixel, rows without padding; the pitch of 0 in the call below tells TurboJPEG
  // the same.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = static_cast<unsigned char>(colour[0]);
    rgb[i + 1] = static_cast<unsigned char>(colour[1]);
    rgb[i + 2] = static_cast<unsigned char>(colour[2]);
  }
  tjhandle tj = tjInitCompress();
  // Left null, so that TurboJPEG allocates the output; it must then go back through tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Full chroma resolution (4:4:4) and quality 95 keep the colour close enough for the
  // comparisons.
  int rc = tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  // Copied before the buffer is freed. A failure gives an empty string, and an empty picture sent
  // to the page means "drop", not "draw nothing new".
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// A decoded screenshot, three bytes a pixel in rows from the top. A width of 0 means that none
// could be taken.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(double x, double y) const {
    int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    // Outside the picture the answer is -1 in each channel, which matches none of the colours
    // these tests look for.
    if (ix < 0 || iy < 0 || ix >= width || iy >= height) return {-1, -1, -1};
    const auto* p = &rgb[(static_cast<std::size_t>(iy) * width + ix) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Compares channel by channel, as JPEG shifts colours a little. With the default of 14, the photo
// area's 28 accepts 14 to 42.
bool near(Rgb got, Rgb want, int tolerance = 14) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

std::string show(Rgb c) { return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")"; }

// Wall-clock time for the flash, which the page has to relate to its own clock; the steady Clock
// is only for spans measured here.
std::int64_t wall_ms() { return static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()); }

Json card_state(Json rect, Json extra = Json::object()) {
  Json draw{{"t", "booth_draw"}, {"phase", "preview"}, {"show", true}, {"rect", std::move(rect)}};
  // The extra keys are written last, so they replace the defaults: a "phase" of "countdown" wins
  // over "preview".
  for (auto& [k, v] : extra.items()) draw[k] = v;
  return draw;
}

Json rect(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// The photo area of the card drawn for `r` (fractions of the page's box) in the whole page.
struct Area {
  // Left, top, width and height in page pixels.
  double x, y, w, h;
};
Area card_of(Json r) {
  double bx = r["x"].get<double>() * kWidth, by = r["y"].get<double>() * kHeight;
  double bw = r["w"].get<double>() * kWidth, bh = r["h"].get<double>() * kHeight;
  // The card takes the full height of its box first, and the width follows from 88:107. Only if
  // that is too wide is it fitted by width. A full page of 800x600 gives 493.5x600; its right
  // half, 400x600, would need 493.5 too, so the card becomes 400x486.4.
  double ch = bh, cw = ch * 88 / 107;
  if (cw > bw) {
    cw = bw;
    ch = cw * 107 / 88;
  }
  // The room left over is shared equally on both sides, which centres the card.
  return {bx + (bw - cw) / 2, by + (bh - ch) / 2, cw, ch};
}
Area photo_of(Area card) {
  // On a card of 88 by 107 units the photo is a square of 79, set in 4.5 from the left and 6 from
  // the top. That leaves 4.5 at the right and 22 at the bottom. On the full page the square is
  // about 443 pixels wide.
  return {card.x + card.w * 4.5 / 88, card.y + card.h * 6 / 107, card.w * 79 / 88, card.h * 79 / 107};
}

// The static members belong to the suite and the others to one test. The browser outlives each
// fixture, so whatever calls back into a fixture has to end in TearDown.
class BoothPage : public ::testing::Test {
 protected:
  // Runs once before the first test. A missing browser or page is kept as a reason to skip; a
  // browser that is there but does not start is kept as a failure.
  static void SetUpTestSuite() {
    if (!booth_page_test::booth_page_on_path("chromium")) {
      skip_why_ = new std::string("no chromium on this machine (scripts/install-deps installs it)");
      return;
    }
    if (!brastelline_desktop::host_pages::embedded(std::string(booth::booth_page_path))) {
      skip_why_ = new std::string("the program was built without the booth page");
      return;
    }
    std::string why;
    // The raw pointer takes over ownership here and is deleted in TearDownTestSuite.
    browser_ = HeadlessBrowser::start("chromium", why).release();
    if (!browser_) start_failure_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete browser_;
    // The pointers are cleared as well as deleted, since a repeated run of the suite reads them
    // again.
    browser_ = nullptr;
    delete skip_why_;
    skip_why_ = nullptr;
    delete start_failure_;
    start_failure_ = nullptr;
  }

  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, with no session and
    // no link.
    if (skip_why_) GTEST_SKIP() << *skip_why_;
    // The message is evaluated only when the assertion fails, so the null pointer is not read in
    // the good case.
    ASSERT_EQ(start_failure_, nullptr) << *start_failure_;
    booth::BoothLink::Handlers handlers;
    handlers.on_attach = [this](std::shared_ptr<booth::Channel> c) {
      std::lock_guard lock(mutex_);
      channels_.push_back(std::move(c));
    };
    handlers.on_message = [this](const Json& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
    };
    auto link = booth::BoothLink::start(booth::LinkOptions{}, std::move(handlers));
    ASSERT_TRUE(link.ok()) << link.error();
    link_ = *link;

    std::string why;
    auto session = browser_->open_page(why);
    ASSERT_TRUE(session) << why;
    session_ = *session;
    // The page as the shell serves it, under the shell's own origin.
    const std::string page(*brastelline_desktop::host_pages::embedded(std::string(booth::booth_page_path)));
    // Set up before the navigation, so that the first request for the page is answered here. The
    // callback notes the time of each load, which the reload test needs.
    ASSERT_TRUE(browser_->serve_origin(session_, "http://bx-asset.localhost", {{std::string(booth::booth_page_path), page}},
                                       [this](const std::string&) {
                                         std::lock_guard lock(mutex_);
                                         page_loads_.push_back(Clock::now());
                                       },
                                       why))
        << why;
    // A scale factor of 1 makes one page pixel one screenshot pixel; the positions computed by
    // card_of and photo_of depend on it.
    ASSERT_TRUE(page_call("Emulation.setDeviceMetricsOverride",
                          Json{{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    // The player window under the view: blue, so that the page's transparency shows.
    ASSERT_TRUE(page_call("Emulation.setDefaultBackgroundColorOverride",
                          Json{{"color", Json{{"r", kBehind[0]}, {"g", kBehind[1]}, {"b", kBehind[2]}, {"a", 1}}}}));
    ASSERT_TRUE(page_call("Page.navigate",
                          Json{{"url", "http://bx-asset.localhost/host/booth.html?ws=" + link_->address()}}));
    // From here on channel() has something to give, which state() and picture() rely on.
    ASSERT_TRUE(eventually([&] { return channel_count() >= 1; }, std::chrono::seconds(30)))
        << "the page connected to its link";
  }

  void TearDown() override {
    if (!session_.empty()) {
      // The load callback uses members of this fixture, so the event handler is cleared before the
      // page is closed and the fixture goes.
      browser_->on_event(nullptr);
      (void)browser_->call("Page.close", Json::object(), session_);
    }
    // The link's handlers hold this fixture too. The reload test has stopped the link already, so
    // a second stop() happens there.
    if (link_) link_->stop();
  }

  std::optional<Json> page_call(const std::string& method, Json params = Json::object()) {
    std::string why;
    auto answer = browser_->call(method, std::move(params), session_, &why);
    // Recorded without ending the test, so a caller that ignores the empty answer still makes the
    // test fail.
    if (!answer) ADD_FAILURE() << why;
    return answer;
  }
  Json evaluate(const std::string& expression) {
    auto answer = page_call("Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}});
    // Null stands for a null or absent value and also for a failed call; the latter has been
    // recorded as a failure by page_call.
    return answer ? answer->value("result", Json::object()).value("value", Json()) : Json();
  }
  Shot screenshot() {
    Shot shot;
    auto answer = page_call("Page.captureScreenshot", Json{{"format", "jpeg"}, {"quality", 100}});
    if (!answer) return shot;
    // Undecodable data becomes an empty string. The header then cannot be read and the width stays
    // 0.
    std::string jpeg = bx_player::base64_decode(answer->value("data", std::string())).value_or("");
    tjhandle tj = tjInitDecompress();
    int sub = 0, space = 0;
    // The header is read first, because the buffer can only be sized once width and height are
    // known.
    if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &shot.width,
                            &shot.height, &sub, &space) == 0) {
      shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
      tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), shot.rgb.data(), shot.width,
                    0, shot.height, TJPF_RGB, 0);
    }
    tjDestroy(tj);
    return shot;
  }
  // Waits until a screenshot passes `check`; the last one is kept for messages.
  bool shows(const std::function<bool(const Shot&)>& check, std::chrono::seconds within = std::chrono::seconds(15)) {
    return eventually([&] {
      // Each try overwrites the last picture, so after a success it is the one that passed. The
      // tests go on to measure further pixels in it without taking another.
      last_ = screenshot();
      return last_.width > 0 && check(last_);
    }, within);
  }

  std::size_t channel_count() {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }
  std::shared_ptr<booth::Channel> channel() {
    std::lock_guard lock(mutex_);
    // The newest channel, as a page that loads again attaches another one.
    return channels_.empty() ? nullptr : channels_.back();
  }
  void state(Json draw, Json box = rect(0, 0, 1, 1)) {
    // An assertion in a helper returns from the helper only; the test body goes on with the
    // failure recorded.
    ASSERT_TRUE(channel()->send_text(Json{{"t", "state"}, {"draw", std::move(draw)}, {"box", std::move(box)}}.dump()));
  }
  void picture(std::uint8_t kind, std::uint32_t seq, const std::string& jpeg) {
    // The kind is 1 for the preview, 2 for a still and 3 for the third picture slot. An empty
    // picture makes a frame of the header alone.
    ASSERT_TRUE(channel()->send_binary(booth::picture_frame(kind, seq, jpeg)));
  }
  // The pointer messages the page sent (beside them it tells once that it paints).
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    std::vector<Json> pointers;
    for (const auto& m : messages_)
      if (m.is_object() && m.value("t", Json(nullptr)) == "pointer") pointers.push_back(m);
    return pointers;
  }
  void mouse(const char* type, double x, double y, bool pressed) {
    // Presses and releases name the left button even though a release has no button held any more.
    // A move names it only while dragging, and is otherwise "none".
    Json e{{"type", type}, {"x", x}, {"y", y}, {"button", pressed || std::string(type) != "mouseMoved" ? "left" : "none"},
           {"buttons", pressed ? 1 : 0}, {"clickCount", 1}};
    ASSERT_TRUE(page_call("Input.dispatchMouseEvent", e));
  }

  static HeadlessBrowser* browser_;
  static std::string* skip_why_;
  static std::string* start_failure_;
  std::shared_ptr<booth::BoothLink> link_;
  std::string session_;
  // Guards the channels, messages and page loads, which callbacks append to. The session and the
  // last screenshot are used by the test thread alone.
  std::mutex mutex_;
  std::vector<std::shared_ptr<booth::Channel>> channels_;
  std::vector<Json> messages_;
  std::vector<Clock::time_point> page_loads_;
  Shot last_;
};

HeadlessBrowser* BoothPage::browser_ = nullptr;
std::string* BoothPage::skip_why_ = nullptr;
std::string* BoothPage::start_failure_ = nullptr;

TEST_F(BoothPage, TakesItsLinkAndDrawsTheCardWithThePreview) {
  EXPECT_EQ(evaluate("[typeof window.__bxBridge, window.__bxBooth.link]"), (Json{"undefined", "ws"}));
  // The card's box is the middle of the page: the card is as high as the box, 88:107.
  Json r = rect(0.25, 0.25, 0.5, 0.5);
  // The box is 400x300 at (200, 150), so the card is 246.7 wide and 300 high, with its left edge
  // at 276.6.
  Area card = card_of(r), photo = photo_of(card);
  state(card_state(r, Json{{"phase", "countdown"}}));
  ASSERT_TRUE(shows([&](const Shot& s) { return near(s.at(photo.x + photo.w / 2, photo.y + photo.h / 2), kPhoto); }))
      << "the photo area: " << show(last_.at(photo.x + photo.w / 2, photo.y + photo.h / 2));
  // The paper's edges along a row below the photo and a column beside it.
  int left = -1, right = -1, top = -1, bottom = -1;
  // The row at 95% of the height lies below the photo, which ends at 85/107 or 79%. The column at
  // 2% of the width lies in the left margin, which is 4.5/88 or 5% wide. Both therefore cross
  // paper from edge to edge.
  const double row = card.y + card.h * 0.95, column = card.x + card.w * 0.02;
  for (int x = 0; x < last_.width; ++x)
    if (near(last_.at(x, row), kPaper, 10)) {
      // The first match fixes the near edge and each later one moves the far edge.
      if (left < 0) left = x;
      right = x;
    }
  for (int y = 0; y < last_.height; ++y)
    if (near(last_.at(column, y), kPaper, 10)) {
      if (top < 0) top = y;
      bottom = y;
    }
  EXPECT_NEAR(left, card.x, 2);
  EXPECT_NEAR(top, card.y, 2);
  // Both edge pixels belong to the card, hence the added 1.
  EXPECT_NEAR(right - left + 1, card.w, 3);
  EXPECT_NEAR(bottom - top + 1, card.h, 3);
  EXPECT_NEAR(static_cast<double>(right - left + 1) / (bottom - top + 1), 88.0 / 107.0, 0.015);
  EXPECT_TRUE(near(last_.at(card.x / 2, kHeight / 2.0), kBehind)) << "the page is transparent beside the card";
  EXPECT_TRUE(near(last_.at(kWidth / 2.0, card.y / 2), kBehind)) << "and above it";

  // A preview picture fills the photo area.
  const Rgb green{20, 200, 40};
  picture(1, 1, solid_jpeg(640, 480, green));
  EXPECT_TRUE(shows([&](const Shot& s) {
    // The picture is 4:3 and the area square. Fitted in whole it would leave dark strips at the
    // top and bottom, so green near the corners shows that it covers the area.
    return near(s.at(photo.x + photo.w / 2, photo.y + photo.h / 2), green) && near(s.at(photo.x + 3, photo.y + 3), green) &&
           near(s.at(photo.x + photo.w - 4, photo.y + photo.h - 4), green);
  })) << show(last_.at(photo.x + photo.w / 2, photo.y + photo.h / 2));
  EXPECT_TRUE(near(last_.at(photo.x - 4, photo.y + photo.h / 2), kPaper, 10)) << "the paper frames the picture";

  // A box without width counts as the whole window: the card stays where it is.
  state(card_state(r, Json{{"phase", "countdown"}, {"words", Json{{"opening", "x"}}}}), rect(0.5, 0, 0, 1));
  // The word is a marker: once the page's state holds it, the new box has arrived too. The picture
  // alone could not tell, as it should look the same before and after.
  EXPECT_TRUE(eventually([&] { return evaluate("window.__bxBooth.state.draw.words.opening") == Json("x"); }));
  // Two frames later the page has drawn the new state.
  auto drawn = page_call("Runtime.evaluate",
                         Json{{"expression", "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"},
                              {"awaitPromise", true}});
  // The promise has to be awaited, which evaluate() does not ask for, so the call is made
  // directly.
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(shows([&](const Shot& s) {
    return near(s.at(photo.x + photo.w / 2, photo.y + photo.h / 2), green) && near(s.at(card.x + 3, row), kPaper, 10);
  })) << show(last_.at(card.x + 3, row));
}

TEST_F(BoothPage, TheCountdownBadgeShowsOverThePreview) {
  Json r = rect(0, 0, 1, 1);
  Area photo = photo_of(card_of(r));
  const Rgb green{20, 200, 40};
  // The badge's circle: in the photo's top right corner, a quarter of its width across.
  const double s = photo.w * 0.26, radius = 0.44 * s;
  // On the full page the photo is 443 wide at (178.5, 33.6). The badge's square is then 115.2, its
  // radius 50.7 and its centre about (546, 109).
  const double cx = photo.x + photo.w - photo.w * 0.04 - s / 2, cy = photo.y + photo.h * 0.04 + s / 2;
  state(card_state(r, Json{{"phase", "countdown"}}));
  picture(1, 1, solid_jpeg(640, 480, green));
  // Both points are plain green at first, so what changes there later comes from the badge.
  ASSERT_TRUE(shows([&](const Shot& shot) { return near(shot.at(cx - radius, cy), green) && near(shot.at(cx, cy), green); }))
      << "no badge without a digit: " << show(last_.at(cx - radius, cy));

  state(card_state(r, Json{{"phase", "countdown"}, {"digit", 3}, {"ring", 0}}));
  EXPECT_TRUE(shows([&](const Shot& shot) {
    // The full white ring on the circle's edge, the darkened disc inside it.
    auto edge = shot.at(cx - radius, cy), inside = shot.at(cx - radius * 0.8, cy + radius * 0.5);
    // The disc must be darker than the picture's green of 200 (below 170) and yet let some of it
    // through (above 40).
    return edge[0] > 200 && edge[1] > 200 && edge[2] > 200 && inside[1] < green[1] - 30 && inside[1] > 40;
  })) << "ring " << show(last_.at(cx - radius, cy)) << " inside " << show(last_.at(cx - radius * 0.8, cy + radius * 0.5));
  // The digit: white strokes within the circle's middle.
  int white = 0;
  // The scanned box reaches 0.3 and 0.4 of the radius from the centre, so its corners are at half
  // the radius and the white ring cannot be counted as digit.
  for (double y = cy - radius * 0.4; y < cy + radius * 0.4; y += 1)
    for (double x = cx - radius * 0.3; x < cx + radius * 0.3; x += 1) {
      auto p = last_.at(x, y);
      if (p[0] > 220 && p[1] > 220 && p[2] > 220) ++white;
    }
  EXPECT_GT(white, 20) << "the digit is drawn";
  EXPECT_TRUE(near(last_.at(photo.x + photo.w * 0.2, photo.y + photo.h * 0.5), green)) << "the rest of the preview";
}

TEST_F(BoothPage, StillsFollowTheirSequenceAndAnEmptyFrameDropsThem) {
  Json r = rect(0, 0, 1, 1);
  Area photo = photo_of(card_of(r));
  const double mx = photo.x + photo.w / 2, my = photo.y + photo.h / 2;
  const Rgb magenta{220, 30, 200};
  // The state names the still before its picture is sent, so it can be shown as soon as it
  // arrives.
  state(card_state(r, Json{{"phase", "shot"}, {"still", Json{{"seq", 9}}}}));
  picture(2, 9, solid_jpeg(400, 300, magenta));
  // The still fades in from the dark photo area within 2.6 s.
  EXPECT_TRUE(shows([&](const Shot& s) { return near(s.at(mx, my), magenta); })) << show(last_.at(mx, my));
  // A still the state does not name is not shown.
  state(card_state(r, Json{{"phase", "shot"}, {"still", Json{{"seq", 8}}}}));
  EXPECT_TRUE(shows([&](const Shot& s) { return near(s.at(mx, my), kPhoto); })) << show(last_.at(mx, my));
  // Naming 9 again brings the picture back without sending it anew: the page had only hidden it.
  state(card_state(r, Json{{"phase", "shot"}, {"still", Json{{"seq", 9}}}}));
  EXPECT_TRUE(shows([&](const Shot& s) { return near(s.at(mx, my), magenta); })) << show(last_.at(mx, my));
  // An empty still frame drops the picture at once.
  picture(2, 10, "");
  EXPECT_TRUE(shows([&](const Shot& s) { return near(s.at(mx, my), kPhoto); })) << show(last_.at(mx, my));
  EXPECT_EQ(evaluate("window.__bxBooth.state.pics[2]"), Json(nullptr));
}

TEST_F(BoothPage, ADrawThatIsNoBoothDrawClearsThePageAndItsPictures) {
  Json r = rect(0, 0, 1, 1);
  Area photo = photo_of(card_of(r));
  const double mx = photo.x + photo.w / 2, my = photo.y + photo.h / 2;
  const Rgb green{20, 200, 40};
  state(card_state(r));
  picture(1, 1, solid_jpeg(640, 480, green));
  picture(3, 1, solid_jpeg(200, 100, {250, 250, 0}));
  ASSERT_TRUE(shows([&](const Shot& s) { return near(s.at(mx, my), green); })) << show(last_.at(mx, my));
  // The third picture is not looked for in the screenshot, so its arrival is checked in the page's
  // state. Otherwise the clearing below could pass before it came.
  ASSERT_TRUE(eventually([&] { return evaluate("window.__bxBooth.state.pics[3] !== null") == Json(true); }));
  Json untyped = card_state(r);
  // Everything else stays as it was, so the missing type alone must clear the page.
  untyped.erase("t");
  state(untyped);
  EXPECT_TRUE(shows([&](const Shot& s) { return near(s.at(mx, my), kBehind) && near(s.at(2, 2), kBehind); }))
      << show(last_.at(mx, my));
  EXPECT_EQ(evaluate("[1, 2, 3].map((k) => window.__bxBooth.state.pics[k])"), (Json{nullptr, nullptr, nullptr}));
}

TEST_F(BoothPage, TheFlashPaintsItsColourOverTheWholeView) {
  struct Case {
    const char* name;
    double strength;
    Rgb colour;
  };
  // Over blue, red at full strength, then at half.
  for (const Case& c : {Case{"full", 1.0, {255, 0, 0}}, Case{"half", 0.5, {128, 0, 127}}}) {
    SCOPED_TRACE(c.name);
    // The flash began a second ago and has two equal levels with steps of 60 s, so it holds steady
    // while screenshots are tried and only the strength differs. At 0.5, red over blue gives half
    // of 255 in each: about (128, 0, 127).
    Json flash{{"at", wall_ms() - 1000}, {"from_ms", 0}, {"step_ms", 60000}, {"levels", Json::array({1, 1})},
               {"strength", c.strength}, {"color", "rgb(255, 0, 0)"}};
    state(Json{{"t", "booth_draw"}, {"phase", "shot"}, {"flash", flash}});
    EXPECT_TRUE(shows([&](const Shot& s) {
      // Two opposite corners and the middle stand for the whole view.
      return near(s.at(2, 2), c.colour, 20) && near(s.at(kWidth / 2.0, kHeight / 2.0), c.colour, 20) &&
             near(s.at(kWidth - 3, kHeight - 3), c.colour, 20);
    })) << show(last_.at(kWidth / 2.0, kHeight / 2.0));
  }
  // The flash over: the page is clear again.
  state(Json{{"t", "booth_draw"}, {"phase", "shot"}});
  EXPECT_TRUE(shows([&](const Shot& s) { return near(s.at(kWidth / 2.0, kHeight / 2.0), kBehind); }))
      << show(last_.at(kWidth / 2.0, kHeight / 2.0));
}

TEST_F(BoothPage, PointerMessagesComeBackInFractionsOfThePlayerWindow) {
  // The view covers the right half of the player window.
  state(card_state(rect(0.5, 0, 0.5, 1)), rect(0.5, 0, 0.5, 1));
  // The page needs the new box before the mouse moves, since the fractions are worked out from it.
  ASSERT_TRUE(eventually([&] { return evaluate("window.__bxBooth.state.box.x") == Json(0.5); }));
  mouse("mouseMoved", 100, 100, false);  // no button: no message
  mouse("mousePressed", kWidth / 2.0, kHeight / 2.0, true);
  mouse("mouseMoved", 0, 0, true);
  mouse("mouseReleased", 200, 450, false);
  ASSERT_TRUE(eventually([&] { return messages().size() >= 3; }, std::chrono::seconds(30))) << messages().size();
  auto got = messages();
  // The view starts at 0.5 and is half the window wide. Pressing at 400 of 800 gives 0.5 + 0.5 *
  // 0.5 = 0.75, and releasing at 200 gives 0.5 + 0.25 * 0.5 = 0.625. Heights are plain fractions,
  // 450 of 600 being 0.75.
  std::vector<Json> want = {
      Json{{"t", "pointer"}, {"kind", "down"}, {"x", 0.75}, {"y", 0.5}},
      Json{{"t", "pointer"}, {"kind", "move"}, {"x", 0.5}, {"y", 0}},
      Json{{"t", "pointer"}, {"kind", "up"}, {"x", 0.625}, {"y", 0.75}},
  };
  // Exactly three: the move without a button would have made a fourth.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["kind"], want[i]["kind"]) << i;
    EXPECT_NEAR(got[i]["x"].get<double>(), want[i]["x"].get<double>(), 1e-9) << i;
    EXPECT_NEAR(got[i]["y"].get<double>(), want[i]["y"].get<double>(), 1e-9) << i;
    EXPECT_TRUE(booth::is_pointer_message(got[i])) << got[i].dump();
  }
}

TEST_F(BoothPage, AClosedLinkReloadsThePageTwoSecondsLater) {
  {
    std::lock_guard lock(mutex_);
    // One load so far, so the reload will be at index 1. The block ends the lock here, because the
    // polling below takes the same mutex.
    ASSERT_EQ(page_loads_.size(), 1u);
  }
  // Taken before the link stops, so the time spent stopping counts into the measured span.
  auto closed = Clock::now();
  link_->stop();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    // At least two, as the link stays stopped and the page may load again more than once.
    return page_loads_.size() >= 2;
  }, std::chrono::seconds(20))) << "the page loaded again";
  std::lock_guard lock(mutex_);
  EXPECT_GE(page_loads_[1] - closed, std::chrono::milliseconds(2000));
}

}  // namespace
