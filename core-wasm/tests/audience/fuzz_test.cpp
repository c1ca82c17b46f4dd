// Seeded random inputs for presence and interaction: nothing may crash (the
// sanitizer build aborts on undefined behaviour), every state and memory the
// core writes reads back unchanged, and the detector's pace stays in bounds.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core_wasm/audience/interaction.hpp"
#include "core_wasm/audience/presence.hpp"
#include "helpers.hpp"

namespace core_wasm::audience_test {
namespace {

// Source of random JSON for both fuzz tests. All draws come from one seeded engine, so adding,
// removing or reordering a draw changes every input after it, and a failing round is reached again
// only by replaying the rounds before it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps to the largest size_t for 0.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Mixes extremes with ordinary values: magnitudes no 64-bit integer can hold, the integer limits
  // themselves, negative zero, small fractions in the range of face sizes, and large numbers less
  // than 20000 apart, so that successive times can also lie close together.
  Json number() {
    switch (below(10)) {
      case 0: return 1e308;
      case 1: return -1e308;
      case 2: return 9223372036854775808.0;  // 2^63
      case 3: return std::numeric_limits<std::uint64_t>::max();
      case 4: return std::numeric_limits<std::int64_t>::min();
      case 5: return std::uniform_real_distribution<double>(-3, 3)(rng_);
      case 6: return static_cast<std::int64_t>(below(4000));
      case 7: return -0.0;
      case 8: return std::uniform_real_distribution<double>(0, 0.4)(rng_);
      default: return 1.7e12 + static_cast<double>(below(20000));
    }
  }

  // Mixes valid setting and event words with near misses such as HIGH, which differs from high
  // only in case, and with stray braces, a byte that is not valid UTF-8 by itself and a non-ASCII
  // letter. About one call in a hundred returns a very long string instead.
  std::string text() {
    static const char* pool[] = {"", "near", "room", "close", "high", "low", "normal", "HIGH", "hand", "touch",
                                 "dwell", "pinch", "passive", "engaged", "interactive", "blocked", "seen", "acted",
                                 "pointing", "tick", "reset", "{", "}{", "\xff", "İ"};
    if (chance(0.01)) return std::string(50000, 'x');
    return pool[below(std::size(pool))];
  }

  Json value(int depth = 0) {
    // From depth 2 on only the four leaf kinds can be drawn, which ends the recursion: a value
    // holds at most two containers inside one another.
    switch (below(depth > 1 ? 4 : 6)) {
      case 0: return nullptr;
      case 1: return chance(0.5);
      case 2: return number();
      case 3: return text();
      case 4: return Json::array({value(depth + 1), value(depth + 1)});
      default: return Json{{text(), value(depth + 1)}};
    }
  }

  // Mostly of the expected kind, sometimes anything.
  Json maybe(Json expected) { return chance(0.9) ? std::move(expected) : value(); }

 private:
  std::mt19937 rng_;
};

TEST(AudienceFuzz, PresenceNeverCrashesAndPacesWithinBounds) {
  Gen g(17122026);
  Json state = nullptr;
  for (int round = 0; round < 3000; ++round) {
    Json settings = Json::object();
    // Each key is often left out, so defaults are exercised along with good and bad values.
    for (const char* k : {"min_face", "arrive_s", "leave_s"})
      if (g.chance(0.4)) settings[k] = g.maybe(g.number());
    for (const char* k : {"distance", "load"})
      if (g.chance(0.4)) settings[k] = g.maybe(g.text());
    if (g.chance(0.3)) settings["hands"] = g.maybe(g.chance(0.5));
    // Otherwise the state is the one the core returned last; now and then an arbitrary value takes
    // its place to reach the reader's refusals.
    if (g.chance(0.05)) state = g.value();
    Json in = {{"state", state}, {"at", g.maybe(g.number())}, {"face", g.maybe(g.chance(0.3) ? Json(nullptr) : g.number())},
               {"settings", g.chance(0.95) ? settings : g.value()}, {"detect_ms", g.maybe(g.number())}};
    auto r = call_op("presence.step", in);
    if (!r) {
      // rfind with position 0 tests for a prefix. Only the prefix is fixed, since the rest depends
      // on which random field was refused.
      EXPECT_EQ(r.error().rfind("presence.step: invalid input: ", 0), 0u) << r.error();
      // Starting again from null keeps one unreadable state from being refused in every following
      // round.
      state = nullptr;
      continue;
    }
    const Json& out = r.value();
    const auto next = out["next_ms"].get<std::int64_t>();
    // 125 ms is the pace for a near visitor under high load without a detector time; 5000 ms is
    // the cap that huge detector times run into.
    EXPECT_GE(next, 125);
    EXPECT_LE(next, 5000);
    EXPECT_EQ(out["presence"]["near"], out["state"]["near"]);
    // The caller hands this state back on the next step, so reading and writing it must lose or
    // alter nothing.
    EXPECT_EQ(reader::write(reader::read<presence::State>(out["state"])), out["state"]);
    state = out["state"];
  }
}

TEST(AudienceFuzz, InteractionNeverCrashesAndItsMemoryReadsBack) {
  Gen g(26);
  Json memory = nullptr;
  // wave is not a known kind; it keeps the refusal of unknown variants in the mix.
  static const char* kinds[] = {"seen", "acted", "pointing", "tick", "reset", "wave"};
  for (int round = 0; round < 3000; ++round) {
    Json settings = Json::object();
    for (const char* k : {"enabled", "touch", "presence", "hand"})
      if (g.chance(0.4)) settings[k] = g.maybe(g.chance(0.5));
    for (const char* k : {"engage_after_s", "idle_timeout_s"})
      if (g.chance(0.4)) settings[k] = g.maybe(g.number());
    if (g.chance(0.3)) settings["click"] = g.maybe(g.text());
    if (g.chance(0.2)) settings["hints"] = g.maybe(Json{{"attract", g.maybe(g.text())}, {"coach", g.maybe(g.text())}});
    Json input = {{"kind", g.maybe(kinds[g.below(std::size(kinds))])}, {"present", g.maybe(g.chance(0.5))}};
    if (g.chance(0.5)) input["source"] = g.maybe(g.text());
    if (g.chance(0.05)) memory = g.value();
    Json in = {{"memory", memory}, {"input", input}, {"now", g.maybe(g.number())}, {"settings", settings},
               {"blocked", g.maybe(g.chance(0.1))}};
    // The answer of the refusal call below is discarded: it gets the same settings and an
    // arbitrary screen, and only a crash there would fail the test.
    auto r = call_op("interaction.step", in);
    (void)call_op("interaction.refusal", Json{{"settings", settings}, {"screen", g.value()}});
    if (!r) {
      EXPECT_EQ(r.error().rfind("interaction.step: invalid input: ", 0), 0u) << r.error();
      memory = nullptr;
      continue;
    }
    const Json& out = r.value();
    EXPECT_EQ(reader::write(reader::read<interaction::Memory>(out["memory"])), out["memory"]);
    // The two must agree in both directions: rejoin is true on an exit and false on an enter or on
    // no effect.
    EXPECT_EQ(out["rejoin"], out["effect"] == "exit");
    // A remaining time may exist only while interactive, and it never drops below zero, even when
    // the random clock jumps. The reverse, interactive without a number, is not checked.
    if (out["ends_in"].is_number()) {
      EXPECT_EQ(out["memory"]["state"], "interactive");
      EXPECT_GE(out["ends_in"].get<double>(), 0);
    }
    memory = out["memory"];
  }
}

}  // namespace
}  // namespace core_wasm::audience_test
