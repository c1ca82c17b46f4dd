// What the booth page draws ("booth.view") and the page's messages turned
// into machine events ("booth.message").
#include <algorithm>
#include <cmath>

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"

namespace core_wasm::booth {
namespace {

// A type added here also needs its own branch in message: whatever no branch there catches is
// treated as a cancel.
constexpr std::array<std::string_view, 6> message_types{
    "booth_start", "booth_shoot", "booth_retry", "booth_keep", "booth_cancel", "booth_rect"};

// 1 to 80 ASCII letters, digits, "-", ":" or "_".
bool valid_block(const Json* v) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& b = v->get_ref<const std::string&>();
  // Counted in bytes, which equals characters here because the loop below admits ASCII only.
  if (b.empty() || b.size() > 80) return false;
  for (char c : b) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<Json> view(const Json& input) {
  auto machine = Machine::from_value(member(input, "machine"));
  if (!machine) return Error{machine.error()};
  const Machine& m = *machine;
  const Settings s = Settings::from_value(member(input, "booth"));
  const double now = read_now(input);
  const Json* unavailable = member(input, "unavailable");
  const Json* status = member(input, "status");
  // A JSON null is turned into a null pointer, so that the lookups below treat it like an absent
  // status.
  if (status != nullptr && status->is_null()) status = nullptr;

  Json digit = nullptr;
  // The same rounding as in countdown, so both show the same digit: 2300 ms left gives 3. From the
  // shot time on it is null.
  if (m.phase == Phase::countdown && m.shot_at && *m.shot_at > now)
    digit = js::number_value(std::max(1.0, std::ceil((*m.shot_at - now) / 1000)));
  const double faces = number_or_nan(member(input, "faces"));

  // The deadlines are computed from the time the phase began and are null outside their own phase.
  // In review, since = 50000 with 20 s to answer gives a "review_until" of 70000. A face count
  // that is no number is shown as 0.
  return Json{
      {"available", unavailable == nullptr || unavailable->is_null()},
      {"reason", copy_or_null(unavailable)},
      {"phase", phase_name(m.phase)},
      {"block", option_string_to_value(m.block)},
      {"retries_left", js::number_value(m.retries_left)},
      {"countdown", digit},
      {"shot_at", option_number_value(m.shot_at)},
      {"faces_ok", is_truthy(member(input, "faces_ok"))},
      {"faces", js::number_value(std::isnan(faces) ? 0 : faces)},
      {"review_until", m.phase == Phase::review ? js::number_value(m.since + s.keep_timeout_s * 1000) : Json(nullptr)},
      {"auto_at", m.phase == Phase::preview ? js::number_value(m.since + preview_auto_ms) : Json(nullptr)},
      {"take_home_url", option_string_to_value(m.take_home_url)},
      {"pending", m.pending},
      {"error", option_string_to_value(m.error)},
      {"opens", copy_or_null(member(status, "opens"))},
      {"retention_days", copy_or_null(member(status, "retention_days"))},
      {"phone_url", copy_or_null(member(status, "phone_url"))},
      {"countdown_s", js::number_value(s.countdown_s)},
      {"rehearsal", false},
      {"remote_camera", copy_or_null(member(input, "remote_camera"))},
  };
}

Result<Json> view_answer(const Json& input) {
  auto v = view(input);
  if (!v) return Error{v.error()};
  return Json{{"view", std::move(v).value()}};
}

// Answers with a new object of just these four numbers, so extra entries in the page's rect are
// not passed on.
std::optional<Json> message_check(const Json* rect) {
  if (rect == nullptr || !rect->is_object()) return std::nullopt;
  double v[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const Json* n = member(rect, keys[i]);
    if (n == nullptr || !n->is_number()) return std::nullopt;
    v[i] = n->get<double>();
    // The range reaches half a unit beyond 0 and 1 on both sides: x = -0.2 passes, 1.6 does not.
    // NaN needs the finite test, since both comparisons would let it through.
    if (!std::isfinite(v[i]) || v[i] < -0.5 || v[i] > 1.5) return std::nullopt;
  }
  // Indexes 2 and 3 are "w" and "h" by the order of keys; changing that order would test the wrong
  // values.
  if (!(v[2] > 0.005) || !(v[3] > 0.005)) return std::nullopt;
  return Json{{"x", js::number_value(v[0])}, {"y", js::number_value(v[1])},
              {"w", js::number_value(v[2])}, {"h", js::number_value(v[3])}};
}

// The refusal carries the machine unchanged, so the caller can take over "machine" from either
// kind of reply.
Json message_reply(const Machine& machine) {
  return Json{{"accepted", false}, {"machine", machine.to_value()}};
}

// Only an unreadable machine is an error. A message that is malformed, from another block or out
// of turn is refused with "accepted" false.
Result<Json> message(const Json& input) {
  auto machine = Machine::from_value(member(input, "machine"));
  if (!machine) return Error{machine.error()};
  const Machine& m = *machine;
  const Settings s = Settings::from_value(member(input, "booth"));
  const double now = read_now(input);
  const Json* msg = member(input, "msg");
  if (msg == nullptr || !msg->is_object()) return message_reply(m);
  const Json* type_value = member(msg, "type");
  if (type_value == nullptr || !type_value->is_string()) return message_reply(m);
  const auto& type = type_value->get_ref<const std::string&>();
  if (std::find(message_types.begin(), message_types.end(), type) == message_types.end()) return message_reply(m);
  const Json* block = member(msg, "block");
  if (!valid_block(block)) return message_reply(m);
  const std::string& from = block->get_ref<const std::string&>();

  // Filled for the two types that carry a rect, and only their branches below may dereference it.
  std::optional<Json> rect;
  if (type == "booth_start" || type == "booth_rect") {
    rect = message_check(member(msg, "rect"));
    if (!rect) return message_reply(m);
  }
  // A visit belongs to the block that started it; a start is judged by the
  // phase instead.
  if (type != "booth_start" && m.block && !m.block->empty() && *m.block != from) return message_reply(m);

  // Steps a copy: m stays as it was, and the new state exists only in the returned value. The
  // block is set for a start alone, which is how a visit gets its owner.
  auto apply = [&](Event::Type t) {
    Event e;
    e.type = t;
    if (t == Event::start) e.block = from;
    return m.advance(e, now, s).to_value();
  };
  if (type == "booth_start") {
    if (is_truthy(member(input, "unavailable"))) return message_reply(m);
    // A start is taken when no visit is running: before one, after a posted photo or after an
    // error. In any other phase a second start can't interrupt the visitor.
    if (m.phase != Phase::idle && m.phase != Phase::posted && m.phase != Phase::error) return message_reply(m);
    return Json{{"accepted", true},
                {"machine", apply(Event::start)},
                {"rect", std::move(*rect)},
                {"lang", Lang::from_value(member(msg, "lang")).name()},
                {"refresh_status", true},
                {"drop_still", true}};
  }
  // Moving the block on the page does not step the machine; just the new rect is handed on.
  if (type == "booth_rect") return Json{{"accepted", true}, {"machine", m.to_value()}, {"rect", std::move(*rect)}};
  if (type == "booth_retry") return Json{{"accepted", true}, {"machine", apply(Event::retry)}, {"drop_still", true}};
  // Start, rect and retry have returned by now, so shoot, keep and cancel are what is left.
  const Event::Type t = type == "booth_shoot" ? Event::shoot : type == "booth_keep" ? Event::keep : Event::cancel;
  // "accepted" says that the message reached the machine, not that its phase changed.
  return Json{{"accepted", true}, {"machine", apply(t)}};
}

}  // namespace core_wasm::booth
