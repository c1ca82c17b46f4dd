// What stage playback asks of the runtime's other parts goes to whatever part
// the runtime holds: the link's heartbeat, channel theme and cast record, and
// the neighbours' defaults, which act on the playback they were given to.
#include "fixture.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// A link that notes what playback hands it.
struct HandedLink : bx_player::testing::NullLink {
  std::vector<std::string> handed;
  void send_heartbeat(Runtime&, Json report) override { handed.push_back("heartbeat " + report.value("kind", "")); }
  void apply_channel_theme(Runtime&, const Json& value) override { handed.push_back("theme " + value.dump()); }
  void cast_media(Runtime&, Json report) override { handed.push_back("cast " + report.dump()); }
};

// The status snapshot a heartbeat carries.
struct StatusReports : bx_player::testing::NullCommands {
  std::optional<Json> status_snapshot(Runtime&) override { return Json{{"kind", "status"}}; }
};

struct PartsAsked : PlaybackFixture {
  std::shared_ptr<HandedLink> link = std::make_shared<HandedLink>();
  PartsAsked() {
    rt->parts.link = link;
    rt->parts.commands = std::make_shared<StatusReports>();
  }
};

TEST_F(PartsAsked, StageMessagesAndTheHelloReachTheRuntimesLink) {
  struct Case {
    const char* what;
    Json message;
    bool heartbeat;
    std::optional<std::string> theme;
  };
  const std::vector<Case> cases = {
      {"a command for this screen", {{"reason", "command"}, {"device_id", "dev-1"}}, true, std::nullopt},
      {"a command for every screen", {{"reason", "command"}}, true, std::nullopt},
      {"a command for another screen", {{"reason", "command"}, {"device_id", "dev-2"}}, false, std::nullopt},
      {"variables asked without any", {{"reason", "vars"}}, true, std::nullopt},
      {"variables", {{"vars", {{"channel", "c1"}, {"theme", "dark"}}}}, false,
       R"({"channel":"c1","theme":"dark"})"},
      {"variables with a long channel", {{"vars", {{"channel", std::string(300, 'c')}}}}, false,
       Json{{"channel", std::string(page_text_chars, 'c')}}.dump()},
  };
  for (const auto& c : cases) {
    link->handed.clear();
    rt->link_state = "running";
    playback->apply_stage_message(*rt, c.message, false);
    const bool heartbeat =
        std::count_if(link->handed.begin(), link->handed.end(), [](const std::string& h) {
          return h.starts_with("heartbeat");
        }) == 1;
    EXPECT_EQ(heartbeat, c.heartbeat) << c.what;
    const auto theme = std::find_if(link->handed.begin(), link->handed.end(),
                                    [](const std::string& h) { return h.starts_with("theme "); });
    EXPECT_EQ(theme != link->handed.end() ? std::optional(theme->substr(6)) : std::nullopt, c.theme) << c.what;
  }

  // The hello hands the held cast record to the link again, its text forgotten first.
  playback->set_neighbours(std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>());
  link->handed.clear();
  rt->held_cast_report = Json{{"state", "playing"}};
  rt->cast_text = "sent before";
  hello();
  EXPECT_EQ(link->handed, (std::vector<std::string>{R"(cast {"state":"playing"})"}));
  EXPECT_TRUE(rt->cast_text.empty());
}

TEST_F(PartsAsked, TheNeighboursDefaultsActOnTheirOwnPlayback) {
  // The runtime holds a playback part of another kind: the defaults still
  // reach the playback whose neighbours they are.
  playback->set_neighbours(std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>());
  rt->parts.playback = std::make_shared<bx_player::testing::NullPlayback>();
  playback->send_clock(*rt);
  playback->push_status(*rt);
  const auto sent_types = types(sent());
  EXPECT_EQ(std::count(sent_types.begin(), sent_types.end(), "clock"), 1);
  EXPECT_EQ(std::count(sent_types.begin(), sent_types.end(), "overlay"), 1);

  // Neighbours handed on act on the playback they went to, not on the one they left.
  auto shared = std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>();
  playback->set_neighbours(shared);
  {
    bx_player::testing::PlaybackWithoutInput other(std::make_shared<NotingNeighbours>());
    other.set_neighbours(shared);
    other.state.venue_zone = "Europe/Berlin";
    shared->send_clock(*rt, true);
  }
  const auto clocks = sent();
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_EQ(clocks[0]["zone"], "Europe/Berlin");
  // Once that playback is gone, its neighbours refuse rather than act on nothing.
  EXPECT_THROW(shared->send_clock(*rt, true), std::logic_error);
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
