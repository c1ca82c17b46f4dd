#pragma once
// The fake service's side of pairing with a setup code: the start route hands
// out codes, the poll route answers them by the code's secret.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

class FakePairing {
 public:
  struct Code {
    std::string code;
    std::string secret;
    Json start_body;  // the start request's body
    std::optional<std::pair<std::string, Json>> paired;  // key and cell once entered
    bool gone = false;                                    // the code is no longer known (404)
  };

  // Registers "POST /api/player/pair" and "GET /api/player/pair/*" with the cloud.
  explicit FakePairing(FakeCloud& cloud);

  // Each start answers the code "ab-<n>" padded with blanks (the player trims it
  // and writes it in upper case), the secret "secret-<n>" and this "expires_at"
  // (none: the member is left out).
  void set_expires_at(std::optional<Json> expires_at);
  // Somebody enters the code on the service: its next poll answers "paired".
  void enter(std::size_t index, std::string key, Json cell);
  // The code is forgotten: its polls answer 404.
  void forget(std::size_t index);
  std::vector<Code> codes() const;
  // Polls that came with a missing or wrong secret (answered 403).
  std::size_t refused_polls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bx_player::testing
