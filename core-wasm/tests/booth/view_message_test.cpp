// The booth page's view record and its messages.
#include <gtest/gtest.h>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

// Takes the input by value so that tests can write it as a braced list, and unwraps the "view"
// member of the answer.
Json view(Json input) { return ok("booth.view", input)["view"]; }

// Fixes the complete record for a call without booth, status or faces: absent input shows up as
// null, 0, false or a default such as countdown_s 3, and no member is left out.
TEST(BoothView, WholeRecord) {
  Json v = view({{"machine", machine({{"phase", "posted"}, {"since", 5}, {"take_home_url", "t"}, {"pending", true},
                                      {"block", "b"}, {"retries_left", 1}})},
                 {"now", 10}});
  // Comparing the whole text also catches an additional member, which checks on single members
  // would miss.
  EXPECT_EQ(v.dump(),
            R"({"auto_at":null,"available":true,"block":"b","countdown":null,"countdown_s":3,"error":null,)"
            R"("faces":0,"faces_ok":false,"opens":null,"pending":true,"phase":"posted","phone_url":null,)"
            R"("reason":null,"rehearsal":false,"remote_camera":null,"retention_days":null,"retries_left":1,)"
            R"("review_until":null,"shot_at":null,"take_home_url":"t"})");
}

// The digit is the time left until shot_at in seconds, rounded up: 10000 - 7100 = 2900 ms shows 3,
// and the last half millisecond still shows 1.
TEST(BoothView, CountdownDigit) {
  const Json m = machine({{"phase", "countdown"}, {"shot_at", 10000}});
  EXPECT_EQ(view({{"machine", m}, {"now", 7100}})["countdown"], 3);
  EXPECT_EQ(view({{"machine", m}, {"now", 9999.5}})["countdown"], 1);
  // At the moment of the shot the digit is null and not 0, so the page has nothing more to count.
  EXPECT_EQ(view({{"machine", m}, {"now", 10000}})["countdown"], nullptr);
  // Without now no time left can be worked out; the answer is null, not an error.
  EXPECT_EQ(view({{"machine", m}})["countdown"], nullptr);
  EXPECT_EQ(view({{"machine", m}, {"now", 7100}})["shot_at"], 10000);
  // The phase decides: a shot_at on a machine in preview gives no digit.
  EXPECT_EQ(view({{"machine", machine({{"phase", "preview"}, {"shot_at", 10000}})}, {"now", 7100}})["countdown"], nullptr);
}

// Both deadlines are counted from since, and each belongs to one phase; in the other phase it is
// null.
TEST(BoothView, ReviewAndAutoStart) {
  Json p = view({{"machine", machine({{"phase", "preview"}, {"since", 1000}})}});
  // A preview starts by itself after 8 seconds: 1000 + 8000 = 9000.
  EXPECT_EQ(p["auto_at"], 9000);
  EXPECT_EQ(p["review_until"], nullptr);
  Json r = view({{"machine", machine({{"phase", "review"}, {"since", 1000}})}, {"booth", {{"keep_timeout_s", 20}}}});
  // The seconds of the setting are turned into milliseconds: 1000 + 20 * 1000 = 21000.
  EXPECT_EQ(r["review_until"], 21000);
  EXPECT_EQ(r["auto_at"], nullptr);
  EXPECT_EQ(view({{"machine", machine({{"phase", "review"}, {"since", 1000}})}, {"booth", {{"keep_timeout_s", 7}}}})["review_until"], 8000);
  // Next to 1.7e308 the added 120000 is far below the spacing of doubles, so the sum stays finite
  // and equal to since.
  EXPECT_EQ(view({{"machine", machine({{"phase", "review"}, {"since", 1.7e308}})}, {"booth", {{"keep_timeout_s", 120}}}})["review_until"], 1.7e308 + 120000);
  // The largest finite double. Adding 8000 must round back to it; an infinity could not be written
  // as a JSON number.
  EXPECT_EQ(view({{"machine", machine({{"phase", "preview"}, {"since", 1.7976931348623157e308}})}})["auto_at"], 1.7976931348623157e308);
  // The booth record given here is read by the same tolerant rules as the settings, so the string
  // "5" counts as 5.
  EXPECT_EQ(view({{"machine", machine()}, {"booth", {{"countdown_s", "5"}}}})["countdown_s"], 5);
}

TEST(BoothView, AvailabilityStatusAndFaces) {
  const Json m = machine();
  struct Case {
    Json unavailable;
    bool available;
  };
  // Only null means available. False, 0 and the empty string are reasons too, so a plain truth
  // test would get these rows wrong.
  for (const Case& c : {Case{"closed", false}, Case{nullptr, true}, Case{false, false}, Case{0, false}, Case{"", false}}) {
    Json v = view({{"machine", m}, {"unavailable", c.unavailable}});
    EXPECT_EQ(v["available"], c.available) << c.unavailable.dump();
    // The reason is handed on as it came, without turning it into a string.
    EXPECT_EQ(v["reason"], c.unavailable);
  }
  EXPECT_EQ(view({{"machine", m}})["available"], true);
  Json s = view({{"machine", m}, {"status", {{"opens", "9:00"}, {"retention_days", 30}}}});
  EXPECT_EQ(s["opens"], "9:00");
  EXPECT_EQ(s["retention_days"], 30);
  EXPECT_EQ(s["phone_url"], nullptr);
  // A status that is no object is read like an empty one: its three members become null and the
  // view is still answered.
  for (const Json& status : {Json(nullptr), Json("x"), Json::array({1})}) {
    Json v = view({{"machine", m}, {"status", status}});
    EXPECT_EQ(v["opens"], nullptr);
    EXPECT_EQ(v["retention_days"], nullptr);
    EXPECT_EQ(v["phone_url"], nullptr);
  }
  // A count of faces has to be a number; a string gives 0 even if it reads as one. The next check
  // shows that a number is not rounded.
  EXPECT_EQ(view({{"machine", m}, {"faces", "2"}})["faces"], 0);
  EXPECT_EQ(view({{"machine", m}, {"faces", 2.5}})["faces"], 2.5);
  // faces_ok goes by truth value, so a non-empty string is true and 0 is false. This is looser
  // than the rule for flash.on in the settings.
  EXPECT_EQ(view({{"machine", m}, {"faces_ok", "yes"}})["faces_ok"], true);
  EXPECT_EQ(view({{"machine", m}, {"faces_ok", 0}})["faces_ok"], false);
  Json remote = {{"label", "Phone"}, {"preview", true}};
  EXPECT_EQ(view({{"machine", m}, {"remote_camera", remote}})["remote_camera"], remote);
  // The machine is the one input that cannot be defaulted: without it the call is refused, however
  // complete the rest is.
  EXPECT_EQ(error_of("booth.view", Json{{"booth", Json::object()}, {"now", 1}, {"status", Json::object()}}), "machine: unknown phase");
}

// A rectangle well inside the limits, for tests in which a start must not fail because of it.
const Json kRect = {{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.5}};

// A null rect leaves the member out, which is how tests send a message without one.
Json msg(const char* type, const char* block = "blk", Json rect = nullptr) {
  Json m = {{"type", type}, {"block", block}};
  if (!rect.is_null()) m["rect"] = rect;
  return m;
}

// Runs a message at the fixed time 1000, on which expected times such as shot_at 4000 depend.
Json message(const Json& machine_value, const Json& m, Json extra = Json::object()) {
  Json in = {{"machine", machine_value}, {"msg", m}, {"now", 1000}};
  // Extra members are written last and would replace one of the same name.
  for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = *it;
  return ok("booth.message", in);
}

TEST(BoothMessage, StartOnAnIdleMachine) {
  Json a = message(machine(), msg("booth_start", "blk", kRect));
  // The expected machine comes from step with a plain start event, so booth.message must add
  // nothing to that transition. Comparing text also tells 1 from 1.0, which == on Json does not.
  EXPECT_EQ(a.dump(), Json({{"accepted", true},
                            {"machine", step(machine(), {{"type", "start"}, {"block", "blk"}}, 1000)},
                            {"rect", kRect},
                            {"lang", "de"},
                            {"refresh_status", true},
                            {"drop_still", true}})
                          .dump());
  Json en = msg("booth_start", "blk", kRect);
  en["lang"] = "en-US";
  EXPECT_EQ(message(machine(), en)["lang"], "en");
  en["lang"] = 5;
  EXPECT_EQ(message(machine(), en)["lang"], "de");
}

TEST(BoothMessage, StartByPhaseAndAvailability) {
  // In these phases a run is under way. A start is refused and the machine comes back unchanged,
  // still with block "a".
  for (const char* phase : {"opening", "preview", "countdown", "develop", "review", "posting"}) {
    Json m = machine({{"phase", phase}, {"block", "a"}});
    EXPECT_EQ(message(m, msg("booth_start", "b", kRect)), (Json{{"accepted", false}, {"machine", m}})) << phase;
  }
  // Nothing is in progress in these phases, so a new start takes the booth over and puts its own
  // block in place of "a".
  for (const char* phase : {"idle", "posted", "error"}) {
    Json m = machine({{"phase", phase}, {"block", "a"}});
    Json a = message(m, msg("booth_start", "b", kRect));
    EXPECT_TRUE(a["accepted"].get<bool>()) << phase;
    EXPECT_EQ(a["machine"]["block"], "b");
    EXPECT_EQ(message(m, msg("booth_start", "b", kRect), {{"unavailable", "closed"}}), (Json{{"accepted", false}, {"machine", m}}));
  }
  // An empty reason does not stop a start, while booth.view reports the same value as not
  // available.
  EXPECT_TRUE(message(machine(), msg("booth_start", "b", kRect), {{"unavailable", ""}})["accepted"].get<bool>());
}

TEST(BoothMessage, Rectangles) {
  struct Case {
    Json rect;
    bool ok;
  };
  // The limits in numbers: x and y may run from -0.5 to 1.5 with both ends included, and width and
  // height must exceed 0.005, so 0.005 is refused and 0.0051 passes. A side longer than 1 is
  // allowed. All four members must be present as numbers, with no reading of strings.
  const Case cases[] = {
      {nullptr, false},
      {{{"x", 0.1}, {"y", 0.2}, {"w", 0.005}, {"h", 0.5}}, false},
      {{{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.005}}, false},
      {{{"x", 1.6}, {"y", 0.2}, {"w", 0.5}, {"h", 0.5}}, false},
      {{{"x", -0.5}, {"y", 1.5}, {"w", 0.5}, {"h", 0.5}}, true},
      {{{"x", -0.51}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}, false},
      {{{"x", "0"}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}, false},
      {{{"x", 0}, {"y", 0}, {"w", 0.5}}, false},
      {{{"x", 0}, {"y", 0}, {"w", 0.0051}, {"h", 1.5}}, true},
      {Json::array({0, 0, 1, 1}), false},
  };
  for (const auto& c : cases) {
    Json a = message(machine(), msg("booth_start", "b", c.rect.is_null() ? Json() : c.rect));
    EXPECT_EQ(a["accepted"], c.ok) << c.rect.dump();
  }
  // The rewritten rectangle keeps only its four numbers; whole values as integers.
  Json a = message(machine({{"phase", "preview"}}), msg("booth_rect", "b", {{"x", 0}, {"y", 0.0}, {"w", 1.0}, {"h", 0.5}, {"z", 1}}));
  // The extra member z is dropped and 1.0 becomes 1. Only the text comparison can show the latter.
  EXPECT_EQ(a.dump(), Json({{"accepted", true}, {"machine", machine({{"phase", "preview"}})}, {"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 0.5}}}}).dump());
  EXPECT_EQ(a["rect"]["w"].dump(), "1");
  // For booth_rect the rectangle is the whole message, so without one it is refused.
  EXPECT_FALSE(message(machine(), msg("booth_rect", "b"))["accepted"].get<bool>());
}

// Two checks are made on a block: that it is well formed, and that it belongs to the machine's
// current run.
TEST(BoothMessage, Blocks) {
  const std::string allowed = "aZ09-:_";
  std::string b80;
  while (b80.size() < 80) b80 += allowed;
  // The loop adds seven characters at a time and stops at 84, so the string is cut to exactly 80,
  // the longest block that passes.
  b80.resize(80);
  EXPECT_TRUE(message(machine(), msg("booth_start", b80.c_str(), kRect))["accepted"].get<bool>());
  // One character too long, empty, a space, a dot, and a letter outside ASCII.
  for (std::string bad : {b80 + "a", std::string(), std::string("a b"), std::string("a.b"), std::string("\u00E9")})
    EXPECT_FALSE(message(machine(), msg("booth_start", bad.c_str(), kRect))["accepted"].get<bool>()) << bad;
  Json numeric = msg("booth_keep");
  numeric["block"] = 5;
  EXPECT_FALSE(message(machine(), numeric)["accepted"].get<bool>());

  Json review_a = machine({{"phase", "review"}, {"block", "a"}});
  // A block may not answer for another block's photo: the machine is in review for "a".
  EXPECT_FALSE(message(review_a, msg("booth_keep", "b"))["accepted"].get<bool>());
  Json kept = message(review_a, msg("booth_keep", "a"));
  EXPECT_TRUE(kept["accepted"].get<bool>());
  EXPECT_EQ(kept["machine"]["phase"], "posting");
  // A machine without a block belongs to nobody, so a message from any well-formed block is taken.
  for (const Json& block : {Json(""), Json(nullptr)}) {
    Json m = machine({{"phase", "review"}, {"block", block}});
    EXPECT_TRUE(message(m, msg("booth_keep", "zzz"))["accepted"].get<bool>()) << block.dump();
  }
  EXPECT_FALSE(message(review_a, msg("booth_start", "b", kRect))["accepted"].get<bool>());
  // A run that has ended no longer binds the booth to its block. The start above is refused
  // because of the phase review.
  EXPECT_TRUE(message(machine({{"phase", "posted"}, {"block", "a"}}), msg("booth_start", "b", kRect))["accepted"].get<bool>());
}

TEST(BoothMessage, Types) {
  Json preview = machine({{"phase", "preview"}, {"block", "blk"}, {"since", 0}});
  Json shoot = message(preview, msg("booth_shoot"));
  // A shoot answers with accepted and machine alone; extras such as drop_still appear only where a
  // message calls for them.
  EXPECT_EQ(shoot.size(), 2u);
  EXPECT_EQ(shoot["machine"]["phase"], "countdown");
  // Now 1000 plus the default countdown of 3 s gives 4000.
  EXPECT_EQ(shoot["machine"]["shot_at"], 4000);
  // One retry has to be left here for the retry below to lead back to preview.
  Json review = machine({{"phase", "review"}, {"block", "blk"}, {"retries_left", 1}});
  Json retry = message(review, msg("booth_retry"));
  // A retry throws the picture away, so the page is told to drop its still, as it is on a start.
  EXPECT_EQ(retry["drop_still"], true);
  EXPECT_EQ(retry["machine"]["phase"], "preview");
  EXPECT_EQ(message(review, msg("booth_cancel"))["machine"]["phase"], "idle");
  // Accepted, and the transition leaves an idle machine alone.
  Json idle_shoot = message(machine(), msg("booth_shoot"));
  EXPECT_EQ(idle_shoot, (Json{{"accepted", true}, {"machine", machine()}}));
  // Wrong letter case, an unknown type, no type, and a message that is no object are all refused
  // quietly: the answer is accepted false with the machine unchanged, not an error.
  for (const Json& bad : {Json(msg("BOOTH_START", "b", kRect)), Json(msg("booth_jump")), Json({{"block", "b"}}), Json("booth_start")})
    EXPECT_EQ(message(machine(), bad), (Json{{"accepted", false}, {"machine", machine()}})) << bad.dump();
  EXPECT_EQ(ok("booth.message", Json{{"machine", machine()}}), (Json{{"accepted", false}, {"machine", machine()}}));
  // A missing message can be answered, a missing machine cannot, because there would be nothing to
  // hand back.
  EXPECT_EQ(error_of("booth.message", Json{{"msg", msg("booth_start", "b", kRect)}}), "machine: unknown phase");
}

}  // namespace
}  // namespace core_wasm::booth_test
