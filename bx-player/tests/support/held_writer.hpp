#pragma once
// Holds a writer of files written behind (store::WriteBehind) still, as a busy
// disk would: a first-in-first-out special file in place of a job's temporary
// file makes the writer's open wait for a reader. Every job handed over after
// the held one waits behind it until the test lets it go on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "bx_player/store/write_behind.hpp"

namespace bx_player::testing {

// Holds the writer in the write of `dir/held.json` until released.
class HeldWriter {
 public:
  HeldWriter(store::WriteBehind& writer, const std::filesystem::path& dir) : fifo_(dir / "held.json.tmp") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    job_ = writer.write(dir / "held.json", "x", "held");
  }
  ~HeldWriter() { release(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  std::uint64_t job() const { return job_; }
  // Lets the held write go on (it then fails: the temporary file is no regular file).
  void release() {
    if (released_) return;
    released_ = true;
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::filesystem::path fifo_;
  std::uint64_t job_ = 0;
  bool released_ = false;
};

}  // namespace bx_player::testing
