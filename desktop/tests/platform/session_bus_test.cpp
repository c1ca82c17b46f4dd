// The player's own first exchange with a session bus, by which the start
// decides whether there is one: a bus counts once it answers, whatever comes
// before it in its address; one that never answers, or is not there, is
// none, and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "brastelline_desktop/platform/bus/session_bus.hpp"
#include "support/bus_daemon.hpp"
#include "support/silent_room.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace bus = brastelline_desktop::platform::session_bus;
using namespace std::chrono_literals;

TEST(SessionBus, ABusCountsOnceItAnswersItsFirstExchange) {
  bx_test::TempDir dir;
  const fs::path answering = dir / "answering";
  const fs::path silent = dir / "silent";
  const fs::path left = dir / "left";  // a socket whose listener has gone
  bd_test::SilentBus hello(answering, true);
  bd_test::SilentBus quiet(silent);
  { bd_test::SilentBus gone(left); }
  struct Case {
    const char* name;
    std::string address;
    bus::Answer answer;
    std::string why;
  };
  const Case cases[] = {
      {"a bus that answers", "unix:path=" + answering.string(), bus::Answer::answered, ""},
      {"its path written escaped, after an entry with nothing there",
       "unix:path=" + (dir / "none").string() + ";unix:guid=1,path=" + (dir / "answ%65ring").string(),
       bus::Answer::answered, ""},
      {"a bus that takes the connection and never answers", "unix:path=" + silent.string(), bus::Answer::silent,
       "no answer within 1 s"},
      {"nothing at the path", "unix:path=" + (dir / "none").string(), bus::Answer::absent,
       "No such file or directory"},
      {"a socket nobody listens on", "unix:path=" + left.string(), bus::Answer::absent, "Connection refused"},
      {"a transport left to the libraries", "tcp:host=127.0.0.1,port=9", bus::Answer::answered, ""},
      {"no entry", ";", bus::Answer::absent, "no address"},
  };
  // A real bus, when this computer has one, is taken.
  std::optional<bd_test::BusDaemon> real;
  if (std::system("command -v dbus-daemon >/dev/null") == 0) real.emplace(dir / "real");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asked = std::chrono::steady_clock::now();
    const bus::Probe probe = bus::probe(c.address, 1s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.why, c.why);
    EXPECT_LT(took, 1500ms);
    if (c.answer == bus::Answer::silent) EXPECT_GE(took, 1s);
  }
  EXPECT_EQ(hello.hellos(), 2u);
  if (!real) GTEST_SKIP() << "no dbus-daemon on this computer: a real bus was not asked";
  ASSERT_GT(real->pid, 0) << "dbus-daemon did not start";
  EXPECT_EQ(bus::probe("unix:path=" + (dir / "real").string(), 1s).answer, bus::Answer::answered);
}

}  // namespace
