/*
 * Answers the two pairing routes from one state behind a mutex, which the route handlers share by
 * pointer and so keep alive for themselves. A start request appends a code, and a poll looks that
 * code up and reports what the test has done to it since. The test steers a code by its index,
 * which is the order of the starts counted from 0.
 */
#include "support/fake_cloud_pairing.hpp"

namespace bx_player::testing {

struct FakePairing::State {
  mutable std::mutex mutex;
  std::vector<Code> codes;
  std::optional<Json> expires_at;
  std::size_t refused = 0;
};

FakePairing::FakePairing(FakeCloud& cloud) : state_(std::make_shared<State>()) {
  auto state = state_;
  cloud.route("POST", "/api/player/pair", [state](const Recorded& request) {
    std::lock_guard lock(state->mutex);
    // Numbers start at 1 while indexes start at 0: the first start gets "ab-1" and is reached with
    // enter(0, ...).
    const std::size_t n = state->codes.size() + 1;
    Code code{"ab-" + std::to_string(n), "secret-" + std::to_string(n), request.json(), std::nullopt, false};
    state->codes.push_back(code);
    Json answer{{"code", "  " + code.code + " "}, {"poll_secret", " " + code.secret}};
    if (state->expires_at) answer["expires_at"] = *state->expires_at;
    return Reply::json(answer);
  });
  cloud.route("GET", "/api/player/pair/*", [state](const Recorded& request) {
    const std::string wanted = request.path.substr(std::string("/api/player/pair/").size());
    std::lock_guard lock(state->mutex);
    for (auto& code : state->codes) {
      std::string upper = code.code;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Only the upper-case form matches: "ab-1" is found by a poll for "AB-1", while a poll for
      // "ab-1" ends in the 404 below.
      if (upper != wanted) continue;
      // Checked before the secret, so a poll for a forgotten code answers 404 whatever secret it
      // brings and is not counted as refused.
      if (code.gone) return Reply::error(404, "not_found", "Unknown code.");
      if (request.header("x-pair-secret") != code.secret) {
        ++state->refused;
        return Reply::error(403, "forbidden", "Wrong secret.");
      }
      if (code.paired) return Reply::json(Json{{"status", "paired"}, {"key", code.paired->first}, {"cell", code.paired->second}});
      return Reply::json(Json{{"status", "pending"}});
    }
    return Reply::error(404, "not_found", "Unknown code.");
  });
}

void FakePairing::set_expires_at(std::optional<Json> expires_at) {
  std::lock_guard lock(state_->mutex);
  state_->expires_at = std::move(expires_at);
}

void FakePairing::enter(std::size_t index, std::string key, Json cell) {
  std::lock_guard lock(state_->mutex);
  // at() throws std::out_of_range when no start request has made this index yet, so wait for the
  // start first.
  state_->codes.at(index).paired = std::pair{std::move(key), std::move(cell)};
}

void FakePairing::forget(std::size_t index) {
  std::lock_guard lock(state_->mutex);
  state_->codes.at(index).gone = true;
}

std::vector<FakePairing::Code> FakePairing::codes() const {
  std::lock_guard lock(state_->mutex);
  return state_->codes;
}

std::size_t FakePairing::refused_polls() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

}  // namespace bx_player::testing
