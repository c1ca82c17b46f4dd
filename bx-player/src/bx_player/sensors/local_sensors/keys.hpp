#pragma once
// The sensor keys document the service hands a screen ("sensor_keys.json"):
// the venue sensors whose readings the screen takes, their keys, their group
// keys for readings relayed between screens, and the input blocks that say
// who sends sensed input to whom. Read from either JSON form (object or array
// of the members in declaration order), checked, cleaned and written back in
// one exact compact form, members in declaration order.
//
// The secrets in here never go to a log line, a status or an error text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::local_sensors {

using core_wasm::Json;

// The key of a group of screens: relayed readings are signed with it.
struct GroupKey {
  std::string id;
  std::string kid;
  std::string secret;  // Base64 key text
  bool operator==(const GroupKey&) const = default;
};

// One value a reading may carry; "number" marks a numeric one.
struct Field {
  std::string name;
  std::string type;
  bool operator==(const Field&) const = default;
};

// A size of a target stage.
struct Canvas {
  double width = 0;
  double height = 0;
  bool operator==(const Canvas&) const = default;
};

// A screen that takes a sensing computer's input.
struct Receiver {
  std::string device_id;
  std::string stage_id;
  std::string kid;
  std::string secret;  // Base64 key text
  std::vector<std::string> urls;
  bool operator==(const Receiver&) const = default;
};

// A stage on the receiving side, with what is sensed for it.
struct TargetSenses {
  std::string stage_id;
  std::vector<std::string> senses;
  bool operator==(const TargetSenses&) const = default;
};

// A stage a sensing computer senses for.
struct SenderTarget {
  std::string stage_id;
  std::optional<std::string> name;
  std::vector<std::string> senses;
  std::optional<Json> area;
  std::optional<Json> calibration;
  std::optional<Canvas> canvas;
  Json interaction;  // null when missing
  Json presence;     // null when missing
  std::vector<Receiver> receivers;
  std::optional<GroupKey> group;
  std::vector<std::string> booths;
  bool measure = false;
  bool operator==(const SenderTarget&) const = default;
};

// The sending side of a sensing computer. "source" may hold camera
// credentials: it is never logged.
struct SenderBlock {
  std::optional<Json> source;
  std::vector<SenderTarget> targets;
  bool booth_photos = false;
  bool operator==(const SenderBlock&) const = default;
};

// The part this device plays in one sensor's input link.
struct InputBlock {
  std::string role;  // "sender", "receiver", "both"; anything else: no role
  std::vector<TargetSenses> targets;
  std::optional<SenderBlock> sender;
  bool operator==(const InputBlock&) const = default;
};

// One venue sensor.
struct SensorKey {
  std::string sensor_id;
  std::string key;
  std::string kind;
  std::string collection_id;
  std::vector<Field> fields;
  std::uint64_t keep = 20;
  std::string kid;
  std::string secret;  // Base64 key text
  bool relay = false;
  std::optional<GroupKey> group;
  std::optional<InputBlock> input;
  bool operator==(const SensorKey&) const = default;
};

// The document.
struct Keys {
  std::uint32_t v = 0;
  std::string version;
  std::string device_id;
  std::vector<SensorKey> sensors;
  bool operator==(const Keys&) const = default;
};

// Reads the document by the record rules only (no acceptance); the error text
// is the reader's and never shown.
core_wasm::Result<Keys> read_keys(const Json& value);
// Reads an input block ("input"); none for null.
core_wasm::Result<std::optional<InputBlock>> read_input_block(const Json& value);

// The compact written forms.
std::string keys_text(const Keys& keys);
std::string sensor_key_text(const SensorKey& sensor);
std::string input_block_text(const InputBlock& block);

// The document read and accepted for this screen: "v" 1, its device id, a
// non-empty version; unusable sensors and groups dropped, "keep" brought into
// 1..1000. None when it does not read or is not for this screen.
std::optional<Keys> read_sensor_keys(const Json& value, std::string_view device_id);
// Replaces the file with the document's written form, readable by this
// account only.
core_wasm::Result<void> write_sensor_keys(const std::filesystem::path& path, const Keys& keys);
// "sensor_keys.json" in the data folder.
std::filesystem::path keys_path(const std::filesystem::path& data_dir);
// Deletes "sensor_keys.json" of the data folder; any failure is ignored.
void remove_keys_file(const std::filesystem::path& data_dir);

// The first sensor of the list with that id.
const SensorKey* find_sensor(const Keys& keys, std::string_view sensor_id);
// The sensor's decoded secret; none when it does not decode or is empty.
std::optional<std::string> sensor_secret(const SensorKey& sensor);

}  // namespace bx_player::local_sensors

namespace bx_player::local_sensors {

// One sensor's record as a JSON value, and read back.
Json sensor_key_json(const SensorKey& sensor);
core_wasm::Result<SensorKey> read_sensor_key(const Json& value);

}  // namespace bx_player::local_sensors
