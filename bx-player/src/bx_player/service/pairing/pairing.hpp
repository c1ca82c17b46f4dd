#pragma once
// Pairing with a setup code and the other small readers of service answers:
// pairing answers and timing, the renderer bundle answer, command lists and
// the admission of a calibration preview. No network work here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/api/error.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::api {

// The pairing start answer as read.
struct PairCode {
  std::string code;         // trimmed, upper case
  std::string poll_secret;  // trimmed
  std::int64_t expires_at = 0;
  bool operator==(const PairCode&) const = default;
};

// The pairing poll answer as read.
struct PairStatus {
  enum class Kind { pending, expired, paired };
  Kind kind = Kind::pending;
  std::string key;    // paired: trimmed, never empty
  Json cell;          // paired: the answer's "cell", null when none
  bool operator==(const PairStatus&) const = default;
};

// The pairing state of the setup window; times are local Unix ms.
namespace pairing_state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Requesting {
  std::uint32_t attempt = 0;  // failed start requests so far
  std::int64_t not_before = 0;
  std::optional<std::string> last_error;
  bool operator==(const Requesting&) const = default;
};
struct Waiting {
  std::string code;
  std::string poll_secret;  // kept in memory only
  std::int64_t expires_at = 0;
  std::int64_t next_poll_at = 0;
  std::uint32_t failures = 0;
  std::optional<std::string> last_error;
  bool operator==(const Waiting&) const = default;
};
struct Paired {
  std::string key;
  Json cell;
  bool operator==(const Paired&) const = default;
};
}  // namespace pairing_state
using PairingState =
    std::variant<pairing_state::Idle, pairing_state::Requesting, pairing_state::Waiting, pairing_state::Paired>;

// What happened.
namespace pairing_event {
struct Request { std::int64_t now = 0; };
struct Started { std::string code; std::string poll_secret; std::int64_t expires_at = 0; std::int64_t now = 0; };
struct StartFailed { std::string error; std::int64_t now = 0; };
struct Pending { std::int64_t now = 0; };
struct Paired { std::string key; Json cell; };
struct Expired { std::int64_t now = 0; };
struct PollFailed { std::string error; std::int64_t now = 0; };
struct Tick { std::int64_t now = 0; };
}  // namespace pairing_event
using PairingEvent = std::variant<pairing_event::Request, pairing_event::Started, pairing_event::StartFailed,
                                  pairing_event::Pending, pairing_event::Paired, pairing_event::Expired,
                                  pairing_event::PollFailed, pairing_event::Tick>;

// What to do next.
namespace pairing_step {
struct Request { bool operator==(const Request&) const = default; };
struct Wait { std::int64_t until = 0; bool operator==(const Wait&) const = default; };
struct Poll { std::string code; std::string poll_secret; bool operator==(const Poll&) const = default; };
struct Paired { bool operator==(const Paired&) const = default; };
struct Idle { bool operator==(const Idle&) const = default; };
}  // namespace pairing_step
using PairingStep =
    std::variant<pairing_step::Request, pairing_step::Wait, pairing_step::Poll, pairing_step::Paired, pairing_step::Idle>;

// Reads a 2xx answer body of the pairing start.
ApiResult<PairCode> read_pair_code(std::string_view body, std::int64_t now);
// Reads an "expires_at" member (null when missing): a number or an RFC 3339 date-time text.
std::optional<std::int64_t> read_pair_code_field(const Json& value);
// Reads any answer of the pairing poll.
ApiResult<PairStatus> read_pair_status(std::uint16_t status, std::string_view body);
// The step for the current state.
PairingStep pairing_due(const PairingState& state, std::int64_t now);
// The next state after an event; events that do not fit the state change nothing.
PairingState pairing_state_from_answer(const PairingState& state, const PairingEvent& event);

// The answer to a planned switch of the server environment.
struct EnvironmentCheck {
  enum class Kind { same, bad_local, confirm };
  Kind kind = Kind::same;
  store::Environment environment = store::Environment::production;  // confirm: the target
  std::string url;                                                     // confirm: the target base URL
  bool unpairs = false;                                                // confirm: the pairing is lost
  bool operator==(const EnvironmentCheck&) const = default;
};
// Switching from the current environment and server URL ("" when none is
// stored) to `environment`: production and dev use the built-in base URLs,
// local the normalised local URL.
EnvironmentCheck server_base_urls(store::Environment current_environment, std::string_view current_url,
                                  store::Environment environment, const std::optional<std::string>& local_url,
                                  bool paired);

// The bundle answer: the record of the whole answer and the renderer's record.
struct BundleRoute {
  std::optional<bundle::BundleFile> whole;
  std::optional<bundle::BundleFile> renderer;
};
BundleRoute renderer_bundle_route(const Json& answer, std::string_view base);

// The commands of an answer's "commands" member that this player knows, in order.
std::vector<Json> read_commands(const Json& answer);

}  // namespace bx_player::api
