// End to end: a scripted hand (appears, is confirmed, moves, pinches, lets go,
// leaves) stepped frame by frame through bx-core, the state handed on as the
// player does, checked against the fixture of its events.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Runs `bx-core hand.step` on one input; the answer, or the error text.
Json run_step(const fs::path& dir, const Json& input) {
  auto in = dir / "in.json", out = dir / "out.json", err = dir / "err.txt";
  std::ofstream(in) << input.dump();
  std::string cmd = env_or("BX_BIN_DIR", "bin") + "/bx-core hand.step <" + in.string() + " >" + out.string() +
                    " 2>" + err.string();
  int rc = std::system(cmd.c_str());
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(err);
  return Json::parse(slurp(out));
}

struct Frame {
  double x;
  double gap;
  bool seen;
};

// 30 frames a second: appear and hold, move right on screen, hold, pinch,
// let go, leave.
std::vector<Frame> script() {
  std::vector<Frame> f;
  for (int i = 0; i < 12; ++i) f.push_back({0.5, 1.0, true});
  for (int i = 1; i <= 40; ++i) f.push_back({0.5 - 0.04 * i / 40, 1.0, true});
  for (int i = 0; i < 6; ++i) f.push_back({0.46, 1.0, true});
  for (double g : {0.8, 0.6, 0.4, 0.2, 0.2, 0.2, 0.2, 0.2}) f.push_back({0.46, g, true});
  for (double g : {0.3, 0.5, 0.7, 1.0, 1.0, 1.0}) f.push_back({0.46, g, true});
  for (int i = 0; i < 15; ++i) f.push_back({0, 0, false});
  return f;
}

TEST(HandCli, ScriptedSequenceMatchesItsFixture) {
  fs::path dir = fs::temp_directory_path() / ("bx-hand-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Json state = nullptr;
  Json frames = Json::array();
  auto s = script();
  for (std::size_t i = 0; i < s.size(); ++i) {
    Json hands = Json::array();
    if (s[i].seen)
      hands.push_back({{"landmarks", hand_landmarks(s[i].x, 0.55, 0.1, s[i].gap)}, {"handedness", "Left"},
                       {"score", 0.95}});
    Json in = {{"state", state},       {"hands", hands},
               {"now", 1000 + 33.0 * i}, {"canvas", {{"width", 1920}, {"height", 1080}}},
               {"settings", Json::object()}, {"tuning", {{"max_hands", 1}}}};
    Json a = run_step(dir, in);
    ASSERT_TRUE(a.contains("state")) << a.dump();
    state = a["state"];
    frames.push_back(a["events"]);
  }
  fs::remove_all(dir);

  // What the sequence must show whatever the fixture says.
  std::vector<std::string> tags;
  for (const auto& f : frames)
    for (const auto& e : f) {
      std::string t = e["kind"];
      if (e.contains("phase") && e["phase"] != "move") t += ":" + e["phase"].get<std::string>();
      if (e.contains("state")) t += ":" + e["state"].get<std::string>();
      if (t != "pinch" && t != "pointer") tags.push_back(t);
    }
  EXPECT_EQ(tags, (std::vector<std::string>{"presence:engaged", "pointer:down", "pointer:up", "presence:none",
                                            "pointer:cancel"}));
  double first_x = frames[2][2]["x"], moved_x = frames[57][1]["x"];
  EXPECT_GT(moved_x, first_x + 100) << "the hand moved right on screen";

  fs::path fixture = fs::path(env_or("BX_SOURCE_DIR", ".")) / "core-wasm/tests/fixtures/hand/scripted_events.json";
  if (std::getenv("BX_WRITE_FIXTURES")) {
    fs::create_directories(fixture.parent_path());
    std::ofstream(fixture) << frames.dump(1) << "\n";
  }
  std::ifstream f(fixture);
  ASSERT_TRUE(f) << fixture;
  Json expected = Json::parse(f);
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], expected[i]) << "frame " << i;
}

}  // namespace
}  // namespace core_wasm::hand_test
