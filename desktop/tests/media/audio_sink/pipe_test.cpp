// The ALSA output on a pipe (the "file" plugin writing into a FIFO, as a
// device that hands the sound to another program does): its reader going
// while the output writes ends neither the process nor leaves SIGPIPE blocked
// on the thread that opened and closed the output.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "brastelline_desktop/media/audio_output.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace audio = brastelline_desktop::audio;
using bx_player::testing::eventually;
using bx_test::TempDir;

namespace {

// The threads of this process named `name`: none, or whether one has SIGPIPE pending.
enum class PipeThread { none, running, signal_pending };
PipeThread pipe_thread_state(const std::string& name) {
  PipeThread found = PipeThread::none;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    found = PipeThread::running;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigPnd:")) continue;
      const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      if (pending & (1ull << (SIGPIPE - 1))) return PipeThread::signal_pending;
    }
  }
  return found;
}

bool pipe_signal_blocked_here() {
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// In a child: an output into `fifo` whose reader reads a little and goes, while
// the output writes on. Exits 0 when the process lived through it; another
// code names the step that went wrong.
[[noreturn]] void write_past_a_reader_that_goes(const std::filesystem::path& fifo, bool close_while_writing) {
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    std::size_t got = 0;
    while (got < 64 * 1024) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto output = audio::open_alsa_output("file:FILE=" + fifo.string() + ",FORMAT=raw");
  if (!output) std::_Exit(2);
  if (pipe_signal_blocked_here()) std::_Exit(3);  // the open left the caller's mask as it was
  reader.join();
  if (!close_while_writing) {
    // A write past the reader: the writer's own thread takes the failed write
    // (SIGPIPE kept pending there, or the output given up), the process lives.
    if (!eventually([] { return pipe_thread_state("bx-audio-out") != PipeThread::running; })) std::_Exit(4);
  }
  output->reset();  // the writer stopped and joined, then the device closed (which writes what it holds)
  if (pipe_signal_blocked_here()) std::_Exit(5);
  std::_Exit(0);
}

struct PipeCase {
  const char* name;
  bool close_while_writing;  // the output closes at once after the reader went
};
void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class AlsaOutputOnAPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(AlsaOutputOnAPipe, TheReaderGoingEndsNeitherTheProcessNorLeavesTheSignalBlocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const auto fifo = dir.path() / "sink.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(write_past_a_reader_that_goes(fifo, GetParam().close_while_writing), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, AlsaOutputOnAPipe,
                         ::testing::Values(PipeCase{"WritingOn", false}, PipeCase{"ClosingAtOnce", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
