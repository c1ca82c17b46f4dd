#pragma once
// A session bus of the tests' own: the system's dbus-daemon on a socket at
// the given path, ended with the object. `pid` is 0 when this computer has no
// dbus-daemon or it did not start.

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace bd_test {

struct BusDaemon {
  explicit BusDaemon(const std::filesystem::path& socket) {
    const std::string command = "dbus-daemon --session --fork --print-pid --address=unix:path='" + socket.string() +
                                "' 2>/dev/null";
    if (FILE* out = ::popen(command.c_str(), "r")) {
      long read = 0;
      if (std::fscanf(out, "%ld", &read) == 1) pid = static_cast<pid_t>(read);
      ::pclose(out);
    }
  }
  ~BusDaemon() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;
  pid_t pid = 0;
};

}  // namespace bd_test
