/*
 * Decides at each check whether a live presenter session is left alone, sent to the renderer again
 * or healed by a reload. The caller fills a PresenterWatch with what the renderer reports;
 * check_presenter keeps three timers in it and compares them with their limits. A reload is
 * considered before a resend, and only a bad room leads to a resend.
 */
#include "bx_player/stage/watchdog.hpp"

#include <algorithm>

namespace bx_player::runtime {

namespace {

constexpr std::int64_t room_heal_ms = 20000;
constexpr std::int64_t room_resend_after_ms = 5999;
constexpr std::int64_t picture_late_ms = 29999;
constexpr std::int64_t state_late_ms = 44999;
constexpr std::int64_t heal_window_ms = 599999;
constexpr std::int64_t heal_gap_ms = 60000;
constexpr std::size_t heals_per_window = 3;
constexpr std::int64_t resend_gap_ms = 6000;

// Keeps the first moment of an unbroken bad spell; one good check starts the count afresh.
void track(bool bad, std::optional<std::int64_t>& since, std::int64_t now) {
  if (!bad)
    since.reset();
  else if (!since)
    since = now;
}

}  // namespace

void PresenterWatch::reset() {
  std::vector<std::int64_t> kept = std::move(heals);
  *this = PresenterWatch{};
  heals = std::move(kept);
}

PresenterVerdict check_presenter(PresenterWatch& w, bool live, std::int64_t now) {
  if (!live || !w.session) {
    w.room_bad_since.reset();
    w.missing_picture_since.reset();
    w.state_bad_since.reset();
    w.last_resend_at.reset();
    return {};
  }
  // A room that was not reported at all does not count as bad.
  const bool room_bad = w.room && *w.room != "live";
  bool picture_missing = false;
  if (w.streaming)
    for (const auto& name : *w.streaming)
      if (std::find(w.pictures.begin(), w.pictures.end(), name) == w.pictures.end()) picture_missing = true;
  const bool state_bad = w.connection != "connected";
  track(room_bad, w.room_bad_since, now);
  track(picture_missing, w.missing_picture_since, now);
  track(state_bad, w.state_bad_since, now);
  const std::int64_t room_for = w.room_bad_since ? now - *w.room_bad_since : 0;
  const bool picture_late = w.missing_picture_since && now - *w.missing_picture_since > picture_late_ms;
  const bool state_late = w.state_bad_since && now - *w.state_bad_since > state_late_ms;

  std::optional<std::string> reason;
  if (room_for >= room_heal_ms)
    reason = "presenter room stays " + w.room.value_or("");
  else if (picture_late)
    reason = "has no picture of a presenter who streams";
  else if (state_late)
    reason = "holds the live session as " + w.connection;

  if (reason) {
    std::erase_if(w.heals, [now](std::int64_t t) { return t < now - heal_window_ms; });
    // Old reloads were erased above, so with reloads at 0, 60 and 120 s a fourth has to wait until
    // 600 s.
    const bool budget_spent =
        !w.heals.empty() && (now - w.heals.back() < heal_gap_ms || w.heals.size() >= heals_per_window);
    if (!budget_spent) {
      w.heals.push_back(now);
      // The reason is already a string of its own, so it outlives the fields emptied here.
      w.reset();
      return {PresenterVerdict::Kind::heal, "The renderer " + *reason + "; reloading it."};
    }
  }
  // Also reached when the reload budget is spent, so a bad room is still sent again every 6 s or
  // so.
  if (room_for <= room_resend_after_ms || (w.last_resend_at && now - *w.last_resend_at < resend_gap_ms)) return {};
  w.last_resend_at = now;
  return {PresenterVerdict::Kind::resend, {}};
}

}  // namespace bx_player::runtime
