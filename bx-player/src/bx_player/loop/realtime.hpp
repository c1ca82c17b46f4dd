#pragma once
// The realtime side's small records that the runtime keeps: the held clock
// sample (the last known relation between the service's clock and ours,
// stored under "bx.player.clock.held") and the list of recent errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"

namespace bx_player::realtime {

using core_wasm::Json;

struct ClockSample {
  std::int64_t offset_ms = 0;  // server time minus local time
  std::int64_t server_at = 0;  // server time of the sample, Unix ms
  std::int64_t local_at = 0;   // local time of the sample, Unix ms

  // {"local_at", "offset_ms", "server_at"}, compact.
  std::string to_text() const;
  // The stored text: an object whose three members are whole numbers in the
  // signed 64-bit range; anything else (no text included) gives none.
  static std::optional<ClockSample> parse(const std::optional<std::string>& text);
  bool operator==(const ClockSample&) const = default;
};

// One entry of the recent-errors list: {"at", "code", "message"}.
struct ErrorRecord {
  static constexpr std::size_t max_entries = 10;
  static constexpr std::size_t code_chars = 64;
  static constexpr std::size_t message_chars = 300;
  // Cuts the code and the message; a repeat of the last entry only moves its
  // "at"; otherwise appends, keeping the newest ten. `list` is a JSON array.
  static void push_recent(Json& list, std::int64_t at, std::string_view code, std::string_view message);
};

}  // namespace bx_player::realtime
