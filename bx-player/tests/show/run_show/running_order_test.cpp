// The running order on the screen through the runtime: its steps at their
// times, the re-selection timers, the state kept under "bx.player.run" across
// a restart, pushed running orders and the failures of the core's steps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "show/run_show/show_fixture.hpp"

namespace bx_player::runtime::show_test {
namespace {

// Two timed story steps for the stage "st": "b" at +1 s plays "p2", "c" at +5 s
// shows a blank screen.
Json run_entry() {
  const std::string b = std::to_string(wall_start + 1000), c = std::to_string(wall_start + 5000);
  return Json::parse(R"({"order": {"id": "r1", "steps": [
      {"id": "b", "kind": "story", "trigger": ["at", )" + b + R"(], "program": {"st": "p2"}},
      {"id": "c", "kind": "story", "trigger": ["at", )" + c + R"(], "program": {"st": "p3"}}]},
    "programs": [{"key": "p2", "program": {"shots": [{"durationMs": 1000}]}}, {"key": "p3", "kind": "blank"}],
    "show_id": "show-1"})");
}

Json show_manifest(Json run = run_entry(), const std::string& version = "m1") {
  return Json{{"manifest_version", version},
              {"stage", {{"_id", "st"}}},
              {"schedule", Json::object()},
              {"programs", Json::array()},
              {"run_order", Json::array({std::move(run)})}};
}

struct RunningOrder : ShowFixture {
  // Waits up to 2 s of real time for `n` select-show events.
  bool wait_events(int n) {
    int got = 0;
    for (int i = 0; i < 400 && got < n; ++i) {
      got += select_events();
      if (got < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got >= n;
  }
  // No select-show event once what is due has run.
  bool quiet() {
    time->run_due();
    return select_events() == 0;
  }
  // Offers a pushed running order, as the heartbeat answer does.
  void take(Json pushed) { show->take_run_order(*rt, pushed); }
  Json stored() {
    auto text = stored_run();
    return text ? Json::parse(*text) : Json();
  }
};

TEST_F(RunningOrder, StepsAtTheirTimesThroughTheTimer) {
  hold(show_manifest());
  show->select(*rt, false);
  // Nothing shows yet: the selection's own play (nothing booked: the idle card).
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"play_or_unload idle_card"}));
  EXPECT_EQ(show->run.armed_next_change, wall_start + 1000);
  const Json saved_idle = stored()["saved"];
  EXPECT_EQ(saved_idle["state"]["phase"], "idle");
  EXPECT_TRUE(stored()["push"].is_null());

  time->advance(999);
  EXPECT_TRUE(quiet());
  time->advance(1);
  ASSERT_TRUE(wait_events(1));
  show->select_show(*rt);  // the event's handler
  EXPECT_EQ(playback->take(),
            (std::vector<std::string>{"play_or_unload programme run:r1:p2:1700000001000 epoch=1700000001000",
                                      "shot_list_duration"}));
  EXPECT_EQ(rt->stage.view_key, "r:r1:p2:1700000001000::");
  EXPECT_EQ(stored()["saved"]["state"]["step_id"], "b");
  EXPECT_TRUE(rt->report_due_at.has_value());
  EXPECT_EQ(show->run.armed_next_change, wall_start + 5000);

  // The same view again sends nothing; a forced selection applies it again.
  show->select(*rt, false);
  EXPECT_TRUE(playback->take().empty());
  show->select(*rt, true);
  EXPECT_EQ(playback->take().size(), 2u);

  time->advance(4000);
  ASSERT_TRUE(wait_events(1));
  show->select_show(*rt);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"play_or_unload blank"}));
  EXPECT_FALSE(show->run.armed_next_change.has_value());
}

TEST_F(RunningOrder, TimerDelaysAreHeldBetweenTwentyMillisecondsAndAMinute) {
  struct Case {
    std::int64_t ahead;  // of the next change
    std::int64_t fires_after;
  };
  const Case cases[] = {{500, 500}, {10, 20}, {-3000, 20}, {600000, 60000}};
  for (const auto& c : cases) {
    make();
    Json run = run_entry();
    run["order"]["steps"][0]["trigger"] = Json::array({"at", time->wall_ms() + c.ahead});
    run["order"]["steps"][1]["trigger"] = Json::array({"at", time->wall_ms() + 86'400'000});
    hold(show_manifest(run));
    show->select(*rt, false);
    if (c.ahead < 0) {
      // Already past: the step shows now, and the next change is a day away.
      EXPECT_EQ(rt->stage.view_key.substr(0, 8), "r:r1:p2:") << c.ahead;
      time->advance(60000);
      EXPECT_TRUE(wait_events(1)) << c.ahead;
      continue;
    }
    time->advance(c.fires_after - 1);
    EXPECT_TRUE(quiet()) << c.ahead;
    time->advance(1);
    EXPECT_TRUE(wait_events(1)) << c.ahead;
  }
}

TEST_F(RunningOrder, OneTimerForTheSameChangeAndANewOneForAnother) {
  hold(show_manifest());
  show->select(*rt, false);
  show->select(*rt, false);
  ASSERT_NE(show->timers(), nullptr);
  EXPECT_EQ(show->timers()->pending(), 1u);
  // The change moves: a new timer while the old one still fires once.
  Json run = run_entry();
  run["order"]["steps"][0]["trigger"] = Json::array({"at", wall_start + 2000});
  hold(show_manifest(run, "m2"));
  show->select(*rt, false);
  EXPECT_EQ(show->timers()->pending(), 2u);
  time->advance(2000);
  EXPECT_TRUE(wait_events(2));
  // The handler clears the armed change first, so the same change arms again.
  show->select_show(*rt);
  EXPECT_EQ(show->run.armed_next_change, wall_start + 5000);
}

// The one-second pass, heartbeat answers, readings and hand input all ask for
// a selection: between two changes they leave the one armed timer alone.
TEST_F(RunningOrder, SelectionsAskedForByOthersArmNoFurtherTimers) {
  Json run = run_entry();
  run["order"]["steps"][0]["trigger"] = Json::array({"at", wall_start + 30000});
  run["order"]["steps"][1]["trigger"] = Json::array({"at", wall_start + 150000});
  hold(show_manifest(run));
  show->select(*rt, false);
  ASSERT_NE(show->timers(), nullptr);
  for (int second = 1; second < 30; ++second) {
    time->advance(1000);
    show->select_show(*rt);
    show->select_show(*rt);
    EXPECT_EQ(show->timers()->pending(), 1u) << second;
  }
  EXPECT_EQ(select_events(), 0);
  // The timer still fires at the change, and the handler arms the next one.
  time->advance(1000);
  ASSERT_TRUE(wait_events(1));
  show->select_show(*rt);
  EXPECT_EQ(rt->stage.view_key.substr(0, 8), "r:r1:p2:");
  EXPECT_EQ(show->run.armed_next_change, wall_start + 150000);
  EXPECT_EQ(show->timers()->pending(), 1u);
  EXPECT_TRUE(quiet());
  // A change more than a minute ahead is reached in steps of a minute, each one timer.
  for (int second = 1; second < 60; ++second) {
    time->advance(1000);
    show->select_show(*rt);
    EXPECT_EQ(show->timers()->pending(), 1u) << second;
  }
  time->advance(1000);
  ASSERT_TRUE(wait_events(1));
  show->select_show(*rt);
  EXPECT_EQ(show->run.armed_next_change, wall_start + 150000);
  EXPECT_EQ(show->timers()->pending(), 1u);
}

TEST_F(RunningOrder, StateSurvivesARestart) {
  hold(show_manifest());
  time->advance(1500);
  show->select(*rt, false);
  playback->take();
  const std::string text = *stored_run();
  EXPECT_EQ(text.substr(0, 20), R"({"push":null,"saved")");

  // Restart: the state is read back; a step that returns it writes nothing.
  make();
  EXPECT_EQ(show->run.stored_text, text);
  EXPECT_EQ(show->run.saved, Json::parse(text)["saved"]);
  const auto kv = dir.path() / "kv.json";
  { std::ofstream(kv, std::ios::app) << " "; }  // a write would drop this space
  const auto touched = std::filesystem::file_size(kv);
  hold(show_manifest());
  show->select(*rt, false);
  EXPECT_EQ(std::filesystem::file_size(kv), touched);
  EXPECT_EQ(playback->take(),
            (std::vector<std::string>{"play_or_unload programme run:r1:p2:1700000001000 epoch=1700000001000",
                                      "shot_list_duration"}));
}

TEST_F(RunningOrder, StoredTextsThatDoNotReadStartWithNothing) {
  struct Case {
    Json stored;  // the value under "bx.player.run" in kv.json
    Json saved;
    Json push;
  };
  const Case cases[] = {
      {"abc", nullptr, nullptr},
      {R"({"saved":{"id":"r1"})", nullptr, nullptr},  // cut off
      {"[]", nullptr, nullptr},
      {"42", nullptr, nullptr},
      {42, nullptr, nullptr},  // not a text
      {Json{{"saved", 1}}, nullptr, nullptr},
      {R"({"saved":{"id":"r1"}})", Json{{"id", "r1"}}, nullptr},
      {R"({"saved":null,"push":{"id":"x"}})", nullptr, Json{{"id", "x"}}},
  };
  for (const auto& c : cases) {
    { std::ofstream(dir.path() / "kv.json") << Json{{"bx.player.run", c.stored}}.dump(); }
    make();
    EXPECT_EQ(show->run.saved, c.saved) << c.stored;
    EXPECT_EQ(show->run.push, c.push) << c.stored;
    EXPECT_EQ(show->run.stored_text, c.stored.is_string() ? c.stored.get<std::string>() : "") << c.stored;
  }
  // The first save replaces a text that did not read.
  { std::ofstream(dir.path() / "kv.json") << Json{{"bx.player.run", "abc"}}.dump(); }
  make();
  show->save_run_state(*rt);
  EXPECT_EQ(stored_run(), R"({"push":null,"saved":null})");
  // The same two nulls again touch nothing.
  const auto size = std::filesystem::file_size(dir.path() / "kv.json");
  { std::ofstream(dir.path() / "kv.json", std::ios::app) << " "; }
  show->save_run_state(*rt);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "kv.json"), size + 1);
}

TEST_F(RunningOrder, PushedRunningOrders) {
  // A push for the held manifest's running order: taken, saved and selected.
  Json run = run_entry();
  hold(show_manifest(run));
  const Json go_c = {{"id", "r1"}, {"commands", {{{"seq", 1}, {"action", "go"}, {"step", "c"}, {"at", wall_start}}}}};
  take(go_c);
  EXPECT_EQ(link->manifest_fetches, 0);
  EXPECT_EQ(stored()["push"], go_c);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"play_or_unload blank"}));  // step "c" at once

  // The same push again is not a change: nothing written, no selection.
  const std::string text = *stored_run();
  take(go_c);
  EXPECT_EQ(*stored_run(), text);
  EXPECT_TRUE(playback->take().empty());

  // A push for a running order the manifest does not know asks for the manifest again.
  take(Json{{"id", "zz"}, {"commands", Json::array()}});
  EXPECT_EQ(link->manifest_fetches, 1);
  EXPECT_EQ(stored()["push"]["id"], "zz");

  // A manifest whose running orders have no "order"."id" knows none.
  make();
  hold(show_manifest(Json{{"programs", Json::array()}}));
  take(go_c);
  EXPECT_EQ(link->manifest_fetches, 2);

  // A push the core does not take changes nothing and selects nothing.
  make();
  hold(show_manifest(run));
  playback->take();
  const Json held = show->run.push;
  const std::string before = *stored_run();
  take(Json{{"id", 5}});
  EXPECT_EQ(show->run.push, held);
  EXPECT_EQ(*stored_run(), before);
  EXPECT_TRUE(playback->take().empty());
}

TEST_F(RunningOrder, AFailedStepFallsBackToTheSelectionsOwnPlay) {
  hold(show_manifest());
  show->select(*rt, false);
  playback->take();
  const Json saved = show->run.saved;
  hold(show_manifest(Json{{"order", 5}}, "m2"));
  show->select(*rt, false);
  EXPECT_EQ(last_error_code(), "run_order");
  EXPECT_EQ(show->run.saved, saved);
  // The idle card is already current: the own play's view key "idle_card" is kept.
  EXPECT_EQ(rt->stage.view_key, "idle_card");
}

struct Zones : bx_player::testing::null_neighbours::NullShowNeighbours {
  bool zones_on_stage(Runtime&) override { return true; }
};

TEST_F(RunningOrder, NotSteppedWhileZonesShow) {
  neighbours = std::make_shared<Zones>();
  make();
  hold(show_manifest());
  show->select(*rt, false);
  EXPECT_TRUE(show->run.saved.is_null());
  EXPECT_FALSE(show->run.armed_next_change.has_value());
  EXPECT_EQ(show->timers(), nullptr);
  EXPECT_FALSE(stored_run().has_value());
}

}  // namespace
}  // namespace bx_player::runtime::show_test
