#pragma once
// The remote booth camera's decisions: whether a shot asked for by a target
// screen's booth (over its input link or through the service) is taken, the
// one shot promised and not finished, the outcomes remembered so that a late
// copy of a command gets the same answer, and the screens that follow the
// booth preview. Plain functions over that state; the main loop owns it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bx_player/sensors/sensor_mode/state.hpp"

namespace bx_player::runtime::sensor_mode {

// `shoot_at` may lie at most this far after now.
inline constexpr std::int64_t shot_lead_ms = 11500;
// `expires_at` minus `shoot_at` at most this.
inline constexpr std::int64_t shot_window_ms = 15000;
// A shot whose `shoot_at` lies more than this before now is too late.
inline constexpr std::int64_t shot_late_ms = 1500;
// How long an outcome is remembered after now (or after `expires_at`).
inline constexpr std::int64_t outcome_keep_ms = 15000;
inline constexpr std::size_t max_preview_watchers = 3;
// A watcher that has not asked again for more than this lapses.
inline constexpr std::int64_t watcher_lapse_ms = 45000;
// Added to the still's delay when the camera is a network camera.
inline constexpr std::int64_t network_still_extra_ms = 300;

// A remembered outcome of a shot id.
struct ShotMemory {
  std::string text;
  std::int64_t keep_until = 0;
};
using ShotOutcomes = std::map<std::string, ShotMemory, std::less<>>;
// Screens that follow the booth preview: stage id to the service time of their last request.
using PreviewWatchers = std::map<std::string, std::int64_t, std::less<>>;

// A shot as either road asks for it.
struct ShotCommand {
  std::string shot;
  std::string token;
  std::string booth;
  std::int64_t shoot_at = 0;
  std::int64_t expires_at = 0;
  bool via_cloud = false;
};

// The decision on a shot command: taken now, a repeat answered from memory,
// or a new outcome ("busy", "ignore", "too_late", "refused:photos_off",
// "refused:not_target").
struct ShotDecision {
  enum class Kind { accepted, repeat, outcome };
  Kind kind = Kind::accepted;
  std::string text;
  bool operator==(const ShotDecision&) const = default;
};

// Decides a shot and records it: on accept `pending` holds the shot; the
// refusals of booth photos, target and lateness are remembered until the
// later of now and `expires_at` plus 15 s, "ignore" until now plus 15 s.
ShotDecision shot_outcome_code(std::optional<PendingShot>& pending, ShotOutcomes& outcomes, bool booth_photos,
                               const std::vector<std::string>& booths, const ShotCommand& command,
                               std::int64_t now);
// Removes the pending shot when it is that one, remembering "accepted" for
// its id until now + 15 s. The id is taken by value: callers pass the
// pending shot's own id, which the removal ends.
std::optional<PendingShot> take_pending_shot(std::optional<PendingShot>& pending, ShotOutcomes& outcomes,
                                             std::string shot, std::int64_t now);

// The "booth_ack" a screen gets for a decision: status and optional reason.
struct AckAnswer {
  std::string status;
  std::optional<std::string> reason;
  bool operator==(const AckAnswer&) const = default;
};
AckAnswer ack_answer(const ShotDecision& decision);
// The reason the service is told for a refused cloud shot; none for
// accepted, repeats and "ignore".
std::optional<std::string> cloud_refusal(const ShotDecision& decision);
// The still's delay after now: to `shoot_at`, 300 ms more for a network camera, never negative.
std::int64_t still_delay_ms(std::int64_t shoot_at, std::int64_t now, bool network_camera);

// A preview wish: refused "too_many", or whether the watchers changed.
struct TooMany {};
std::variant<TooMany, bool> set_preview_wish(PreviewWatchers& watchers, const std::string& booth, bool on,
                                             std::int64_t now);
// The "booth_preview_state" answer of a preview request (none: no answer).
struct PreviewAnswer {
  std::string booth;
  bool on = false;
  std::optional<std::string> reason;
  bool operator==(const PreviewAnswer&) const = default;
};
std::optional<PreviewAnswer> preview_request(PreviewWatchers& watchers, bool booth_photos,
                                             const std::vector<std::string>& booths, const std::string& booth,
                                             bool on, std::int64_t now);
// Removes the watchers whose last request lies more than 45 s before now; gives their stage ids.
std::vector<std::string> lapse_watchers(PreviewWatchers& watchers, std::int64_t now);
// Whether the pending shot waits for a still that can no longer come.
bool shot_expired(const std::optional<PendingShot>& pending, std::int64_t now);

}  // namespace bx_player::runtime::sensor_mode
