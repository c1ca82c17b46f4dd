// Reading and writing the wall sync input: the state, its records and the events.
#include <gtest/gtest.h>

#include <limits>

#include "helpers.hpp"

namespace core_wasm::sync_test {
namespace {

// Sends hand-written JSON through "sync.step" and compares what comes back: the exact refusal text
// for input that can't be read, or fields of the returned state for input that can. The refusal
// tests run tables through `refusal`, which the helpers supply, and prepend this prefix to each
// expected text. The accepting tests go through `step` or `call_op` and mostly compare `dump()`
// text, so key order, number format and the presence of a key all count. Records are tried both as
// objects and as positional arrays, so the order of fields within a record is under test too.
constexpr const char* prefix = "sync.step: invalid input: ";

// A minimal state with one field replaced (or added).
Json minimal_with(const char* key, const Json& value) {
  // These five keys have no default: the refusal tables expect "missing field" when `now`, `role`
  // or `offset_ms` is left out. A new required state field has to be added here too, or the
  // accepting tests built on this state start to fail.
  Json s = parse(R"({"now": 1, "seq": 2, "role": "solo", "offset_ms": 0, "peers_live": 0})");
  // Assigning by key overwrites one of the five or adds a new one, so a table row can both spoil
  // `seq` and introduce `peers`.
  s[key] = value;
  return s;
}

// A step event that reads the state and changes nothing it is asked about.
const Json no_op = parse(R"({"type": "staged", "manifest_version": "zz"})");

// One row of a refusal table: a whole step input, event included, and the message expected after
// `prefix`.
struct Refused {
  Json input;
  const char* text;
};

// Each row has a single fault or a known first one, since only one message comes back. The second
// row lacks both `now` and `role` and expects `now` to be named, so the order in which fields are
// checked is pinned as well.
TEST(SyncRecords, StateRefusals) {
  // `with` spoils one field of an otherwise readable state, while `state` passes its argument as
  // the entire state, for rows that leave out keys or aren't objects at all.
  auto with = [](const char* key, const Json& v) { return Json{{"state", minimal_with(key, v)}, {"event", no_op}}; };
  auto state = [](const Json& s) { return Json{{"state", s}, {"event", no_op}}; };
  // Two rules explain most rows. State integers are strict: `1.0` and `1e3` are refused for being
  // floating point though their values are whole. For an array that is too short, the reported
  // length is the position, counted from 0, of the first absent element that has no default, not
  // the array's size: the six-element state gives 7, because `peers` at position 6 falls back to
  // its default and `playing` at position 7 does not. An array that is too long reports its real
  // size.
  const Refused cases[] = {
      {state(parse(R"({"now": 1, "seq": 2, "role": "solo", "peers_live": 0})")), "missing field `offset_ms`"},
      {state(parse(R"({"seq": 2, "offset_ms": 0, "peers_live": 0})")), "missing field `now`"},
      {state(parse(R"({"now": 1, "seq": 2, "offset_ms": 0, "peers_live": 0})")), "missing field `role`"},
      {with("lan_only", nullptr), "invalid type: null, expected a boolean"},
      {with("caps", nullptr), "invalid type: null, expected a sequence"},
      {with("peers_live", -1), "invalid value: integer `-1`, expected usize"},
      {with("peers_live", 2.5), "invalid type: floating point `2.5`, expected usize"},
      {with("seq", 1.0), "invalid type: floating point `1.0`, expected i64"},
      {with("seq", parse("18446744073709551615")),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {with("now", 1.5), "invalid type: floating point `1.5`, expected i64"},
      {with("now", parse("1e3")), "invalid type: floating point `1000.0`, expected i64"},
      {with("offset_ms", parse("9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with("role", nullptr), "invalid type: null, expected a string"},
      {with("rank", parse(R"({"m": 1.5})")), "invalid type: floating point `1.5`, expected i64"},
      {with("last_sent", parse("[]")), "invalid type: sequence, expected a map"},
      {with("offset_samples", parse(R"([1, "2"])")), "invalid type: string \"2\", expected i64"},
      {with("config", parse(R"({"group": "g", "beat_ms": "5"})")),
       "invalid type: string \"5\", expected a number"},
      {with("config", parse(R"({"group": "g", "swap_deadline_s": null})")),
       "invalid type: null, expected a number"},
      {with("config", parse(R"({"group": "g", "transports": "lan"})")),
       "invalid type: string \"lan\", expected a sequence"},
      {with("config", parse(R"({"group": "g", "swap": null})")), "invalid type: null, expected a string"},
      {with("config", parse(R"({"transports": []})")), "missing field `group`"},
      {with("config", parse("[]")), "invalid length 0, expected struct SyncConfig with 6 elements"},
      {with("peers", parse(R"({"a": {"beat": [1, 2, 3]}})")), "invalid length 3, expected a tuple of size 4"},
      {with("peers", parse(R"({"a": {"beat": [1, 2, 3, 4, 5]}})")),
       "invalid length 5, expected fewer elements in array"},
      {with("peers", parse(R"({"a": {"seqs": null}})")), "invalid type: null, expected a sequence"},
      {with("peers", parse(R"({"a": 5})")), "invalid type: integer `5`, expected struct Peer"},
      {with("peers", parse(R"({"a": [{}, null, [], null, [], 1]})")),
       "invalid length 6, expected fewer elements in array"},
      {with("playing", parse(R"(["m", 1, 2, 3, null, 6])")), "invalid length 6, expected fewer elements in array"},
      {with("playing", parse(R"({"manifest_version": "m", "epoch": 1, "at": 3})")),
       "missing field `position_ms`"},
      {with("playing", parse(R"(["m", 1, 2])")), "invalid length 3, expected struct Playing with 5 elements"},
      {with("staged", parse(R"(["m"])")), "invalid length 1, expected struct Versioned with 2 elements"},
      {with("ready", parse(R"([{"manifest_version": "m"}])")), "missing field `at`"},
      {with("committed", parse(R"("m")")), "invalid type: string \"m\", expected struct Versioned"},
      {state("x"), "invalid type: string \"x\", expected struct SyncState"},
      {state(7), "invalid type: integer `7`, expected struct SyncState"},
      {state(true), "invalid type: boolean `true`, expected struct SyncState"},
      {state(parse(R"([null, [], null, 1, 2, false])")), "invalid length 7, expected struct SyncState with 18 elements"},
      {state(parse(R"([null, [], null, 1, 2, false, {}, null, null, [], {}, null, "solo", null, {}, 0, []])")),
       "invalid length 17, expected struct SyncState with 18 elements"},
  };
  // The whole message is compared, so a change of wording, quoting or number format fails the row;
  // the dumped input tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), std::string(prefix) + c.text) << c.input.dump();
}

// Covers what surrounds the state: the step input itself, the event's tag and the event's fields.
// The state is absent or null in the rows that are objects or arrays, so no refusal here can come
// from reading one.
TEST(SyncRecords, EventAndInputRefusals) {
  // Wraps only the event and leaves out the `state` key, which is allowed; rows that test the
  // outer input use `parse` directly.
  auto ev = [](const char* text) { return Json{{"event", parse(text)}}; };
  // An event in array shape has its tag first, and lengths count only what follows it: `["tick"]`
  // reports 0, and `["tick", 1000, true, 0, 1]` reports 4 against the three fields of a tick. The
  // outer array follows the default rule too: `[]` reports length 1, not 0, because the state at
  // position 0 may be absent and the event at position 1 may not.
  const Refused cases[] = {
      {parse(R"({"state": null})"), "missing field `event`"},
      {parse(R"({"state": null, "event": null})"), "invalid type: null, expected internally tagged enum SyncEvent"},
      {ev(R"("tick")"), "invalid type: string \"tick\", expected internally tagged enum SyncEvent"},
      {ev(R"({"now": 5})"), "missing field `type`"},
      {ev(R"({"type": 3, "now": 5})"), "invalid type: integer `3`, expected variant identifier"},
      {ev(R"({"type": "Tick", "now": 5})"),
       "unknown variant `Tick`, expected one of `tick`, `recv`, `staged`, `local_ready`, `playing`, `config`, "
       "`peer_left`"},
      {ev(R"({"type": "peer-left", "device": "d"})"),
       "unknown variant `peer-left`, expected one of `tick`, `recv`, `staged`, `local_ready`, `playing`, "
       "`config`, `peer_left`"},
      {ev(R"({"type": "tick", "now": "1000"})"), "invalid type: string \"1000\", expected a number"},
      {ev(R"({"type": "tick"})"), "missing field `now`"},
      {ev(R"({"type": "tick", "now": 1, "lan_only": null})"), "invalid type: null, expected a boolean"},
      {ev(R"({"type": "tick", "now": 1, "lan_only": 1})"), "invalid type: integer `1`, expected a boolean"},
      {ev(R"({"type": "tick", "now": 1, "jump_ms": null})"), "invalid type: null, expected a number"},
      {ev(R"({"type": "staged", "manifest_version": 7})"), "invalid type: integer `7`, expected a string"},
      {ev(R"({"type": "playing", "manifest_version": "m7", "position_ms": 2})"), "missing field `epoch`"},
      {ev(R"({"type": "config", "device": "d1", "caps": null})"), "invalid type: null, expected a sequence"},
      {ev(R"({"type": "config", "config": {"group": "g"}})"), "missing field `device`"},
      {ev(R"({"type": "config", "device": "d1", "config": {"beat_ms": 5}})"), "missing field `group`"},
      {ev(R"(["config", "d1"])"), "invalid type: string \"d1\", expected struct SyncConfig"},
      {ev(R"(["config", null])"), "invalid length 1, expected struct variant SyncEvent::Config with 3 elements"},
      {ev(R"({"type": "recv", "transport": "lan", "received_at": 5})"), "missing field `msg`"},
      {ev(R"(["tick"])"), "invalid length 0, expected struct variant SyncEvent::Tick with 3 elements"},
      {ev(R"(["tick", 1000, true, 0, 1])"), "invalid length 4, expected fewer elements in array"},
      {ev(R"(["staged"])"), "invalid length 0, expected struct variant SyncEvent::Staged with 1 element"},
      {ev(R"(["recv", null, "lan"])"), "invalid length 2, expected struct variant SyncEvent::Recv with 3 elements"},
      {ev(R"(["playing", "m", 1])"), "invalid length 2, expected struct variant SyncEvent::Playing with 4 elements"},
      {ev(R"(["peer_left"])"), "invalid length 0, expected struct variant SyncEvent::PeerLeft with 2 elements"},
      {ev(R"([])"), "missing field `type`"},
      {parse(R"([null])"), "invalid length 1, expected struct StepInput with 2 elements"},
      {parse(R"([])"), "invalid length 1, expected struct StepInput with 2 elements"},
      {parse(R"([null, ["tick", 1], 3])"), "invalid length 3, expected fewer elements in array"},
      {parse(R"("x")"), "invalid type: string \"x\", expected struct StepInput"},
      {parse(R"(null)"), "invalid type: null, expected struct StepInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), std::string(prefix) + c.text) << c.input.dump();
}

TEST(SyncRecords, EventsReadInBothShapes) {
  // Each event, with no state, as the state after it shows it.
  struct Case {
    // JSON text, parsed afresh for each of the input forms tried below.
    const char* event;
    const char* key;  // state field to look at
    // The field as `dump()` prints it, so a string value keeps its quotes: `"d1"` with the quotes
    // included.
    const char* want;
  };
  // Numbers in events are read leniently, unlike those in the state. Fractions round down, so
  // 1000.7 becomes 1000 and -0.5 becomes -1, not 0; a value too large for a signed 64-bit integer
  // stops at 9223372036854775807. Unknown keys such as `extra` are ignored, and an absent
  // `loop_ms` reads the same as a null one.
  const Case cases[] = {
      {R"({"type": "tick", "now": 1000})", "now", "1000"},
      {R"(["tick", 1000])", "now", "1000"},
      {R"({"type": "tick", "now": 1000.7})", "now", "1000"},
      {R"({"type": "tick", "now": -0.5})", "now", "-1"},
      {R"({"type": "tick", "now": 18446744073709551615})", "now", "9223372036854775807"},
      {R"({"type": "tick", "now": 5, "lan_only": true})", "lan_only", "true"},
      {R"(["tick", 5, true])", "lan_only", "true"},
      {R"({"type": "tick", "now": 5})", "lan_only", "false"},
      {R"({"type": "staged", "manifest_version": "m1", "extra": [1, 2]})", "staged",
       R"({"at":0,"manifest_version":"m1"})"},
      {R"(["staged", "m1"])", "staged", R"({"at":0,"manifest_version":"m1"})"},
      {R"({"type": "playing", "manifest_version": "m7", "epoch": 1, "position_ms": 2})", "playing",
       R"({"at":0,"epoch":1,"loop_ms":null,"manifest_version":"m7","position_ms":2})"},
      {R"({"type": "playing", "manifest_version": "m7", "epoch": 1, "position_ms": 2, "loop_ms": null})",
       "playing", R"({"at":0,"epoch":1,"loop_ms":null,"manifest_version":"m7","position_ms":2})"},
      {R"(["playing", "m7", 1.5, 2, 3000.9])", "playing",
       R"({"at":0,"epoch":1,"loop_ms":3000,"manifest_version":"m7","position_ms":2})"},
      {R"({"type": "config", "device": "d1"})", "config", "null"},
      {R"({"type": "config", "device": "d1"})", "caps", "[]"},
      {R"(["config", null, "d1"])", "device", R"("d1")"},
      {R"(["config", null, "d1"])", "caps", "[]"},
      {R"(["config", ["g"], "d1", ["x"]])", "caps", R"(["x"])"},
      {R"(["config", ["g"], "d1"])", "config",
       R"({"beat_ms":1000,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {R"({"type": "local_ready", "manifest_version": "m2"})", "ready", R"([{"at":0,"manifest_version":"m2"}])"},
      {R"({"type": "recv", "msg": null, "transport": "lan", "received_at": 5})", "peers", "{}"},
  };
  for (const auto& c : cases) {
    // Three ways to say "no state": the key left out, the key set to null, and the outer input as
    // an array with null first. All must give the same result.
    for (const Json& input : {Json{{"event", parse(c.event)}}, Json{{"state", nullptr}, {"event", parse(c.event)}},
                              Json::array({nullptr, parse(c.event)})}) {
      // Calls the operation directly because `step` builds an object with a `state` key every
      // time, and so can't produce the first and third forms.
      auto r = call_op("sync.step", input);
      // Has to stop the test on failure, since the next line reads `r.value()`, which is there
      // only on success.
      ASSERT_TRUE(r.ok()) << r.error() << " " << input.dump();
      EXPECT_EQ(r.value()["state"][c.key].dump(), c.want) << c.event;
    }
  }
}

TEST(SyncRecords, PeerLeftDefaultsToTheRealtimeTransport) {
  // The peer is heard on two transports at the same time, so the result shows which one the event
  // removed. With only `realtime` present, a default that cleared every transport would pass
  // unnoticed.
  Json s = screen({{"peers", {{"a", {{"heard", {{"lan", 9000}, {"realtime", 9000}}}}}}}});
  for (const char* ev : {R"({"type": "peer_left", "device": "a"})", R"(["peer_left", "a"])"}) {
    // `s` itself is not changed, so the array form starts from both transports again and doesn't
    // see the result of the object form.
    Json out = step(s, parse(ev))["state"];
    EXPECT_EQ(out["peers"]["a"]["heard"].dump(), R"({"lan":9000})") << ev;
  }
}

TEST(SyncRecords, MinimalStateReadsWithDefaultsAndWritesEveryKey) {
  // The event names a peer that isn't in the table, which leaves the state as it was read. The
  // unknown key `x` is accepted on input and does not appear in the output.
  Json out = step(parse(R"({"now": 1, "seq": 2, "role": "solo", "offset_ms": 0, "peers_live": 0, "x": {"y": 1}})"),
                  parse(R"({"type": "peer_left", "device": "nobody"})"))["state"];
  // All 18 state fields are written, with null, empty or false for those not given. This is the
  // same 18 that the array shape of the state expects.
  EXPECT_EQ(out.dump(),
            R"({"caps":[],"committed":null,"config":null,"device":null,"lan_only":false,"last_sent":{},)"
            R"("leader":null,"now":1,"offset_ms":0,"offset_samples":[],"peers":{},"peers_live":0,)"
            R"("playing":null,"rank":{},"ready":[],"role":"solo","seq":2,"staged":null})");
}

TEST(SyncRecords, ConfigNumbersReadLeniently) {
  struct Case {
    Json config;
    const char* want;
  };
  // Config numbers round down and saturate as event numbers do, even inside the state: 250.9 gives
  // 250 and 1e300 gives the largest signed 64-bit value. Negative values are kept, as -3 shows.
  // `swap_ceiling_s` is the one key left out of the output when absent or null. The last row fixes
  // the array order by giving distinct numbers: 1 lands in `swap_deadline_s`, 2 in `beat_ms` and 3
  // in `swap_ceiling_s`.
  const Case cases[] = {
      {parse(R"({"group": "g"})"),
       R"({"beat_ms":1000,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {parse(R"(["g"])"), R"({"beat_ms":1000,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {parse(R"({"group": "g", "beat_ms": 250.9})"),
       R"({"beat_ms":250,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {parse(R"({"group": "g", "beat_ms": -0.5})"),
       R"({"beat_ms":-1,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {parse(R"({"group": "g", "beat_ms": 1e300})"),
       R"({"beat_ms":9223372036854775807,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {parse(R"({"group": "g", "swap_ceiling_s": null})"),
       R"({"beat_ms":1000,"group":"g","swap":"all","swap_deadline_s":300,"transports":[]})"},
      {parse(R"({"group": "g", "swap_ceiling_s": 60.5, "swap": "deadline", "swap_deadline_s": -3})"),
       R"({"beat_ms":1000,"group":"g","swap":"deadline","swap_ceiling_s":60,"swap_deadline_s":-3,"transports":[]})"},
      {parse(R"(["g", ["lan", "media"], "solo", 1, 2, 3])"),
       R"({"beat_ms":2,"group":"g","swap":"solo","swap_ceiling_s":3,"swap_deadline_s":1,"transports":["lan","media"]})"},
  };
  for (const auto& c : cases) {
    // In the state and in the config event alike.
    Json in_state = step(minimal_with("config", c.config), no_op)["state"]["config"];
    EXPECT_EQ(in_state.dump(), c.want) << c.config.dump();
    // A null state ensures that the config seen in the answer came from the event.
    Json in_event =
        step(nullptr, Json{{"type", "config"}, {"device", "d"}, {"config", c.config}})["state"]["config"];
    EXPECT_EQ(in_event.dump(), c.want) << c.config.dump();
  }
}

TEST(SyncRecords, ValuesTakenAsRead) {
  // `role` must be a string, but its value isn't checked against a list: "boss" is read and
  // written back unchanged.
  Json s = minimal_with("role", "boss");
  s["device"] = nullptr;
  // The largest unsigned 64-bit value is accepted here, while the same number in `seq` is refused
  // because that field is signed.
  s["peers_live"] = parse("18446744073709551615");
  // An empty object, an empty array and a null `beat` all read as the same empty peer, since every
  // field of a peer has a default.
  s["peers"] = parse(R"({"a": {}, "b": [], "c": {"beat": null}})");
  // Four of the five elements suffice because `loop_ms`, the last, may be absent. The order is
  // version, epoch, position, `at`, so the 3 ends up in `at`.
  s["playing"] = parse(R"(["m", 1, 2, 3])");
  Json out = step(s, no_op)["state"];
  EXPECT_EQ(out["playing"].dump(), R"({"at":3,"epoch":1,"loop_ms":null,"manifest_version":"m","position_ms":2})");
  EXPECT_EQ(out["role"], "boss");
  EXPECT_TRUE(out["device"].is_null());
  EXPECT_EQ(out["peers_live"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  const char* empty_peer = R"({"beat":null,"heard":{},"playing":null,"ready":[],"seqs":[]})";
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(out["peers"][id].dump(), empty_peer) << id;
}

TEST(SyncRecords, FullStateReadsBackFieldForField) {
  // No optional field sits at its default, so one that was dropped on reading or writing would
  // show as a difference.
  const Json full = parse(R"({
    "caps": ["http:1"], "committed": {"at": 50, "manifest_version": "m1"},
    "config": {"beat_ms": 500, "group": "g", "swap": "deadline", "swap_ceiling_s": 90,
               "swap_deadline_s": 30, "transports": ["lan", "realtime"]},
    "device": "b", "lan_only": true, "last_sent": {"lan": 9990, "realtime": 9000}, "leader": "a",
    "now": 10000, "offset_ms": -3, "offset_samples": [-5, -3],
    "peers": {"a": {"beat": [1, 2, 3, 4], "heard": {"lan": 9999}, "playing": "m1", "ready": ["m2"], "seqs": [7, 8]}},
    "peers_live": 1, "playing": {"at": 40, "epoch": 1, "loop_ms": 10000, "manifest_version": "m1", "position_ms": 5},
    "rank": {"m1": 50}, "ready": [{"at": 60, "manifest_version": "m2"}], "role": "follower", "seq": 12,
    "staged": {"at": 55, "manifest_version": "m2"}})");
  // Staging the version already staged changes nothing.
  const Json same = parse(R"({"type": "staged", "manifest_version": "m2"})");
  Json answer = step(full, same);
  // The match includes `staged.at`, which stays 55 although `now` is 10000: staging the same
  // version again does not stamp it anew.
  EXPECT_TRUE(strict_equal(answer["state"], full)) << answer["state"].dump();
  EXPECT_TRUE(answer["effects"].empty());
  // The array shape of the same state, nested records in array shape too.
  const Json as_array = parse(R"(["b", ["http:1"], ["g", ["lan", "realtime"], "deadline", 30, 500, 90], 10000, 12,
    true, {"a": [{"lan": 9999}, "m1", ["m2"], [1, 2, 3, 4], [7, 8]]}, ["m1", 1, 5, 40, 10000], ["m2", 55],
    [["m2", 60]], {"m1": 50}, ["m1", 50], "follower", "a", {"lan": 9990, "realtime": 9000}, -3, [-5, -3], 1])");
  // The array input must give the same state as the object one, and the answer is in object shape
  // whichever shape came in. Two elements swapped in the reading order of any record would show up
  // here.
  EXPECT_TRUE(strict_equal(step(as_array, same)["state"], full));
}

}  // namespace
}  // namespace core_wasm::sync_test
