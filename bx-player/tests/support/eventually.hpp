#pragma once
// Polls a condition until it holds or the time is up: for what other threads
// or processes bring about. The default bound is generous, as a loaded machine
// runs those late; a condition that holds ends the wait at once.

#include <chrono>
#include <functional>
#include <thread>

namespace bx_player::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace bx_player::testing
