#include "bx_player/base/clock.hpp"

#include <chrono>

namespace bx_player::runtime {

namespace {

std::chrono::steady_clock::time_point start_instant() {
  // A function-local static is initialised once; other threads wait for it.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace

std::uint64_t uptime_ms() {
  using namespace std::chrono;
  auto start = start_instant();
  auto now = steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(now - start).count());
}

}  // namespace bx_player::runtime
