// The program and its player module: the program's own start (the
// supervisor) loads none of the shell's libraries, the player comes from the
// module in lib/ beside the program's bin/, and a program without its module
// says so and ends.

#include "brastelline_desktop/platform/player_module.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The built program (BX_BIN_DIR), or none outside the test runner.
std::optional<fs::path> built_program() {
  const char* bin = std::getenv("BX_BIN_DIR");
  if (bin == nullptr) return std::nullopt;
  fs::path program = fs::path(bin) / "brastelline_desktop";
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs a program with the environment plus `extra`, its output in files of `dir`.
Ran run(const fs::path& program, const std::vector<std::string>& extra, const fs::path& dir,
        std::vector<std::string> args = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = program.string();
  std::vector<char*> argv{name.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = dir / "out.txt", err = dir / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Ran ran;
  pid_t pid = -1;
  if (posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = bx_test::read_file(out);
  ran.err = bx_test::read_file(err);
  return ran;
}

TEST(PlayerModule, LiesInLibBesideTheProgramsBin) {
  struct Case {
    fs::path executable;
    fs::path module;
  };
  const Case cases[] = {
      {"/opt/player/versions/0.4.18/bin/brastelline_desktop",
       "/opt/player/versions/0.4.18/lib/libbrastelline_desktop_player.so"},
      {"/work/build/bin/brastelline_desktop", "/work/build/lib/libbrastelline_desktop_player.so"},
      {"/brastelline_desktop", "/lib/libbrastelline_desktop_player.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(bd::player_module_path(c.executable), c.module) << c.executable;
}

// The dynamic loader's own list of what it loads with the program.
TEST(PlayerModule, TheProgramLoadsNoneOfTheShellsLibraries) {
#ifdef BX_PLAYER_MODULE_AT_START
  GTEST_SKIP() << "a sanitized program loads the player module with itself: the leak check cannot read the "
                  "thread-local storage of a module loaded later";
#endif
  auto program = built_program();
  if (!program) GTEST_SKIP() << "needs the built program (BX_BIN_DIR)";
  bx_test::TempDir tmp;
  auto traced = run(*program, {"LD_TRACE_LOADED_OBJECTS=1"}, tmp.path());
  ASSERT_EQ(traced.code, 0) << traced.err;
  ASSERT_NE(traced.out.find("libc.so"), std::string::npos) << traced.out;
  for (const char* heavy : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libavcodec",
                            "libavformat", "libswresample", "libasound"})
    EXPECT_EQ(traced.out.find(heavy), std::string::npos) << heavy << " is loaded with the program:\n" << traced.out;
  // The player's libraries come with its module.
  EXPECT_TRUE(fs::exists(bd::player_module_path(*program)));
}

// What the player loads at start: the vision and sound libraries come later,
// with the modules that lie beside the player's.
TEST(PlayerModule, ThePlayerLoadsNeitherItsVisionNorItsSoundLibrariesAtStart) {
  auto program = built_program();
  if (!program) GTEST_SKIP() << "needs the built program (BX_BIN_DIR)";
  bx_test::TempDir tmp;
  const fs::path module = bd::player_module_path(*program);
#ifdef BX_PLAYER_MODULE_AT_START
  // The program links the player module: its list is the player's.
  auto traced = run(*program, {"LD_TRACE_LOADED_OBJECTS=1"}, tmp.path());
#else
  // The dynamic loader lists what the module brings.
  auto traced = run("/lib64/ld-linux-x86-64.so.2", {}, tmp.path(), {"--list", module.string()});
#endif
  ASSERT_EQ(traced.code, 0) << traced.err;
  ASSERT_NE(traced.out.find("libwebkit2gtk"), std::string::npos) << traced.out;
  for (const char* late : {"libavcodec", "libavformat", "libswresample", "libswscale", "libopencv", "libonnx",
                           "libprotobuf"})
    EXPECT_EQ(traced.out.find(late), std::string::npos) << late << " is loaded with the player:\n" << traced.out;
  for (const char* beside : {"libbrastelline_desktop_media.so", "libbx_player_vision.so"})
    EXPECT_TRUE(fs::exists(module.parent_path() / beside)) << beside;
}

TEST(PlayerModule, WithoutItsModuleTheProgramSaysSoAndEnds) {
  auto program = built_program();
  if (!program) GTEST_SKIP() << "needs the built program (BX_BIN_DIR)";
  bx_test::TempDir tmp;
  fs::create_directories(tmp / "bin");
  const fs::path copy = tmp / "bin" / "brastelline_desktop";
  fs::copy_file(*program, copy);
  fs::permissions(copy, fs::perms(0755));
  auto ran = run(copy, {"BX_NO_SUPERVISOR=1", "BX_DATA_DIR=" + (tmp / "data").string()}, tmp.path());
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("cannot load the player (" + (tmp / "lib" / "libbrastelline_desktop_player.so").string() + ")"),
            std::string::npos)
      << ran.err;
}

}  // namespace
