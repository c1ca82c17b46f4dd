/*
 * Turns the sensor keys document from JSON into records and back, and decides which of its sensors
 * this screen can use. The Spec records give the shared reader the member names, their order and
 * which are required; the JSON builders after them write the same names in the same order, so a
 * new struct member has to be added in both places. A document meant for use goes through
 * read_sensor_keys, which reads by those records and then checks and cleans, while read_keys stops
 * after the reading. Secrets stay Base64 text in the records and are decoded only to check them or
 * hand them out.
 */
#include "bx_player/sensors/local_sensors/keys.hpp"

#include <system_error>
#include <tuple>

#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/reader.hpp"

namespace core_wasm::reader {

namespace ls = bx_player::local_sensors;

// The order of the entries matters here and in the records below: the array form is matched by
// position, so swapping two entries would put one value into the other's member. An entry made
// with required must be present, one made with field may be missing.
template <>
struct Spec<ls::GroupKey> {
  static constexpr std::string_view name = "GroupKey";
  static constexpr auto fields = std::tuple{required("id", &ls::GroupKey::id), required("kid", &ls::GroupKey::kid),
                                            required("secret", &ls::GroupKey::secret)};
};
template <>
struct Spec<ls::Field> {
  static constexpr std::string_view name = "Field";
  static constexpr auto fields = std::tuple{required("name", &ls::Field::name), field("type", &ls::Field::type)};
};
template <>
struct Spec<ls::Canvas> {
  static constexpr std::string_view name = "Canvas";
  static constexpr auto fields = std::tuple{field("width", &ls::Canvas::width), field("height", &ls::Canvas::height)};
};
template <>
struct Spec<ls::Receiver> {
  static constexpr std::string_view name = "Receiver";
  static constexpr auto fields =
      std::tuple{required("device_id", &ls::Receiver::device_id), field("stage_id", &ls::Receiver::stage_id),
                 field("kid", &ls::Receiver::kid), field("secret", &ls::Receiver::secret),
                 field("urls", &ls::Receiver::urls)};
};
template <>
struct Spec<ls::TargetSenses> {
  static constexpr std::string_view name = "TargetSenses";
  static constexpr auto fields =
      std::tuple{required("stage_id", &ls::TargetSenses::stage_id), field("senses", &ls::TargetSenses::senses)};
};
template <>
struct Spec<ls::SenderTarget> {
  static constexpr std::string_view name = "SenderTarget";
  static constexpr auto fields = std::tuple{
      required("stage_id", &ls::SenderTarget::stage_id), field("name", &ls::SenderTarget::name),
      field("senses", &ls::SenderTarget::senses),        field("area", &ls::SenderTarget::area),
      field("calibration", &ls::SenderTarget::calibration), field("canvas", &ls::SenderTarget::canvas),
      field("interaction", &ls::SenderTarget::interaction), field("presence", &ls::SenderTarget::presence),
      field("receivers", &ls::SenderTarget::receivers),  field("group", &ls::SenderTarget::group),
      field("booths", &ls::SenderTarget::booths),        field("measure", &ls::SenderTarget::measure)};
};
template <>
struct Spec<ls::SenderBlock> {
  static constexpr std::string_view name = "SenderBlock";
  static constexpr auto fields =
      std::tuple{field("source", &ls::SenderBlock::source), field("targets", &ls::SenderBlock::targets),
                 field("booth_photos", &ls::SenderBlock::booth_photos)};
};
template <>
struct Spec<ls::InputBlock> {
  static constexpr std::string_view name = "InputBlock";
  static constexpr auto fields = std::tuple{field("role", &ls::InputBlock::role),
                                            field("targets", &ls::InputBlock::targets),
                                            field("sender", &ls::InputBlock::sender)};
};
// The record sets no 1..1000 bound on keep; read_sensor_keys applies it later. A sensor read
// through read_sensor_key alone can therefore still hold 0 or 5000.
template <>
struct Spec<ls::SensorKey> {
  static constexpr std::string_view name = "SensorKey";
  static constexpr auto fields = std::tuple{
      required("sensor_id", &ls::SensorKey::sensor_id), required("key", &ls::SensorKey::key),
      required("kind", &ls::SensorKey::kind),           required("collection_id", &ls::SensorKey::collection_id),
      field("fields", &ls::SensorKey::fields),          field("keep", &ls::SensorKey::keep, u64),
      required("kid", &ls::SensorKey::kid),             required("secret", &ls::SensorKey::secret),
      field("relay", &ls::SensorKey::relay),            field("group", &ls::SensorKey::group),
      field("input", &ls::SensorKey::input)};
};
// A document without "sensors" still reads, as a screen may have none. Whether "v" holds the right
// number is not settled here but in read_sensor_keys.
template <>
struct Spec<ls::Keys> {
  static constexpr std::string_view name = "Keys";
  static constexpr auto fields =
      std::tuple{field("v", &ls::Keys::v, u32), required("version", &ls::Keys::version),
                 required("device_id", &ls::Keys::device_id), field("sensors", &ls::Keys::sensors)};
};

}  // namespace core_wasm::reader

namespace bx_player::local_sensors {

namespace {

using core_wasm::OrderedJson;

// Starts from an explicit array so that an empty list is written as []; a default-built value
// would come out as null.
OrderedJson keys_texts_json(const std::vector<std::string>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// A value taken whole: objects keep the byte order they are held in.
OrderedJson keys_any_json(const Json& j) { return OrderedJson(j); }

// A missing value is written as null and not left out, so the member still appears in the text.
OrderedJson keys_opt_json(const std::optional<Json>& j) { return j ? keys_any_json(*j) : OrderedJson(nullptr); }

// The result holds the secret in its Base64 form, and so does everything built from it: it may go
// to the keys file but not into a log line.
OrderedJson keys_group_json(const std::optional<GroupKey>& g) {
  if (!g) return nullptr;
  OrderedJson o = OrderedJson::object();
  o["id"] = g->id;
  o["kid"] = g->kid;
  o["secret"] = g->secret;
  return o;
}

// Both sizes are doubles, so a width of 1920 is written as 1920.0.
OrderedJson keys_canvas_json(const std::optional<Canvas>& c) {
  if (!c) return nullptr;
  OrderedJson o = OrderedJson::object();
  o["width"] = c->width;
  o["height"] = c->height;
  return o;
}

OrderedJson keys_receiver_json(const Receiver& r) {
  OrderedJson o = OrderedJson::object();
  o["device_id"] = r.device_id;
  o["stage_id"] = r.stage_id;
  o["kid"] = r.kid;
  o["secret"] = r.secret;
  o["urls"] = keys_texts_json(r.urls);
  return o;
}

OrderedJson keys_sender_target_json(const SenderTarget& t) {
  OrderedJson o = OrderedJson::object();
  o["stage_id"] = t.stage_id;
  // The name is left out when there is none, while the optional members below are written as null.
  // Treating them alike would change the exact written form.
  if (t.name) o["name"] = *t.name;
  o["senses"] = keys_texts_json(t.senses);
  o["area"] = keys_opt_json(t.area);
  o["calibration"] = keys_opt_json(t.calibration);
  o["canvas"] = keys_canvas_json(t.canvas);
  o["interaction"] = keys_any_json(t.interaction);
  o["presence"] = keys_any_json(t.presence);
  OrderedJson receivers = OrderedJson::array();
  for (const auto& r : t.receivers) receivers.push_back(keys_receiver_json(r));
  o["receivers"] = std::move(receivers);
  o["group"] = keys_group_json(t.group);
  o["booths"] = keys_texts_json(t.booths);
  o["measure"] = t.measure;
  return o;
}

// The block's own targets carry just a stage and its senses; the full targets, with receivers and
// their secrets, sit under "sender".
OrderedJson keys_input_block_json(const InputBlock& b) {
  OrderedJson o = OrderedJson::object();
  o["role"] = b.role;
  OrderedJson targets = OrderedJson::array();
  for (const auto& t : b.targets) {
    OrderedJson e = OrderedJson::object();
    e["stage_id"] = t.stage_id;
    e["senses"] = keys_texts_json(t.senses);
    targets.push_back(std::move(e));
  }
  o["targets"] = std::move(targets);
  if (b.sender) {
    OrderedJson s = OrderedJson::object();
    s["source"] = keys_opt_json(b.sender->source);
    OrderedJson st = OrderedJson::array();
    for (const auto& t : b.sender->targets) st.push_back(keys_sender_target_json(t));
    s["targets"] = std::move(st);
    s["booth_photos"] = b.sender->booth_photos;
    o["sender"] = std::move(s);
  } else {
    o["sender"] = nullptr;
  }
  return o;
}

OrderedJson keys_sensor_json(const SensorKey& k) {
  OrderedJson o = OrderedJson::object();
  o["sensor_id"] = k.sensor_id;
  o["key"] = k.key;
  o["kind"] = k.kind;
  o["collection_id"] = k.collection_id;
  OrderedJson fields = OrderedJson::array();
  for (const auto& f : k.fields) {
    OrderedJson e = OrderedJson::object();
    e["name"] = f.name;
    e["type"] = f.type;
    fields.push_back(std::move(e));
  }
  o["fields"] = std::move(fields);
  o["keep"] = k.keep;
  o["kid"] = k.kid;
  o["secret"] = k.secret;
  o["relay"] = k.relay;
  o["group"] = keys_group_json(k.group);
  // A sensor without an input block has no "input" member at all, whereas a missing group is
  // written as null above.
  if (k.input) o["input"] = keys_input_block_json(*k.input);
  return o;
}

// An indent of -1 puts everything on one line. The replace handler writes U+FFFD for bytes that
// are not valid UTF-8, where the default handler would throw out of the writing functions.
std::string keys_compact(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// A text that decodes to zero bytes counts as unusable too, since an empty key would let anyone
// compute the same signature.
bool keys_usable_secret(const std::string& text) {
  auto bytes = bx_player::decode_key(text);
  return bytes && !bytes->empty();
}

}  // namespace

core_wasm::Result<Keys> read_keys(const Json& value) {
  return core_wasm::reader::read_result([&] { return core_wasm::reader::read<Keys>(value); });
}

// Null is valid input and gives a successful result holding no block, so a caller checks twice:
// first for an error, then for the block.
core_wasm::Result<std::optional<InputBlock>> read_input_block(const Json& value) {
  return core_wasm::reader::read_result(
      [&] {
        // The reader works on a copy, so the caller's value stays as it was.
        Json copy = value;
        return core_wasm::reader::optional(core_wasm::reader::record<InputBlock>())(copy);
      });
}

// The order of the assignments is the order in the text, because OrderedJson keeps insertion
// order. Equal documents therefore give the same text.
std::string keys_text(const Keys& keys) {
  OrderedJson o = OrderedJson::object();
  o["v"] = keys.v;
  o["version"] = keys.version;
  o["device_id"] = keys.device_id;
  OrderedJson sensors = OrderedJson::array();
  for (const auto& s : keys.sensors) sensors.push_back(keys_sensor_json(s));
  o["sensors"] = std::move(sensors);
  return keys_compact(o);
}

std::string sensor_key_text(const SensorKey& sensor) { return keys_compact(keys_sensor_json(sensor)); }

std::string input_block_text(const InputBlock& block) { return keys_compact(keys_input_block_json(block)); }

// Faults are handled at two levels: one in the document as a whole gives none, while a fault in a
// single sensor's ids or secret costs only that sensor. A list whose sensors are all dropped is
// still a valid document with an empty list.
std::optional<Keys> read_sensor_keys(const Json& value, std::string_view device_id) {
  auto read = read_keys(value);
  if (!read) return std::nullopt;
  Keys keys = std::move(*read);
  if (keys.v != 1 || keys.device_id != device_id || keys.version.empty()) return std::nullopt;
  std::vector<SensorKey> kept;
  kept.reserve(keys.sensors.size());
  for (auto& s : keys.sensors) {
    // These checks catch members that are present but empty, which the required entries of the
    // record do not rule out by themselves.
    if (s.sensor_id.empty() || s.kid.empty() || s.collection_id.empty() || !keys_usable_secret(s.secret)) continue;
    // Clamped and not refused: 0 becomes 1, 5000 becomes 1000, and 20 stays.
    if (s.keep == 0) s.keep = 1;
    if (s.keep > 1000) s.keep = 1000;
    // A bad group key removes just the group. The sensor stays, with its own key, but has no group
    // key for relayed readings.
    if (s.group && (s.group->id.empty() || s.group->kid.empty() || !keys_usable_secret(s.group->secret)))
      s.group.reset();
    kept.push_back(std::move(s));
  }
  // The old list now holds moved-from and skipped entries, so it has to be replaced before the
  // keys are returned.
  keys.sensors = std::move(kept);
  return keys;
}

// Writes the keys as given; the checks of read_sensor_keys are not run again here.
core_wasm::Result<void> write_sensor_keys(const std::filesystem::path& path, const Keys& keys) {
  return store::write_atomic_b(path, keys_text(keys));
}

std::filesystem::path keys_path(const std::filesystem::path& data_dir) { return data_dir / "sensor_keys.json"; }

// With the error_code overload a failed removal does not throw, and a file that is already gone is
// no error.
void remove_keys_file(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(keys_path(data_dir), ec);
}

// The pointer leads into the list of the given keys: it is valid only while that list lives and is
// not changed. With a doubled id the earlier sensor wins.
const SensorKey* find_sensor(const Keys& keys, std::string_view sensor_id) {
  for (const auto& s : keys.sensors)
    if (s.sensor_id == sensor_id) return &s;
  return nullptr;
}

// Applies the same test as keys_usable_secret, so a sensor kept by read_sensor_keys gets its
// secret here. One read by other ways may get none.
std::optional<std::string> sensor_secret(const SensorKey& sensor) {
  auto bytes = bx_player::decode_key(sensor.secret);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace bx_player::local_sensors

namespace bx_player::local_sensors {

// Built by the same function as the written text, so both forms have the same members, the secret
// included.
Json sensor_key_json(const SensorKey& sensor) { return Json(keys_sensor_json(sensor)); }

// Reads by the record only: empty ids, an undecodable secret or a keep outside the range are not
// caught here.
core_wasm::Result<SensorKey> read_sensor_key(const Json& value) {
  return core_wasm::reader::read_result([&] { return core_wasm::reader::read<SensorKey>(value); });
}

}  // namespace bx_player::local_sensors
