// The booth dispatcher and the operations it answers itself: names, which,
// countdown, unavailable, settings and constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

// Calls operations by name with JSON input and compares their answers, mostly as tables of rows in
// which each row is a separate call. No state passes between the calls, so the rows may stand in
// any order. Where an operation judges its input in steps, the rows also fix which check wins when
// several would apply. Answers compared as dumped text additionally fix how numbers are written,
// which plain Json equality would not notice.
TEST(BoothOps, UnknownNamesCarryTheWholeName) {
  for (const char* name : {"booth.Step", "booth.steps", "booth.", "booth.step ", "booth.STEP", "booth.x.y"})
    EXPECT_EQ(error_of(name, Json::object()), std::string("unknown op '") + name + "'");
  // The fourteen names all answer (or fail with their own texts, never "unknown").
  for (const char* name : {"booth.step", "booth.view", "booth.text", "booth.which", "booth.flash", "booth.message",
                           "booth.effects", "booth.settings", "booth.countdown", "booth.live_crop", "booth.ease_crop",
                           "booth.constants", "booth.unavailable", "booth.mirror_crop"}) {
    // An operation that accepts an empty object gives a text starting with "(answered)", so the
    // two searches below work whether it answered or failed.
    std::string e = error_of(name, Json::object());
    EXPECT_EQ(e.find("unknown op"), std::string::npos) << name;
    EXPECT_EQ(e.find("invalid input"), std::string::npos) << name;
  }
}

// The rule matches JavaScript's: zero in any spelling and the empty text are false, while the text
// "0", a blank and empty arrays or objects are true.
TEST(BoothOps, Truthiness) {
  using booth::is_truthy;
  // A null pointer stands for a value that is not there, and counts as false like a JSON null.
  EXPECT_FALSE(is_truthy(nullptr));
  for (const char* v : {"null", "false", "0", "0.0", "-0.0", "\"\""}) {
    Json j = parse(v);
    EXPECT_FALSE(is_truthy(&j)) << v;
  }
  for (const char* v : {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "[]", "{}"}) {
    Json j = parse(v);
    EXPECT_TRUE(is_truthy(&j)) << v;
  }
}

// Zones are judged in order, and one whose id an earlier zone already had is passed over, even if
// that earlier zone had no booth. The first remaining zone in photobooth mode decides the answer.
TEST(BoothOps, WhichZoneHostsTheBooth) {
  struct Case {
    const char* what;
    const char* zones;
    // Null covers both outcomes without a usable id: no zone qualifies, or the one that does has
    // an id that is not a text.
    Json want;
  };
  // A facet_mode of "photobooth" or "display" overrides the booth's own mode, but only where the
  // booth is truthy; other values leave the mode alone. In the row with 7 and 7.0, the second zone
  // must count as a repeat: judged on its own it would end the search with null, and "z" would
  // never be reached.
  const Case cases[] = {
      {"second zone repeats the first id", R"([{"zone_id": "a", "booth": false}, {"zone_id": "a", "booth": {"mode": "photobooth"}}])", nullptr},
      {"different ids", R"([{"zone_id": "a", "booth": false}, {"zone_id": "b", "booth": {"mode": "photobooth"}}])", "b"},
      {"numeric ids 7 and 7.0 are one", R"([{"zone_id": 7}, {"zone_id": 7.0, "booth": {"mode": "photobooth"}}, {"zone_id": "z", "booth": {"mode": "photobooth"}}])", "z"},
      {"numeric id answers null and stops", R"([{"zone_id": 3, "booth": {"mode": "photobooth"}}, {"zone_id": "b", "booth": {"mode": "photobooth"}}])", nullptr},
      {"facet chooses the default booth", R"([{"zone_id": "a", "booth": true, "facet_mode": "photobooth"}])", "a"},
      {"facet display overrides", R"([{"zone_id": "a", "booth": {"mode": "photobooth"}, "facet_mode": "display"}])", nullptr},
      {"other facet leaves the mode", R"([{"zone_id": "a", "booth": {"mode": "photobooth"}, "facet_mode": "x"}])", "a"},
      {"falsy booth skipped", R"([{"zone_id": "a", "booth": 0, "facet_mode": "photobooth"}, {"zone_id": "b", "booth": 1, "facet_mode": "photobooth"}])", "b"},
      {"null ids repeat", R"([{"zone_id": null}, {"zone_id": null, "booth": {"mode": "photobooth"}}])", nullptr},
      {"object ids never repeat", R"([{"zone_id": {}}, {"zone_id": {}, "booth": {"mode": "photobooth"}}])", nullptr},
      {"array ids never repeat", R"([{"zone_id": [1]}, {"zone_id": [1], "booth": {"mode": "photobooth"}, "x": 1}, {"zone_id": "c"}])", nullptr},
      {"no id is judged itself", R"([{"booth": false}, {"booth": {"mode": "photobooth"}}])", nullptr},
      {"entries that are not objects are dropped", R"([5, "a", null, [1], {"zone_id": "q", "booth": {"mode": "photobooth"}}])", "q"},
      {"boolean ids", R"([{"zone_id": true}, {"zone_id": false, "booth": {"mode": "photobooth"}}])", nullptr},
      {"not an array", R"({"zone_id": "a", "booth": {"mode": "photobooth"}})", nullptr},
      {"mode in other case", R"([{"zone_id": "a", "booth": {"mode": "Photobooth"}}])", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ok("booth.which", Json{{"zones", parse(c.zones)}}), (Json{{"booth_id", c.want}})) << c.what;
  // A null input is read like one without zones and does not fail.
  EXPECT_EQ(ok("booth.which", nullptr), (Json{{"booth_id", nullptr}}));
  // A repeated id after a qualifying-looking zone with another id.
  Json zones = Json::array();
  // The last two zones would qualify by their booth, but the first one has already used up the id.
  for (int i = 0; i < 3; ++i) zones.push_back({{"zone_id", "same"}, {"booth", i == 0 ? Json(false) : Json{{"mode", "photobooth"}}}});
  EXPECT_EQ(ok("booth.which", Json{{"zones", zones}})["booth_id"], nullptr);
}

// Long lists whose text ids repeat in every order: the seen ids are kept in
// one table of their own, so each list is checked against a plain reading of
// the rule. Zones without a booth name ids of one length; then booth zones
// repeat them, all but (in most lists) the last: only a table that tells every
// id from every other answers the last id.
TEST(BoothOps, WhichFindsRepeatedTextIdsInLongLists) {
  // A fixed seed gives the same lists on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    const int ids = 1 + static_cast<int>(random() % 3000);
    std::vector<std::string> named;
    Json list = Json::array();
    auto add = [&](const std::string& id, bool booth) {
      list.push_back({{"zone_id", id}, {"booth", booth ? Json{{"mode", "photobooth"}} : Json(false)}});
    };
    for (int i = 0; i < ids; ++i) {
      // The five digits keep these ids at one length, so neither length nor prefix tells them
      // apart. The same id may also be drawn twice.
      std::string id = "zone-" + std::to_string(10000 + random() % 90000);
      // About one id in 200 is empty, since an empty text is an id too and must be remembered like
      // the others.
      if (random() % 200 == 0) id.clear();
      named.push_back(id);
      add(id, false);
    }
    // Each of these zones has a booth but a name already used above, so none of them may be the
    // answer.
    for (int i = static_cast<int>(random() % 2000); i > 0; --i) add(named[random() % named.size()], true);
    if (random() % 4 != 0) {
      std::string fresh;
      // Draws until the id is unused. This ends because at most 3000 of the 90000 possible ids are
      // taken.
      do fresh = "zone-" + std::to_string(10000 + random() % 90000);
      while (std::find(named.begin(), named.end(), fresh) != named.end());
      add(fresh, true);
    }
    // The rule read plainly: the first zone with a booth whose id no earlier zone had.
    std::set<std::string> seen;
    // Stays null in the lists that got no fresh id at the end.
    Json want = nullptr;
    for (const auto& zone : list) {
      const std::string id = zone["zone_id"];
      // The insert has to come first in the condition: a zone without a booth must mark its id as
      // seen too, or a later repeat would wrongly win.
      if (seen.insert(id).second && zone["booth"].is_object()) {
        want = id;
        break;
      }
    }
    EXPECT_EQ(ok("booth.which", Json{{"zones", list}}), (Json{{"booth_id", want}})) << round;
  }
}

// The digit is the number of seconds left, rounded up, and the fraction is how much of the current
// second has passed. With the shot at 10000, 7700 leaves 2.3 seconds: digit 3, fraction 0.7.
TEST(BoothOps, Countdown) {
  auto count = [](Json m, Json now, bool flash = false) {
    return ok("booth.countdown", Json{{"machine", m}, {"now", now}, {"flash_on", flash}});
  };
  const Json m = machine({{"phase", "countdown"}, {"shot_at", 10000}});
  struct Case {
    double now;
    bool flash;
    const char* want;
  };
  // Without a flash the picture is due at the shot time itself. With one it is due 120 ms later,
  // so 10119 is still too early and 10120 is not.
  const Case cases[] = {
      {7700, false, R"({"digit":3,"fraction":0.7,"grab_due":false})"},
      {8000, false, R"({"digit":2,"fraction":0,"grab_due":false})"},
      {9600, false, R"({"digit":1,"fraction":0.6,"grab_due":false})"},
      {9999.5, false, R"({"digit":1,"fraction":0.9995,"grab_due":false})"},
      {10000, false, R"({"digit":null,"fraction":0,"grab_due":true})"},
      {10000, true, R"({"digit":null,"fraction":0,"grab_due":false})"},
      {10100, true, R"({"digit":null,"fraction":0,"grab_due":false})"},
      {10119, true, R"({"digit":null,"fraction":0,"grab_due":false})"},
      {10120, true, R"({"digit":null,"fraction":0,"grab_due":true})"},
      {10150, true, R"({"digit":null,"fraction":0,"grab_due":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(count(m, c.now, c.flash).dump(), c.want) << c.now << " " << c.flash;
  const char* idle = R"({"digit":null,"fraction":0,"grab_due":false})";
  // The time is far past shot_at in these calls, yet nothing is due, because a grab needs both the
  // countdown phase and a shot time.
  EXPECT_EQ(count(machine({{"phase", "preview"}, {"shot_at", 10000}}), 20000).dump(), idle);
  EXPECT_EQ(count(machine({{"phase", "countdown"}}), 20000).dump(), idle);
  // Without a clock the answer is the idle one, not an error.
  EXPECT_EQ(count(m, nullptr).dump(), idle);
  EXPECT_EQ(error_of("booth.countdown", Json{{"now", 1}}), "machine: unknown phase");
}

// The checks run in a fixed order and the first that fails names the reason: booth mode,
// engagement, camera, interaction, then whether the status is known and open. Null means that
// nothing stands in the way.
TEST(BoothOps, Unavailable) {
  // Passes the first two checks, so the rows built on it get as far as the camera.
  const Json photobooth = {{"mode", "photobooth"}, {"engagement_id", "e1"}};
  struct Case {
    const char* what;
    Json input;
    Json want;
  };
  // A "camera" object replaces the has_camera and camera_on checks. With a problem it gives
  // "camera_off" although both flags are true, and without one the flags may be absent. The flags
  // are read by truthiness, so 1 and "yes" pass.
  const Case cases[] = {
      {"no booth", Json::object(), "display"},
      {"truthy non-object", {{"booth", true}}, "display"},
      {"display mode", {{"booth", {{"mode", "display"}, {"engagement_id", "e"}}}}, "display"},
      {"no engagement", {{"booth", {{"mode", "photobooth"}}}}, "no_engagement"},
      {"empty engagement", {{"booth", {{"mode", "photobooth"}, {"engagement_id", ""}}}}, "no_engagement"},
      {"device with a problem", {{"booth", photobooth}, {"camera", {{"problem", "gone"}}}, {"has_camera", true}, {"camera_on", true}}, "camera_off"},
      {"device skips the screen camera", {{"booth", photobooth}, {"camera", {{"problem", nullptr}}}, {"can_choose", true}}, "loading"},
      {"device, no interaction", {{"booth", photobooth}, {"camera", {{"problem", nullptr}}}}, "no_interaction"},
      {"no camera", {{"booth", photobooth}}, "no_camera"},
      {"camera off", {{"booth", photobooth}, {"has_camera", true}}, "camera_off"},
      {"no interaction", {{"booth", photobooth}, {"has_camera", 1}, {"camera_on", "yes"}}, "no_interaction"},
      {"loading", {{"booth", photobooth}, {"has_camera", true}, {"camera_on", true}, {"can_choose", true}}, "loading"},
      {"closed", {{"booth", photobooth}, {"has_camera", true}, {"camera_on", true}, {"can_choose", true}, {"status_known", true}, {"status_open", false}}, "closed"},
      {"open", {{"booth", photobooth}, {"has_camera", true}, {"camera_on", true}, {"can_choose", true}, {"status_known", true}, {"status_open", true}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("booth.unavailable", c.input), (Json{{"reason", c.want}})) << c.what;
}

TEST(BoothOps, SettingsAnswer) {
  // A falsy booth gives null settings, whereas a bare true gives a full set of defaults.
  EXPECT_EQ(ok("booth.settings", Json{{"booth", 0}}), (Json{{"booth", nullptr}, {"camera", nullptr}}));
  EXPECT_EQ(ok("booth.settings", Json::object()), (Json{{"booth", nullptr}, {"camera", nullptr}}));
  EXPECT_EQ(ok("booth.settings", Json{{"booth", true}}).dump(),
            R"({"booth":{"countdown_s":3,"engagement_id":null,"flash":{"kelvin":3200,"on":true,"strength":0.85},)"
            R"("keep_timeout_s":20,"mirror_preview":true,"mode":"display","qr_s":30,"retries":2},"camera":null})");
  EXPECT_EQ(ok("booth.settings", Json{{"booth", true}, {"facet_mode", "photobooth"}})["booth"]["mode"], "photobooth");
  EXPECT_EQ(ok("booth.settings", Json{{"booth", {{"mode", "photobooth"}}}, {"facet_mode", "display"}})["booth"]["mode"], "display");
  // A facet_mode that is not a text is ignored, so the booth keeps its own mode.
  EXPECT_EQ(ok("booth.settings", Json{{"booth", {{"mode", "photobooth"}}}, {"facet_mode", 1}})["booth"]["mode"], "photobooth");
  Json with_camera = ok("booth.settings", Json{{"booth", {{"input_device", " cam_1 "}, {"camera", {{"type", "input_device"}, {"key", "k"}}}}}});
  // Blanks around the device name are trimmed.
  EXPECT_EQ(with_camera["booth"]["input_device"], "cam_1");
  // The camera is given inside the booth but answered beside it. A missing label is filled from
  // the key, and the other missing fields are written as null.
  EXPECT_EQ(with_camera["camera"].dump(), R"({"key":"k","label":"k","problem":null,"sensor_id":null,"type":"input_device"})");
}

// The input has no influence: null, an object and an array give the same answer.
TEST(BoothOps, Constants) {
  Json a = ok("booth.constants", nullptr);
  EXPECT_EQ(a, ok("booth.constants", Json{{"x", 1}}));
  EXPECT_EQ(a, ok("booth.constants", Json::array({1, 2})));
  EXPECT_EQ(a["camera_phases"].dump(), R"(["opening","preview","countdown","develop","review"])");
  EXPECT_EQ(a["phases"].dump(), R"(["idle","opening","preview","countdown","develop","review","posting","posted","error"])");
  EXPECT_EQ(a["langs"].dump(), R"(["de","en","fr"])");
  EXPECT_EQ(a["timing"].dump(),
            R"({"develop_ms":2600,"error_ms":5000,"open_ms":12000,"post_ms":30000,"preview_auto_ms":8000,"shot_grace_ms":4000})");
  EXPECT_EQ(a["flash"].dump(), R"({"fade_ms":500,"full_ms":300,"grab_ms":120,"min_gap_ms":3000,"pre_level":0.35,"pre_ms":700})");
  EXPECT_TRUE(a["flash"]["pre_level"].is_number_float());
  // The sum of full_ms and fade_ms above, 300 + 500, so the three values have to change together.
  EXPECT_EQ(a["flash_end_ms"], 800);
  EXPECT_EQ(a["retries_max"], 5);
  EXPECT_EQ(a["remote"].dump(),
            R"({"busy_wait_ms":4000,"flash_hold_ms":700,"lan_ack_ms":1000,"late_ms":1500,"max_lead_ms":10000,)"
            R"("min_lead_ms":500,"network_lag_ms":300,"preview_fps":10,"preview_lapse_ms":45000,"preview_long_px":640,)"
            R"("preview_max_bytes":98304,"preview_renew_ms":20000,"ready_timeout_ms":12000,"still_long_px":2048,)"
            R"("still_long_px_max":4096,"still_max_bytes":8388608,"ttl_ms":15000})");
  // Every number but the pre-flash level is an integer.
  std::function<void(const Json&)> walk = [&](const Json& v) {
    if (v.is_number()) {
      // The pre-flash level is recognised by its value, so another constant of 0.35 would also be
      // let through.
      if (v != Json(0.35)) {
        EXPECT_TRUE(v.is_number_integer()) << v.dump();
      }
    }
    // Iterating over an object visits its values, so nested groups such as "timing" are checked
    // like arrays.
    if (v.is_structured())
      for (const auto& e : v) walk(e);
  };
  walk(a);
}

}  // namespace
}  // namespace core_wasm::booth_test
