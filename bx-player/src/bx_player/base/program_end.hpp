#pragma once
// The program's end: one deadline for all of it, taken when the end begins
// (a quit, a stop signal, the end before a restart). Each wait of the end
// (the windows kept up, the runtime's loops, the record of the commands
// taken, the commands, the files written behind, the shell's tasks) takes
// what is left of it, so that the process ends within `program_end_limit`
// of the quit whatever the disk or the service does.

#include <chrono>
#include <optional>

namespace bx_player::runtime {

inline constexpr std::chrono::seconds program_end_limit{25};

// Marks the end as begun: the first call takes the deadline, later ones keep it.
void begin_program_end();
// The deadline, once the end has begun.
std::optional<std::chrono::steady_clock::time_point> program_end_deadline();
// `limit`, or what is left of the end's time when that is less (0 once it is over).
std::chrono::milliseconds within_program_end(std::chrono::milliseconds limit);
// Whether the end has begun and its time is over.
bool program_end_over();

}  // namespace bx_player::runtime
