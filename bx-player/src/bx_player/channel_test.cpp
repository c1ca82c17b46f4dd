/*
 * Translates between channel test commands and JSON in both directions: it checks a command's
 * "args" and copies them into a ChannelTestArgs, writes such a value back as JSON, and builds the
 * body that reports a test's outcome. Parsing is all or nothing for the required texts, while the
 * other members fall back to empty text or a default. The functions share no state.
 */
#include "bx_player/channel_test.hpp"

#include <algorithm>

#include "bx_player/helpers.hpp"

namespace bx_player::channel_test {

core_wasm::Json report_body(const std::string& test_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats) {
  core_wasm::Json body = core_wasm::Json::object();
  body["test_id"] = test_id;
  body["device_id"] = device_id;
  body["status"] = status;
  // An absent optional leaves its key out of the body altogether; it is not written as null.
  if (reason) body["reason"] = *reason;
  if (detail) body["detail"] = runtime::clip_chars(*detail, 300);
  if (stats) body["stats"] = *stats;
  return body;
}

}  // namespace bx_player::channel_test

namespace bx_player::channel_test {

namespace {

using core_wasm::Json;

// The answer points into the command, so it is valid only while the command lives unchanged.
const Json* args_of(const Json& command) {
  if (!command.is_object()) return nullptr;
  auto it = command.find("args");
  return it != command.end() && it->is_object() ? &*it : nullptr;
}

// A text of at least one byte under the key; none otherwise.
std::optional<std::string> present(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Takes 4 to 64 letters, digits, '-' or '_': "ab-1" passes, "ab1" is too short and "ab 1" has a
// space.
bool is_id(const std::string& id) {
  if (id.size() < 4 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

std::string string_arg(const Json& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<ChannelTestArgs> ChannelTestArgs::from_command(const Json& command) {
  const Json* args = args_of(command);
  if (!args) return std::nullopt;
  ChannelTestArgs out;
  auto id = present(*args, "test_id");
  if (!id || !is_id(*id)) return std::nullopt;
  out.test_id = *id;
  auto transport = present(*args, "transport");
  if (!transport || (*transport != "hls" && *transport != "dash" && *transport != "rtsp" && *transport != "http" &&
                     *transport != "multicast"))
    return std::nullopt;
  out.transport = *transport;
  auto source = present(*args, "source_url");
  auto media = present(*args, "media_url");
  auto token = present(*args, "token");
  auto room = present(*args, "room");
  if (!source || !media || !token || !room) return std::nullopt;
  out.source_url = *source;
  out.media_url = *media;
  out.token = *token;
  out.room = *room;
  // A missing, zero, negative, fractional or text limit is ignored and the default of max_s stays;
  // a larger one is capped, so 900 becomes 600. The second branch takes positive numbers that the
  // Json value holds as signed.
  auto max = args->find("max_s");
  if (max != args->end() && max->is_number_unsigned() && max->get<std::uint64_t>() >= 1)
    out.max_s = std::min<std::uint64_t>(max->get<std::uint64_t>(), 600);
  else if (max != args->end() && max->is_number_integer() && max->get<std::int64_t>() >= 1)
    out.max_s = std::min<std::uint64_t>(static_cast<std::uint64_t>(max->get<std::int64_t>()), 600);
  // These two may be missing: they become empty text and do not refuse the command.
  out.channel_id = string_arg(*args, "channel_id");
  out.channel_name = string_arg(*args, "channel_name");
  return out;
}

Json ChannelTestArgs::to_json() const {
  return Json{{"test_id", test_id},       {"channel_id", channel_id}, {"channel_name", channel_name},
              {"source_url", source_url}, {"transport", transport},   {"room", room},
              {"media_url", media_url},   {"token", token},           {"max_s", max_s}};
}

// The id's form is not checked as in from_command, so a command refused there may still yield its
// id here: "ab" is answered, though it is too short for a test.
std::optional<std::string> test_id_of(const Json& command) {
  const Json* args = args_of(command);
  if (!args) return std::nullopt;
  return present(*args, "test_id");
}

}  // namespace bx_player::channel_test
