/*
 * Works on two separately locked parts of an endpoint: the booth slot with its sink and hooks, and
 * the table of open streams. Messages reach a stream through its entry's sender, called with the
 * table lock held, so a sender must not take that lock itself. Closing only queues a StreamClose;
 * no function here removes an entry.
 */
#include "bx_player/sensors/sensor_http/streams.hpp"

#include <algorithm>

#include "bx_player/sensors/sensor_http/listener.hpp"

namespace bx_player::sensor_http {

void set_booth_sink(const SensorEndpoint& endpoint, BoothSink sink) {
  std::lock_guard hold(endpoint.booth->lock);
  endpoint.booth->sink = std::move(sink);
}

void set_booth_hooks(const SensorEndpoint& endpoint, BoothHooks hooks) {
  std::lock_guard hold(endpoint.booth->lock);
  endpoint.booth->hooks = std::move(hooks);
}

bool has_booth_sink(const SensorEndpoint& endpoint) {
  std::lock_guard hold(endpoint.booth->lock);
  return endpoint.booth->sink.has_value();
}

BoothHooks booth_hooks(const SensorEndpoint& endpoint) {
  std::lock_guard hold(endpoint.booth->lock);
  return endpoint.booth->hooks;
}

void forward_booth_event(const SensorEndpoint& endpoint, BoothEvent event) {
  // The sink is copied under the lock and called after its release, so a sink that itself calls
  // set_booth_sink does not deadlock.
  std::optional<BoothSink> sink;
  {
    std::lock_guard hold(endpoint.booth->lock);
    sink = endpoint.booth->sink;
  }
  if (sink && *sink) (*sink)(std::move(event));
}

bool send_to_sensor(const SensorEndpoint& endpoint, const std::string& sensor_id, const std::string& target,
                    const core_wasm::Json& message) {
  std::lock_guard hold(endpoint.streams->lock);
  const auto it = endpoint.streams->entries.find(StreamKey{sensor_id, target});
  // A stream that is open but did not agree to booth messages counts as absent here.
  if (it == endpoint.streams->entries.end() || !it->second.booth || !it->second.sender) return false;
  return it->second.sender(StreamBooth{message});
}

SensorSend sensor_sender(const SensorEndpoint& endpoint) {
  // Captures the endpoint by value, since the returned function can outlive the caller's
  // reference.
  return [endpoint](const std::string& sensor_id, const std::string& target, const core_wasm::Json& message) {
    return send_to_sensor(endpoint, sensor_id, target, message);
  };
}

void send_to_stream(const SensorEndpoint& endpoint, const std::string& target, bool open) {
  std::lock_guard hold(endpoint.streams->lock);
  for (auto& [key, entry] : endpoint.streams->entries) {
    // The map is ordered by sensor id first, so the streams of one target are scattered and the
    // whole table is walked.
    if (key.second == target && entry.sender) entry.sender(StreamSession{open});
  }
}

std::vector<StreamListing> list_streams(const SensorEndpoint& endpoint) {
  std::vector<StreamListing> out;
  std::lock_guard hold(endpoint.streams->lock);
  for (const auto& [key, entry] : endpoint.streams->entries) out.push_back({key.first, key.second, entry.id});
  return out;
}

namespace {

// pick runs under the table lock too and must not call back into these operations.
template <class Pick>
void streams_close_where(const SensorEndpoint& endpoint, std::uint16_t code, Pick pick) {
  std::lock_guard hold(endpoint.streams->lock);
  for (auto& [key, entry] : endpoint.streams->entries) {
    if (pick(key, entry) && entry.sender) entry.sender(StreamClose{code});
  }
}

}  // namespace

void close_all_streams(const SensorEndpoint& endpoint, std::uint16_t code) {
  streams_close_where(endpoint, code, [](const StreamKey&, const StreamEntry&) { return true; });
}

void close_streams_without_key(const SensorEndpoint& endpoint, std::uint16_t code,
                               const std::map<std::string, std::string>& kids) {
  // With kids {a: k2}, a stream of a opened under k1 is closed, as is any stream of b; one of a
  // under k2 stays.
  streams_close_where(endpoint, code, [&](const StreamKey& key, const StreamEntry& entry) {
    const auto it = kids.find(key.first);
    return it == kids.end() || it->second != entry.kid;
  });
}

void close_streams_off_target(const SensorEndpoint& endpoint, std::uint16_t code,
                              const std::map<std::string, std::vector<std::string>>& targets) {
  streams_close_where(endpoint, code, [&](const StreamKey& key, const StreamEntry&) {
    const auto it = targets.find(key.first);
    // A missing sensor and an empty list differ: with targets {a: []} every stream of a is closed,
    // while those of b stay.
    if (it == targets.end()) return false;
    return std::find(it->second.begin(), it->second.end(), key.second) == it->second.end();
  });
}

}  // namespace bx_player::sensor_http
