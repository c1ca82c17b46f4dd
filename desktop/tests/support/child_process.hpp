#pragma once
// A test's body in a process of its own, for what marks or ends the whole
// process: the program's end and its one deadline, an exec, an end without
// the clean-up at exit. The child is forked, so the test process runs no
// thread of its own when it starts one (the child would find the runtime's
// pools or a writer without their threads, and a lock another thread held
// at the fork, the sanitizer's allocator's among them, held for good): what
// the test keeps beside the child (a fake service) it makes after the start
// and hands over (Handover). The child runs the body and ends with 1 when
// one of its checks failed, 0 otherwise; its failed checks are printed as
// they fail, like the parent's.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace bd_test {

class Child {
 public:
  // Starts `body` in the child; none when no process could be made.
  static std::optional<Child> start(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // Only the child's own failures count, not those of the test before it.
      const int before = failed_parts();
      body();
      std::fflush(nullptr);
      ::_exit(failed_parts() > before ? 1 : 0);
    }
    return Child(pid);
  }
  pid_t pid() const { return pid_; }
  // Whether it still runs (not yet waited for).
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // Waits for its end; its wait status.
  int wait() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }
  // Its exit code, or -1 when a signal ended it.
  int code() {
    const int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  static int failed_parts() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result()->total_part_count() : 0;
  }
  pid_t pid_;
  std::optional<int> status_;
};

// A text handed over once between the test and its child (a service's
// address, a moment): made before the child starts, given by one, taken by
// the other.
class Handover {
 public:
  Handover() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Handover() {
    close_end(0);
    close_end(1);
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  void give(const std::string& text) {
    close_end(0);
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fds_[1], text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close_end(1);
  }
  // What the other gave; none when it ended without giving.
  std::optional<std::string> take() {
    close_end(1);
    std::string text;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close_end(0);
    if (text.empty()) return std::nullopt;
    return text;
  }

 private:
  void close_end(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }
  int fds_[2];
};

// Runs `body` in a child and answers its exit code (-1: ended by a signal or not started).
inline int in_child(const std::function<void()>& body) {
  auto child = Child::start(body);
  return child ? child->code() : -1;
}

}  // namespace bd_test
