// Degraded mode and the retry back-off.
#include "core_wasm/connectivity/degraded.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/lib.hpp"

namespace core_wasm {
namespace {

// Drives two operations through call_op: backoff.next, which computes a retry delay, and
// degraded.step, which takes a state and an event and returns the new state with the values
// derived from it. The step tests pass the returned state into the next call, since everything
// remembered between events travels in it. Expected delays in the step tests are the ones fixed by
// the back-off tests, so a change to the delay formula shows up in both. Refusals are checked by
// their exact text.
Json parse(const char* text) { return Json::parse(text); }

// Passing nullptr as the state starts afresh. A refused step is reported as a failure but still
// returns an empty object, because a fatal gtest assertion cannot be used in a function that
// returns a value.
Json step(const Json& state, const Json& event) {
  auto r = call_op("degraded.step", Json{{"state", state}, {"event", event}});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Json::object();
}

// Returns the serialized answer or the error message, so a test can compare either as plain text.
std::string result(const char* op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? r.value().dump() : r.error();
}

// The delay is the base, 5000 by default, doubled once per attempt and multiplied by a factor
// drawn from the seed and the attempt. Attempt 2 gives 20000 times about 0.81, so 16211; attempt 3
// gives 40000 times about 1.19, so 47534. The factor does not depend on the base: with attempt 0
// and seed 0 it is about 1.153 for both 5000 and 1000. The answer carries the attempt plus one,
// ready for the next call.
TEST(Backoff, WorkedValues) {
  struct Case {
    const char* input;
    std::int64_t delay_ms;
    std::int64_t attempt;
  };
  // Attempt -1 with seed 0 draws the factor 0.8, which would give 4000, but the result is raised
  // to the base of 5000. A fractional attempt such as 0.9 reads as 0. Base and cap may be null,
  // which means their defaults.
  const Case cases[] = {
      {R"({"attempt": 0})", 5766, 1},
      {R"({"attempt": 1})", 9726, 2},
      {R"({"attempt": 2})", 16211, 3},
      {R"({"attempt": 3})", 47534, 4},
      {R"({"attempt": 0, "seed": 0.5})", 5069, 1},
      {R"({"attempt": -1, "seed": 0})", 5000, 1},
      {R"({"attempt": 0, "base_ms": 1000, "max_ms": 8000})", 1153, 1},
      {R"([0, 0, 1000, 8000])", 1153, 1},
      {R"([0, 0.0, null, null])", 5766, 1},
      {R"({"attempt": 0.9})", 5766, 1},
  };
  for (const auto& c : cases) {
    Json want = {{"attempt", c.attempt}, {"delay_ms", c.delay_ms}};
    EXPECT_EQ(result("backoff.next", parse(c.input)), want.dump()) << c.input;
  }
  // n = -1 with seed 0 draws the factor 0.8 itself.
  EXPECT_EQ(degraded::jitter(0, -1), 0.8);
}

// The delay never drops below the base nor exceeds the cap, whatever the factor. These cases give
// ranges rather than exact values, and where base and cap coincide the range shrinks to one
// number.
TEST(Backoff, Bounds) {
  struct Case {
    const char* input;
    std::int64_t low;
    std::int64_t high;
    std::int64_t attempt;
  };
  // With base -100 read as 1, attempt 3 gives 8 times 0.8 to 1.2, which is 6.4 to 9.6 and
  // therefore 6 to 9 in whole milliseconds. Attempt 6 would reach 5000 * 64 = 320000, so it is cut
  // to 300000 before the factor applies; that puts the lower bound at 240000. The largest attempt
  // wraps to the smallest int64 in the answer, while its delay stays in range.
  const Case cases[] = {
      // A negative attempt grows from the base.
      {R"({"attempt": -4})", 5000, 6000, 1},
      {R"({"attempt": -4, "seed": 0.25})", 5000, 6000, 1},
      // The base is at least 1; a cap below the base is the base.
      {R"({"attempt": 0, "base_ms": 0})", 1, 1, 1},
      {R"({"attempt": 3, "base_ms": -100})", 6, 9, 4},
      {R"({"attempt": 5, "base_ms": 700, "max_ms": 100})", 700, 700, 6},
      {R"({"attempt": 5, "base_ms": 700, "max_ms": 700})", 700, 700, 6},
      // Beyond the cap: within the jitter floor of the cap and the cap.
      {R"({"attempt": 40, "base_ms": 1000, "max_ms": 8000})", 6400, 8000, 41},
      {R"({"attempt": 6})", 240000, 300000, 7},
      {R"({"attempt": 9223372036854775807})", 240000, 300000, std::numeric_limits<std::int64_t>::min()},
      {R"({"attempt": 3, "base_ms": 9223372036854775807})", 9223372036854775807, 9223372036854775807, 4},
      {R"({"attempt": 100, "base_ms": 4611686018427387904, "max_ms": 9223372036854775807})",
       4611686018427387904, 9223372036854775807, 101},
      {R"({"attempt": 1, "seed": 1e300})", 8000, 12000, 2},
      {R"({"attempt": 1, "seed": -123.75})", 8000, 12000, 2},
  };
  for (const auto& c : cases) {
    auto r = call_op("backoff.next", parse(c.input));
    // Fatal on purpose: the lines below read the value, which a refused call does not have.
    ASSERT_TRUE(r.ok()) << c.input;
    const auto delay = r.value()["delay_ms"].get<std::int64_t>();
    EXPECT_GE(delay, c.low) << c.input;
    EXPECT_LE(delay, c.high) << c.input;
    EXPECT_EQ(r.value()["attempt"].get<std::int64_t>(), c.attempt) << c.input;
  }
  // Without base or cap, attempts 0 .. 40 stay within 5000 and 300000 ms.
  for (int n = 0; n <= 40; ++n) {
    // For attempt 0 a factor under 1 would give less than 5000, so the lower bound holds only
    // because the base is also the floor.
    for (double seed : {0.0, 0.1, 0.5, 0.999}) {
      auto d = degraded::retry_delay(n, seed, std::nullopt, std::nullopt);
      EXPECT_GE(d, 5000);
      EXPECT_LE(d, 300000);
    }
  }
}

TEST(Backoff, JitterSpreadsAFifthEitherWay) {
  // Both start outside the possible range, so the first factor replaces them.
  double low = 2, high = 0;
  for (int i = 0; i < 2000; ++i) {
    const double f = degraded::jitter(i / 2000.0, i % 7);
    low = std::min(low, f);
    high = std::max(high, f);
  }
  // 0.8 itself can occur, 1.2 cannot, hence one inclusive and one strict bound.
  EXPECT_GE(low, 0.8);
  EXPECT_LT(high, 1.2);
  EXPECT_LT(low, 0.82);  // the spread is used, not one value
  EXPECT_GT(high, 1.18);
}

// Null is refused for the seed although base_ms and max_ms accept it, so a caller without a seed
// has to leave the member out. Numbers in quotes are not converted.
TEST(Backoff, Refusals) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {R"({})", "missing field `attempt`"},
      {R"({"attempt": 2, "seed": "0.5"})", "invalid type: string \"0.5\", expected f64"},
      {R"({"attempt": 2, "seed": null})", "invalid type: null, expected f64"},
      {R"({"attempt": "2"})", "invalid type: string \"2\", expected a number"},
      {R"({"attempt": 2, "base_ms": true})", "invalid type: boolean `true`, expected a number"},
      {R"([])", "invalid length 0, expected struct BackoffInput with 4 elements"},
      {R"([1, 0, 1, 2, 3])", "invalid length 5, expected fewer elements in array"},
      {R"(2)", "invalid type: integer `2`, expected struct BackoffInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result("backoff.next", parse(c.input)), std::string("backoff.next: invalid input: ") + c.text)
        << c.input;
  // Only attempt given: the seed 0 and the default base and cap.
  EXPECT_EQ(result("backoff.next", parse(R"({"attempt": 2})")), R"({"attempt":3,"delay_ms":16211})");
}

// A fresh state has no connection and no programme, so it is "expired" with the idle card shown.
// It counts as offline from the event's own time, and with no retry time set a retry is due
// immediately.
TEST(Degraded, FreshStateOnATick) {
  Json a = step(nullptr, parse(R"({"type": "tick", "now": 1000})"));
  EXPECT_EQ(a.dump(),
            R"({"idle_card":true,"marker":false,"mode":"expired","poll_ms":null,"retry":true,"retry_at":null,)"
            R"("state":{"failures":0,"has_program":false,"http":false,"lan_leader":false,"manifest_expires_at":null,)"
            R"("mode":"expired","now":1000,"offline_since":1000,"realtime":false,"retry_at":null,"since":1000}})");
  // No state and no key at all read the same.
  auto r = call_op("degraded.step", parse(R"({"event": ["tick", 1000]})"));
  // Called without the step helper, which would add a "state" member. The event here is also in
  // its array form, so the equality covers both.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), a);
}

// Each failed request raises the failure count and sets retry_at from the delay for the count
// before it: the first failure uses attempt 0 and waits 5766 ms.
TEST(Degraded, FailedRequestsSetTheRetryTimer) {
  const std::int64_t t = 50000;
  Json a = step(nullptr, Json{{"type", "http"}, {"now", t}, {"ok", false}, {"seed", 0}});
  EXPECT_EQ(a["state"]["failures"], 1);
  EXPECT_EQ(a["retry_at"], t + 5766);
  EXPECT_EQ(a["retry"], false);
  // The ticks below all start from the same state, so none affects the next. A retry becomes due
  // exactly at retry_at, not one millisecond earlier.
  EXPECT_EQ(step(a["state"], Json{{"type", "tick"}, {"now", t + 5765}})["retry"], false);
  EXPECT_EQ(step(a["state"], Json{{"type", "tick"}, {"now", t + 5766}})["retry"], true);
  EXPECT_EQ(step(a["state"], Json{{"type", "tick"}, {"now", t + 59999}})["marker"], false);
  // The offline marker appears once 60000 ms have passed since offline_since, which the first
  // event set to t.
  EXPECT_EQ(step(a["state"], Json{{"type", "tick"}, {"now", t + 60000}})["marker"], true);

  // The second failure waits 9726 ms.
  Json b = step(a["state"], Json{{"type", "http"}, {"now", t + 6000}, {"ok", false}});
  // The event has no seed, which reads as 0: attempt 1 gives 10000 times about 0.973.
  EXPECT_EQ(b["state"]["failures"], 2);
  EXPECT_EQ(b["retry_at"], t + 6000 + 9726);
  // From the seventh failure on every delay lies between 240000 and 300000.
  Json s = b["state"];
  // Failure i uses attempt i - 1, so the seventh is the first to go over the cap: 5000 * 64 =
  // 320000. The sixth, at 160000, may still fall below 240000, which is why the check starts at 7.
  for (int i = 3; i <= 12; ++i) {
    std::int64_t now = s["now"].get<std::int64_t>() + 1000;
    Json c = step(s, Json{{"type", "http"}, {"now", now}, {"ok", false}, {"seed", i / 13.0}});
    const std::int64_t delay = c["retry_at"].get<std::int64_t>() - now;
    if (i >= 7) {
      EXPECT_GE(delay, 240000) << i;
      EXPECT_LE(delay, 300000) << i;
    }
    s = c["state"];
  }
  // Success: polling while the realtime channel is down.
  Json ok = step(s, Json{{"type", "http"}, {"now", 999999}, {"ok", true}});
  // One success clears the count, the retry time and the offline stretch together, so a later
  // failure starts again at the shortest delay.
  EXPECT_EQ(ok["mode"], "polling");
  EXPECT_EQ(ok["poll_ms"], 10000);
  EXPECT_EQ(ok["retry"], false);
  EXPECT_TRUE(ok["retry_at"].is_null());
  EXPECT_EQ(ok["state"]["failures"], 0);
  EXPECT_TRUE(ok["state"]["offline_since"].is_null());
}

// The first match wins: http with realtime is live, http alone is polling, a LAN leader is lan, a
// manifest expiring after now is cached, and the rest is expired. Realtime without http counts for
// nothing, and an old expiry does not matter while live.
TEST(Degraded, ModeFollowsTheFlags) {
  struct Case {
    bool http, realtime, lan_leader;
    Json expires_at;
    const char* mode;
  };
  const Case cases[] = {
      {true, true, false, nullptr, "live"},
      {true, true, true, 5, "live"},
      {true, false, true, nullptr, "polling"},
      {false, true, true, nullptr, "lan"},
      {false, false, false, 100001, "cached"},
      {false, false, false, 100000, "expired"},  // at now: expired
      {false, true, false, nullptr, "expired"},
  };
  for (const auto& c : cases) {
    // retry_at and offline_since are left out, as a state may omit them. The stored mode is
    // "expired" in each case, so the others have to be worked out from the flags.
    Json s = {{"mode", "expired"}, {"since", 0},           {"now", 100000},  {"http", c.http},
              {"realtime", c.realtime}, {"lan_leader", c.lan_leader}, {"manifest_expires_at", c.expires_at},
              {"has_program", true}, {"failures", 0}};
    Json a = step(s, parse(R"({"type": "tick", "now": 100000})"));
    EXPECT_EQ(a["mode"], c.mode) << s.dump();
    EXPECT_EQ(a["state"]["mode"], c.mode);
    // Only a change of mode moves since to now; the two expired cases keep their 0.
    EXPECT_EQ(a["state"]["since"], std::string(c.mode) == "expired" ? 0 : 100000);
    EXPECT_EQ(a["poll_ms"], std::string(c.mode) == "polling" ? Json(10000) : Json());
    // A state with a programme shows no idle card in any of the modes, not even when expired.
    EXPECT_EQ(a["idle_card"], false);
  }
}

// A state in a given mode whose flags agree with it.
Json in_mode(const char* mode, bool marker_due = false) {
  // retry_at is left out, so an offline state built here has its retry due at once. The since of
  // 1000 lies well before now, which makes a kept since easy to tell from a moved one.
  Json s = {{"mode", mode}, {"since", 1000}, {"now", 100000}, {"http", false}, {"realtime", false},
            {"lan_leader", false}, {"has_program", true}, {"failures", 0}};
  const std::string m = mode;
  if (m == "live") s["http"] = s["realtime"] = true;
  if (m == "polling") s["http"] = true;
  if (m == "lan") s["lan_leader"] = true;
  if (m == "cached") s["manifest_expires_at"] = 200000;
  // With the marker due the stretch has lasted 99000 ms, beyond the 60000 limit; otherwise it has
  // lasted 1000. Live and polling get no offline_since because they are online.
  if (m == "lan" || m == "cached" || m == "expired") s["offline_since"] = marker_due ? 1000 : 99000;
  return s;
}

// An event changes its own flag, and the mode is then worked out from all of them. So "live"
// losing http lands in "expired": realtime is still up but does not help, and the state holds no
// expiry. "lan" gaining http moves to "polling" because http outranks the leader.
TEST(Degraded, Transitions) {
  struct Case {
    const char* from;
    const char* event;
    const char* to;
  };
  // The expiry is exclusive: a state valid until 200000 is cached at 199999 and expired at 200000.
  // A manifest event without expires_at clears the stored expiry and so ends the cached mode.
  const Case cases[] = {
      {"live", R"({"type": "tick", "now": 100000})", "live"},
      {"live", R"({"type": "http", "now": 100000, "ok": false})", "expired"},
      {"live", R"({"type": "realtime", "now": 100000, "up": false})", "polling"},
      {"live", R"({"type": "lan", "now": 100000, "leader": true})", "live"},
      {"live", R"({"type": "manifest", "now": 100000, "expires_at": 1})", "live"},
      {"polling", R"({"type": "realtime", "now": 100000, "up": true})", "live"},
      {"polling", R"({"type": "http", "now": 100000, "ok": false})", "expired"},
      {"lan", R"({"type": "http", "now": 100000, "ok": true})", "polling"},
      {"lan", R"({"type": "http", "now": 100000, "ok": false})", "lan"},
      {"lan", R"({"type": "lan", "now": 100000, "leader": false})", "expired"},
      {"lan", R"({"type": "realtime", "now": 100000, "up": true})", "lan"},
      {"cached", R"({"type": "tick", "now": 199999})", "cached"},
      {"cached", R"({"type": "tick", "now": 200000})", "expired"},
      {"cached", R"({"type": "lan", "now": 100000, "leader": true})", "lan"},
      {"cached", R"({"type": "manifest", "now": 100000, "expires_at": 100000})", "expired"},
      {"cached", R"({"type": "manifest", "now": 100000})", "expired"},
      {"expired", R"({"type": "manifest", "now": 100000, "expires_at": 100001})", "cached"},
      {"expired", R"({"type": "http", "now": 100000, "ok": true})", "polling"},
      {"expired", R"(["lan", 100000, true])", "lan"},
  };
  for (const auto& c : cases) {
    Json a = step(in_mode(c.from), parse(c.event));
    EXPECT_EQ(a["mode"], c.to) << c.from << " " << c.event;
    const bool moved = std::string(c.from) != c.to;
    // Staying in the same mode must keep the original since, otherwise each tick would restart it.
    EXPECT_EQ(a["state"]["since"], moved ? a["state"]["now"] : Json(1000)) << c.from << " " << c.event;
  }
}

// The stretch belongs to being offline, not to one mode, so offline_since must survive moves
// between the offline modes and end only when http works again.
TEST(Degraded, OfflineStretchAndMarker) {
  // cached -> lan keeps the stretch and its marker; lan -> live ends both.
  Json lan = step(in_mode("cached", true), parse(R"({"type": "lan", "now": 100000, "leader": true})"));
  EXPECT_EQ(lan["mode"], "lan");
  EXPECT_EQ(lan["state"]["offline_since"], 1000);
  // 100000 - 1000 is 99000 ms offline, past the limit of 60000.
  EXPECT_EQ(lan["marker"], true);
  Json live = step(in_mode("lan", true), parse(R"({"type": "http", "now": 100000, "ok": true})"));
  // Two events are needed to leave lan for live: the working http first gives polling, then
  // realtime completes it.
  Json up = step(live["state"], parse(R"({"type": "realtime", "now": 100001, "up": true})"));
  EXPECT_EQ(up["mode"], "live");
  EXPECT_TRUE(up["state"]["offline_since"].is_null());
  EXPECT_EQ(up["marker"], false);
  // Offline with no retry time: retry at once.
  Json lan_only = step(in_mode("live"), parse(R"({"type": "lan", "now": 100000, "leader": true})"));
  // The leader flag is stored but live outranks it, and since the device is online no retry is
  // asked for.
  EXPECT_EQ(lan_only["mode"], "live");
  EXPECT_EQ(lan_only["retry"], false);
  // Being LAN leader still counts as offline, so the retry stays due.
  Json down = step(in_mode("lan"), parse(R"({"type": "tick", "now": 100000})"));
  EXPECT_EQ(down["retry"], true);
}

// A manifest event treats its two optional members differently: a missing expires_at erases the
// stored one, while a missing or null has_program leaves the stored flag alone.
TEST(Degraded, ManifestEvents) {
  Json s = in_mode("expired");
  s["has_program"] = false;
  // Uses the second accepted spelling, has_programme, which ends up in the state as has_program.
  Json a = step(s, parse(R"({"type": "manifest", "now": 100000, "expires_at": 300000, "has_programme": true})"));
  EXPECT_EQ(a["state"]["has_program"], true);
  EXPECT_EQ(a["state"]["manifest_expires_at"], 300000);
  EXPECT_EQ(a["idle_card"], false);
  // Without has_program it stays; without expires_at the expiry is cleared.
  Json b = step(a["state"], parse(R"({"type": "manifest", "now": 100001})"));
  EXPECT_EQ(b["state"]["has_program"], true);
  EXPECT_TRUE(b["state"]["manifest_expires_at"].is_null());
  Json c = step(a["state"], parse(R"({"type": "manifest", "now": 100001, "expires_at": null, "has_program": null})"));
  EXPECT_EQ(c["state"]["has_program"], true);
  // In array form the expiry comes before the programme flag. An explicit false clears the flag
  // and brings the idle card back.
  Json d = step(a["state"], parse(R"(["manifest", 100001, 500, false])"));
  EXPECT_EQ(d["state"]["has_program"], false);
  EXPECT_EQ(d["idle_card"], true);
}

// When an event is earlier than the stored now, times measured against the local clock move back
// by the same amount and keep their distance to now. Without this a retry set shortly before the
// step would wait longer by its whole size. The manifest expiry is an absolute time and must not
// move.
TEST(Degraded, ClockSteppingBack) {
  Json s = in_mode("cached");
  // 3000 ms ahead of now; after the step back of 10000 it must be 93000, again 3000 ahead.
  s["retry_at"] = 103000;
  s["manifest_expires_at"] = 95000;  // expired at 100000 ...
  s["mode"] = "expired";
  Json a = step(s, parse(R"({"type": "tick", "now": 90000})"));
  EXPECT_EQ(a["state"]["now"], 90000);
  EXPECT_EQ(a["state"]["retry_at"], 93000);
  // 99000 moved by 10000, so the device still counts as offline for 1000 ms.
  EXPECT_EQ(a["state"]["offline_since"], 89000);
  EXPECT_EQ(a["state"]["manifest_expires_at"], 95000);
  // ... and cached again once the clock is back before the expiry: `since` moves to now.
  EXPECT_EQ(a["mode"], "cached");
  EXPECT_EQ(a["state"]["since"], 90000);
  // Mode unchanged: `since` keeps its distance to the present.
  Json e = in_mode("expired");
  // The result is negative, -9000, which is allowed: only the distance to now has a meaning.
  Json b = step(e, parse(R"({"type": "tick", "now": 90000})"));
  EXPECT_EQ(b["state"]["since"], 1000 - 10000);
  // Far-apart times stay defined.
  e["since"] = std::numeric_limits<std::int64_t>::min();
  // Going from 100000 to -5 would shift these times by 100005 below the smallest int64. Only a
  // successful answer is checked, not which value the times end up with.
  e["offline_since"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_TRUE(call_op("degraded.step", Json{{"state", e}, {"event", parse(R"({"type": "tick", "now": -5})")}}).ok());
}

// The stored mode may be any text. It serves to detect a change: "LIVE" differs from the computed
// "live", so since moves to now even though no flag changed.
TEST(Degraded, ModeTextIsRecomputed) {
  Json s = in_mode("live");
  s["mode"] = "LIVE";
  Json a = step(s, parse(R"({"type": "tick", "now": 100000})"));
  EXPECT_EQ(a["mode"], "live");
  EXPECT_EQ(a["state"]["since"], 100000);
  // A state whose flags disagree with its mode is accepted; the flags decide.
  Json odd = in_mode("live");
  // Realtime is still set, but without http and with no leader or expiry the result is "expired",
  // whatever the stored mode says.
  odd["http"] = false;
  EXPECT_EQ(step(odd, parse(R"({"type": "tick", "now": 100000})"))["mode"], "expired");
}

TEST(Degraded, Refusals) {
  struct Case {
    Json input;
    const char* text;
  };
  Json s = in_mode("live");
  // Replaces one member of a valid state and adds a valid event, so the refusal can only come from
  // that member.
  auto with = [&](const char* key, const Json& v) {
    Json t = s;
    t[key] = v;
    return Json{{"state", t}, {"event", {{"type", "tick"}, {"now", 1}}}};
  };
  // Leaves the state out, which is allowed, so the message is about the event.
  auto ev = [](const char* text) { return Json{{"event", Json::parse(text)}}; };
  // Both spellings of the programme flag in one object count as the same field given twice.
  Json both = s;
  both["has_programme"] = true;
  Json without = s;
  without.erase("failures");
  // A state array needs its first nine elements; the last two of the eleven may be left off. For
  // an event array the reported length does not count the type tag, so ["tick", 1, 2] is refused
  // with length 2. An empty top-level array is reported with length 1, since a missing state is
  // accepted and the event is what fails. Type names are case-sensitive.
  const Case cases[] = {
      {with("mode", 3), "invalid type: integer `3`, expected a string"},
      {with("http", nullptr), "invalid type: null, expected a boolean"},
      {with("since", "5"), "invalid type: string \"5\", expected a number"},
      {Json{{"state", both}, {"event", {{"type", "tick"}, {"now", 1}}}}, "duplicate field `has_program`"},
      {Json{{"state", without}, {"event", {{"type", "tick"}, {"now", 1}}}}, "missing field `failures`"},
      {Json{{"state", parse(R"(["live", 1, 2, true, true, false, null, true, 0])")}, {"event", parse(R"(["tick", 1, 2])")}},
       "invalid length 2, expected fewer elements in array"},
      {Json{{"state", parse(R"(["live", 1, 2, true, true, false, null, true])")}, {"event", parse(R"(["tick", 1])")}},
       "invalid length 8, expected struct DegradedState with 11 elements"},
      {Json{{"state", 5}, {"event", parse(R"(["tick", 1])")}}, "invalid type: integer `5`, expected struct DegradedState"},
      {ev(R"({"type": "Tick", "now": 1})"),
       "unknown variant `Tick`, expected one of `tick`, `http`, `realtime`, `lan`, `manifest`"},
      {ev(R"({"now": 1})"), "missing field `type`"},
      {ev(R"(["lan", 1000])"), "invalid length 1, expected struct variant DegradedEvent::Lan with 2 elements"},
      {ev(R"(["tick"])"), "invalid length 0, expected struct variant DegradedEvent::Tick with 1 element"},
      {ev(R"(["http", 1, false, 0.5, 9])"), "invalid length 4, expected fewer elements in array"},
      {ev(R"({"type": "http", "now": 1})"), "missing field `ok`"},
      {ev(R"({"type": "http", "now": 1, "ok": false, "seed": null})"), "invalid type: null, expected f64"},
      {ev(R"({"type": "manifest", "now": 1, "has_program": 1})"), "invalid type: integer `1`, expected a boolean"},
      {ev(R"({"type": "manifest", "now": 1, "has_program": true, "has_programme": true})"),
       "duplicate field `has_program`"},
      {ev(R"({"type": "realtime", "now": 1, "up": "yes"})"), "invalid type: string \"yes\", expected a boolean"},
      {ev(R"("tick")"), "invalid type: string \"tick\", expected internally tagged enum DegradedEvent"},
      {parse(R"({"state": null})"), "missing field `event`"},
      {parse(R"([])"), "invalid length 1, expected struct StepInput with 2 elements"},
      {parse(R"(true)"), "invalid type: boolean `true`, expected struct StepInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result("degraded.step", c.input), std::string("degraded.step: invalid input: ") + c.text)
        << c.input.dump();
}

// The array holds mode, since, now, the three connection flags, expiry, programme flag and
// failures. Whatever shape is read, the state is written as an object, so callers can store it and
// pass it back unchanged.
TEST(Degraded, StateReadsInItsArrayShapeAndWritesBack) {
  Json a = step(parse(R"(["cached", 10, 100, false, false, false, 500, true, 2])"), parse(R"(["tick", 100])"));
  // The input has no offline_since, and as cached is an offline mode it is filled with now, 100.
  // since stays 10 because the mode did not change, and a tick leaves the failure count at 2.
  EXPECT_EQ(a["state"].dump(),
            R"({"failures":2,"has_program":true,"http":false,"lan_leader":false,"manifest_expires_at":500,)"
            R"("mode":"cached","now":100,"offline_since":100,"realtime":false,"retry_at":null,"since":10})");
  // The other spelling of the programme flag reads the same; it is written as has_program.
  Json other = step(parse(R"({"mode": "cached", "since": 10, "now": 100, "http": false, "realtime": false,
                              "lan_leader": false, "manifest_expires_at": 500, "has_programme": true, "failures": 2})"),
                    parse(R"(["tick", 100])"));
  EXPECT_EQ(other["state"], a["state"]);
  // The written state reads back to itself.
  Json again = step(a["state"], parse(R"(["tick", 100])"));
  // A tick at the same time must change nothing; any drift here would build up over repeated
  // steps.
  EXPECT_EQ(again["state"], a["state"]);
}

}  // namespace
}  // namespace core_wasm
