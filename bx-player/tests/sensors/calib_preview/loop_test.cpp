// The calibration preview loop on the fake cloud's realtime channel: starts,
// renewals, replacements, lapses, the "no_camera" notice, pacing, the
// supervision check, refusals, stops, and pictures that only the asking
// console opens.
#include <gtest/gtest.h>

#include <atomic>

#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/base/tasks.hpp"
#include "sensors/calib_preview/console.hpp"
#include "support/eventually.hpp"
#include "support/fake_realtime.hpp"

namespace bx_player::runtime {
namespace {

using core_wasm::Json;
using testing::ConsoleKey;
using testing::eventually;
using testing::FakeRealtime;
using namespace std::chrono_literals;

// The wall clock in milliseconds, fixed so that every "until" in these tests is an exact sum.
// Deadlines are kept on the uptime clock instead, so a test that lets time pass moves both.
constexpr std::int64_t wall0 = 1'700'000'000'000;
const std::string sid_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string sid_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The fixture runs the real loop on a two-thread pool against a fake channel and holds both of its
// clocks. Time within the tests moves only when they store to `up` or `ctx.now_wall`, but the
// loop's turns take real time, so results are awaited with eventually() or turns() and not read at
// once.
class PreviewLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = realtime::spawn(fake.url(), "sensing-1");
    ASSERT_TRUE(eventually([&] { return handle->up(); }));
    shared = std::make_shared<PreviewShared>();
    shared->executor = pool.executor();
    // With uptime under the test's control, a three-minute lapse needs no real waiting.
    shared->uptime = [this] { return up.load(); };
    // The frame is copied out and left in place, so the loop is offered the same picture on every
    // turn and has to notice by itself that it has already sent it.
    shared->take_frame = [this]() -> std::optional<sensing::PreviewFrame> {
      std::lock_guard lock(frame_mutex);
      return frame;
    };
    // The loop reports here how long it is about to wait; turns() counts these calls to know that
    // the loop has gone round.
    shared->on_pace = [this](std::int64_t ms) {
      paces.fetch_add(1);
      last_pace.store(ms);
    };
    ctx.now_wall = wall0;
    ctx.sensor_id = "sn-1";
    ctx.targets = {"st-0", "st-1"};
    ctx.realtime = handle;
    ctx.areas = [this] { areas.fetch_add(1); };
  }
  void TearDown() override {
    // With no session named, this ends whichever one the test left behind, and the loop can run
    // out.
    publish_state(*shared, std::nullopt, "stopped");
    // The hooks above capture `this`, and the members declared after the pool, such as `frame` and
    // `paces`, are destroyed before it. A loop still running at that point would use them after
    // their end, so the wait is needed.
    ASSERT_TRUE(eventually([&] { return !shared->running.load(); }));
    handle->close();
  }

  // A start that is accepted as it stands. "until" counts from the current `ctx.now_wall`, so
  // after a test moves that clock the same call still asks for a time ahead; the default asks for
  // ten minutes.
  Json args(const std::string& sid, const ConsoleKey& console, std::string token, std::int64_t until_in = 600000) {
    return Json{{"session", sid},
                {"epk", console.epk_url()},
                {"channel", "private-bx-calib-" + sid},
                {"sensor_id", "sn-1"},
                {"target", "st-1"},
                {"token", std::move(token)},
                {"until", ctx.now_wall + until_in}};
  }
  std::string granted(const std::string& sid) { return fake.grant("private-bx-calib-" + sid); }
  // The start, then the supervision second that fills the channel slot.
  void start(const Json& a) {
    start_preview(shared, ctx, a);
    check_preview(*shared, ctx);
  }
  // What was published on a session's channel, in order.
  std::vector<Json> published(const std::string& sid) {
    std::vector<Json> out;
    // Other traffic on the connection is passed over: only publishes on this session's own channel
    // count, so two sessions in one test can be told apart.
    for (const auto& f : fake.frames())
      if (f.value("action", "") == "publish" && f.value("channel", "") == "private-bx-calib-" + sid)
        out.push_back(f);
    return out;
  }
  std::vector<Json> of_type(const std::string& sid, const std::string& t) {
    std::vector<Json> out;
    for (const auto& f : published(sid))
      if (f["data"].value("t", "") == t) out.push_back(f);
    return out;
  }
  // Each call makes a new JPEG object, which is what the loop takes for a new picture. The text is
  // no real JPEG: the sealed path carries the bytes unread, so a test can compare them with what
  // the console opens.
  void set_frame(const std::string& jpeg) {
    sensing::PreviewFrame f;
    f.width = 4;
    f.height = 2;
    f.rgb.assign(4 * 2 * 3, '\x10');
    f.jpeg = std::make_shared<const std::string>(jpeg);
    std::lock_guard lock(frame_mutex);
    frame = std::move(f);
  }
  // Waits for `turns` more turns of the loop.
  bool turns(int n) {
    // The count is read before waiting, so turns already made do not help. The limit is generous
    // because a turn at fps 1 lasts a whole second.
    const int at = paces.load();
    return eventually([&] { return paces.load() >= at + n; }, 30s);
  }
  // Returns a copy taken under the lock, so a test can read the fields while the loop goes on;
  // each call is a fresh look.
  std::optional<calib_preview::PreviewSession> held() {
    std::lock_guard lock(shared->session_mutex);
    return shared->session;
  }

  FakeRealtime fake;
  std::shared_ptr<realtime::Handle> handle;
  TaskPool pool{2};
  std::shared_ptr<PreviewShared> shared;
  PreviewContext ctx;
  // Starting at 1000 and not at 0 shows whether a deadline really includes the uptime: a grant of
  // 180000 must give 181000.
  std::atomic<std::int64_t> up{1000};
  std::mutex frame_mutex;
  std::optional<sensing::PreviewFrame> frame;
  std::atomic<int> paces{0};
  std::atomic<std::int64_t> last_pace{0};
  std::atomic<int> areas{0};
};

TEST_F(PreviewLoop, PicturesOpenOnlyWithTheAskingConsolesKey) {
  ConsoleKey console, stranger;
  start(args(sid_a, console, granted(sid_a)));
  EXPECT_EQ(areas.load(), 1);
  set_frame("picture one");
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_frame").size() == 1; }));
  // The second picture is set only after the first has gone out. There is room for one frame, so
  // setting both at once could overwrite the first unseen.
  set_frame("picture two");
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_frame").size() == 2; }));
  auto frames = of_type(sid_a, "calib_frame");
  EXPECT_EQ(frames[0]["data"]["n"], 1);
  EXPECT_EQ(frames[1]["data"]["n"], 2);
  EXPECT_EQ(console.open(frames[0]["data"], console.epk_url()), "picture one");
  EXPECT_EQ(console.open(frames[1]["data"], console.epk_url()), "picture two");
  // The stranger knows the key text too but has another private key, so the shared secret differs
  // and the picture stays shut.
  EXPECT_FALSE(stranger.open(frames[0]["data"], console.epk_url()));
  // One device key serves the whole session; it is not made anew for each picture.
  EXPECT_EQ(frames[0]["data"]["dpk"], frames[1]["data"]["dpk"]);
  // An unchanged frame (the same JPEG object) is sent once.
  ASSERT_TRUE(turns(4));
  EXPECT_EQ(of_type(sid_a, "calib_frame").size(), 2u);
  // The status the settings window shows.
  auto status = preview_status(*shared, wall0);
  EXPECT_EQ(status["target"], "st-1");
  // `up` is still 1000, so the bracket is 0 and the status shows wall0 + 180000: the time granted,
  // not the 600000 asked for.
  EXPECT_EQ(status["until"], wall0 + 180000 - (up.load() - 1000));
}

TEST_F(PreviewLoop, RenewalMovesTheDeadlineAndReplacesTheToken) {
  ConsoleKey console, other;
  const std::string first_token = granted(sid_a);
  start(args(sid_a, console, first_token));
  EXPECT_EQ(held()->deadline, 1000 + 180000);  // ten minutes asked, three granted
  EXPECT_EQ(held()->token, first_token);
  set_frame("picture");  // a picture out: no "no_camera" notice later
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_frame").size() == 1; }));
  // Sixty seconds pass on both clocks: uptime goes from 1000 to 61000 and the wall clock from
  // wall0 to wall0 + 60000.
  up = 61000;
  ctx.now_wall = wall0 + 60000;
  const std::string token = granted(sid_a);
  start_preview(shared, ctx, args(sid_a, console, token, 100000));
  auto s = held();
  ASSERT_TRUE(s);
  // The 100000 asked for lies under the three-minute limit and is granted whole, counted from the
  // uptime now: 161000. The old deadline of 181000 is dropped although it was later, so a renewal
  // can also shorten a session.
  EXPECT_EQ(s->deadline, 61000 + 100000);
  EXPECT_EQ(s->token, token);
  EXPECT_EQ(s->until, ctx.now_wall + 100000);
  EXPECT_EQ(areas.load(), 1);  // a renewal asks nothing more
  // Same session for another of its targets: refused, the session goes on untouched.
  Json elsewhere = args(sid_a, console, "x");
  elsewhere["target"] = "st-0";
  // Had this start been taken for a renewal, the token would now be "x"; the checks below would
  // see it.
  start_preview(shared, ctx, elsewhere);
  EXPECT_EQ(held()->target, "st-1");
  EXPECT_EQ(held()->token, token);
  // The same session, channel and target with another console key is another
  // console: refused, and the session goes on with its key, token and deadline.
  start_preview(shared, ctx, args(sid_a, other, granted(sid_a), 150000));
  EXPECT_EQ(held()->epk, console.epk_url());
  EXPECT_EQ(held()->token, token);
  EXPECT_EQ(held()->deadline, 61000 + 100000);
  // The deadline passes: "lapsed", published with the renewed token.
  up = 61000 + 100000;
  ASSERT_TRUE(eventually([&] { return !of_type(sid_a, "calib_state").empty(); }));
  auto ended = of_type(sid_a, "calib_state");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["data"]["reason"], "lapsed");
  // The closing message must carry the token of the renewal, not the one the session began with.
  EXPECT_EQ(ended[0]["token"], token);
  EXPECT_FALSE(held());
  EXPECT_TRUE(eventually([&] { return !shared->running.load(); }));
}

TEST_F(PreviewLoop, ANewSessionReplacesTheOldAndCountsFromOne) {
  ConsoleKey first, second;
  start(args(sid_a, first, granted(sid_a)));
  set_frame("old");
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_frame").size() == 1; }));
  // No check_preview follows here: the channel slot filled by the first start also serves the
  // session that takes over.
  start_preview(shared, ctx, args(sid_b, second, granted(sid_b)));
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_state").size() == 1; }));
  EXPECT_EQ(of_type(sid_a, "calib_state")[0]["data"]["reason"], "replaced");
  EXPECT_EQ(held()->session, sid_b);
  // A replacement asks for the areas again like a first start, where a renewal does not.
  EXPECT_EQ(areas.load(), 2);
  // The frame already sent is not sent again; the next one is "n" 1.
  ASSERT_TRUE(turns(2));
  // "old" is still on offer, so the memory of what was sent has to outlive the session it was sent
  // in.
  EXPECT_TRUE(of_type(sid_b, "calib_frame").empty());
  set_frame("new");
  ASSERT_TRUE(eventually([&] { return of_type(sid_b, "calib_frame").size() == 1; }));
  auto f = of_type(sid_b, "calib_frame")[0]["data"];
  // The count may begin again because the new session has a key of its own, so no key meets the
  // same number twice.
  EXPECT_EQ(f["n"], 1);
  EXPECT_EQ(second.open(f, second.epk_url()), "new");
  EXPECT_FALSE(first.open(f, second.epk_url()));
}

// Each case spoils one thing in a start that would otherwise do, so the refusal can have only that
// cause.
TEST_F(PreviewLoop, RefusedStartsLeaveNoSession) {
  ConsoleKey console;
  struct Case {
    const char* name;
    std::function<void(Json&, PreviewContext&)> change;
  };
  const std::vector<Case> cases = {
      {"until is now: too late", [](Json& a, PreviewContext& c) { a["until"] = c.now_wall; }},
      {"no sensor id here", [](Json&, PreviewContext& c) { c.sensor_id.reset(); }},
      {"another sensor id", [](Json& a, PreviewContext&) { a["sensor_id"] = "sn-2"; }},
      {"not one of its targets", [](Json& a, PreviewContext&) { a["target"] = "st-9"; }},
      {"no targets", [](Json&, PreviewContext& c) { c.targets.clear(); }},
      {"bad arguments", [](Json& a, PreviewContext&) { a.erase("token"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = args(sid_a, console, "t");
    // The change is made to a copy, so a case that clears the targets does not spoil the next one.
    PreviewContext here = ctx;
    c.change(a, here);
    start_preview(shared, here, a);
    EXPECT_FALSE(held());
    // The refusal comes before any loop is started, which is why this can be read at once without
    // waiting.
    EXPECT_FALSE(shared->running.load());
  }
  EXPECT_EQ(areas.load(), 0);
  EXPECT_TRUE(published(sid_a).empty());
}

TEST_F(PreviewLoop, OneNoCameraNoticeAfterFiveSecondsAndPacing) {
  ConsoleKey console;
  Json a = args(sid_a, console, granted(sid_a));
  a["fps"] = 5;
  start(a);
  ASSERT_TRUE(turns(2));
  // The wait is a second shared out over the frames: 1000 / 5 = 200 ms.
  EXPECT_EQ(last_pace.load(), 200);
  up = 1000 + 5000;  // not more than 5000 ms yet
  // Two turns at exactly 5000 ms give the loop the chance to send the notice too early; without
  // them the empty list would prove nothing.
  ASSERT_TRUE(turns(2));
  EXPECT_TRUE(of_type(sid_a, "calib_state").empty());
  up = 1000 + 5001;
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_state").size() == 1; }));
  // Three more turns with still no picture show that the notice is not repeated.
  ASSERT_TRUE(turns(3));
  auto notices = of_type(sid_a, "calib_state");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["data"]["reason"], "no_camera");
  EXPECT_TRUE(held());  // the session stays, and a later picture goes out
  set_frame("late");
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_frame").size() == 1; }));
  // fps 1 waits a whole second per turn.
  start_preview(shared, ctx, [&] {
    Json b = args(sid_b, console, granted(sid_b));
    b["fps"] = 1;
    return b;
  }());
  // The pace follows the session that took over, from 200 ms to 1000 ms.
  ASSERT_TRUE(eventually([&] { return last_pace.load() == 1000; }));
}

TEST_F(PreviewLoop, SupervisionEndsASessionThisComputerNoLongerSensesFor) {
  ConsoleKey console;
  start(args(sid_a, console, granted(sid_a)));
  // A check with nothing changed keeps the session, so the end further down can only come from the
  // changed targets.
  check_preview(*shared, ctx);
  EXPECT_TRUE(held());
  ctx.targets = {"st-0"};
  check_preview(*shared, ctx);
  // The session is gone as soon as the check returns; its closing message goes out later and has
  // to be awaited.
  EXPECT_FALSE(held());
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_state").size() == 1; }));
  EXPECT_EQ(of_type(sid_a, "calib_state")[0]["data"]["reason"], "not_target");
}

TEST_F(PreviewLoop, ARefusedChannelEndsItWithoutAState) {
  ConsoleKey console;
  start(args(sid_a, console, "never-granted"));
  // A picture gives the loop something to publish, and with it the service something to refuse.
  set_frame("picture");
  // The service refuses the publish; the refusal ends the session.
  ASSERT_TRUE(eventually([&] { return !held().has_value(); }));
  ASSERT_TRUE(eventually([&] { return !shared->running.load(); }));
  EXPECT_TRUE(of_type(sid_a, "calib_state").empty());
  // A refusal for a session no longer held does nothing.
  start(args(sid_b, console, granted(sid_b)));
  // A refusal can arrive late, after another session has begun. It names the session it was for,
  // and the one now held must survive it.
  on_refused(*shared, sid_a, "token_refused");
  EXPECT_TRUE(held());
}

TEST_F(PreviewLoop, StopsMatchTheSessionAndTheSensor) {
  ConsoleKey console;
  start(args(sid_a, console, granted(sid_a)));
  const int before = areas.load();
  // A stop for another session ends nothing here.
  stop_preview(*shared, ctx, Json{{"session", sid_b}});
  EXPECT_TRUE(held());
  EXPECT_EQ(areas.load(), before + 1);  // refreshed all the same
  stop_preview(*shared, ctx, Json{{"session", sid_a}, {"sensor_id", "sn-2"}});
  EXPECT_TRUE(held());
  // A stop meant for another sensor is dropped before the refresh, so the count stays where it
  // was, although the session id matches.
  EXPECT_EQ(areas.load(), before + 1);
  stop_preview(*shared, ctx, Json{{"session", " " + sid_a}});  // compared untrimmed
  EXPECT_TRUE(held());
  // Without a sensor id the session alone decides.
  stop_preview(*shared, ctx, Json{{"session", sid_a}});
  EXPECT_FALSE(held());
  ASSERT_TRUE(eventually([&] { return of_type(sid_a, "calib_state").size() == 1; }));
  EXPECT_EQ(of_type(sid_a, "calib_state")[0]["data"]["reason"], "stopped");
}

}  // namespace
}  // namespace bx_player::runtime

namespace bx_player::runtime {
namespace {

// The slot may name a connection but must not own it, or a connection that its owner has dropped
// would stay open.
TEST_F(PreviewLoop, TheChannelSlotKeepsNoConnectionOpen) {
  ConsoleKey console;
  start(args(sid_a, console, granted(sid_a)));
  auto second = realtime::spawn(fake.url(), "sensing-2");
  ASSERT_TRUE(eventually([&] { return second->up() && fake.connections() == 2; }));
  ctx.realtime = second;
  // The check puts the second connection into the slot in place of the first.
  check_preview(*shared, ctx);
  // The stage lets its connection go: it closes although the slot named it.
  ctx.realtime = handle;
  // `ctx.realtime` was pointed back first because it is an owner as well. This reset drops the
  // last reference the test holds, so if the slot held one too, the count would stay at 2.
  second.reset();
  EXPECT_TRUE(eventually([&] { return fake.connections() == 1; }));
}

}  // namespace
}  // namespace bx_player::runtime
