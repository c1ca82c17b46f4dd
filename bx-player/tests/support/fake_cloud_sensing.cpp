/*
 * Plays the cloud for a sensing computer: it hands out channel tokens, takes posted frames and
 * calibrations, and records what it took for the test to read. The token route and the frames
 * route work from the same list of send grants, so a frame is relayed only if a grant names its
 * sensor and target. With a FakeRealtime, tokens are registered there and frames travel on to its
 * subscribers; without one, tokens are plain counters and frames are just recorded. The handlers
 * share the state by pointer, and its mutex guards whatever changes after construction.
 */
#include "support/fake_cloud_sensing.hpp"

#include "bx_player/sensors/input_stream/relay.hpp"
#include "support/fake_realtime.hpp"

namespace bx_player::testing {

struct FakeSensing::State {
  std::string proof;
  FakeRealtime* realtime = nullptr;
  mutable std::mutex mutex;
  std::vector<SendGrant> grants;
  std::vector<ReceiveGrant> receive;
  std::size_t delivered = 0;
  bool echo = true;
  std::optional<Json> echo_area;
  std::vector<Json> frames;
  std::vector<Json> calibrations;
  std::vector<std::string> tokens;
  std::uint64_t made = 0;

  bool proof_ok(const Recorded& request) const { return request.header("x-bx-device-proof") == proof; }
};

namespace {
Reply sensing_no_proof() { return Reply::error(403, "proof_required", "This route needs the device proof."); }
}  // namespace

FakeSensing::FakeSensing(FakeCloud& cloud, std::string proof, FakeRealtime* realtime)
    : state_(std::make_shared<State>()) {
  state_->proof = std::move(proof);
  // Proof and realtime pointer are set before the routes exist and never change afterwards, which
  // is why the handlers read them without the mutex. The realtime fake is not owned here and must
  // outlive the requests that use it.
  state_->realtime = realtime;
  auto state = state_;
  cloud.route("GET", "/api/player/input-token", [state](const Recorded& request) {
    const std::string device = request.param("device_id").value_or("");
    std::vector<SendGrant> grants;
    std::vector<ReceiveGrant> receive_grants;
    {
      std::lock_guard lock(state->mutex);
      // The grants are copied so that the mutex is free again while tokens are made: the token
      // step below locks it anew, and a std::mutex cannot be locked twice by one thread.
      grants = state->grants;
      for (const auto& g : state->receive)
        if (g.device_id == device) receive_grants.push_back(g);
    }
    // A screen reads its channels with its session; a sensing computer publishes with its proof.
    Json receive = Json::array();
    for (const auto& g : receive_grants) {
      const std::string channel = "private-bx-input-" + g.target;
      // Receive tokens are not added to the list behind tokens(), which holds send tokens alone.
      std::string token = state->realtime != nullptr ? state->realtime->grant(channel) : "tok-r-" + g.target;
      receive.push_back(Json{{"sensor_id", g.sensor_id}, {"target", g.target}, {"channel", channel},
                             {"token", std::move(token)}, {"kid", g.kid}, {"key", g.key}});
    }
    // The proof is checked only after the receive grants are gathered, because a screen without
    // proof still gets its answer when it has at least one grant. With proof, both lists can come
    // back in one answer.
    if (!state->proof_ok(request)) {
      if (receive.empty()) return sensing_no_proof();
      return Reply::json(Json{{"receive", std::move(receive)}});
    }
    Json send = Json::array();
    for (const auto& g : grants) {
      const std::string channel = "private-bx-input-" + g.target;
      std::string token;
      if (state->realtime != nullptr) token = state->realtime->grant(channel);
      else {
        std::lock_guard lock(state->mutex);
        // The counter runs across requests: two grants asked for twice give "tok-1" and "tok-2",
        // then "tok-3" and "tok-4".
        token = "tok-" + std::to_string(++state->made);
      }
      {
        std::lock_guard lock(state->mutex);
        state->tokens.push_back(token);
      }
      send.push_back(Json{{"sensor_id", g.sensor_id}, {"target", g.target}, {"channel", channel}, {"token", token},
                          {"kid", g.kid}, {"key", g.key}, {"expires_in", g.expires_in}});
    }
    Json answer{{"send", std::move(send)}};
    if (!receive.empty()) answer["receive"] = std::move(receive);
    return Reply::json(answer);
  });
  cloud.route("POST", "/api/player/input-frames", [state](const Recorded& request) {
    if (!state->proof_ok(request)) return sensing_no_proof();
    const Json body = request.json();
    std::optional<SendGrant> grant;
    {
      std::lock_guard lock(state->mutex);
      // Recorded before the grant is looked up, so frames() also shows bodies that match no grant
      // or hold no usable frames; those are answered with "ok" too.
      state->frames.push_back(body);
      const std::string sensor = body.is_object() ? body.value("sensor_id", "") : "";
      const std::string target = body.is_object() ? body.value("target", "") : "";
      for (const auto& g : state->grants)
        if (g.sensor_id == sensor && g.target == target) grant = g;
    }
    // The service hands every frame on to the screens that read the target's
    // channel, signed with the relay key of the sensor's grant.
    if (state->realtime != nullptr && grant && body.contains("frames") && body["frames"].is_array()) {
      std::size_t sent = 0;
      for (const auto& frame : body["frames"]) {
        if (!frame.is_string()) continue;
        auto record = bx_player::input_stream::relay_frame_json(grant->sensor_id, grant->target,
                                                                frame.get<std::string>(), grant->kid, grant->key);
        // A frame that yields no record is skipped and not counted: three frames of which one
        // fails raise the count by 2.
        if (!record) continue;
        // This only queues the record on the realtime fake's own thread, so the count tells how
        // many records were handed over, whether or not anyone is subscribed.
        state->realtime->deliver("private-bx-input-" + grant->target, *record);
        ++sent;
      }
      std::lock_guard lock(state->mutex);
      state->delivered += sent;
    }
    return Reply::json(Json{{"ok", true}});
  });
  cloud.route("POST", "/api/player/input-calibration", [state](const Recorded& request) {
    if (!state->proof_ok(request)) return sensing_no_proof();
    Json body = request.json();
    std::lock_guard lock(state->mutex);
    state->calibrations.push_back(body);
    if (!state->echo) return Reply::json(Json{{"ok", true}});
    // An area set by the test wins over the one sent; with neither, the answer carries a null
    // area.
    Json area = state->echo_area ? *state->echo_area : body.value("area", Json());
    return Reply::json(Json{{"ok", true}, {"target", {{"area", std::move(area)}, {"stage_id", body.value("target", "")}}}});
  });
}

void FakeSensing::set_grants(std::vector<SendGrant> grants) {
  std::lock_guard lock(state_->mutex);
  state_->grants = std::move(grants);
}

void FakeSensing::set_receive_grants(std::vector<ReceiveGrant> grants) {
  std::lock_guard lock(state_->mutex);
  state_->receive = std::move(grants);
}

std::size_t FakeSensing::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

void FakeSensing::set_calibration_echo(bool echo, std::optional<Json> area) {
  std::lock_guard lock(state_->mutex);
  state_->echo = echo;
  state_->echo_area = std::move(area);
}

std::vector<Json> FakeSensing::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<Json> FakeSensing::calibrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->calibrations;
}

std::vector<std::string> FakeSensing::tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens;
}

}  // namespace bx_player::testing
