// bx-core as a person drives it: JSON in on stdin, answer on stdout.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace {

// status is the exit code, or -1 if the process did not exit by itself, for example when a signal
// ended it.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// Without BX_BIN_DIR the path is relative, so the tests must then be started from the directory
// that contains bin.
std::string bin_dir() {
  const char* d = std::getenv("BX_BIN_DIR");
  return d ? d : "bin";
}

// The arguments become part of a shell command without quoting, so they must be plain words. The
// input travels through a file instead, which lets quotes, line breaks and NUL bytes arrive
// unchanged.
Run run_cli(const std::string& args, const std::string& input) {
  // The process id keeps test processes that run at the same time apart. Calls within one process
  // reuse the directory one after another, which works because each call removes it at the end.
  auto dir = std::filesystem::temp_directory_path() / ("bx-core-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "in", out = dir / "out", err = dir / "err";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(in) << input;
  std::string cmd = bin_dir() + "/bx-core " + args + " <" + in.string() + " >" + out.string() +
                    " 2>" + err.string();
  int rc = std::system(cmd.c_str());
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    // The buffer iterators copy the bytes as they are; formatted reading would skip white space.
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // std::system returns a wait status, which has to be decoded before it can be compared with an
  // exit code. Both outputs are read here, before the directory is removed.
  Run r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
  std::filesystem::remove_all(dir);
  return r;
}

TEST(BxCore, VersionPrintsTheOperationList) {
  auto r = run_cli("version", "null\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // This must stop the test, because back() on an empty string is undefined.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto v = core_wasm::Json::parse(r.out);
  EXPECT_EQ(v["version"], "0.1.0");
  // The count covers the whole operation list, so adding or removing an operation means changing
  // it here.
  EXPECT_EQ(v["ops"].size(), 41u);
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact output";
}

// Exit code 1 means that the operation is unknown or refused its input, 2 that the input was not
// one JSON text or no operation was given. Only "version" accepts empty input.
TEST(BxCore, ExitCodes) {
  struct Case {
    const char* args;
    const char* input;
    int status;
    const char* err_contains;
  };
  const Case cases[] = {
      {"version", "", 0, ""},
      {"nothing", "{}", 1, "unknown op 'nothing'\n"},
      {"resolve", "{", 2, "not JSON"},
      {"resolve", "{} {}", 2, "not JSON"},
      {"resolve", "", 2, "empty"},
      {"", "{}", 2, "usage"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args << " / " << c.input;
    // The empty text of the first row is found in any string, so that row checks only the status.
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.out.empty());
    }
  }
}

// Input that is not one JSON text exits 2, even where the bytes before a NUL
// would read; a key given twice is the operation's invalid input.
TEST(BxCore, RefusesNulBytesAndRepeatedKeys) {
  using namespace std::string_literals;
  // The input is a std::string because a C string would end at the first NUL.
  struct Case {
    const char* args;
    std::string input;
    int status;
    const char* err;
  };
  // The s suffix keeps the bytes after the NUL. The document before it is 13 bytes long, so the
  // NUL is byte 14, counted from 1. The rows also fix which error wins: broken JSON comes before a
  // repeated key, and an unknown operation comes before it too.
  const Case cases[] = {
      {"backoff.next", "{\"attempt\":0}\0 junk {{"s, 2,
       "bx-core: the input is not JSON: parse error at byte 14: a NUL byte is not allowed in JSON text\n"},
      {"backoff.next", "{\"attempt\":0}\0"s, 2,
       "bx-core: the input is not JSON: parse error at byte 14: a NUL byte is not allowed in JSON text\n"},
      {"backoff.next", R"({"attempt": 0, "attempt": 1})", 1,
       "backoff.next: invalid input: duplicate field `attempt`\n"},
      {"zones.resolve", R"({"parent": {"stageId": "a", "stageId": "b"}, "zones": []})", 1,
       "zones.resolve: invalid input: duplicate field `stageId`\n"},
      {"nothing", R"({"a": 1, "a": 2})", 1, "unknown op 'nothing'\n"},
      {"booth.nothing", R"({"a": 1, "a": 2})", 1, "unknown op 'booth.nothing'\n"},
      // Not JSON at all stays exit 2, wherever the repeated key stands.
      {"backoff.next", R"({"attempt": 0, "attempt": 1)", 2, nullptr},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    // A row without an error text checks the status alone.
    if (c.err) EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // The same input without the repeat or the NUL is answered.
  EXPECT_EQ(run_cli("backoff.next", R"({"attempt": 0})").status, 0);
}

// "version" answers its list whatever document comes in, one that repeats a
// key included: it reads nothing of it.
TEST(BxCore, VersionAnswersForAnyDocument) {
  // The answer to empty input serves as the reference, so this test does not depend on what the
  // list contains.
  const auto listed = run_cli("version", "");
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* input : {"null", "42", "[1, 2]", R"({"a": 1})", R"({"a": 1, "a": 2})", R"([{"b": [], "b": {}}])",
                            "\"version\"", "  {}  \n"}) {
    SCOPED_TRACE(input);
    auto r = run_cli("version", input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listed.out);
  }
}

// An answer that cannot be written (here: no room on /dev/full) is a failure.
TEST(BxCore, FailedWriteOfTheAnswerExitsNonZero) {
  // Writes to /dev/full fail with "no space left", but not every system has the device.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  auto dir = std::filesystem::temp_directory_path() / ("bx-core-full-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in") << "null";
  // Standard output goes to the full device and standard error to a file, so the message about the
  // failed write can still be read.
  std::string cmd = bin_dir() + "/bx-core version <" + (dir / "in").string() + " >/dev/full 2>" +
                    (dir / "err").string();
  int rc = std::system(cmd.c_str());
  std::ifstream f(dir / "err");
  std::string err(std::istreambuf_iterator<char>(f), {});
  std::filesystem::remove_all(dir);
  // WEXITSTATUS means something only for a process that exited normally.
  ASSERT_TRUE(WIFEXITED(rc));
  // A failed write has a code of its own, apart from the 1 for refusals and the 2 for unreadable
  // input.
  EXPECT_EQ(WEXITSTATUS(rc), 3);
  EXPECT_EQ(err, "bx-core: cannot write the answer: No space left on device\n");
  // A closed standard output fails the same way.
  int closed = std::system((bin_dir() + "/bx-core version </dev/null >&- 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(closed));
  EXPECT_EQ(WEXITSTATUS(closed), 3);
}

// The zone layout's refusals as a person driving bx-core sees them.
const char* const kClock = R"({"date": "2024-05-01", "day": 3, "min": 600})";

// The argument is spliced in as text and must be a complete JSON value. The parent cues the
// arrangement "split", which lists the zones a and b in that order.
std::string zones_input(const std::string& zones) {
  return std::string(R"({"parent": {"stageId": "screen", "clock": )") + kClock +
         R"(, "facets": {"screen": {"arrangement": "split"}},
             "arrangements": [{"id": "split", "zone_ids": ["a", "b"]}]},
           "zones": )" + zones + "}";
}

struct Refusal {
  std::string input;
  const char* err;
};

// Standard error is compared whole, line break included, and standard output must stay empty so
// that a caller never takes a refusal for an answer.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = run_cli("zones.resolve", c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The second row has a null parent but is refused for its zones: the shape of both members is
// checked before the parent is read. The third row leaves out the zones and is still refused for
// the parent, so absent zones are allowed where null ones are not.
TEST(BxCore, ZonesResolveRefusals) {
  expect_refusals({
      {"{}", "zones.resolve: invalid input: missing field `parent`\n"},
      {R"({"parent": null, "zones": null})",
       "zones.resolve: invalid input: invalid type: null, expected a sequence\n"},
      {R"({"parent": ["screen"]})",
       "zones.resolve: invalid parent: invalid type: sequence, expected an object or null\n"},
  });
}

// These texts come from the reader of the resolution input.
TEST(BxCore, ZonesResolveRefusalsOfTheResolutionInput) {
  // This zone is complete, so the refusal in the second row must come from the zone after it,
  // which the message names by its stageId.
  const std::string zone_a =
      std::string(R"({"stageId": "a", "rect": {"w": 1, "h": 1}, "clock": )") + kClock + "}";
  expect_refusals({
      {R"({"parent": null})", "zones.resolve: invalid parent: missing field `stageId`\n"},
      {zones_input("[" + zone_a + R"(, {"stageId": "b", "rect": {"w": 2, "h": 2}}])"),
       "zones.resolve: invalid zone b: missing field `clock`\n"},
  });
}

// The zones arrive as b, a, z, but the layout follows the arrangement's own order, so a comes
// first and carries the audio. Zone z has no clock and still causes no refusal: the arrangement
// does not list it, and it is missing from the answer.
TEST(BxCore, ZonesResolveLaysOutTheCuedArrangement) {
  // The text closes the zone object too, so each zone above is left open until this is appended.
  const std::string zone = std::string(R"(, "clock": )") + kClock + "}";
  auto r = run_cli("zones.resolve", zones_input(R"([{"stageId": "b", "rect": {"w": 10, "h": 10})" + zone +
                                                R"(, {"stageId": "a", "rect": {"w": 20, "h": 10})" + zone +
                                                R"(, {"stageId": "z", "rect": {"w": 90, "h": 90}}])"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = core_wasm::Json::parse(r.out);
  EXPECT_EQ(v["arrangement"]["id"], "split");
  EXPECT_EQ(v["arrangement"]["by"], "cue");
  ASSERT_EQ(v["arrangement"]["zones"].size(), 2u);
  EXPECT_EQ(v["arrangement"]["zones"][0]["zone_id"], "a");
  EXPECT_EQ(v["arrangement"]["zones"][0]["audio"], true);
  EXPECT_EQ(v["zones"].size(), 2u);
  EXPECT_TRUE(v["zones"].contains("a") && v["zones"].contains("b"));
  EXPECT_TRUE(v["parent"].is_object());
}

// ------------------------------------------------------------ programme selection

TEST(BxCore, ResolveWithAnEmptyScheduleAnswersTheFallback) {
  // The first input has only the required members and the second adds empty lists and objects;
  // both must give the same line, so empty and absent mean the same here.
  for (const char* input : {R"({"stageId": "lobby", "clock": {"date": "2024-05-01", "day": 3, "min": 600}})",
                            R"({"stageId": "lobby", "clock": {"date": "2024-05-01", "day": 3, "min": 600},
                                "callSheet": [], "overrides": [], "takes": {}, "conditional": [],
                                "storyTitles": {}})"}) {
    auto r = run_cli("resolve", input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"epoch":null,"label":"Nothing booked","layer":"fallback","next":null,"rule":null,)"
              R"("rule_change_at":null,"source":null,"take":null,"until_min":null,)"
              R"("vars":{"channel":null,"theme":null}})"
              "\n");
  }
  // Names are matched exactly: stage_id does not stand in for stageId.
  auto r = run_cli("resolve", R"({"stage_id": "lobby"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "resolve: invalid input: missing field `stageId`\n");
}

// The fixture is looked up from BX_SOURCE_DIR, or from the working directory if that is not set.
// If the file is missing, the EXPECT reports it and parse then throws on the empty stream.
core_wasm::Json lobby_manifest() {
  const char* dir = std::getenv("BX_SOURCE_DIR");
  std::ifstream f(std::filesystem::path(dir ? dir : ".") / "core-wasm/tests/fixtures/selection/lobby_manifest.json");
  EXPECT_TRUE(f.good()) << "the lobby manifest fixture";
  return core_wasm::Json::parse(f);
}

constexpr std::int64_t kTen = 1714557600000;  // 2024-05-01T10:00:00Z
constexpr std::int64_t kHour = 3600000;

// The minute of the day and the timestamp are separate inputs, and the caller must keep them in
// step: 600 is 10:00 and goes with kTen, 750 is 12:30 and goes with two and a half hours more.
core_wasm::Json select_input(const char* date, int min, std::int64_t now, bool online,
                             core_wasm::Json extra = core_wasm::Json::object()) {
  core_wasm::Json in = {{"manifest", lobby_manifest()},
                        {"clock", {{"date", date}, {"day", 3}, {"min", min}}},
                        {"now", now},
                        {"online", online},
                        {"presence", {{"near", false}}}};
  // update() replaces whole top-level members and does not merge inside them, so an extra
  // "presence" would displace the one above.
  in.update(extra);
  return in;
}

TEST(BxCore, ManifestSelectGivesEachReason) {
  using core_wasm::Json;
  const Json camera_live = {{"facts", {{"live_camera", {{"live", true}}}}}};
  struct Case {
    const char* reason;
    Json input;
    const char* play;
    bool expired;
  };
  // Pairs of rows differ in one input. A story missing from the manifest is fetched when online
  // and kept when offline. A live session plays online and falls back offline to the loop, whose
  // valid_to lies 7200000 ms after kTen, at 12:00; the offline row at 13:00 is past that and gets
  // the idle card. The only expired row is 29 hours after kTen, while the programmes' valid_to of
  // 1714608000000 is 14 hours after it.
  const Case cases[] = {
      {"scheduled", select_input("2024-05-01", 600, kTen, true),
       R"({"key":"welcome-2024-05","kind":"program","story_id":"welcome","valid_to":1714608000000})", false},
      {"not_in_manifest", select_input("2024-05-01", 750, kTen + 2 * kHour + 30 * 60000, true),
       R"({"kind":"fetch","story_id":"lunch-menu"})", false},
      {"not_in_manifest", select_input("2024-05-01", 750, kTen + 2 * kHour + 30 * 60000, false),
       R"({"kind":"keep","story_id":"lunch-menu"})", false},
      {"idle_story", select_input("2024-05-01", 900, kTen + 5 * kHour, true),
       R"({"key":"brand-loop-v2","kind":"program","story_id":"brand-loop","valid_to":1714608000000})", false},
      {"nothing_scheduled", select_input("2024-05-02", 900, kTen + 29 * kHour, false), R"({"kind":"idle_card"})",
       true},
      {"session_live", select_input("2024-05-01", 600, kTen, true, camera_live),
       R"({"kind":"session","session_id":"keynote"})", false},
      {"session_fallback", select_input("2024-05-01", 600, kTen, false, camera_live),
       R"({"key":"welcome-loop","kind":"program","story_id":"welcome","valid_to":1714564800000})", false},
      {"session_offline", select_input("2024-05-01", 780, kTen + 3 * kHour, false, camera_live),
       R"({"kind":"idle_card"})", false},
      {"blank", select_input("2024-05-01", 1350, kTen + 12 * kHour + 30 * 60000, true), R"({"kind":"blank"})", false},
  };
  for (const auto& c : cases) {
    auto r = run_cli("manifest.select", c.input.dump());
    ASSERT_EQ(r.status, 0) << c.reason << ": " << r.err;
    auto v = Json::parse(r.out);
    EXPECT_EQ(v["reason"], c.reason);
    // Comparing the text also catches a member that should not be there, which checks on single
    // keys would miss.
    EXPECT_EQ(v["play"].dump(), c.play) << c.reason;
    EXPECT_EQ(v["expired"], c.expired) << c.reason;
    EXPECT_EQ(v["manifest_version"], "2024-05-01.3") << c.reason;
  }
}

TEST(BxCore, ManifestSelectPlaysEachZone) {
  using core_wasm::Json;
  // The theme is passed for the ticker zone alone and must come back in that zone's playback
  // below.
  auto r = run_cli("manifest.select",
                   select_input("2024-05-01", 600, kTen, true, {{"zones", {{"ticker", {{"vars", {{"theme", "night"}}}}}}}})
                       .dump());
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = Json::parse(r.out);
  EXPECT_EQ(v["reason"], "scheduled");
  // The two rectangles fill the width without a break: the ticker starts at 1440, where main ends,
  // and 1440 + 480 = 1920. The gap of 8 is reported but not taken off them.
  EXPECT_EQ(v["arrangement"].dump(),
            R"({"background":"#101820","by":"call_sheet","gap":8,"id":"split","name":"Main and ticker","rule":null,)"
            R"("zones":[{"audio":true,"rect":{"h":1080,"w":1440,"x":0,"y":0},"zone_id":"main"},)"
            R"({"audio":false,"rect":{"h":1080,"w":480,"x":1440,"y":0},"zone_id":"ticker"}]})");
  ASSERT_EQ(v["zones"].size(), 2u);
  const Json& main = v["zones"]["main"];
  EXPECT_EQ(main["reason"], "scheduled");
  EXPECT_EQ(main["play"]["key"], "main-welcome");
  EXPECT_EQ(main["playback"]["layer"], "call_sheet");
  // The ticker's boarding rule reads the screen's flight feed: a flight at 10:20.
  const Json& ticker = v["zones"]["ticker"];
  EXPECT_EQ(ticker["reason"], "scheduled");
  EXPECT_EQ(ticker["play"]["key"], "ticker-flights");
  EXPECT_EQ(ticker["playback"]["layer"], "rule");
  EXPECT_EQ(ticker["playback"]["vars"]["theme"]["theme_id"], "night");

  // After the split day the screen plays whole again: no zone runs.
  r = run_cli("manifest.select", select_input("2024-05-01", 1100, kTen + 8 * kHour, true).dump());
  ASSERT_EQ(r.status, 0) << r.err;
  v = Json::parse(r.out);
  EXPECT_EQ(v["arrangement"]["id"], "full");
  // Without zones the member is still there as an empty object, so readers need no check for its
  // absence.
  EXPECT_EQ(v["zones"], Json::object());
  EXPECT_EQ(v["reason"], "idle_story");
}

// The answers are compared as whole lines, so a new member, another key order or a changed default
// fails here. That also requires the operations to be deterministic: the backoff delay must be the
// same on every run.
TEST(BxCore, ConnectivityOperations) {
  struct Case {
    const char* op;
    const char* input;
    int status;
    const char* out;  // the whole answer line, or the error line
  };
  // In the first row the answer agrees with the third sample: its round trip is 3051 - 3000 = 51,
  // and 43000 less the midpoint 3025.5 is 39974.5, rounded to 39975, with half the round trip, 26,
  // as the error. In the second cache.plan row, 524288004 free bytes less the reserve of 524288000
  // leave 4, so the asset of 5 bytes does not fit and is streamed. In the degraded.step row the
  // retry falls 5766 ms after now.
  const Case cases[] = {
      {"clock.estimate", R"({"samples": [[1000, 41000, 1101], [2000, 42100, 2051], [3000, 43000, 3051]]})", 0,
       R"({"drift":true,"drift_ms":39975,"error_ms":26,"offset_ms":39975,"rtt_ms":51,"samples_used":3})"},
      {"clock.estimate", R"({"samples": []})", 1, "clock.estimate: no usable samples"},
      {"backoff.next", R"({"attempt": 3})", 0, R"({"attempt":4,"delay_ms":47534})"},
      {"backoff.next", R"({"seed": 0.5})", 1, "backoff.next: invalid input: missing field `attempt`"},
      {"degraded.step", R"({"event": {"type": "http", "now": 1000, "ok": false}})", 0,
       R"({"idle_card":true,"marker":false,"mode":"expired","poll_ms":null,"retry":false,"retry_at":6766,)"
       R"("state":{"failures":1,"has_program":false,"http":false,"lan_leader":false,"manifest_expires_at":null,)"
       R"("mode":"expired","now":1000,"offline_since":1000,"realtime":false,"retry_at":6766,"since":1000}})"},
      {"realtime.step", R"({"state": null, "event": {"type": "closed"}, "now": 5})", 0,
       R"({"effects":[{"delay_ms":1000,"type":"reconnect"}],"state":{"attempt":1,"joined":[],"last_ping":0,)"
       R"("last_presence":0,"pending":[],"subs":[],"up":false}})"},
      {"realtime.step", R"({"event": {"type": "Open"}, "now": 5})", 1,
       "realtime.step: invalid input: unknown variant `Open`, expected one of `open`, `closed`, `subscribe`, "
       "`unsubscribe`, `publish`, `token`, `presence_join`, `presence_update`, `presence_leave`, `frame`, `tick`"},
      {"cache.plan", "{}", 0,
       R"({"download_bytes":0,"downloads":[],"evict":[],"evict_bytes":0,"missing_bytes":0,)"
       R"("reserve_bytes":524288000,"stream":[],"verdict":"ok"})"},
      {"cache.plan", R"({"needed": [["a", "id", 5, 1, "m1", "https://x/a"]], "free_bytes": 524288004})", 0,
       R"({"download_bytes":0,"downloads":[],"evict":[],"evict_bytes":0,"missing_bytes":5,"reserve_bytes":524288000,)"
       R"("stream":[{"asset_id":"id","bytes":5,"key":"a","needed_from":1,"reason":"no_space","url":"https://x/a"}],)"
       R"("verdict":"insufficient"})"},
      {"sync.step",
       R"({"event": {"type": "config", "device": "d1", "config": {"group": "g", "transports": ["lan"]}}})", 0,
       R"({"effects":[{"leader":"d1","role":"leader","type":"role"},{"msg":{"caps":[],"device":"d1","group":"g",)"
       R"("playing":null,"ready":[],"sent_at":0,"seq":1,"t":"hello","v":1},"transports":["lan"],"type":"send"}],)"
       R"("state":{"caps":[],"committed":null,"config":{"beat_ms":1000,"group":"g","swap":"all","swap_deadline_s":300,)"
       R"("transports":["lan"]},"device":"d1","lan_only":false,"last_sent":{"lan":0},"leader":"d1","now":0,)"
       R"("offset_ms":0,"offset_samples":[],"peers":{},"peers_live":0,"playing":null,"rank":{},"ready":[],)"
       R"("role":"leader","seq":1,"staged":null}})"},
      {"sync.step", R"({"state": null})", 1, "sync.step: invalid input: missing field `event`"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.op, c.input);
    EXPECT_EQ(r.status, c.status) << c.op << " " << c.input << "\n" << r.err;
    // The status decides which stream holds the line, and either way it ends with exactly one line
    // break.
    EXPECT_EQ(c.status == 0 ? r.out : r.err, std::string(c.out) + "\n") << c.op << " " << c.input;
  }
}

}  // namespace
