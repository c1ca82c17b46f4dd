// The flash plan, the colour of a temperature and the effects of machine changes.
#include <gtest/gtest.h>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

Json flash(const Json& input) { return ok("booth.flash", input); }

TEST(BoothFlash, ColourOfATemperature) {
  struct Case {
    double kelvin;
    std::array<double, 3> rgb;
  };
  // Temperatures are clamped to 1000 to 40000 kelvin: 500 gives the colour of 1000, and 90000 that
  // of 40000.
  const Case cases[] = {
      {3200, {255, 184, 123}}, {2700, {255, 167, 87}}, {6500, {255, 254, 250}},
      {1000, {255, 68, 0}},    {40000, {152, 186, 255}}, {500, {255, 68, 0}}, {90000, {152, 186, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(booth::kelvin_to_rgb(c.kelvin), c.rgb) << c.kelvin;
  // A value that is not finite takes the colour of 3200, the default. Infinity is therefore not
  // clamped to the upper end like 90000.
  EXPECT_EQ(booth::kelvin_to_rgb(std::numeric_limits<double>::quiet_NaN()), (std::array<double, 3>{255, 184, 123}));
  EXPECT_EQ(booth::kelvin_to_rgb(std::numeric_limits<double>::infinity()), (std::array<double, 3>{255, 184, 123}));
}

TEST(BoothFlash, DefaultPlan) {
  Json a = flash({{"kelvin", 3200}});
  // The screen colour is the kelvin colour moved 35 % towards white: 184 + 71 * 0.35 = 208.85
  // gives 209, and 123 + 132 * 0.35 = 169.2 gives 169.
  EXPECT_EQ(a["color"], "rgb(255, 209, 169)");
  EXPECT_EQ(a["rgb"].dump(), "[255,209,169]");
  EXPECT_EQ(a["kelvin_rgb"].dump(), "[255,184,123]");
  EXPECT_EQ(a["strength"], 0.85);
  EXPECT_EQ(a["full_ms"], 300);
  EXPECT_EQ(a["from_ms"], -700);
  EXPECT_EQ(a["step_ms"], 16);
  // The levels run from 700 ms before the shot, through 300 ms of full light, to the end of a 500
  // ms fade. That is 1500 ms, or 93 whole steps of 16 ms plus the first sample.
  EXPECT_EQ(a["levels"].size(), 94u);
  // An empty object and null must both give the same plan as 3200 kelvin.
  EXPECT_EQ(flash(Json::object()), a);
  EXPECT_EQ(flash(nullptr), a);
  // A temperature given as text falls back to the default, whereas the texts for strength,
  // "full_ms" and "step_ms" in the next test are parsed.
  EXPECT_EQ(flash({{"kelvin", "6500"}})["kelvin_rgb"].dump(), "[255,184,123]");
  EXPECT_EQ(flash({{"kelvin", 500}})["kelvin_rgb"], flash({{"kelvin", 1000}})["kelvin_rgb"]);
  EXPECT_EQ(flash({{"kelvin", 90000}})["kelvin_rgb"].dump(), "[152,186,255]");
  EXPECT_EQ(flash({{"kelvin", 90000}})["color"], "rgb(188, 210, 255)");
}

TEST(BoothFlash, Inputs) {
  // The key names the field of the answer to compare. Json compares numbers by value, so an
  // integer in "want" also matches a float in the answer.
  struct Case {
    Json input;
    const char* key;
    Json want;
  };
  // Numbers and numeric texts, hexadecimal included, are accepted and then clamped: strength to 0
  // to 1, "full_ms" to 0 to 10000, "step_ms" to 1 to 1000. Milliseconds are rounded, strength is
  // not. Blank text, null and text without a finite number take the default, which differs from
  // the lower limit: "abc" gives a step of 16, but 0 gives 1.
  const Case cases[] = {
      {{{"strength", "0.5"}}, "strength", 0.5},
      {{{"strength", 2}}, "strength", 1},
      {{{"strength", -1}}, "strength", 0},
      {{{"strength", ""}}, "strength", 0.85},
      {{{"strength", " \u3000"}}, "strength", 0.85},
      {{{"strength", nullptr}}, "strength", 0.85},
      {{{"strength", 0.333}}, "strength", 0.333},
      {{{"full_ms", 12000}}, "full_ms", 10000},
      {{{"full_ms", 250.5}}, "full_ms", 251},
      {{{"full_ms", 250.49}}, "full_ms", 250},
      {{{"full_ms", "0x10"}}, "full_ms", 16},
      {{{"full_ms", -5}}, "full_ms", 0},
      {{{"step_ms", 0}}, "step_ms", 1},
      {{{"step_ms", "abc"}}, "step_ms", 16},
      {{{"step_ms", 5000}}, "step_ms", 1000},
      {{{"step_ms", "Infinity"}}, "step_ms", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(flash(c.input)[c.key], c.want) << c.input.dump();
  // A step of 0 becomes 1 ms: 700 + 300 + 500 steps and the first sample make 1501.
  EXPECT_EQ(flash({{"step_ms", 0}})["levels"].size(), 300u + 1201u);
  EXPECT_EQ(flash({{"full_ms", 0}, {"step_ms", 16}})["levels"].size(), 76u);
  // The longest plan possible, with the largest full phase and the smallest step: 700 + 10000 +
  // 500 + 1.
  EXPECT_EQ(flash({{"full_ms", 10000}, {"step_ms", 1}})["levels"].size(), 11201u);
}

TEST(BoothFlash, LevelsToTheDigit) {
  // Level i belongs to the time -700 + 100 * i: 0 to 6 are the rise, 7 to 10 the full light from 0
  // to 300 ms, and 11 to 15 the fade.
  Json levels = flash({{"full_ms", 300}, {"step_ms", 100}})["levels"];
  ASSERT_EQ(levels.size(), 16u);
  for (int i = 0; i <= 6; ++i) {
    const double p = i / 7.0;
    // The comparison is exact, so the order of the multiplications matters: grouped differently,
    // the last digit of the float could change.
    EXPECT_EQ(levels[i], (p * 0.35) * p) << i;
  }
  EXPECT_EQ(levels[0].dump(), "0");
  EXPECT_EQ(levels[1].dump(), "0.007142857142857142");
  // At the shot time the level jumps to 1; the rise by itself only gets to 0.35 * (6 / 7)^2, about
  // 0.26.
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(levels[i].dump(), "1") << i;
  // The fade, (x * x - 1) + 1 in that order, to the last digit of the float.
  EXPECT_EQ(levels[11].dump(), "0.6400000000000001");
  // 200 ms into the 500 ms fade x is 1 - 200 / 500 = 0.6, and its square is 0.36.
  EXPECT_EQ(levels[12].dump(), "0.36");
  EXPECT_EQ(levels[13].dump(), "0.16000000000000003");
  EXPECT_EQ(levels[14].dump(), "0.040000000000000036");
  EXPECT_EQ(levels[15].dump(), "0");
  // A flash without a full phase fades from the shot time.
  Json zero = flash({{"full_ms", 0}, {"step_ms", 100}})["levels"];
  EXPECT_EQ(zero[7].dump(), "1");   // h = 0
  EXPECT_EQ(zero[12].dump(), "0");  // h = 500
  // 700 ms of rise and 500 ms of fade make 12 steps of 100 ms, plus the first sample.
  EXPECT_EQ(zero.size(), 13u);
}

// The effects as their types, the timed ones as "type@at".
std::vector<std::string> effects(const Json& before, const Json& after, bool remote, bool camera_open, bool flash_on) {
  Json a = ok("booth.effects", Json{{"before", before}, {"after", after}, {"remote", remote},
                                    {"camera_open", camera_open}, {"flash_on", flash_on}});
  std::vector<std::string> out;
  for (const auto& e : a["effects"]) {
    std::string t = e["type"];
    if (e.contains("at")) t += "@" + e["at"].dump();
    out.push_back(t);
  }
  return out;
}

using List = std::vector<std::string>;

// A machine in the given phase; leaving out the shot time makes it null, which counts as no shot
// planned.
Json in(const char* phase, Json shot_at = nullptr) { return machine({{"phase", phase}, {"shot_at", shot_at}}); }

TEST(BoothEffects, ScreenCamera) {
  EXPECT_EQ(effects(in("idle"), in("opening"), false, false, true), (List{"open_camera"}));
  // The camera should be open by now. If it is not, preview asks for it again.
  EXPECT_EQ(effects(in("opening"), in("preview"), false, false, true), (List{"reopen_camera"}));
  EXPECT_EQ(effects(in("opening"), in("preview"), false, true, true), (List{}));
  EXPECT_EQ(effects(in("preview"), in("countdown", 5000), false, true, true), (List{"schedule_still@5120", "announce_flash@5000"}));
  // Without a flash the still is taken at the shot time itself; the extra 120 ms belong to the
  // flash.
  EXPECT_EQ(effects(in("preview"), in("countdown", 5000), false, true, false), (List{"schedule_still@5000"}));
  // A moved shot schedules again with the phase unchanged, so shot times have to be compared as
  // well as phases.
  EXPECT_EQ(effects(in("countdown", 5000), in("countdown", 6000), false, true, true), (List{"schedule_still@6120", "announce_flash@6000"}));
  EXPECT_EQ(effects(in("countdown"), in("countdown", 6000), false, true, true), (List{"schedule_still@6120", "announce_flash@6000"}));
  EXPECT_EQ(effects(in("countdown", 5000), in("countdown", 5000), false, true, true), (List{}));
  // The order counts: the camera is closed before the picture is posted.
  EXPECT_EQ(effects(in("review"), in("posting"), false, true, true), (List{"close_camera", "post"}));
  EXPECT_EQ(effects(in("review"), in("posting"), false, false, true), (List{"post"}));
  EXPECT_EQ(effects(in("countdown", 5000), in("idle"), false, true, true), (List{"close_camera", "drop_still"}));
  EXPECT_EQ(effects(in("countdown", 5000), in("idle"), false, false, true), (List{"drop_still"}));
  EXPECT_EQ(effects(in("develop"), in("review"), false, true, true), (List{}));
  // Developing leaves the screen camera open, as a retry may go back to preview.
  EXPECT_EQ(effects(in("countdown"), in("develop"), false, true, true), (List{}));
  EXPECT_EQ(effects(in("posting"), in("posted"), false, true, true), (List{"close_camera"}));
  EXPECT_EQ(effects(in("posting"), in("error"), false, false, true), (List{}));
  // A countdown without a shot time schedules nothing.
  EXPECT_EQ(effects(in("preview"), in("countdown"), false, true, true), (List{}));
}

TEST(BoothEffects, RemoteCamera) {
  // A remote camera needs no opening on this side, so the opening is reported at once and the
  // remote preview switched on.
  EXPECT_EQ(effects(in("idle"), in("opening"), true, false, true), (List{"opened_now", "remote_preview_on"}));
  EXPECT_EQ(effects(in("error"), in("opening"), true, false, true), (List{"opened_now", "remote_preview_on"}));
  // The remote camera is asked for the picture immediately, in place of a still scheduled here.
  EXPECT_EQ(effects(in("preview"), in("countdown", 5000), true, false, true), (List{"ask_remote", "announce_flash@5000"}));
  EXPECT_EQ(effects(in("preview"), in("countdown", 5000), true, false, false), (List{"ask_remote"}));
  // Although "camera_open" is true, a remote visit never asks for "close_camera".
  EXPECT_EQ(effects(in("countdown", 5000), in("idle"), true, true, true), (List{"drop_still", "discard_remote", "remote_preview_off"}));
  EXPECT_EQ(effects(in("develop"), in("review"), true, false, true), (List{}));
  EXPECT_EQ(effects(in("review"), in("preview"), true, false, true), (List{"discard_remote", "remote_preview_on"}));
  EXPECT_EQ(effects(in("opening"), in("preview"), true, false, true), (List{}));
  EXPECT_EQ(effects(in("countdown", 5000), in("develop"), true, false, true), (List{"remote_preview_off"}));
  // The remote picture is still needed for posting, so it is not discarded here, as it is when
  // posting fails below.
  EXPECT_EQ(effects(in("review"), in("posting"), true, false, true), (List{"post"}));
  EXPECT_EQ(effects(in("posting"), in("error"), true, false, true), (List{"discard_remote"}));
  // No picture was asked for yet, so there is only the preview to switch off.
  EXPECT_EQ(effects(in("preview"), in("error"), true, false, true), (List{"remote_preview_off"}));
  EXPECT_EQ(effects(in("posted"), in("idle"), true, false, true), (List{"drop_still"}));
  // A moved shot of a remote camera announces the flash again, without asking anew.
  EXPECT_EQ(effects(in("countdown", 5000), in("countdown", 5500), true, false, true), (List{"announce_flash@5500"}));
}

TEST(BoothEffects, SameMachineOutsideCountdownGivesNothing) {
  // The camera is passed as open even for idle and posted: effects follow from a change, not from
  // the state alone. A countdown with an unchanged shot time is covered above.
  for (const char* phase : {"idle", "opening", "preview", "develop", "review", "posting", "posted", "error"})
    for (bool remote : {false, true}) EXPECT_EQ(effects(in(phase), in(phase), remote, true, true), (List{})) << phase;
}

TEST(BoothEffects, ReaderErrors) {
  // Both machines go through the same reader, so the message does not tell which of them is at
  // fault. Phase names are case-sensitive.
  EXPECT_EQ(error_of("booth.effects", Json{{"after", in("idle")}}), "machine: unknown phase");
  EXPECT_EQ(error_of("booth.effects", Json{{"before", in("idle")}}), "machine: unknown phase");
  EXPECT_EQ(error_of("booth.effects", Json{{"before", in("idle")}, {"after", {{"phase", "IDLE"}}}}), "machine: unknown phase");
}

}  // namespace
}  // namespace core_wasm::booth_test
