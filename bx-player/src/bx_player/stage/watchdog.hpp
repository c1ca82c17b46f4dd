#pragma once
// The presenter check: a live session whose presenter room, presenter pictures
// or connection stay bad is first sent to the renderer again and then healed
// by a reload, within a budget of reloads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bx_player::runtime {

// What the renderer reported about the live session's presenters, and the check's timers.
struct PresenterWatch {
  std::optional<std::string> session;  // present while the renderer holds a presenter session
  std::string connection;              // "connected" when well
  std::optional<std::string> room;     // "live" when well
  std::optional<std::vector<std::string>> streaming;
  std::vector<std::string> pictures;
  std::optional<std::int64_t> room_bad_since;
  std::optional<std::int64_t> missing_picture_since;
  std::optional<std::int64_t> state_bad_since;
  std::optional<std::int64_t> last_resend_at;
  std::vector<std::int64_t> heals;  // times of recent presenter reloads

  // Empties every member but `heals`, so the reload budget spans reloads.
  void reset();
};

struct PresenterVerdict {
  enum class Kind { none, resend, heal };
  Kind kind = Kind::none;
  std::string text;  // with heal
};

// Times are of the system clock.
PresenterVerdict check_presenter(PresenterWatch& watch, bool live, std::int64_t now);

// The renderer watchdog's waits (ms of the system clock).
inline constexpr std::int64_t renderer_silent_ms = 60000;  // a ready renderer silent longer is restarted
inline constexpr std::int64_t renderer_hello_ms = 20001;   // a loaded renderer without a hello this long is restarted

}  // namespace bx_player::runtime
