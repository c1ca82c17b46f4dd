#include "bx_player/service/venue.hpp"

#include <date/date.h>

#include "bx_player/loop/runtime.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::int64_t minute_ms = 60000;
constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t restart_minute_without_settings = 240;

// The offset of the zone (local minus UTC, ms) at an instant.
std::optional<std::int64_t> offset_at(std::int64_t at, const std::optional<std::string>& zone) {
  auto t = time::local_time(at, zone);
  if (!t) return std::nullopt;
  return t->utc_offset_s * 1000;
}

// The instant of a local wall time `local` (ms since 1970 on the local calendar).
std::optional<std::int64_t> instant_of(std::int64_t local, const std::optional<std::string>& zone) {
  // The offsets in force half a day on either side bracket any change of the day.
  auto before = offset_at(local - day_ms / 2, zone);
  auto after = offset_at(local + day_ms / 2, zone);
  if (!before || !after) return std::nullopt;
  std::optional<std::int64_t> best;
  for (std::int64_t o : {*before, *after}) {
    const std::int64_t t = local - o;
    auto real = offset_at(t, zone);
    if (real && *real == o && (!best || t < *best)) best = t;
  }
  if (best) return best;
  // The local time falls into the gap of a change: read it with the offset of before.
  return local - *before;
}

}  // namespace

std::optional<std::int64_t> daily_restart_after(std::int64_t now, std::uint32_t minute,
                                                const std::optional<std::string>& zone) {
  auto today = time::local_time(now, zone);
  if (!today) return std::nullopt;
  const auto days = date::sys_days(date::year{today->year} / date::month{today->month} / date::day{today->day})
                        .time_since_epoch()
                        .count();
  for (int ahead = 0; ahead < 3; ++ahead) {
    const std::int64_t local = (static_cast<std::int64_t>(days) + ahead) * day_ms +
                               static_cast<std::int64_t>(minute) * minute_ms;
    auto candidate = instant_of(local, zone);
    if (!candidate) return std::nullopt;
    if (core_wasm::arith::sat_add(now, minute_ms) < *candidate) return candidate;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Runtime::next_daily_restart_at(std::int64_t now) {
  std::int64_t minute = restart_minute_without_settings;
  if (auto handle = host->settings()) {
    auto setting = handle->effective().daily_restart_min;
    if (!setting) return std::nullopt;
    minute = *setting;
  }
  return daily_restart_after(now, static_cast<std::uint32_t>(minute), parts.playback->venue_tz(*this));
}

}  // namespace bx_player::runtime
