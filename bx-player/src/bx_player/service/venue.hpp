#pragma once
// Times of the venue's calendar: the daily renderer reload.

#include <cstdint>
#include <optional>
#include <string>

namespace bx_player::runtime {

// The next instant at `minute` minutes after local midnight in the zone (the
// computer's own zone when the name is none or not a zone) that lies more
// than 60 s after `now`: today's when it is still ahead, else tomorrow's. A
// minute that does not exist that day (clocks go forward) falls on the
// instant the same time after midnight would have reached with the offset of
// before the change; one that occurs twice falls on the first occurrence.
std::optional<std::int64_t> daily_restart_after(std::int64_t now, std::uint32_t minute,
                                                const std::optional<std::string>& zone);

}  // namespace bx_player::runtime
