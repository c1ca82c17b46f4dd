// The interaction machine's glue with a scripted core: refusals, effect
// orders, look announcements and the inputs it hands the machine.

#include <gtest/gtest.h>

#include <deque>

#include "bx_player/audience/glue.hpp"

namespace bx_player::interaction {
namespace {

struct GlueTest : ::testing::Test {
  std::vector<Json> inputs;
  std::deque<Json> answers;  // answered in order; {"memory": {}} once they run out
  Interaction it;
  RendererFlags flags{true, false, true};
  GlueTest() {
    it.core = [this](std::string_view op, Json in) -> core_wasm::Result<Json> {
      EXPECT_EQ(op, "interaction.step");
      inputs.push_back(in);
      if (answers.empty()) return Json{{"memory", Json::object()}};
      Json a = answers.front();
      answers.pop_front();
      if (a.is_string()) return core_wasm::Result<Json>::failure(a.get<std::string>());
      return a;
    };
  }
  std::vector<std::string> kinds(const Effects& e) {
    std::vector<std::string> out;
    for (const auto& x : e) {
      if (auto* m = std::get_if<effect::Message>(&x))
        out.push_back(m->message["type"].get<std::string>() + ":" + m->message.value("mode", std::string()));
      else if (auto* s = std::get_if<effect::StateChanged>(&x)) out.push_back("state:" + s->state);
      else out.push_back("ended");
    }
    return out;
  }
  std::vector<Json> machine_inputs() {
    std::vector<Json> out;
    for (const auto& i : inputs) out.push_back(i["input"]);
    return out;
  }
};

TEST_F(GlueTest, RefusalsFromTheSettings) {
  struct Row {
    Json value;
    bool wall;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {{{{"enabled", true}}, false, std::nullopt},
                      {{{"enabled", true}, {"touch", false}}, false, "no_sources"},
                      {Json::object(), false, "off"},
                      {{{"enabled", true}}, true, "wall_panel"},
                      {Json::object(), true, "off"}};
  for (const auto& r : rows) {
    Effects e;
    configure(it, r.value, r.wall, 1, flags, e);
    EXPECT_EQ(it.refusal, r.refusal) << r.value;
    EXPECT_TRUE(e.empty());
  }
  EXPECT_TRUE(inputs.empty());
}

TEST_F(GlueTest, RefusedEventsDoNothingAndTicksWaitForAFirstStep) {
  Effects e;
  on_event(it, Json{{"kind", "pointer"}, {"phase", "down"}}, "touch", 1, flags, e);
  tick(it, 2, flags, e);
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(inputs.empty());
  configure(it, Json{{"enabled", true}}, false, 3, flags, e);
  tick(it, 4, flags, e);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_TRUE(inputs[0]["memory"].is_null());
  EXPECT_EQ(inputs[0]["blocked"], false);
  EXPECT_EQ(inputs[0]["settings"], (Json{{"presence", false}, {"hand", false}, {"engage_after_s", 2.0},
                                         {"idle_timeout_s", 30.0}, {"click", "both"}, {"hints", nullptr}}));
  // Once stepped, a refused machine is still ticked, blocked.
  configure(it, Json::object(), false, 5, flags, e);
  tick(it, 6, flags, e);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1]["blocked"], true);
  EXPECT_EQ(inputs[1]["memory"], Json::object());
}

TEST_F(GlueTest, ARefusalWhileInteractiveResetsAndEnds) {
  Effects e;
  configure(it, Json{{"enabled", true}}, false, 1, flags, e);
  answers.push_back(Json{{"memory", {{"m", 1}}}, {"changed", "interactive"}});
  on_event(it, Json{{"kind", "pointer"}, {"phase", "down"}, {"x", 1}}, "touch", 2, flags, e);
  EXPECT_EQ(kinds(e), (std::vector<std::string>{"state:interactive", "interact:enter", "input:"}));
  e.clear();
  answers.push_back(Json{{"memory", {{"m", 2}}}, {"changed", "blocked"}});
  configure(it, Json::object(), false, 3, flags, e);
  EXPECT_EQ(machine_inputs().back(), (Json{{"kind", "reset"}}));
  EXPECT_EQ(inputs.back()["blocked"], true);
  EXPECT_EQ(kinds(e), (std::vector<std::string>{"state:blocked", "interact:exit", "ended"}));
}

TEST_F(GlueTest, WithoutInputCapsNothingIsForwarded) {
  flags.offers_input = false;
  Effects e;
  configure(it, Json{{"enabled", true}}, false, 1, flags, e);
  answers.push_back(Json{{"changed", "interactive"}});
  on_event(it, Json{{"kind", "swipe"}}, "touch", 2, flags, e);
  EXPECT_EQ(kinds(e), (std::vector<std::string>{"state:interactive"}));
  e.clear();
  on_event(it, Json{{"kind", "pointer"}, {"phase", "down"}}, "touch", 3, flags, e);
  EXPECT_TRUE(e.empty());
}

TEST_F(GlueTest, OneEnterThenOnlyInputs) {
  Effects e;
  configure(it, Json{{"enabled", true}, {"look", {{"theme", "dark"}}}}, false, 1, flags, e);
  answers.push_back(Json{{"changed", "interactive"}});
  on_event(it, Json{{"kind", "swipe"}, {"dir", "left"}}, "touch", 2, flags, e);
  on_event(it, Json{{"kind", "pointer"}, {"phase", "down"}}, "touch", 3, flags, e);
  EXPECT_EQ(kinds(e), (std::vector<std::string>{"state:interactive", "interact:enter", "input:", "input:"}));
  const Json& enter = std::get<effect::Message>(e[1]).message;
  EXPECT_EQ(enter, (Json{{"look", {{"theme", "dark"}}}, {"mode", "enter"}, {"source", "touch"}, {"type", "interact"},
                         {"v", 1}}));
  EXPECT_EQ(std::get<effect::Message>(e[3]).message["at"], 3.0);
}

TEST_F(GlueTest, InputsHandedToTheMachine) {
  Effects e;
  configure(it, Json{{"enabled", true}, {"hand", true}}, false, 1, flags, e);
  on_event(it, Json{{"kind", "presence"}, {"state", "none"}}, "hand", 1, flags, e);
  on_event(it, Json{{"kind", "presence"}, {"state", "near"}}, "hand", 1, flags, e);
  on_event(it, Json{{"kind", "presence"}}, "hand", 1, flags, e);
  on_event(it, Json{{"kind", "pointer"}, {"phase", "move"}}, "hand", 1, flags, e);
  on_event(it, Json{{"kind", "pointer"}, {"phase", "move"}}, "touch", 1, flags, e);
  on_event(it, Json{{"kind", "swipe"}}, "touch", 1, flags, e);
  EXPECT_EQ(machine_inputs(), (std::vector<Json>{{{"kind", "seen"}, {"present", false}},
                                                 {{"kind", "seen"}, {"present", true}},
                                                 {{"kind", "seen"}, {"present", false}},
                                                 {{"kind", "pointing"}},
                                                 {{"kind", "acted"}, {"source", "hand"}},
                                                 {{"kind", "acted"}, {"source", "touch"}}}));
  EXPECT_EQ(it.last_source, "touch");
  // A pointing step that made the screen interactive needs no "acted".
  inputs.clear();
  answers.push_back(Json{{"changed", "interactive"}});
  on_event(it, Json{{"kind", "pointer"}, {"phase", "move"}}, "hand", 1, flags, e);
  EXPECT_EQ(machine_inputs(), (std::vector<Json>{{{"kind", "pointing"}}}));
}

TEST_F(GlueTest, ACoreErrorChangesNothing) {
  Effects e;
  configure(it, Json{{"enabled", true}}, false, 1, flags, e);
  answers.push_back(Json{{"memory", {{"m", 1}}}, {"changed", "interactive"}});
  on_event(it, Json{{"kind", "swipe"}}, "touch", 1, flags, e);
  e.clear();
  answers.push_back(Json("interaction.step: invalid input"));
  on_event(it, Json{{"kind", "pointer"}, {"phase", "down"}}, "touch", 2, flags, e);
  EXPECT_EQ(it.state, "interactive");
  EXPECT_EQ(it.memory, (Json{{"m", 1}}));
  EXPECT_TRUE(it.look_sent);
  EXPECT_EQ(kinds(e), (std::vector<std::string>{"input:"}));
}

TEST_F(GlueTest, ARestartedRendererHearsEnterAgain) {
  Effects e;
  configure(it, Json{{"enabled", true}}, false, 1, flags, e);
  answers.push_back(Json{{"changed", "interactive"}});
  on_event(it, Json{{"kind", "swipe"}}, "touch", 1, flags, e);
  e.clear();
  presence_from_renderer(it, flags, e);
  EXPECT_EQ(kinds(e), (std::vector<std::string>{"interact:enter"}));
}

}  // namespace
}  // namespace bx_player::interaction
