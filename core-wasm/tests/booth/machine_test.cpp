// The visit machine: its reader and writer, every transition, each timeout at
// its limit less one and at its limit, and the shot rule with the flash gap.
#include <gtest/gtest.h>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

// Feeds machine records and events to "booth.step" and compares the machines that come back with
// expected records. The tests share no running state: the machine travels as JSON in both
// directions, so a test of several steps hands each answer to the next call. Time is a plain
// number of milliseconds passed as "now", which lets a timeout be hit exactly without waiting.
// Expected records mostly come from machine(), which fills in the keys a test does not name, so
// comparing whole records also catches a field that changed when it should have stayed.
const Json kAfterStart = parse(R"({"type": "start", "block": "b1"})");

// The phase must be one of the known names in exact case, or the step fails. Other fields of the
// wrong type fall back to a default instead of failing.
TEST(BoothMachine, ReaderIsLenientButForThePhase) {
  for (const char* bad : {R"(null)", R"(5)", R"({})", R"({"phase": 3})", R"({"phase": "Idle"})", R"({"phase": "done"})"})
    EXPECT_EQ(error_of("booth.step", Json{{"machine", parse(bad)}, {"event", {{"type", "tick"}}}}), "machine: unknown phase") << bad;
  // A missing machine fails before the event is read.
  EXPECT_EQ(error_of("booth.step", Json::object()), "machine: unknown phase");
  // The event is well formed here, so the error can only come from the absent machine.
  EXPECT_EQ(error_of("booth.step", Json{{"event", {{"type", "tick"}}}}), "machine: unknown phase");
  // Loose values read as their defaults.
  Json m = step(parse(R"({"phase": "idle", "since": "5", "pending": 1, "block": 7, "retries_left": "2",
                          "shot_at": "9", "error": ""})"),
                {{"type", "tick"}}, 10);
  // A tick in idle changes nothing, so the answer shows just what the reader made of the record:
  // the text "5" for since became 0, the number 7 for block became null and 1 for pending became
  // false. The empty error is a text and therefore survives.
  EXPECT_EQ(m, machine({{"error", ""}}));
  EXPECT_EQ(m["since"], 0);
}

// The tick's time equals since, so no time has passed in "posted" and no timeout interferes. What
// comes out is the work of reader and writer alone.
TEST(BoothMachine, WriterRoundTrips) {
  Json m = machine({{"phase", "posted"}, {"since", 1.5}, {"block", ""}, {"retries_left", 2}, {"shot_at", 2.0},
                    {"flashed_at", 12345678901234}, {"error", "x"}, {"post_id", "p"}, {"take_home_url", "u"},
                    {"pending", true}});
  Json back = step(m, {{"type", "tick"}}, 1.5);
  // The text is compared because Json equality treats 2 and 2.0 as the same number. It pins down
  // that a whole double such as 2.0 is written as 2, that 1.5 keeps its fraction, and that a time
  // too large for 32 bits keeps all its digits.
  EXPECT_EQ(back.dump(),
            R"({"block":"","error":"x","flashed_at":12345678901234,"pending":true,"phase":"posted","post_id":"p",)"
            R"("retries_left":2,"shot_at":2,"since":1.5,"take_home_url":"u"})");
}

// A type that is absent and one that is not a text give the same message, while an unknown text is
// quoted back as it was sent. Only "start" is shown to need a further field: its block must be a
// text, though an empty one will do.
TEST(BoothMachine, EventReaderTexts) {
  struct Case {
    const char* event;
    const char* text;
  };
  const Case cases[] = {
      {"null", "event: no type"},
      {"{}", "event: no type"},
      {R"({"type": 5})", "event: no type"},
      {R"({"type": "Start"})", "event: unknown type 'Start'"},
      {R"({"type": "jump"})", "event: unknown type 'jump'"},
      {R"({"type": "start"})", "event start: no block"},
      {R"({"type": "start", "block": 3})", "event start: no block"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("booth.step", Json{{"machine", machine()}, {"event", parse(c.event)}}), c.text) << c.event;
  // Without an event at all.
  EXPECT_EQ(error_of("booth.step", Json{{"machine", machine()}}), "event: no type");
  // An empty block starts a visit.
  EXPECT_EQ(step(machine(), parse(R"({"type": "start", "block": ""})"), 1)["phase"], "opening");
}

// Every row of the transition table: from a phase, an event gives a machine.
TEST(BoothMachine, Transitions) {
  // Each field differs from its default and from the time of the step. A transition that wrongly
  // clears, keeps or restamps a field therefore shows up in the comparison.
  const Json base = machine({{"since", 100}, {"block", "b0"}, {"retries_left", 1}, {"shot_at", 900},
                             {"flashed_at", 50}, {"error", "old"}, {"post_id", "p0"}, {"take_home_url", "u0"},
                             {"pending", true}});
  // Copies the base record, so rows cannot affect each other, and applies the extra fields last.
  auto in = [&](const char* phase, Json extra = Json::object()) {
    Json m = base;
    m["phase"] = phase;
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = *it;
    return m;
  };
  auto with = [](Json m, Json changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) m[it.key()] = *it;
    return m;
  };
  // Later than the base's since (100) and shot_at (900), so a field stamped with the time of the
  // step can be told from one that was kept.
  const double now = 1000;
  struct Case {
    const char* what;
    Json from;
    Json event;
    Json want;  // null: unchanged
    // Stands last with a default so that rows can leave it out. With an empty booth the default
    // settings apply, such as 2 retries and a countdown of 3 seconds.
    Json booth = Json::object();
  };
  // What a cancel leaves behind: an idle machine stamped with the current time, with the visit's
  // data cleared and the time of the last flash kept.
  const Json reset = machine({{"since", now}, {"flashed_at", 50}});
  // Some results are easy to misread. A start takes retries_left from the settings, not from the
  // old record. A shot sets flashed_at to the planned 900, not to its arrival at 1000, unless no
  // shot time was known. Both failure events take a given reason, but without one shot_failed says
  // "camera" and post_failed leaves null, and only shot_failed clears shot_at. A reschedule may
  // only move the shot later: 950 replaces 900, while 900 and 899 are ignored. Fields of the wrong
  // type in "posted" clear the old values instead of keeping them.
  const Case cases[] = {
      {"start in idle", in("idle"), kAfterStart,
       with(in("idle"), {{"phase", "opening"}, {"since", now}, {"block", "b1"}, {"retries_left", 2}, {"shot_at", nullptr},
                         {"error", nullptr}, {"post_id", nullptr}, {"take_home_url", nullptr}, {"pending", false}})},
      {"start in posted", in("posted"), kAfterStart,
       with(in("idle"), {{"phase", "opening"}, {"since", now}, {"block", "b1"}, {"retries_left", 4}, {"shot_at", nullptr},
                         {"error", nullptr}, {"post_id", nullptr}, {"take_home_url", nullptr}, {"pending", false}}),
       {{"retries", 4}}},
      {"start in error", in("error"), kAfterStart,
       with(in("idle"), {{"phase", "opening"}, {"since", now}, {"block", "b1"}, {"retries_left", 2}, {"shot_at", nullptr},
                         {"error", nullptr}, {"post_id", nullptr}, {"take_home_url", nullptr}, {"pending", false}})},
      {"start in countdown", in("countdown"), kAfterStart, nullptr},
      {"start in opening", in("opening"), kAfterStart, nullptr},
      {"opened in opening", in("opening"), {{"type", "opened"}}, with(in("opening"), {{"phase", "preview"}, {"since", now}})},
      {"opened in preview", in("preview"), {{"type", "opened"}}, nullptr},
      {"open_failed in opening", in("opening"), {{"type", "open_failed"}},
       with(in("opening"), {{"phase", "error"}, {"since", now}, {"error", "camera"}})},
      {"open_failed in preview", in("preview"), {{"type", "open_failed"}},
       with(in("preview"), {{"phase", "error"}, {"since", now}, {"error", "camera"}})},
      {"open_failed in countdown", in("countdown"), {{"type", "open_failed"}}, nullptr},
      {"shoot in preview", in("preview", {{"flashed_at", nullptr}}), {{"type", "shoot"}},
       with(in("preview"), {{"phase", "countdown"}, {"since", now}, {"shot_at", 4000}, {"flashed_at", nullptr}})},
      {"shoot in idle", in("idle"), {{"type", "shoot"}}, nullptr},
      {"shot with flash", in("countdown"), {{"type", "shot"}},
       with(in("countdown"), {{"phase", "develop"}, {"since", now}, {"flashed_at", 900}})},
      {"shot without shot_at", in("countdown", {{"shot_at", nullptr}}), {{"type", "shot"}},
       with(in("countdown"), {{"phase", "develop"}, {"since", now}, {"shot_at", nullptr}, {"flashed_at", now}})},
      {"shot with flash off", in("countdown"), {{"type", "shot"}},
       with(in("countdown"), {{"phase", "develop"}, {"since", now}}), {{"flash", {{"on", false}}}}},
      {"shot in develop", in("develop"), {{"type", "shot"}}, nullptr},
      {"shot_failed with reason", in("countdown"), {{"type", "shot_failed"}, {"reason", "busy"}},
       with(in("countdown"), {{"phase", "error"}, {"since", now}, {"error", "busy"}, {"shot_at", nullptr}})},
      {"shot_failed without reason", in("countdown"), {{"type", "shot_failed"}},
       with(in("countdown"), {{"phase", "error"}, {"since", now}, {"error", "camera"}, {"shot_at", nullptr}})},
      {"shot_failed in preview", in("preview"), {{"type", "shot_failed"}}, nullptr},
      {"keep in review", in("review"), {{"type", "keep"}}, with(in("review"), {{"phase", "posting"}, {"since", now}})},
      {"keep in develop", in("develop"), {{"type", "keep"}}, nullptr},
      {"retry with tries left", in("review", {{"retries_left", 2}}), {{"type", "retry"}},
       with(in("review"), {{"phase", "preview"}, {"since", now}, {"retries_left", 1}, {"shot_at", nullptr}})},
      {"retry with none left", in("review", {{"retries_left", 0}}), {{"type", "retry"}}, nullptr},
      {"retry in preview", in("preview"), {{"type", "retry"}}, nullptr},
      {"cancel in review", in("review"), {{"type", "cancel"}}, reset},
      {"cancel in error", in("error"), {{"type", "cancel"}}, reset},
      {"cancel in opening", in("opening"), {{"type", "cancel"}}, reset},
      {"cancel in posted", in("posted"), {{"type", "cancel"}}, reset},
      {"cancel in posting", in("posting"), {{"type", "cancel"}}, nullptr},
      {"cancel in idle", in("idle"), {{"type", "cancel"}}, nullptr},
      {"posted in posting", in("posting"), {{"type", "posted"}, {"post_id", "p1"}, {"take_home_url", "t"}, {"pending", true}},
       with(in("posting"), {{"phase", "posted"}, {"since", now}, {"post_id", "p1"}, {"take_home_url", "t"}, {"pending", true}})},
      {"posted without texts", in("posting"), {{"type", "posted"}, {"post_id", 5}, {"pending", 1}},
       with(in("posting"), {{"phase", "posted"}, {"since", now}, {"post_id", nullptr}, {"take_home_url", nullptr}, {"pending", false}})},
      {"posted in review", in("review"), {{"type", "posted"}}, nullptr},
      {"post_failed with reason", in("posting"), {{"type", "post_failed"}, {"reason", "gone"}},
       with(in("posting"), {{"phase", "error"}, {"since", now}, {"error", "gone"}})},
      {"post_failed without reason", in("posting"), {{"type", "post_failed"}},
       with(in("posting"), {{"phase", "error"}, {"since", now}, {"error", nullptr}})},
      {"reschedule later", in("countdown"), {{"type", "reschedule"}, {"shot_at", 950}}, with(in("countdown"), {{"shot_at", 950}})},
      {"reschedule equal", in("countdown"), {{"type", "reschedule"}, {"shot_at", 900}}, nullptr},
      {"reschedule earlier", in("countdown"), {{"type", "reschedule"}, {"shot_at", 899}}, nullptr},
      {"reschedule without time", in("countdown"), {{"type", "reschedule"}, {"shot_at", "950"}}, nullptr},
      {"reschedule with no shot", in("countdown", {{"shot_at", nullptr}}), {{"type", "reschedule"}, {"shot_at", 5}},
       with(in("countdown"), {{"shot_at", 5}})},
      {"reschedule in preview", in("preview"), {{"type", "reschedule"}, {"shot_at", 5000}}, nullptr},
      {"tick in idle", in("idle", {{"since", -1e15}}), {{"type", "tick"}}, nullptr},
  };
  for (const auto& c : cases) {
    Json got = step(c.from, c.event, now, c.booth);
    // A null want can serve as the marker because a null is never a valid machine. An event that
    // does not fit the phase must still answer: step() fails the test on an error, so ignoring it
    // means returning the machine untouched.
    EXPECT_EQ(got, c.want.is_null() ? c.from : c.want) << c.what;
  }
}

// Each timeout at its limit less one (unchanged) and at its limit.
TEST(BoothMachine, TimeoutsAtTheirLimits) {
  struct Case {
    const char* phase;
    // In milliseconds, while the settings in booth count in seconds: a keep_timeout_s of 7 gives a
    // limit of 7000.
    double limit;
    Json booth;
    Json want;  // phase and error after the limit
  };
  // The phases end differently. Opening and posting run into an error that names the failing part,
  // develop moves on to review, and review, posted and error fall back to idle.
  const Case cases[] = {
      {"opening", 12000, Json::object(), {{"phase", "error"}, {"error", "camera"}, {"shot_at", 777}}},
      {"develop", 2600, Json::object(), {{"phase", "review"}}},
      {"review", 20000, Json::object(), {{"phase", "idle"}}},
      {"review", 7000, {{"keep_timeout_s", 7}}, {{"phase", "idle"}}},
      {"posting", 30000, Json::object(), {{"phase", "error"}, {"error", "upload"}, {"shot_at", 777}}},
      {"posted", 30000, Json::object(), {{"phase", "idle"}}},
      {"posted", 10000, {{"qr_s", 10}}, {{"phase", "idle"}}},
      {"error", 5000, Json::object(), {{"phase", "idle"}}},
  };
  // Not zero, so that a limit measured from zero instead of from since would be noticed. Opening,
  // for example, must hold at 12999 and fail at 13000.
  const double since = 1000;
  for (const auto& c : cases) {
    Json m = machine({{"phase", c.phase}, {"since", since}, {"block", "b"}, {"shot_at", 777}, {"flashed_at", 3}});
    // The whole record is compared, so a tick that comes too early may not even restamp since.
    EXPECT_EQ(step(m, {{"type", "tick"}}, since + c.limit - 1, c.booth), m) << c.phase << " " << c.limit;
    Json after = step(m, {{"type", "tick"}}, since + c.limit, c.booth);
    EXPECT_EQ(after["phase"], c.want["phase"]) << c.phase;
    EXPECT_EQ(after["since"], since + c.limit) << c.phase;
    // Checked on each path, since a later shot is still timed against the last flash.
    EXPECT_EQ(after["flashed_at"], 3) << c.phase;
    if (c.want["phase"] == "idle") {
      // Falling back to idle clears the visit: the block and the shot time 777 set above must be
      // gone.
      EXPECT_EQ(after, machine({{"since", since + c.limit}, {"flashed_at", 3}})) << c.phase;
    } else {
      // A row that names no error expects null, so moving from develop to review must not set one.
      EXPECT_EQ(after["error"], c.want.value("error", Json())) << c.phase;
      // Timeouts that do not end the visit leave the shot time alone, even when they lead to the
      // error phase.
      EXPECT_EQ(after["shot_at"], c.want.value("shot_at", Json(777))) << c.phase;
    }
  }
}

// A preview nobody acts on lasts 8000 ms. Entered at 1000, it still stands at 8999 and turns into
// a countdown at 9000.
TEST(BoothMachine, PreviewStartsTheCountdownByItself) {
  Json m = machine({{"phase", "preview"}, {"since", 1000}});
  EXPECT_EQ(step(m, {{"type", "tick"}}, 8999), m);
  Json after = step(m, {{"type", "tick"}}, 9000);
  EXPECT_EQ(after["phase"], "countdown");
  // The automatic start plans the shot as a shoot event would: 9000 plus the default 3 seconds is
  // 12000, and with 5 seconds it is 14000.
  EXPECT_EQ(after["shot_at"], 12000);
  EXPECT_EQ(step(m, {{"type", "tick"}}, 9000, {{"countdown_s", 5}})["shot_at"], 14000);
}

// The wait for the picture is measured from shot_at, not from the start of the countdown. With the
// shot at 10000 and no input device it ends at 14000, which is 4000 ms later.
TEST(BoothMachine, ShotGraceCountsFromTheShotTime) {
  Json m = machine({{"phase", "countdown"}, {"since", 0}, {"shot_at", 10000}});
  // Naming an input device in the settings stretches the wait from 4000 to 14000 ms, so the same
  // machine holds until 24000.
  const Json remote = {{"input_device", "cam-1"}};
  EXPECT_EQ(step(m, {{"type", "tick"}}, 23999, remote), m);
  Json failed = step(m, {{"type", "tick"}}, 24000, remote);
  EXPECT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["error"], "camera");
  // Unlike the opening and posting timeouts, this one also clears the shot time.
  EXPECT_EQ(failed["shot_at"], nullptr);
  EXPECT_EQ(step(m, {{"type", "tick"}}, 13999), m);
  EXPECT_EQ(step(m, {{"type", "tick"}}, 14000)["phase"], "error");
  // No shot time: no timeout however long the countdown lasts.
  Json open = machine({{"phase", "countdown"}, {"since", 0}});
  EXPECT_EQ(step(open, {{"type", "tick"}}, 1e12), open);
}

// The shot falls at the later of two times: the end of the countdown and 3000 ms after the last
// flash.
TEST(BoothMachine, ShotRuleKeepsTheFlashGap) {
  const double now = 100000;
  // The flash lies 500 ms ahead of now, so its gap ends at now + 3500 and outlasts the 3 second
  // countdown. Without a flash the gap does not apply and the shot stays at now + 3000.
  Json m = machine({{"phase", "preview"}, {"since", now - 10}, {"flashed_at", now + 500}});
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now)["shot_at"], now + 3500);
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now, {{"flash", {{"on", false}}}})["shot_at"], now + 3000);
  // A flash long enough ago leaves the countdown alone.
  m["flashed_at"] = now;
  // Here the gap and the countdown end at the same moment, so the flash adds no delay.
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now)["shot_at"], now + 3000);
  m["flashed_at"] = now - 1000;
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now)["shot_at"], now + 3000);
  m["flashed_at"] = now + 2000;
  // A longer countdown absorbs the gap: 2000 + 3000 is just the 5000 ms the countdown takes
  // anyway.
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now, {{"countdown_s", 5}})["shot_at"], now + 5000);
}

// A flash time "in the future" (the local clock was set back) no longer holds
// the shot, and with it the borrowed camera, that far away: the gap puts the
// shot at most 3000 ms after the countdown's own end.
TEST(BoothMachine, FlashFromASetBackClockCannotPushTheShotFar) {
  const double now = 100000;
  Json m = machine({{"phase", "preview"}, {"since", now}, {"flashed_at", now + 3600000}});
  // Uncapped, the gap would put the shot more than an hour away. The cap gives 3000 for the
  // countdown plus 3000, and with a 5 second countdown 5000 plus 3000.
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now)["shot_at"], now + 6000);
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now, {{"countdown_s", 5}})["shot_at"], now + 8000);
  // The same on the preview's own start.
  EXPECT_EQ(step(m, {{"type", "tick"}}, now + 8000)["shot_at"], now + 8000 + 6000);
  // Just inside the cap the gap holds as it is.
  m["flashed_at"] = now + 2999;
  // 2999 + 3000 is 5999, one less than the cap of 6000, so the gap itself decides.
  EXPECT_EQ(step(m, {{"type", "shoot"}}, now)["shot_at"], now + 5999);
}

// The gap between flashes has to hold across visits: if a cancel or a new start dropped
// flashed_at, the next visitor's shot could follow the last flash too closely.
TEST(BoothMachine, FlashedAtSurvivesResets) {
  Json m = machine({{"phase", "review"}, {"since", 0}, {"flashed_at", 42}, {"block", "b"}});
  Json after = step(m, {{"type", "cancel"}}, 10);
  EXPECT_EQ(after, machine({{"since", 10}, {"flashed_at", 42}}));
  after = step(step(after, kAfterStart, 20), {{"type", "opened"}}, 30);
  EXPECT_EQ(after["flashed_at"], 42);
}

// These calls use ok() directly because step() always sends a "now". Without a clock, moves that
// depend only on the event still happen, but no timeout can strike.
TEST(BoothMachine, MissingNowOnlyAllowsUntimedSteps) {
  Json m = machine({{"phase", "opening"}, {"since", 0}});
  // "since" stamped with NaN is written as null.
  Json opened = ok("booth.step", Json{{"machine", m}, {"event", {{"type", "opened"}}}})["machine"];
  EXPECT_EQ(opened["phase"], "preview");
  EXPECT_EQ(opened["since"], nullptr);
  // A "now" that is a text counts as missing, so the tick leaves the machine as it was.
  EXPECT_EQ(ok("booth.step", Json{{"machine", m}, {"event", {{"type", "tick"}}}, {"now", "5"}})["machine"], m);
  // The shot time of a shoot without a clock is unknown.
  Json counting = ok("booth.step", Json{{"machine", opened}, {"event", {{"type", "shoot"}}}})["machine"];
  EXPECT_EQ(counting["phase"], "countdown");
  // A countdown without a shot time has no timeout either, as the shot grace test shows, so it
  // waits for an event.
  EXPECT_EQ(counting["shot_at"], nullptr);
}

// A whole visit, from start to the take-home code and back to idle.
TEST(BoothMachine, AWholeVisit) {
  // One retry lets the visit take a second picture and then refuse a third. The take-home code is
  // shown for 10 seconds instead of the default 30.
  const Json booth = {{"retries", 1}, {"qr_s", 10}};
  Json m = machine();
  m = step(m, kAfterStart, 1000, booth);
  m = step(m, {{"type", "opened"}}, 1500, booth);
  m = step(m, {{"type", "shoot"}}, 2000, booth);
  EXPECT_EQ(m["shot_at"], 5000);
  m = step(m, {{"type", "shot"}}, 5100, booth);
  // The picture arrived at 5100, but the flash is dated by the planned shot time.
  EXPECT_EQ(m["flashed_at"], 5000);
  // Develop began when the shot arrived, so it ends at 5100 + 2600 = 7700.
  m = step(m, {{"type", "tick"}}, 7700, booth);
  EXPECT_EQ(m["phase"], "review");
  m = step(m, {{"type", "retry"}}, 8000, booth);
  EXPECT_EQ(m["phase"], "preview");
  EXPECT_EQ(m["retries_left"], 0);
  m = step(m, {{"type", "shoot"}}, 8100, booth);
  EXPECT_EQ(m["shot_at"], 11100);  // 3000 after the last flash at 5000 is long past
  m = step(m, {{"type", "shot"}}, 11150, booth);
  m = step(m, {{"type", "tick"}}, 13750, booth);
  // The only retry is used up, so the answer must equal the machine in review. It is not assigned,
  // and the visit goes on from there.
  EXPECT_EQ(step(m, {{"type", "retry"}}, 13800, booth), m);
  m = step(m, {{"type", "keep"}}, 13800, booth);
  m = step(m, {{"type", "posted"}, {"post_id", "p"}, {"take_home_url", "https://x/t"}}, 14000, booth);
  EXPECT_EQ(m["phase"], "posted");
  m = step(m, {{"type", "tick"}}, 24000, booth);
  // Posted began at 14000 and ends 10 seconds later. Of the whole visit just the planned time of
  // the second shot remains, as flashed_at.
  EXPECT_EQ(m, machine({{"since", 24000}, {"flashed_at", 11100}}));
}

}  // namespace
}  // namespace core_wasm::booth_test
