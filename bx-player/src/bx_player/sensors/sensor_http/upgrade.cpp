/*
 * Turns the held sensor keys into the facts an upgrade is judged by, and into the closes that
 * follow a key change. Both apply the same receiver test: a role of "receiver" or "both" with at
 * least one target. route_upgrade changes the nonce memory before and after the judgement, so the
 * caller must hold the state's lock throughout.
 */
#include "bx_player/sensors/sensor_http/upgrade.hpp"

namespace bx_player::sensor_http {

std::vector<input_stream::InputSensorEntry> input_senders(const local_sensors::AdmissionState& state) {
  std::vector<input_stream::InputSensorEntry> out;
  if (!state.keys) return out;
  for (const auto& key : state.keys->sensors) {
    if (!key.input || (key.input->role != "receiver" && key.input->role != "both") || key.input->targets.empty())
      continue;
    input_stream::InputSensorEntry entry{key.sensor_id, key.kid, key.secret, {}};
    for (const auto& t : key.input->targets) entry.targets.push_back(t.stage_id);
    out.push_back(std::move(entry));
  }
  return out;
}

void close_streams_for_keys(const SensorEndpoint& endpoint, const std::optional<local_sensors::Keys>& keys) {
  std::map<std::string, std::string> kids;
  std::map<std::string, std::vector<std::string>> targets;
  if (keys) {
    for (const auto& key : keys->sensors) {
      kids[key.sensor_id] = key.kid;
      // Creates the list even for a key that is no receiver: the empty list makes
      // close_streams_off_target close that sensor's streams, where a missing one would spare
      // them.
      auto& list = targets[key.sensor_id];
      if (key.input && (key.input->role == "receiver" || key.input->role == "both")) {
        for (const auto& t : key.input->targets) list.push_back(t.stage_id);
      }
    }
  }
  // Runs first so that a stream failing both checks is queued 4401 ahead of 4403.
  close_streams_without_key(endpoint, 4401, kids);
  close_streams_off_target(endpoint, 4403, targets);
}

std::variant<input_stream::Admitted, Refusal> route_upgrade(local_sensors::AdmissionState& state,
                                                            const input_stream::UpgradeRequest& request,
                                                            const std::vector<std::string>& hosts,
                                                            const std::vector<std::string>& caps, std::int64_t now_ms,
                                                            std::int64_t mono_ms, const std::optional<InputView>& view) {
  // The nonce memory runs on mono_ms, while the check gets now_ms.
  state.nonces.prune(mono_ms);
  const input_stream::NonceCache seen = state.nonces;
  input_stream::AdmissionView facts;
  facts.device_id = state.keys ? state.keys->device_id : std::string();
  facts.hosts = hosts;
  facts.caps = caps;
  facts.sensors = input_senders(state);
  if (view) facts.wall = input_stream::WallRole{view->leads, view->leader_url};
  facts.now_ms = now_ms;
  facts.nonces = &seen;
  auto outcome = input_stream::admit_upgrade(request, facts);
  if (auto* admitted = std::get_if<input_stream::Admitted>(&outcome)) {
    state.nonces.insert(admitted->nonce, mono_ms);
  } else if (input_stream::refusal_takes_nonce(std::get<Refusal>(outcome)) && request.has_header("x-bx-nonce")) {
    state.nonces.insert(request.header("x-bx-nonce"), mono_ms);
  }
  return outcome;
}

}  // namespace bx_player::sensor_http
