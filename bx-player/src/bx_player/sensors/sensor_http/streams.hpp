#pragma once
// The endpoint's open input streams: what a stream hands the runtime (its
// verified frames, its opening and its end), what other parts of the screen
// queue to a stream (closes, session notices, booth messages), the table of
// open streams by sensor and target, and the operations on it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/wire/frames.hpp"
#include "bx_player/booth/camera/booth_link.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::sensor_http {

struct SensorEndpoint;

// ---- What a stream hands the runtime ----

// A frame that passed its MAC, its reading, its pointer budget and the
// sequence rules; `lag_ms` is how late it arrived by the screen's clock.
struct StreamFrameInput {
  input_stream::StreamFrame frame;
  std::string sensor_id;
  std::string target;
  std::uint64_t id = 0;
  std::int64_t lag_ms = 0;
};
// A stream was admitted and switched (sent before its first frame).
struct StreamOpened {
  std::string sensor_id;
  std::string target;
  std::uint64_t id = 0;
};
// A stream ended (its last message; a replaced stream sends its own).
struct StreamClosed {
  std::string sensor_id;
  std::string target;
  std::uint64_t id = 0;
};
// A class rather than an alias, so that the runtime's events can name it.
struct StreamInput : std::variant<StreamFrameInput, StreamOpened, StreamClosed> {
  using variant::variant;
};

// Takes stream input to the runtime's main loop without blocking; called
// from the endpoint's threads. An empty sink drops everything.
using InputSink = std::function<void(StreamInput)>;

// ---- What is queued to a stream ----

// Close the stream with this WebSocket close code.
struct StreamClose {
  std::uint16_t code = 1000;
};
// Tell the device whether the stage takes its input now.
struct StreamSession {
  bool open = false;
};
// A booth message of the screen (a JSON object with its "t"); sent only on
// a booth-capable stream.
struct StreamBooth {
  core_wasm::Json message;
};
using Outgoing = std::variant<StreamClose, StreamSession, StreamBooth>;

// Queues a message to its stream without blocking; false once the stream
// has ended.
using OutgoingSender = std::function<bool(Outgoing)>;

// One open input stream in the table.
struct StreamEntry {
  OutgoingSender sender;
  std::string kid;
  std::uint64_t id = 0;
  bool booth = false;
};

using StreamKey = std::pair<std::string, std::string>;  // sensor id, target

// The table of open streams behind its own lock. At most `max_streams`
// keys are admitted; a stream of a key already held replaces the old one.
struct StreamTable {
  static constexpr std::size_t max_streams = 16;
  std::mutex lock;
  std::map<StreamKey, StreamEntry> entries;
};

// The booth sink and the booth readers behind their own lock.
struct BoothSlot {
  std::mutex lock;
  std::optional<BoothSink> sink;
  BoothHooks hooks;
};

// (sensor id, target, stream id) of one open stream.
struct StreamListing {
  std::string sensor_id;
  std::string target;
  std::uint64_t id = 0;
  bool operator==(const StreamListing&) const = default;
};

// ---- Operations ----

// Fills the booth sink: the screen runs a booth, streams may agree "booth".
void set_booth_sink(const SensorEndpoint& endpoint, BoothSink sink);
// Plugs in the booth message and preview readers.
void set_booth_hooks(const SensorEndpoint& endpoint, BoothHooks hooks);
bool has_booth_sink(const SensorEndpoint& endpoint);
BoothHooks booth_hooks(const SensorEndpoint& endpoint);
// Hands the event to the booth sink, if there is one (called without the lock held).
void forward_booth_event(const SensorEndpoint& endpoint, BoothEvent event);

// Writes the message (a JSON object) as one MAC'd text frame on the open
// booth-capable stream of the sensor and target: true when the stream took
// it; false without such a stream.
bool send_to_sensor(const SensorEndpoint& endpoint, const std::string& sensor_id, const std::string& target,
                    const core_wasm::Json& message);
// `send_to_sensor` bound to an endpoint, for the booth's remote camera command.
using SensorSend = std::function<bool(const std::string& sensor_id, const std::string& target,
                                      const core_wasm::Json& message)>;
SensorSend sensor_sender(const SensorEndpoint& endpoint);

// Queues a session notice on every stream of the target.
void send_to_stream(const SensorEndpoint& endpoint, const std::string& target, bool open);
// Every open stream, in (sensor id, target) order.
std::vector<StreamListing> list_streams(const SensorEndpoint& endpoint);
// Closes every stream with the code (4409: another screen of the wall takes input).
void close_all_streams(const SensorEndpoint& endpoint, std::uint16_t code);
// Closes every stream whose sensor is not in `kids` or holds another key id
// there (4401); an empty map closes all.
void close_streams_without_key(const SensorEndpoint& endpoint, std::uint16_t code,
                               const std::map<std::string, std::string>& kids);
// Closes every stream whose sensor is in `targets` while its target is not
// in that sensor's list (4403); sensors not named are left alone.
void close_streams_off_target(const SensorEndpoint& endpoint, std::uint16_t code,
                              const std::map<std::string, std::vector<std::string>>& targets);

}  // namespace bx_player::sensor_http
