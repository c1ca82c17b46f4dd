// A two-step show (a welcome film, then a keynote talk) driven through
// bx-core as the player's show runner drives it: take each push, step the
// run, ask the screen what to show, and report.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_wasm/base/json.hpp"

namespace core_wasm {
namespace {

namespace fs = std::filesystem;

// An unset variable gives the fallback, but one set to an empty string is returned as it is. The
// fallback goes straight into a std::string, so it must not be null.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The stream check does not stop the function: a file that cannot be opened is reported with its
// path, then the parse is tried all the same.
Json fixture(const std::string& name) {
  fs::path p = fs::path(env_or("BX_SOURCE_DIR", ".")) / "core-wasm/tests/fixtures/run_order" / name;
  std::ifstream f(p);
  EXPECT_TRUE(f.good()) << p;
  return Json::parse(f);
}

// The status stays -1 unless the command exited normally, and the value stays null unless it
// exited with 0.
struct Answer {
  int status = -1;
  Json value;
  std::string err;
};

class BxCore {
 public:
  // The process id keeps test programs running side by side out of each other's files. Within one
  // process every instance gets the same directory and the destructor deletes it, so instances
  // must follow one another, as they do with one per test.
  BxCore() : dir_(fs::temp_directory_path() / ("bx-run-order-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~BxCore() { fs::remove_all(dir_); }

  // Each call starts a new bx-core process, so the state a run needs has to travel in the input.
  // The next call overwrites the three files, which is why both outputs are read into the answer
  // before it returns.
  Answer call(const std::string& op, const Json& input) {
    auto in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it. A named stream could still hold the input in its buffer when
    // the command starts.
    std::ofstream(in) << input.dump();
    std::string cmd = env_or("BX_BIN_DIR", "bin") + "/bx-core " + op + " <" + in.string() + " >" +
                      out.string() + " 2>" + err.string();
    int rc = std::system(cmd.c_str());
    Answer a;
    // std::system returns a wait status, not an exit code. On Linux an exit with 1 arrives as 256,
    // which WEXITSTATUS turns back into 1.
    a.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream o(out), e(err);
    std::string text(std::istreambuf_iterator<char>(o), {});
    a.err.assign(std::istreambuf_iterator<char>(e), {});
    if (a.status == 0) a.value = Json::parse(text);
    return a;
  }

  // A failed call is recorded with its error text but does not end the test; the caller then gets
  // a null value.
  Json ok(const std::string& op, const Json& input) {
    Answer a = call(op, input);
    EXPECT_EQ(a.status, 0) << op << ": " << a.err;
    return a.value;
  }

 private:
  fs::path dir_;
};

constexpr std::int64_t T = 1700000000000;  // the welcome film's start
constexpr std::int64_t T0 = 4000000000000;  // talk programmes' placeholder time

// The show runner's side: what it keeps between calls.
struct Runner {
  // Held by reference, so the BxCore must outlive the runner; two runners may share one.
  BxCore& core;
  Json run;
  Json content;
  // Null until a first push is taken. The struct is filled by position, and the restart test
  // passes the stored push and state in this order.
  Json held = nullptr;
  Json saved = nullptr;

  Json take(const Json& push) {
    Json a = core.ok("run_order.take", Json{{"held", held}, {"push", push}, {"known", {"ro-other", "ro-gala"}}});
    // Keeps the push as the answer gives it, and leaves the held one alone when nothing changed,
    // so an old or repeated push has no effect on later steps.
    if (a["changed"].get<bool>()) held = a["push"];
    return a;
  }
  Json step(std::int64_t now) {
    // The input gives generated_at as 3600000 ms, one hour, before the film's start.
    Json a = core.ok("run_order.step", Json{{"run", run},
                                            {"saved", saved},
                                            {"push", held},
                                            {"generated_at", T - 3600000},
                                            {"now", now},
                                            {"stage_id", "lobby"},
                                            {"takes", nullptr},
                                            {"play_kind", "story"}});
    // The next step starts from this state, so the order of the calls matters.
    saved = a["saved"];
    return a;
  }
  // Pairs the given step's "out" with the state saved last, so it must be called with the latest
  // step's answer, before another step is made.
  Json screen(const Json& step_answer) {
    return core.ok("run_order.screen", Json{{"run", run},
                                            {"stage_id", "lobby"},
                                            {"saved", saved},
                                            {"out", step_answer["out"]},
                                            {"urls", content["urls"]},
                                            {"local", content["local"]}});
  }
};

TEST(RunOrderShow, TakeStepScreenReport) {
  BxCore core;
  Json pushes = fixture("gala_pushes.json");
  Runner r{core, fixture("gala_run.json"), fixture("gala_content.json")};

  // The first push is taken; the manifest lists its running order.
  Json t = r.take(pushes[0]);
  EXPECT_TRUE(t["changed"].get<bool>());
  EXPECT_FALSE(t["refresh"].get<bool>());
  EXPECT_EQ(t["push"]["origin"], "heartbeat");
  // Taking the same push again is no change.
  EXPECT_FALSE(r.take(pushes[0])["changed"].get<bool>());

  // Before the welcome film: nothing of the running order shows yet.
  Json s = r.step(T - 1000);
  EXPECT_FALSE(s["show"].get<bool>());
  EXPECT_EQ(s["next_change_at"], T);
  EXPECT_EQ(s["saved"]["id"], "ro-gala");

  // The film starts on its own.
  s = r.step(T + 1000);
  ASSERT_TRUE(s["show"].get<bool>());
  // The key carries the time the film began, T, not the time of the step, T + 1000. Its last field
  // is empty because a story has no parts.
  EXPECT_EQ(s["view_key"], "r:ro-gala:p-welcome:" + std::to_string(T) + "::");
  Json item = r.screen(s);
  EXPECT_EQ(item["id"], "run:ro-gala:p-welcome:" + std::to_string(T));
  EXPECT_EQ(item["epoch"], T);
  EXPECT_EQ(item["story_id"], "story-welcome");
  EXPECT_EQ(item["program"]["urls"], (Json{{"a-film", "bx-asset://cache/a-film"}}));
  EXPECT_TRUE(item["session"].is_null());

  // The operator sends the run on to the keynote: the film closes with its
  // ending, which is blank on this screen.
  ASSERT_TRUE(r.take(pushes[1])["changed"].get<bool>());
  s = r.step(T + 100500);
  EXPECT_EQ(s["out"]["phase"], "ending");
  // The number goes to 1 with this push and to 2 with the next, which is the seq the report gives
  // at the end.
  EXPECT_EQ(s["saved"]["done"], 1);
  EXPECT_EQ(s["next_change_at"], T + 110000);
  ASSERT_TRUE(s["show"].get<bool>());
  // Here the answer is a plain string instead of an item, while "show" is still true.
  EXPECT_EQ(r.screen(s), "blank");

  // The keynote's intro: a talk session with its times moved onto the run.
  s = r.step(T + 112000);
  EXPECT_EQ(s["out"]["phase"], "intro");
  Json intro = r.screen(s);
  const std::string live = std::to_string(T + 110000);
  EXPECT_EQ(intro["id"], "session:sess-1:run:" + live + ":wide,close");
  EXPECT_TRUE(intro["epoch"].is_null());
  EXPECT_EQ(intro["story_id"], "story-keynote");
  // The programme's target lies 600000 ms after the placeholder T0, so on the run it becomes T +
  // 110000 + 600000 = T + 710000.
  EXPECT_EQ(intro["program"]["countdown"]["target_at"], T + 110000 + (4000000600000 - T0));
  EXPECT_EQ(intro["program"]["caption"], "Doors at " + live + ", questions after");
  EXPECT_EQ(intro["program"]["urls"], (Json{{"a-slides", "cdn://slides.pdf"}}));
  const Json& session = intro["session"];
  EXPECT_EQ(session["room"], "main hall");
  EXPECT_EQ(session["session"]["status"], "live");
  // The talk counts as live from the start of its intro, not from its first part.
  EXPECT_EQ(session["session"]["went_live_at"], T + 110000);
  EXPECT_EQ(session["session"]["intro_at"], T + 110000);
  EXPECT_EQ(session["session"]["deck"]["media_urls"], (Json{{"jingle", "bx-asset://cache/a-jingle"}}));
  EXPECT_FALSE(session["session"]["deck"].contains("local_url"));

  // Into the talk part: a new view key, the same item identity.
  s = r.step(T + 116000);
  EXPECT_EQ(s["view_key"], "r:ro-gala:p-keynote:" + std::to_string(T + 115000) + "::0");
  Json part = r.screen(s);
  EXPECT_EQ(part["id"], intro["id"]);
  EXPECT_EQ(part["session"]["session"]["part_run"],
            (Json{{"index", 0}, {"since", T + 115000}, {"paused_at", nullptr}}));
  // The countdown now starts from the part's own beginning, so its target moves from T + 710000 to
  // T + 715000, though the item id stays the same.
  EXPECT_EQ(part["program"]["countdown"]["target_at"], T + 115000 + (4000000600000 - T0));

  // The operator finishes the talk: its outro.
  ASSERT_TRUE(r.take(pushes[2])["changed"].get<bool>());
  s = r.step(T + 205000);
  EXPECT_EQ(s["out"]["phase"], "outro");
  EXPECT_EQ(s["saved"]["done"], 2);
  Json outro = r.screen(s);
  // The id and finished_at both use the moment the outro began, not the time of the step 5000 ms
  // later.
  EXPECT_EQ(outro["id"], "session:sess-1:run-outro:" + std::to_string(T + 200000));
  EXPECT_EQ(outro["session"]["session"]["status"], "finished");
  EXPECT_EQ(outro["session"]["session"]["finished_at"], T + 200000);

  // Between steps after the last one: the lobby loop.
  s = r.step(T + 230000);
  EXPECT_EQ(s["out"]["phase"], "between");
  EXPECT_TRUE(s["next_change_at"].is_null());
  Json between = r.screen(s);
  EXPECT_EQ(between["id"], "run:ro-gala:p-between:" + std::to_string(T + 220000));
  EXPECT_EQ(between["program"]["urls"], (Json{{"a-loop", "bx-asset://cache/a-loop"}}));

  // An older push no longer replaces the held one.
  EXPECT_FALSE(r.take(pushes[1])["changed"].get<bool>());

  // The health report.
  Json report = core.ok("run_order.report", Json{{"run", r.run},
                                                 {"saved", r.saved},
                                                 {"assets", r.content["assets"]},
                                                 {"local", r.content["local"]},
                                                 {"failed", r.content["failed"]}});
  EXPECT_EQ(report["id"], "ro-gala");
  EXPECT_EQ(report["seq"], 2);
  EXPECT_EQ(report["phase"], "between");
  EXPECT_EQ(report["since"], T + 220000);
  EXPECT_EQ(report["step_id"], "keynote");
  EXPECT_TRUE(report["part"].is_null());
  // Only the talk is listed; the welcome film leaves no entry.
  EXPECT_EQ(report["talks"],
            (Json::array({Json{{"finished_at", T + 200000}, {"live_at", T + 110000}, {"step_id", "keynote"}}})));
  // The run is not ready while assets are missing, and "failed" tells a failed one from one that
  // is merely not there yet.
  EXPECT_FALSE(report["ready"].get<bool>());
  EXPECT_EQ(report["missing"], Json::parse(R"([{"asset_id": "a-jingle", "failed": false},
                                               {"asset_id": "a-slides", "failed": true},
                                               {"asset_id": "deck:d1", "failed": false}])"));
}

TEST(RunOrderShow, SavedRunSurvivesARestart) {
  // The show runner writes {"saved", "push"} and reads it back after a restart:
  // stepping from the stored copy gives the same answer as stepping on.
  BxCore core;
  Json pushes = fixture("gala_pushes.json");
  Runner a{core, fixture("gala_run.json"), fixture("gala_content.json")};
  a.take(pushes[1]);
  a.step(T + 100500);
  // Going through text proves that the state needs nothing JSON cannot carry.
  Json stored = Json::parse(Json{{"saved", a.saved}, {"push", a.held}}.dump());

  Runner b{core, a.run, a.content, stored["push"], stored["saved"]};
  EXPECT_EQ(b.step(T + 116000), a.step(T + 116000));
}

TEST(RunOrderShow, ErrorsOnTheCommandLine) {
  BxCore core;
  Json run = fixture("gala_run.json");
  struct Case {
    const char* op;
    Json input;
    const char* err;
  };
  // With its order removed, the step below is reported under the name run_order.view, although
  // run_order.step was called.
  Json no_order = run;
  no_order.erase("order");
  const Case cases[] = {
      {"run_order.view", 42, "run_order.view: invalid input: invalid type: integer `42`, expected struct ViewInput\n"},
      {"run_order.step", Json{{"run", no_order}, {"now", T}, {"stage_id", "lobby"}},
       "run_order.view: invalid input: invalid type: null, expected struct RunOrder\n"},
      {"run_order.step", Json{{"run", run}, {"now", T}}, "run_order.step: invalid input: missing field `stage_id`\n"},
      {"run_order.take", Json{{"held", nullptr}}, "run_order.take: invalid input: missing field `push`\n"},
      {"run_order.screen", Json{{"run", run}, {"stage_id", "lobby"}, {"saved", nullptr}},
       "run_order.screen: invalid input: missing field `out`\n"},
      {"run_order.report", Json::array(), "run_order.report: invalid input: invalid length 0, expected struct ReportInput with 5 elements\n"},
      {"run_order.apply", Json{{"run_order", run["order"]}, {"command", {{"seq", 1}, {"action", "go"}}}},
       "run_order.apply: invalid input: missing field `at`\n"},
  };
  // The whole error text is compared, including the operation's name and the closing newline.
  for (const auto& c : cases) {
    Answer a = core.call(c.op, c.input);
    EXPECT_EQ(a.status, 1) << c.op;
    EXPECT_EQ(a.err, c.err) << c.op;
  }
  // None of the six says it is missing.
  for (const char* op : {"run_order.view", "run_order.apply", "run_order.take", "run_order.step",
                         "run_order.screen", "run_order.report"}) {
    Answer a = core.call(op, Json::object());
    EXPECT_EQ(a.err.find("not built"), std::string::npos) << op;
  }
}

}  // namespace
}  // namespace core_wasm
