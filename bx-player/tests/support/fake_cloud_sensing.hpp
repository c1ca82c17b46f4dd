#pragma once
// The fake cloud's routes of a sensing computer: the publish grants of
// GET "/api/player/input-token", the frames route POST "/api/player/input-frames"
// and the area save POST "/api/player/input-calibration". Every route asks
// for the device proof in "x-bx-device-proof" and answers 403 without it,
// except that a screen given receive grants gets them from the token route
// with its session alone. With a realtime channel, the frames posted are
// delivered on their target's private channel as signed relay records.
// Errors and silence are scripted per request with FakeCloud::script.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

class FakeRealtime;

// One "send" grant; its channel is "private-bx-input-" and the target.
struct SendGrant {
  std::string sensor_id;
  std::string target;
  std::int64_t expires_in = 3600;
  std::string kid = "gk-1";
  std::string key = "c2VjcmV0LWdyYW50LWtleQ==";  // Base64
};

// One "receive" grant of a screen: the channel of the target and the relay
// key of the sensor's send grant, so that the screen can check what it reads.
struct ReceiveGrant {
  std::string device_id;
  std::string sensor_id;
  std::string target;
  std::string kid = "gk-1";
  std::string key = "c2VjcmV0LWdyYW50LWtleQ==";  // Base64
};

class FakeSensing {
 public:
  // Serves the three routes on the cloud; tokens come from `realtime` when
  // given (so its channels take them), else they are made up.
  FakeSensing(FakeCloud& cloud, std::string proof, FakeRealtime* realtime = nullptr);

  // The grants of the next input-token answers.
  void set_grants(std::vector<SendGrant> grants);
  // The grants of the screens' input-token answers ("receive"), by the asking device id.
  void set_receive_grants(std::vector<ReceiveGrant> grants);
  // Whether the calibration answer echoes the area as "target"."area" (else {"ok": true} alone),
  // and an area to answer instead of the one sent.
  void set_calibration_echo(bool echo, std::optional<Json> area = std::nullopt);
  // The bodies the frames route and the calibration route took.
  std::vector<Json> frames() const;
  // The relay records the frames route delivered on the realtime channel.
  std::size_t delivered() const;
  std::vector<Json> calibrations() const;
  // Tokens handed out so far.
  std::vector<std::string> tokens() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bx_player::testing
