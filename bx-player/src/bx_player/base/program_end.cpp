#include "bx_player/base/program_end.hpp"

#include <algorithm>
#include <atomic>

namespace bx_player::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline's ticks since the clock's epoch; 0 while the end has not begun.
std::atomic<Clock::rep> deadline_ticks{0};

}  // namespace

void begin_program_end() {
  Clock::rep none = 0;
  const Clock::rep at = (Clock::now() + program_end_limit).time_since_epoch().count();
  deadline_ticks.compare_exchange_strong(none, at == 0 ? 1 : at);
}

std::optional<Clock::time_point> program_end_deadline() {
  const Clock::rep at = deadline_ticks.load();
  if (at == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

std::chrono::milliseconds within_program_end(std::chrono::milliseconds limit) {
  const auto deadline = program_end_deadline();
  if (!deadline) return limit;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
  return std::min(limit, left);
}

bool program_end_over() {
  const auto deadline = program_end_deadline();
  return deadline && Clock::now() >= *deadline;
}

}  // namespace bx_player::runtime
