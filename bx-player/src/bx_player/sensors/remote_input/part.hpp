#pragma once
// The runtime's remote input part: the remote input task on the runtime's
// main loop. It reaches the stage's interaction, the show's zones, the wall
// sync, the sensor keys, the stage's realtime channel and the local sensor
// endpoint's streams through the runtime's parts.

#include <memory>

#include "bx_player/sensors/remote_input/hellos.hpp"
#include "bx_player/sensors/remote_input/intake.hpp"
#include "bx_player/loop/parts.hpp"

namespace bx_player::runtime::remote_input {

// Sensor mode's handling of presence facts ("state", a text or null, and "count").
using PresenceFacts = std::function<void(Runtime&, const Json& state, const Json& count)>;

class RemoteInputRuntime : public RemoteInputPart {
 public:
  // Sensor mode's hand presence input by default; without it presence facts change nothing.
  PresenceFacts presence_facts;
  // How long a wall leader waits before it sends a relayed frame the second time.
  std::int64_t relay_repeat_delay_ms = 30;

  RemoteInputRuntime();

  void stream_intake(Runtime&, StreamInputEvent&) override;
  // Signed input of the venue network comes as the endpoint's stream events (stream_intake); nothing posts LanInput.
  void lan_intake(Runtime&, LanInput&) override {}
  void cloud_intake(Runtime&, CloudInput&) override;
  void route_frame(Runtime&, Json&) override;
  void token_answer(Runtime&, InputTokenAnswer&) override;
  void supervise(Runtime&) override;
  // The status snapshot's share: the first input sensor and how its input reaches this screen.
  void status(Runtime&, status::StatusSources&) override;

  // Brings the subscription key up to date (stage start, sensor key changes).
  void refresh_tokens(Runtime&) override;
  // The wall's leader changed: every held remote pointer is cancelled once.
  void cancel_pointers(Runtime&) override;
  bool offers(Runtime&, std::string_view what) override;
  std::int64_t relay_repeat_ms(Runtime&) override { return relay_repeat_delay_ms; }

  RemoteInput& task() { return task_; }

  // The message of a private input channel as CloudInput carries it.
  static Json cloud_message(const std::string& target, const Json& data);

 private:
  // The screen's hello on the venue network, outside a wall group.
  void hello_upkeep(Runtime&);

  RemoteInput task_;
  HelloSender hellos_;
};

}  // namespace bx_player::runtime::remote_input
