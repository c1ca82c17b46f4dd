// Seeded random inputs for every booth operation: nothing may crash (the
// sanitizer build aborts on undefined behaviour), and every machine an
// operation writes reads back unchanged.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core_wasm/booth/booth.hpp"
#include "helpers.hpp"

namespace core_wasm::booth_test {
namespace {

// Draws all inputs from one seeded generator, so a run can be repeated. Each draw moves the shared
// state on: adding, removing or reordering a call changes every input after it. The standard
// distributions may also give other values with another standard library.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // The range includes both ends, hence n - 1. n must be at least 1, because 0 would wrap round to
  // the largest size.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // Always gives a finite number, never NaN or infinity, mixing ordinary values with those at the
  // limits of the number types.
  Json number() {
    switch (below(10)) {
      case 0: return 1e308;
      case 1: return -1e308;
      // One more than the largest signed 64-bit integer, so casting it to that type unchecked
      // would be undefined behaviour.
      case 2: return 9223372036854775808.0;  // 2^63
      // Kept by Json as an unsigned integer, which covers the readers' path for values beyond the
      // signed range.
      case 3: return std::numeric_limits<std::uint64_t>::max();
      case 4: return std::numeric_limits<std::int64_t>::min();
      case 5: return std::uniform_real_distribution<double>(-2, 2)(rng_);
      case 6: return static_cast<std::int64_t>(below(40000)) - 1000;
      case 7: return -0.0;
      case 8: return std::uniform_real_distribution<double>(0, 1)(rng_);
      default: return 1.7e12 + static_cast<double>(below(100000));
    }
  }

  std::string text() {
    static const char* pool[] = {"", " ", "idle", "countdown", "photobooth", "display", "start", "tick", "shoot",
                                 "booth_start", "booth_keep", "input_device", "{", "}", "{{n}}", "{n", "{s}{",
                                 "en", "FR", "\xff\xfe", "\xe2\x82", "İ", "\u00a0x\uFEFF", "0x10", "Infinity", "5",
                                 "error:", "error:upload", "consent", "again_left", "a-b:c_d", "e.1"};
    // About 3 texts in 1000 are a single character repeated 100000 times, so long runs of braces
    // or blanks occur too.
    if (chance(0.003)) return std::string(100000, "a{} "[below(4)]);
    // The pool mixes known words with broken placeholders, unusual blanks and bytes that are not
    // valid UTF-8.
    if (chance(0.8)) return pick(pool);
    std::string s;
    static const char alphabet[] = "{}ab_-:. 0\xc3\xa4";
    // The - 1 leaves out the closing zero byte. The last two letters of the alphabet are the two
    // bytes of one UTF-8 character and are drawn separately, so a text may hold half a character.
    for (std::size_t i = below(30); i > 0; --i) s += alphabet[below(sizeof alphabet - 1)];
    return s;
  }

  Json value(int depth = 0) {
    // From depth 3 on only the five plain kinds are left, which ends the recursion. With at most
    // three children per level the values stay small.
    switch (below(depth > 2 ? 5 : 8)) {
      case 0: return nullptr;
      case 1: return chance(0.5);
      case 2:
      case 3: return number();
      case 4: return text();
      case 5: {
        Json a = Json::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::size_t i = below(4); i > 0; --i) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

  // A value for a key: usually of a sensible kind, sometimes anything.
  Json number_or_any() { return chance(0.8) ? number() : value(); }

  // Mostly a readable machine with some fields missing or of the wrong kind, so that reading gets
  // past the phase often enough to reach the later fields.
  Json machine() {
    if (chance(0.05)) return value();
    Json m = Json::object();
    m["phase"] = chance(0.95) ? Json(std::string(booth::phase_names[below(9)])) : value();
    for (const char* k : {"since", "retries_left", "shot_at", "flashed_at"})
      if (chance(0.8)) m[k] = number_or_any();
    for (const char* k : {"block", "error", "post_id", "take_home_url"})
      if (chance(0.5)) m[k] = chance(0.8) ? Json(text()) : value();
    if (chance(0.5)) m["pending"] = value();
    return m;
  }

  Json event() {
    // The last entry differs from a real type only in its capital letter.
    static const char* types[] = {"start", "opened", "open_failed", "shoot", "shot", "shot_failed", "keep",
                                  "retry", "cancel", "posted", "post_failed", "reschedule", "tick", "Tick"};
    if (chance(0.05)) return value();
    Json e = {{"type", chance(0.95) ? Json(pick(types)) : value()}};
    if (chance(0.8)) e["block"] = chance(0.8) ? Json(text()) : value();
    for (const char* k : {"reason", "post_id", "take_home_url"})
      if (chance(0.3)) e[k] = chance(0.8) ? Json(text()) : value();
    if (chance(0.3)) e["pending"] = value();
    if (chance(0.5)) e["shot_at"] = number_or_any();
    return e;
  }

  Json settings() {
    if (chance(0.1)) return value();
    Json s = Json::object();
    for (const char* k : {"countdown_s", "retries", "keep_timeout_s", "qr_s"})
      if (chance(0.5)) s[k] = chance(0.7) ? number() : value();
    // The "on" flag may be any value, not just a boolean.
    if (chance(0.5)) s["flash"] = chance(0.7) ? Json{{"on", value()}, {"kelvin", number_or_any()}, {"strength", number_or_any()}} : value();
    if (chance(0.5)) s["mode"] = chance(0.5) ? Json("photobooth") : value();
    for (const char* k : {"engagement_id", "input_device", "mirror_preview"})
      if (chance(0.3)) s[k] = chance(0.5) ? Json(text()) : value();
    if (chance(0.3)) s["camera"] = {{"type", "input_device"}, {"key", text()}, {"label", text()}, {"problem", value()}};
    return s;
  }

  // A crowd is always a list of 10000 entries. Otherwise there are up to 19, or now and then
  // something that is no list at all.
  Json faces(bool crowd) {
    if (!crowd && chance(0.1)) return value();
    const std::size_t n = crowd ? 10000 : below(20);
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      if (chance(0.05)) {
        a.push_back(value());
        continue;
      }
      a.push_back({{"x", number_or_any()}, {"y", number_or_any()}, {"w", number_or_any()}, {"h", number_or_any()},
                   {"score", number_or_any()}});
    }
    return a;
  }

  Json crop() {
    if (chance(0.2)) return value();
    return {{"x", number_or_any()}, {"y", number_or_any()}, {"w", number_or_any()}, {"h", number_or_any()}};
  }

 private:
  std::mt19937 rng_;
};

// A machine the core wrote reads back as the same machine. Without a clock
// ("now" not a number) a transition stamps "since" with NaN, written as null
// and read back as 0: from then on it holds.
void expect_reads_back(const Json& written, bool clock) {
  // A failed ASSERT leaves only this function; the rounds of the caller go on.
  ASSERT_TRUE(written.is_object()) << written.dump();
  // A written machine always has all ten fields, even if the one read in lacked some.
  EXPECT_EQ(written.size(), 10u);
  // A null message changes nothing, so this call just reads the machine and writes it again.
  Json back = ok("booth.message", Json{{"machine", written}, {"msg", nullptr}})["machine"];
  if (clock) {
    EXPECT_EQ(back, written);
  } else {
    // The first reading may turn the null into 0, so the comparison starts with the machine after
    // that.
    EXPECT_EQ(ok("booth.message", Json{{"machine", back}, {"msg", nullptr}})["machine"], back);
  }
}

TEST(BoothFuzz, RandomInputsNeverCrash) {
  // The fixed seed gives the same inputs on each run with the same standard library.
  Gen g(20261217);
  for (int round = 0; round < 400; ++round) {
    const Json m = g.machine();
    const Json now = g.chance(0.9) ? g.number() : g.value();
    // The random value drawn for "now" can itself be a number, so the check looks at the result
    // and not at the branch taken.
    const bool clock = now.is_number();
    const Json settings = g.settings();

    auto stepped = call_op("booth.step", Json{{"machine", m}, {"event", g.event()}, {"now", now}, {"booth", settings}});
    // An error is a valid answer here, since the machine or event may be unreadable. Only answers
    // that succeeded are looked at further.
    if (stepped) {
      expect_reads_back(stepped.value()["machine"], clock);
      auto fx = call_op("booth.effects", Json{{"before", m}, {"after", stepped.value()["machine"]}, {"remote", g.value()},
                                              {"camera_open", g.value()}, {"flash_on", g.value()}});
      // The step has already read the first machine and written the second, so reading them here
      // has no reason to fail.
      ASSERT_TRUE(fx.ok()) << fx.error();
      for (const auto& e : fx.value()["effects"]) EXPECT_TRUE(e["type"].is_string());
    }
    // Half of the messages are a "booth_start", so that the paths behind the type check are
    // reached as well.
    Json msg = {{"type", g.chance(0.5) ? Json("booth_start") : g.value()}, {"block", g.chance(0.7) ? Json(g.text()) : g.value()},
                {"rect", g.crop()}, {"lang", g.value()}};
    auto replied = call_op("booth.message", Json{{"machine", m}, {"msg", msg}, {"now", now}, {"booth", settings},
                                                 {"unavailable", g.value()}});
    if (replied) expect_reads_back(replied.value()["machine"], clock);

    (void)call_op("booth.view", Json{{"machine", m}, {"booth", settings}, {"now", now}, {"unavailable", g.value()},
                                     {"status", g.value()}, {"faces", g.value()}, {"faces_ok", g.value()}});
    (void)call_op("booth.countdown", Json{{"machine", m}, {"now", now}, {"flash_on", g.value()}});
    // Unlike a step, this operation has to accept any settings, even ones that are no object.
    ASSERT_TRUE(call_op("booth.settings", Json{{"booth", settings}, {"facet_mode", g.value()}}).ok());
    ASSERT_TRUE(call_op("booth.unavailable", Json{{"booth", settings}, {"camera", g.value()}, {"has_camera", g.value()},
                                                  {"camera_on", g.value()}, {"can_choose", g.value()},
                                                  {"status_known", g.value()}, {"status_open", g.value()}}).ok());
    Json zones = Json::array();
    for (std::size_t i = g.below(6); i > 0; --i)
      zones.push_back(g.chance(0.8) ? Json{{"zone_id", g.value()}, {"booth", settings}, {"facet_mode", g.value()}} : g.value());
    ASSERT_TRUE(call_op("booth.which", Json{{"zones", zones}}).ok());
    ASSERT_TRUE(call_op("booth.text", Json{{"key", g.chance(0.7) ? Json(g.text()) : g.value()}, {"lang", g.value()},
                                           {"vars", {{"n", g.value()}, {"s", g.text()}, {"days", g.number()}}}}).ok());
    // Called directly, since the template and the variables are both random here, which the
    // "booth.text" call does not allow: it takes a key.
    EXPECT_NO_THROW((void)booth::fill_text(g.text(), Json{{"n", g.value()}, {"a", g.text()}}));
    // One plan can hold 11201 levels, so only every twentieth round builds one.
    if (round % 20 == 0)
      ASSERT_TRUE(call_op("booth.flash", Json{{"kelvin", g.number_or_any()}, {"strength", g.number_or_any()},
                                              {"full_ms", g.number_or_any()}, {"step_ms", g.number_or_any()}}).ok());
    // Rounds 0, 100, 200 and 300 bring the crowd of 10000 faces.
    auto crop = call_op("booth.live_crop", Json{{"w", g.number_or_any()}, {"h", g.number_or_any()}, {"faces", g.faces(round % 100 == 0)}});
    ASSERT_TRUE(crop.ok());
    // However many faces come in, no more than twelve are counted.
    EXPECT_LE(crop.value()["found"].get<int>(), 12);
    // Mostly 0 to 4 steps, where 0 has to be raised to 1; the rest may be huge, negative or no
    // number.
    ASSERT_TRUE(call_op("booth.ease_crop", Json{{"from", g.crop()}, {"target", g.crop()}, {"k", g.number_or_any()},
                                                {"steps", g.chance(0.9) ? Json(g.below(5)) : g.number_or_any()}}).ok());
    ASSERT_TRUE(call_op("booth.mirror_crop", Json{{"crop", g.crop()}}).ok());
  }
}

}  // namespace
}  // namespace core_wasm::booth_test
