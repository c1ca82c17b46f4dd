// A whole booth visit driven through the bx-core program, as the booth host
// drives the core: every change of the machine is followed by "booth.effects".
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "support/bx_core.hpp"

namespace core_wasm::booth_test {
namespace {

using test_support::bx_core_answer;
using test_support::run_bx_core;

// Plays the booth host and holds what it keeps between calls: the machine, whether the screen
// camera is open, and the effects carried out so far. Changes go through step or message, and both
// end in effects_after, so the camera flag follows the machine.
struct Host {
  Json booth = {{"mode", "photobooth"}, {"engagement_id", "eng-1"}, {"retries", 1}, {"qr_s", 10}};
  Json machine = booth_test::machine();
  bool camera_open = false;
  std::vector<std::string> done;  // effects carried out, "type" or "type@at"

  void effects_after(const Json& before) {
    Json a = bx_core_answer("booth.effects", {{"before", before}, {"after", machine}, {"remote", false},
                                              {"camera_open", camera_open}, {"flash_on", true}});
    for (const auto& e : a["effects"]) {
      std::string t = e["type"];
      // The flag goes back in as "camera_open" with the next change. Left false here, the move to
      // preview would ask for "reopen_camera"; left true after closing, the move to posted would
      // ask for "close_camera" again.
      if (t == "open_camera" || t == "reopen_camera") camera_open = true;
      if (t == "close_camera") camera_open = false;
      done.push_back(e.contains("at") ? t + "@" + e["at"].dump() : t);
    }
  }
  void step(const Json& event, double now) {
    // The copy must be taken before the answer replaces the machine, since the effects come from
    // comparing the two.
    const Json before = machine;
    machine = bx_core_answer("booth.step", {{"machine", machine}, {"event", event}, {"now", now}, {"booth", booth}})["machine"];
    effects_after(before);
  }
  Json message(const Json& msg, double now) {
    const Json before = machine;
    Json a = bx_core_answer("booth.message", {{"machine", machine}, {"msg", msg}, {"now", now}, {"booth", booth}});
    machine = a["machine"];
    effects_after(before);
    return a;
  }
  // Hands over the list and leaves it empty, so each expectation covers just the effects since the
  // last take.
  std::vector<std::string> take() { return std::exchange(done, {}); }
};

using List = std::vector<std::string>;

TEST(BoothBxCore, AWholeVisit) {
  Host h;
  Json settings = bx_core_answer("booth.settings", {{"booth", h.booth}});
  EXPECT_EQ(bx_core_answer("booth.unavailable", {{"booth", settings["booth"]}, {"has_camera", true}, {"camera_on", true},
                                                 {"can_choose", true}, {"status_known", true}, {"status_open", true}}),
            (Json{{"reason", nullptr}}));

  const Json rect = {{"x", 0.1}, {"y", 0.1}, {"w", 0.8}, {"h", 0.8}};
  Json start = h.message({{"type", "booth_start"}, {"block", "page-1"}, {"rect", rect}, {"lang", "fr-FR"}}, 1000);
  EXPECT_EQ(start["accepted"], true);
  EXPECT_EQ(start["lang"], "fr");
  EXPECT_EQ(h.machine["phase"], "opening");
  EXPECT_EQ(h.take(), (List{"open_camera"}));

  h.step({{"type", "opened"}}, 1800);
  EXPECT_EQ(h.machine["phase"], "preview");
  EXPECT_EQ(h.take(), (List{}));  // the camera is open already
  Json view = bx_core_answer("booth.view", {{"machine", h.machine}, {"booth", h.booth}, {"now", 2000}});
  // Preview began at 1800, and 1800 + 8000 gives 9800; the later "now" of 2000 does not move it.
  EXPECT_EQ(view["view"]["auto_at"], 9800);
  EXPECT_EQ(bx_core_answer("booth.text", {{"key", "auto"}, {"lang", start["lang"]}, {"vars", {{"s", 8}}}})["text"],
            "D\u00E9marre tout seul dans 8 s");

  h.message({{"type", "booth_shoot"}, {"block", "page-1"}}, 2000);
  // 2000 plus a countdown of 3000 ms. With the flash on, the still is scheduled 120 ms after the
  // shot time, at 5120.
  EXPECT_EQ(h.machine["shot_at"], 5000);
  EXPECT_EQ(h.take(), (List{"schedule_still@5120", "announce_flash@5000"}));
  // 2300 ms are left, shown as 3, and 700 ms of that second have passed, hence 0.7.
  EXPECT_EQ(bx_core_answer("booth.countdown", {{"machine", h.machine}, {"now", 2700}, {"flash_on", true}}).dump(),
            R"({"digit":3,"fraction":0.7,"grab_due":false})");
  EXPECT_EQ(bx_core_answer("booth.countdown", {{"machine", h.machine}, {"now", 5120}, {"flash_on", true}})["grab_due"], true);
  EXPECT_EQ(bx_core_answer("booth.flash", {{"kelvin", 3200}})["levels"].size(), 94u);

  h.step({{"type", "shot"}}, 5130);
  EXPECT_EQ(h.machine["phase"], "develop");
  // The flash time is the planned shot time, not the 5130 at which the "shot" event came in.
  EXPECT_EQ(h.machine["flashed_at"], 5000);
  h.step({{"type", "tick"}}, 7729);
  EXPECT_EQ(h.machine["phase"], "develop");
  // Developing lasts 2600 ms from the "shot" event: 5130 + 2600 = 7730, and one millisecond
  // earlier the phase still holds.
  h.step({{"type", "tick"}}, 7730);
  EXPECT_EQ(h.machine["phase"], "review");
  EXPECT_EQ(h.take(), (List{}));

  // A message from another page block is refused; the visit's own is taken.
  EXPECT_EQ(h.message({{"type", "booth_keep"}, {"block", "page-2"}}, 8000)["accepted"], false);
  EXPECT_EQ(h.machine["phase"], "review");
  h.message({{"type", "booth_keep"}, {"block", "page-1"}}, 8000);
  EXPECT_EQ(h.machine["phase"], "posting");
  EXPECT_EQ(h.take(), (List{"close_camera", "post"}));

  h.step({{"type", "posted"}, {"post_id", "p-9"}, {"take_home_url", "https://t.example/p-9"}}, 9000);
  EXPECT_EQ(h.machine["phase"], "posted");
  view = bx_core_answer("booth.view", {{"machine", h.machine}, {"booth", h.booth}, {"now", 9000}});
  EXPECT_EQ(view["view"]["take_home_url"], "https://t.example/p-9");
  h.step({{"type", "tick"}}, 18999);
  EXPECT_EQ(h.machine["phase"], "posted");
  // The 10 s of "qr_s" count from the "posted" event at 9000.
  h.step({{"type", "tick"}}, 19000);
  EXPECT_EQ(h.machine["phase"], "idle");
  // The flash time outlives the visit; going back to idle does not clear it.
  EXPECT_EQ(h.machine["flashed_at"], 5000);
  // The camera was closed when the picture was kept, so only the still remains to be dropped.
  EXPECT_EQ(h.take(), (List{"drop_still"}));
}

TEST(BoothBxCore, ErrorsAreTheOperationsOwnTexts) {
  // With no machine in the input, reading it fails on the phase before the event is looked at.
  auto r = run_bx_core("booth.step", "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "machine: unknown phase\n");
  r = run_bx_core("booth.steps", "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unknown op 'booth.steps'\n");
  // A phase alone is enough for a readable machine, so here the error comes from the event.
  r = run_bx_core("booth.step", R"({"machine": {"phase": "idle"}, "event": {"type": "start"}})");
  EXPECT_EQ(r.err, "event start: no block\n");
}

}  // namespace
}  // namespace core_wasm::booth_test
