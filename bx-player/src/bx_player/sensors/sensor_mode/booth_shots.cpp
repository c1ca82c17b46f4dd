#include "bx_player/sensors/sensor_mode/booth_shots.hpp"

#include <algorithm>

namespace bx_player::runtime::sensor_mode {

namespace {

// Differences of service times, held in 128 bits: times from a screen may be anything.
__int128 shots_diff(std::int64_t a, std::int64_t b) { return static_cast<__int128>(a) - b; }

std::int64_t shots_add(std::int64_t a, std::int64_t b) {
  const __int128 s = static_cast<__int128>(a) + b;
  if (s > INT64_MAX) return INT64_MAX;
  if (s < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(s);
}

bool shots_listed(const std::vector<std::string>& list, const std::string& booth) {
  return std::find(list.begin(), list.end(), booth) != list.end();
}

}  // namespace

ShotDecision shot_outcome_code(std::optional<PendingShot>& pending, ShotOutcomes& outcomes, bool booth_photos,
                               const std::vector<std::string>& booths, const ShotCommand& c, std::int64_t now) {
  using Kind = ShotDecision::Kind;
  std::erase_if(outcomes, [now](const auto& e) { return e.second.keep_until < now; });
  if (pending && pending->shot == c.shot) return {Kind::repeat, "accepted"};
  if (auto it = outcomes.find(c.shot); it != outcomes.end()) return {Kind::repeat, it->second.text};
  const bool timing = shots_diff(c.expires_at, c.shoot_at) <= shot_window_ms &&
                      shots_diff(c.shoot_at, now) <= shot_lead_ms && now <= c.expires_at;
  if (!timing) {
    outcomes.insert_or_assign(c.shot, ShotMemory{"ignore", shots_add(now, outcome_keep_ms)});
    return {Kind::outcome, "ignore"};
  }
  const std::int64_t keep = shots_add(std::max(now, c.expires_at), outcome_keep_ms);
  auto remembered = [&](std::string text) {
    outcomes.insert_or_assign(c.shot, ShotMemory{text, keep});
    return ShotDecision{Kind::outcome, std::move(text)};
  };
  if (!booth_photos) return remembered("refused:photos_off");
  if (!shots_listed(booths, c.booth)) return remembered("refused:not_target");
  if (shots_diff(now, c.shoot_at) > shot_late_ms) return remembered("too_late");
  if (pending) return {Kind::outcome, "busy"};
  pending = PendingShot{c.shot, c.token, c.booth, c.shoot_at, c.expires_at, c.via_cloud, false};
  return {Kind::accepted, ""};
}

std::optional<PendingShot> take_pending_shot(std::optional<PendingShot>& pending, ShotOutcomes& outcomes,
                                             std::string shot, std::int64_t now) {
  if (!pending || pending->shot != shot) return std::nullopt;
  std::optional<PendingShot> out = std::move(pending);
  pending.reset();
  outcomes.insert_or_assign(std::move(shot), ShotMemory{"accepted", shots_add(now, outcome_keep_ms)});
  return out;
}

AckAnswer ack_answer(const ShotDecision& d) {
  if (d.kind == ShotDecision::Kind::accepted || d.text == "accepted") return {"accepted", std::nullopt};
  if (d.text == "busy") return {"busy", std::nullopt};
  if (d.text == "ignore" || d.text == "too_late") return {"refused", "too_late"};
  constexpr std::string_view refused = "refused:";
  if (d.text.starts_with(refused)) return {"refused", d.text.substr(refused.size())};
  return {"refused", std::nullopt};
}

std::optional<std::string> cloud_refusal(const ShotDecision& d) {
  if (d.kind != ShotDecision::Kind::outcome || d.text == "ignore") return std::nullopt;
  constexpr std::string_view refused = "refused:";
  if (d.text.starts_with(refused)) return d.text.substr(refused.size());
  return d.text;
}

std::int64_t still_delay_ms(std::int64_t shoot_at, std::int64_t now, bool network_camera) {
  __int128 d = shots_diff(shoot_at, now) + (network_camera ? network_still_extra_ms : 0);
  if (d < 0) d = 0;
  if (d > INT64_MAX) d = INT64_MAX;
  return static_cast<std::int64_t>(d);
}

std::variant<TooMany, bool> set_preview_wish(PreviewWatchers& watchers, const std::string& booth, bool on,
                                             std::int64_t now) {
  if (!on) return watchers.erase(booth) > 0;
  auto it = watchers.find(booth);
  if (it != watchers.end()) {
    it->second = now;
    return false;
  }
  if (watchers.size() >= max_preview_watchers) return TooMany{};
  watchers.emplace(booth, now);
  return true;
}

std::optional<PreviewAnswer> preview_request(PreviewWatchers& watchers, bool booth_photos,
                                             const std::vector<std::string>& booths, const std::string& booth,
                                             bool on, std::int64_t now) {
  if (on && !booth_photos) return PreviewAnswer{booth, false, "photos_off"};
  if (on && !shots_listed(booths, booth)) return PreviewAnswer{booth, false, "not_target"};
  auto wish = set_preview_wish(watchers, booth, on, now);
  if (std::holds_alternative<TooMany>(wish)) return PreviewAnswer{booth, false, "too_many"};
  if (std::get<bool>(wish)) return PreviewAnswer{booth, on, std::nullopt};
  return std::nullopt;
}

std::vector<std::string> lapse_watchers(PreviewWatchers& watchers, std::int64_t now) {
  std::vector<std::string> gone;
  for (auto it = watchers.begin(); it != watchers.end();) {
    if (shots_diff(now, it->second) > watcher_lapse_ms) {
      gone.push_back(it->first);
      it = watchers.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool shot_expired(const std::optional<PendingShot>& pending, std::int64_t now) {
  return pending && !pending->taken && pending->expires_at < now;
}

}  // namespace bx_player::runtime::sensor_mode
