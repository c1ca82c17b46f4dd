/*
 * Reads and writes the JSON records of the remote camera link. Both frame readers start with
 * booth_object, which checks size, syntax and "t"; they then choose the message type by "t" and
 * fetch its fields with helpers that throw BoothFieldError at the first broken rule. The command
 * readers use the same helpers on an "args" object that is already parsed. The exception stays
 * inside this code: readers turn it into "invalid" or an empty optional. The writers put down the
 * values they are given without checking them.
 */
#include "bx_player/booth/camera/messages.hpp"

#include <algorithm>
#include <array>

#include "bx_player/wire/frames.hpp"

namespace bx_player::booth_camera {

namespace {

using core_wasm::Result;

// A field that failed its rule: the reader gives "invalid".
struct BoothFieldError {};

// True for empty text, so each rule that uses it must also test the length.
bool booth_all_of(std::string_view s, bool (*ok)(char)) { return std::all_of(s.begin(), s.end(), ok); }

// The reference points into `o`, which must outlive it.
const Json& booth_member(const Json& o, std::string_view key) {
  const Json* v = input_stream::member(o, key);
  if (v == nullptr) throw BoothFieldError{};
  return *v;
}

// A text member that passes the rule.
std::string booth_text(const Json& o, std::string_view key, bool (*rule)(std::string_view)) {
  const Json& v = booth_member(o, key);
  // The type test must come first: get_ref throws a JSON type error on a non-text value, and the
  // readers catch only BoothFieldError.
  if (!v.is_string() || !rule(v.get_ref<const std::string&>())) throw BoothFieldError{};
  return v.get<std::string>();
}

// Takes only JSON true or false; 0, 1 or "true" fail.
bool booth_flag(const Json& o, std::string_view key) {
  const Json& v = booth_member(o, key);
  if (!v.is_boolean()) throw BoothFieldError{};
  return v.get<bool>();
}

std::int64_t booth_moment(const Json& o, std::string_view key) {
  auto m = moment(&booth_member(o, key));
  if (!m) throw BoothFieldError{};
  return *m;
}

// A text member equal to one of the listed values.
template <std::size_t N>
std::string booth_word(const Json& o, std::string_view key, const std::array<std::string_view, N>& words) {
  const Json& v = booth_member(o, key);
  if (!v.is_string() || std::find(words.begin(), words.end(), v.get_ref<const std::string&>()) == words.end())
    throw BoothFieldError{};
  return v.get<std::string>();
}

// An optional "reason": absent gives none; present, it must pass the rule and,
// with a list, be one of it.
template <std::size_t N>
std::optional<std::string> booth_reason(const Json& o, const std::array<std::string_view, N>* listed) {
  const Json* v = input_stream::member(o, "reason");
  if (v == nullptr) return std::nullopt;
  if (!v->is_string() || !is_reason(v->get_ref<const std::string&>())) throw BoothFieldError{};
  // The list depends on the message: "too_many" passes is_reason and is fine in a preview state,
  // but fails in an ack because ack_reasons lacks it.
  if (listed != nullptr && std::find(listed->begin(), listed->end(), v->get_ref<const std::string&>()) == listed->end())
    throw BoothFieldError{};
  return v->get<std::string>();
}

constexpr std::array<std::string_view, 3> ack_statuses{"accepted", "busy", "refused"};
constexpr std::array<std::string_view, 4> ack_reasons{"photos_off", "not_target", "too_late", "no_camera"};
constexpr std::array<std::string_view, 2> shot_statuses{"uploaded", "failed"};
constexpr std::array<std::string_view, 5> preview_reasons{"photos_off", "no_camera", "too_many", "lapsed",
                                                          "not_target"};

// The message object and its "t", or the error of the first two steps.
Result<Json> booth_object(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parse. Exactly 1024 bytes still pass;
  // 1025 give "too_large".
  if (text.size() > max_message_bytes) return Result<Json>::failure("too_large");
  auto parsed = core_wasm::parse_json(text);
  if (!parsed || !parsed->is_object()) return Result<Json>::failure("invalid");
  const Json* t = input_stream::member(*parsed, "t");
  // The readers rely on this: they fetch "t" as text outside their try block.
  if (t == nullptr || !t->is_string()) return Result<Json>::failure("invalid");
  return std::move(parsed).value();
}

}  // namespace

bool is_shot_id(std::string_view s) {
  return s.size() == 32 && booth_all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_shot_token(std::string_view s) {
  return s.size() == 43 && booth_all_of(s, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool is_booth_id(std::string_view s) {
  return !s.empty() && s.size() <= 128 && booth_all_of(s, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_';
         });
}

bool is_reason(std::string_view s) {
  return !s.empty() && s.size() <= 32 && booth_all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::optional<std::int64_t> moment(const Json* v) { return input_stream::whole_number_at_least(v, 1); }

// Looks only at "t" and applies no size limit, so a booth message of 2000 bytes is still
// recognised here and then gets "too_large" from its reader. An unknown type such as "booth_x" is
// also recognised, and its reader answers "invalid".
bool is_booth_message(std::string_view text) {
  auto parsed = core_wasm::parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const Json* t = input_stream::member(*parsed, "t");
  if (t == nullptr || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return s.size() >= 6 && s.starts_with("booth_");
}

core_wasm::Result<ScreenMessage> parse_screen_message(std::string_view text) {
  auto o = booth_object(text);
  if (!o) return Result<ScreenMessage>::failure(o.error());
  // Refers into `o`, so `o` must stay alive and unchanged while the type is compared.
  const auto& t = o->at("t").get_ref<const std::string&>();
  try {
    if (t == "booth_preview") {
      ScreenMessage::Preview p;
      p.on = booth_flag(*o, "on");
      p.booth = booth_text(*o, "booth", is_booth_id);
      return ScreenMessage{p};
    }
    if (t == "booth_shoot") {
      ScreenMessage::Shoot s;
      s.shot = booth_text(*o, "shot", is_shot_id);
      s.token = booth_text(*o, "token", is_shot_token);
      s.shoot_at = booth_moment(*o, "shoot_at");
      s.expires_at = booth_moment(*o, "expires_at");
      s.booth = booth_text(*o, "booth", is_booth_id);
      return ScreenMessage{s};
    }
    if (t == "booth_cancel") return ScreenMessage{ScreenMessage::Cancel{booth_text(*o, "shot", is_shot_id)}};
  } catch (const BoothFieldError&) {
  }
  // Reached both for an unknown "t" and after a caught field error, so the two look the same to
  // the caller. Members that no rule asks for are ignored.
  return Result<ScreenMessage>::failure("invalid");
}

// Accepts only the camera's own message types: a screen message such as "booth_shoot" gives
// "invalid" here, even with all its fields in order.
core_wasm::Result<CameraMessage> parse_camera_message(std::string_view text) {
  auto o = booth_object(text);
  if (!o) return Result<CameraMessage>::failure(o.error());
  const auto& t = o->at("t").get_ref<const std::string&>();
  try {
    if (t == "booth_ack") {
      CameraMessage::Ack a;
      a.shot = booth_text(*o, "shot", is_shot_id);
      a.status = booth_word(*o, "status", ack_statuses);
      a.reason = booth_reason(*o, &ack_reasons);
      return CameraMessage{a};
    }
    if (t == "booth_shot") {
      CameraMessage::Shot s;
      s.shot = booth_text(*o, "shot", is_shot_id);
      s.status = booth_word(*o, "status", shot_statuses);
      // A null list lets any word of the reason rule pass: "disk_full" is accepted, "Disk full" is
      // not. The size 1 is written out because it can't be deduced from nullptr, and it has no
      // other effect.
      s.reason = booth_reason<1>(*o, nullptr);
      return CameraMessage{s};
    }
    if (t == "booth_preview_state") {
      CameraMessage::PreviewState p;
      p.booth = booth_text(*o, "booth", is_booth_id);
      p.on = booth_flag(*o, "on");
      p.reason = booth_reason(*o, &preview_reasons);
      return CameraMessage{p};
    }
  } catch (const BoothFieldError&) {
  }
  return Result<CameraMessage>::failure("invalid");
}

Json screen_message_json(const ScreenMessage& message) {
  if (const auto* p = std::get_if<ScreenMessage::Preview>(&message.v))
    return core_wasm::json_object("t", "booth_preview", "on", p->on, "booth", p->booth);
  if (const auto* s = std::get_if<ScreenMessage::Shoot>(&message.v))
    return core_wasm::json_object("t", "booth_shoot", "shot", s->shot, "token", s->token, "shoot_at", s->shoot_at,
                                  "expires_at", s->expires_at, "booth", s->booth);
  // Only Cancel is left here, so std::get finds it; a fourth variant type would make it throw.
  return core_wasm::json_object("t", "booth_cancel", "shot", std::get<ScreenMessage::Cancel>(message.v).shot);
}

Json camera_message_json(const CameraMessage& message) {
  Json out;
  // Points at the reason inside `message`. Each branch below must set it, since it is dereferenced
  // after them without a null test.
  const std::optional<std::string>* reason = nullptr;
  if (const auto* a = std::get_if<CameraMessage::Ack>(&message.v)) {
    out = core_wasm::json_object("t", "booth_ack", "shot", a->shot, "status", a->status);
    reason = &a->reason;
  } else if (const auto* s = std::get_if<CameraMessage::Shot>(&message.v)) {
    out = core_wasm::json_object("t", "booth_shot", "shot", s->shot, "status", s->status);
    reason = &s->reason;
  } else {
    const auto& p = std::get<CameraMessage::PreviewState>(message.v);
    out = core_wasm::json_object("t", "booth_preview_state", "booth", p.booth, "on", p.on);
    reason = &p.reason;
  }
  if (*reason) out["reason"] = **reason;
  return out;
}

std::string camera_message_text(const CameraMessage& message) {
  return core_wasm::to_compact(camera_message_json(message));
}

// All or nothing: one missing or malformed argument gives no command, and the caller isn't told
// which. The command's name isn't checked here, so the caller must have matched it already.
std::optional<ShotCommand> shot_command(const Json& command) {
  const Json* args = input_stream::member(command, "args");
  if (args == nullptr || !args->is_object()) return std::nullopt;
  try {
    ShotCommand c;
    // The sensor id only has to be non-empty text; the stricter id rules apply to the shot and the
    // target.
    c.sensor_id = booth_text(*args, "sensor_id", [](std::string_view s) { return !s.empty(); });
    c.shot = booth_text(*args, "shot", is_shot_id);
    c.token = booth_text(*args, "token", is_shot_token);
    c.target = booth_text(*args, "target", is_booth_id);
    c.shoot_at = booth_moment(*args, "shoot_at");
    c.expires_at = booth_moment(*args, "expires_at");
    return c;
  } catch (const BoothFieldError&) {
    return std::nullopt;
  }
}

// Reads just the two fields it needs, so the arguments of a full shot command would pass here too.
// The caller has to tell the commands apart by name.
std::optional<CancelCommand> cancel_command(const Json& command) {
  const Json* args = input_stream::member(command, "args");
  if (args == nullptr || !args->is_object()) return std::nullopt;
  try {
    CancelCommand c;
    c.sensor_id = booth_text(*args, "sensor_id", [](std::string_view s) { return !s.empty(); });
    c.shot = booth_text(*args, "shot", is_shot_id);
    return c;
  } catch (const BoothFieldError&) {
    return std::nullopt;
  }
}

// The mime type is fixed, so the upload must be a JPEG. The size is sent as given, and zero isn't
// refused here.
Json upload_request_json(std::string_view sensor_id, std::string_view shot, std::string_view token,
                         std::uint64_t bytes) {
  return core_wasm::json_object("bytes", bytes, "mime", "image/jpeg", "sensor_id", sensor_id, "shot", shot, "token",
                                token);
}

// The status follows from the upload id alone. With an id and a reason the report says "uploaded"
// and still carries the reason; with neither it says "failed" and gives none.
Json shot_status_json(std::string_view sensor_id, std::string_view shot, std::string_view token,
                      const std::optional<std::string>& upload_id, const std::optional<std::string>& reason) {
  Json out = core_wasm::json_object("sensor_id", sensor_id, "shot", shot, "status",
                                    upload_id ? "uploaded" : "failed", "token", token);
  // Tests presence, not content: an id that is present but empty still counts as uploaded and is
  // written.
  if (upload_id) out["upload_id"] = *upload_id;
  if (reason) out["reason"] = *reason;
  return out;
}

}  // namespace bx_player::booth_camera
