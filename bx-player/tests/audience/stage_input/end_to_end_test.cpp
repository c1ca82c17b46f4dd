// A visitor in front of the screen with the real core: faces arrive, stay
// and leave; a hand appears, moves, pinches and leaves. The pages hear the
// presence variables, the "interact" enter, the inputs and the exit: the
// renderer page without zones, and the zone under the hand with two zones.

#include "audience/stage_input/fixture.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

// A right hand, palm to the camera, fingers up; pinching brings the thumb and index tips together.
HandResult hand_at(bool pinch) {
  static const double pts[21][2] = {{0.50, 0.70},  {0.45, 0.66}, {0.42, 0.62},  {0.40, 0.58}, {0.39, 0.54},
                                    {0.46, 0.55},  {0.455, 0.49}, {0.45, 0.45}, {0.445, 0.41}, {0.50, 0.54},
                                    {0.50, 0.47},  {0.50, 0.43}, {0.50, 0.39},  {0.54, 0.55}, {0.545, 0.49},
                                    {0.55, 0.45},  {0.555, 0.42}, {0.57, 0.58}, {0.58, 0.53}, {0.585, 0.50},
                                    {0.59, 0.47}};
  HandResult h;
  h.handedness = "Right";
  h.score = 0.95;
  for (const auto& p : pts) h.landmarks.push_back({p[0], p[1], 0.0});
  if (pinch) {
    h.landmarks[4] = {0.43, 0.50, 0.0};
    h.landmarks[8] = {0.431, 0.50, 0.0};
  }
  return h;
}

struct EndToEndTest : StageInputFixture {
  // What the pages heard, as "where:type[:mode|:phase]" lines.
  std::vector<std::string> heard;
  // The x of every pointer input the pages heard, in their own pixels.
  std::vector<double> xs;

  void play(bool with_zones) {
    if (with_zones) two_zones();
    hold(Json{{"manifest_version", "m1"},
              {"stage",
               {{"_id", "st"},
                {"width", 1920},
                {"height", 1080},
                {"presence", Json::object()},
                {"interaction",
                 {{"enabled", true}, {"hand", true}, {"presence", true}, {"idle_timeout_s", 3},
                  {"pointing", "absolute"}, {"click", "pinch"}}}}}});
    renderer(Json::array({"input"}));
    input->apply_stage_presence(*rt);
    ASSERT_TRUE(input->state.camera_shared);
    EXPECT_EQ(input->state.camera_shared->source().hands, camera::HandsMode::gated);
    auto face = [&](std::optional<double> share) {
      Presence p{share, 20};
      rt->handle_event(p);
    };
    auto frame = [&](std::vector<HandResult> hands) {
      HandFrame f;
      f.hands = std::move(hands);
      f.now_ms = static_cast<double>(time->wall_ms());
      f.aspect = 16.0 / 9.0;
      rt->handle_event(f);
      time->advance(33);
    };
    // Nobody near: hands are gated and a hand report is dropped.
    frame({hand_at(false)});
    EXPECT_FALSE(input->state.hand_state);
    // A face arrives and stays: presence turns near, the show is selected again and the hands open.
    const int forced_before = show->forced;
    for (int i = 0; i < 4; ++i) {
      face(0.4);
      time->advance(500);
    }
    EXPECT_EQ(rt->stage.presence.value_or(Json())["near"], true);
    EXPECT_GT(show->forced, forced_before);
    EXPECT_EQ(input->state.camera_shared->source().hands, camera::HandsMode::open);
    // The hand appears, moves, pinches and leaves.
    for (int i = 0; i < 12; ++i) frame({hand_at(false)});
    for (int i = 0; i < 10; ++i) frame({hand_at(true)});
    for (int i = 0; i < 6; ++i) frame({hand_at(false)});
    for (int i = 0; i < 4; ++i) frame({});
    // Idle: the supervision's ticks end the visit.
    for (int i = 0; i < 6; ++i) {
      time->advance(1000);
      input->interaction_tick(*rt);
    }
    // The face leaves: presence turns away after its leave time.
    for (int i = 0; i < 12; ++i) {
      face(std::nullopt);
      time->advance(1000);
    }
    EXPECT_EQ(rt->stage.presence.value_or(Json())["near"], false);
    EXPECT_EQ(input->state.camera_shared->source().hands, camera::HandsMode::gated);

    for (const auto& c : host->calls()) {
      const std::string op = c["op"];
      if (op != "emit_render" && op != "zones_message") continue;
      const Json& m = op == "emit_render" ? c["message"] : c["msg"];
      const std::string where = op == "emit_render" ? "page" : (c["zone"].is_null() ? "*" : c["zone"].get<std::string>());
      const std::string type = m.value("type", std::string());
      if (type == "interact") heard.push_back(where + ":interact:" + m.value("mode", std::string()));
      else if (type == "input" && m["event"].value("kind", std::string()) == "pointer") {
        heard.push_back(where + ":input:" + m["event"].value("phase", std::string()));
        xs.push_back(m["event"].value("x", -1.0));
      }
      else if (type == "vars" && m.contains("presence"))
        heard.push_back(where + ":presence:" + (m["presence"].is_object() ? m["presence"]["near"].dump() : "null"));
    }
  }

  // The lines for one place, with runs of "input:move" written once.
  std::vector<std::string> compact(const std::string& where) const {
    std::vector<std::string> out;
    for (const auto& h : heard) {
      if (!h.starts_with(where + ":")) continue;
      const std::string rest = h.substr(where.size() + 1);
      if (!out.empty() && out.back() == rest && rest == "input:move") continue;
      out.push_back(rest);
    }
    return out;
  }
};

TEST_F(EndToEndTest, TheRendererPageHearsTheVisit) {
  play(false);
  const std::vector<std::string> expected{"presence:false", "presence:true", "interact:enter", "input:move", "input:down", "input:move",
                                          "input:up",      "input:move",     "interact:exit", "presence:false"};
  EXPECT_EQ(compact("page"), expected);
  EXPECT_TRUE(compact("A").empty());
  EXPECT_TRUE(compact("B").empty());
  // The hand points into the left half of the stage, where zone A lies in the zone test.
  ASSERT_FALSE(xs.empty());
  for (double x : xs) EXPECT_LT(x, 960) << x;
}

TEST_F(EndToEndTest, TheZoneUnderTheHandHearsTheVisit) {
  play(true);
  // The renderer page hears the presence only; the hand is over zone A, on the left.
  EXPECT_EQ(compact("page"), (std::vector<std::string>{"presence:false", "presence:true", "presence:false"}));
  EXPECT_TRUE(compact("B").empty()) << ::testing::PrintToString(compact("B"));
  EXPECT_EQ(compact("A"), (std::vector<std::string>{"interact:enter", "input:move", "input:down", "input:move",
                                                    "input:up", "input:move", "interact:exit"}));
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
