// The main of every test program: GoogleTest's, with a watchdog. A program
// still running after BX_TEST_WATCHDOG_S seconds (1200 unless set; 0 turns
// it off) prints the stack of each of its threads, by gdb where the machine has
// it, and aborts: a test that hangs fails with where it hung instead of
// holding the whole run until the build's time runs out.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

int watchdog_seconds() {
  const char* text = std::getenv("BX_TEST_WATCHDOG_S");
  if (text == nullptr || *text == '\0') return 1200;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 86400) return 1200;
  return static_cast<int>(value);
}

// The threads' stacks, on standard error, by a gdb that attaches to this
// process (allowed to, where the kernel lets only a parent attach).
void print_stacks() {
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt 40", nullptr);
    const char missing[] = "watchdog: gdb is not installed; no stacks\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, missing, sizeof missing - 1);
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int seconds = watchdog_seconds(); seconds > 0) {
    std::thread([seconds, name = std::string(argv[0])] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "\nwatchdog: %s is still running after %d s, in %s.%s; the stacks of its threads:\n",
                   name.c_str(), seconds, test ? test->test_suite_name() : "no test", test ? test->name() : "");
      std::fflush(stderr);
      print_stacks();
      std::fputs("watchdog: aborting\n", stderr);
      std::abort();
    }).detach();
  }
  return RUN_ALL_TESTS();
}
