/*
 * Turns the JSON bodies of the input stream into typed frames and back, and decides which frames
 * are still worth handling. Parsing checks the size, then the JSON, then each field, and rebuilds
 * nested objects from the known members, so unknown ones do not travel on. The gate judges a
 * parsed frame by its sequence number and age, while the token buckets and the throttle limit how
 * often pointer input passes. The gate and the throttle keep no state of their own: the caller
 * holds the last sequence number and the throttle map. The replies, acknowledgements and session
 * notices, have their own parser and writer at the end.
 */
#include "bx_player/wire/frames.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace bx_player::input_stream {

namespace {

// The largest magnitude of a pose number. bounded refuses a value beyond it, whereas unit_number
// moves one to the nearest edge.
constexpr double pose_bound = 1000000;

// The match is exact, case included. A null pointer counts as no match, so callers can pass a
// member look-up straight in.
template <std::size_t N>
bool pick_word(const Json* v, const std::array<std::string_view, N>& words) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The number clamped into 0..1; 0 and 1 as whole numbers.
Json unit_number(double v) {
  // A value out of range is corrected, not refused: 1.2 becomes 1 and -0.3 becomes 0. NaN would
  // slip past both tests, so callers pass in values that finite_number accepted.
  if (v <= 0) return 0;
  if (v >= 1) return 1;
  return v;
}

std::optional<double> bounded(const Json* v) {
  auto d = finite_number(v);
  if (!d || std::fabs(*d) > pose_bound) return std::nullopt;
  return d;
}

bool sign_ok(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The result has two levels: no value means malformed, while a JSON null means the sender
// explicitly gave null. parse_frame refuses the frame on the first and stores the second.
std::optional<Json> read_presence(const Json& v) {
  if (v.is_null()) return Json(nullptr);
  if (!v.is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> states{"none", "near", "engaged"};
  const Json* state = member(v, "state");
  auto count = whole_number_at_least(member(v, "count"), 0);
  if (!pick_word(state, states) || !count || *count > 100) return std::nullopt;
  return Json{{"count", *count}, {"state", *state}};
}

// Screen time minus the frame's time, without overflow.
std::int64_t behind(std::int64_t now_ms, std::int64_t at) {
  // Signed 64-bit overflow is undefined, so the difference is taken in 128 bits and then cut to
  // the 64-bit range.
  const __int128 d = static_cast<__int128>(now_ms) - at;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<Json> parse_body(std::string_view body) {
  auto v = core_wasm::parse_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Events without an id share key 0, which cannot clash with a real pointer because pointer_record
// keeps ids from 1 to 8 alone.
std::int64_t event_pointer(const Json& event) {
  const Json* id = member(event, "pointer_id");
  return id && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

}  // namespace

std::optional<double> finite_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Accepts a whole number in any of the forms the JSON library stores: 5 and 5.0 both give 5, while
// 5.5 gives none. The magnitude may not pass max_whole, whatever the lower limit asked for.
std::optional<std::int64_t> whole_number_at_least(const Json* v, std::int64_t least) {
  if (!v || !v->is_number()) return std::nullopt;
  std::int64_t out;
  // The unsigned form comes first because is_number_integer is true for it as well, and a huge
  // value must be compared before the cast could turn it negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max_whole)) return std::nullopt;
    out = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    if (out > max_whole || out < -max_whole) return std::nullopt;
  } else {
    const double d = v->get<double>();
    // The range is tested before the cast, since converting a double that does not fit the integer
    // type is undefined.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > static_cast<double>(max_whole)) return std::nullopt;
    out = static_cast<std::int64_t>(d);
  }
  if (out < least) return std::nullopt;
  return out;
}

std::string_view body_error_code(BodyError e) { return e == BodyError::too_large ? "too_large" : "invalid"; }

// Builds a new event holding just the members its kind needs. One missing or mistyped member
// refuses the whole event, but coordinates and progress outside 0..1 are clamped. Optional members
// are left to pointer_record.
std::optional<Json> pointer_event(const Json& ev) {
  const std::string* kind = core_wasm::text_member(ev, "kind");
  if (!kind) return std::nullopt;
  static constexpr std::array<std::string_view, 3> sources{"touch", "hand", "mouse"};
  const auto& k = *kind;
  Json out{{"kind", k}};
  if (k == "pointer") {
    static constexpr std::array<std::string_view, 4> phases{"down", "move", "up", "cancel"};
    const Json* phase = member(ev, "phase");
    auto x = finite_number(member(ev, "x"));
    auto y = finite_number(member(ev, "y"));
    const Json* source = member(ev, "source");
    if (!pick_word(phase, phases) || !x || !y || !pick_word(source, sources)) return std::nullopt;
    out["phase"] = *phase;
    out["x"] = unit_number(*x);
    out["y"] = unit_number(*y);
    out["source"] = *source;
  } else if (k == "swipe") {
    static constexpr std::array<std::string_view, 4> dirs{"up", "down", "left", "right"};
    const Json* dir = member(ev, "dir");
    const Json* source = member(ev, "source");
    if (!pick_word(dir, dirs) || !pick_word(source, sources)) return std::nullopt;
    out["dir"] = *dir;
    out["source"] = *source;
  } else if (k == "dwell") {
    auto progress = finite_number(member(ev, "progress"));
    auto x = finite_number(member(ev, "x"));
    auto y = finite_number(member(ev, "y"));
    if (!progress || !x || !y) return std::nullopt;
    out["progress"] = unit_number(*progress);
    out["x"] = unit_number(*x);
    out["y"] = unit_number(*y);
  } else if (k == "pinch") {
    auto progress = finite_number(member(ev, "progress"));
    const Json* closed = member(ev, "closed");
    if (!progress || !closed || !closed->is_boolean()) return std::nullopt;
    out["progress"] = unit_number(*progress);
    out["closed"] = *closed;
  } else {
    return std::nullopt;
  }
  return out;
}

// Adds the optional members to an event already accepted. A bad one is left out without refusing
// the event: pointer_id 9 is dropped, and the event then counts under pointer 0. A null hand is
// kept as null.
void pointer_record(const Json& ev, Json& event) {
  auto id = whole_number_at_least(member(ev, "pointer_id"), 1);
  if (id && *id <= 8) event["pointer_id"] = *id;
  const Json* hand = member(ev, "hand");
  if (hand && (hand->is_null() || (hand->is_string() && (*hand == "left" || *hand == "right")))) event["hand"] = *hand;
}

// A missing or null measurement gives JSON null, and a malformed one gives no value. x and y may
// stand inside "tilt" or directly beside palm and gap; the result has them under "tilt" either
// way, so {x:1, y:2, palm:3, gap:4} becomes {facing:0, gap:4, palm:3, tilt:{x:1, y:2}}.
std::optional<Json> hand_pose(const Json* m) {
  if (!m || m->is_null()) return Json(nullptr);
  if (!m->is_object()) return std::nullopt;
  const Json* tilt = member(*m, "tilt");
  const Json* from = m;
  if (tilt && !tilt->is_null()) {
    if (!tilt->is_object() || tilt->empty()) return std::nullopt;
    from = tilt;
  }
  auto x = bounded(member(*from, "x"));
  auto y = bounded(member(*from, "y"));
  auto palm = bounded(member(*m, "palm"));
  auto gap = bounded(member(*m, "gap"));
  if (!x || !y || !palm || !gap) return std::nullopt;
  // The one optional number: missing or out of bounds, it becomes 0 and the pose still stands.
  const double facing = bounded(member(*m, "facing")).value_or(0.0);
  return Json{{"facing", facing}, {"gap", *gap}, {"palm", *palm}, {"tilt", Json{{"x", *x}, {"y", *y}}}};
}

std::variant<StreamFrame, BodyError> parse_frame(std::string_view body) {
  // Comes before parsing, so an oversized body costs no JSON work.
  if (body.size() > max_body_bytes) return BodyError::too_large;
  auto v = parse_body(body);
  if (!v) return BodyError::invalid;
  auto at = whole_number_at_least(member(*v, "at"), 1);
  if (!at) return BodyError::invalid;
  const Json* t = member(*v, "t");
  // A ping has no sequence number, so it must be recognised before seq is required.
  if (t && *t == "ping") return Ping{*at};
  auto seq = whole_number_at_least(member(*v, "seq"), 0);
  if (!seq || !t || !t->is_string()) return BodyError::invalid;
  const auto& kind = t->get_ref<const std::string&>();
  if (kind == "in") {
    const Json* ev = member(*v, "ev");
    if (!ev) return BodyError::invalid;
    auto event = pointer_event(*ev);
    if (!event) return BodyError::invalid;
    pointer_record(*ev, *event);
    return In{*seq, *at, std::move(*event)};
  }
  if (kind == "facts") {
    // An absent member leaves its field empty, while an explicit null is stored as JSON null.
    // frame_value relies on the difference to write back just the members that were sent.
    Facts f{*seq, *at, std::nullopt, std::nullopt};
    if (const Json* p = member(*v, "presence")) {
      f.presence = read_presence(*p);
      if (!f.presence) return BodyError::invalid;
    }
    if (const Json* s = member(*v, "sign")) {
      if (!s->is_null() && !sign_ok(*s)) return BodyError::invalid;
      f.sign = *s;
    }
    return f;
  }
  if (kind == "measure") {
    auto pose = hand_pose(member(*v, "m"));
    if (!pose) return BodyError::invalid;
    // The aspect of 1 is a placeholder: a frame without a valid aspect is refused below.
    Measure m{*seq, *at, std::move(*pose), std::nullopt, 1};
    const Json* face = member(*v, "face");
    if (face && !face->is_null()) {
      m.face = finite_number(face);
      if (!m.face || *m.face < 0 || *m.face > 1) return BodyError::invalid;
    }
    auto aspect = finite_number(member(*v, "aspect"));
    if (!aspect || *aspect <= 0 || *aspect > 10) return BodyError::invalid;
    m.aspect = *aspect;
    return m;
  }
  return BodyError::invalid;
}

// Tells which frames may be lost: measures, dwells and pointer moves. frame_gate lets the others
// through however late they are, and pointer_throttle never holds them back, so a down, up or
// cancel is not dropped for its age or rate there.
bool is_droppable(const StreamFrame& frame) {
  if (std::holds_alternative<Measure>(frame)) return true;
  const In* in = std::get_if<In>(&frame);
  if (!in) return false;
  const Json* kind = member(in->event, "kind");
  if (!kind) return false;
  if (*kind == "dwell") return true;
  const Json* phase = member(in->event, "phase");
  return *kind == "pointer" && phase && *phase == "move";
}

// Returns the verdict with the sequence number the caller should remember. With 7 remembered,
// another 7 is old; a move numbered 8 that is 200 ms behind is late, yet 8 is remembered; a down
// with the same delay is taken with a lag of 200. A ping leaves the number as it was.
GateResult frame_gate(const StreamFrame& frame, std::int64_t now_ms, std::optional<std::int64_t> last_seq) {
  if (std::holds_alternative<Ping>(frame)) return GateResult{Gate::ping, last_seq, 0};
  const auto [seq, at] = std::visit(
      [](const auto& f) -> std::pair<std::int64_t, std::int64_t> {
        // Needed so the visitor compiles for each alternative, as Ping has no seq; a ping has
        // already returned above.
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, Ping>) return {0, f.at};
        else return {f.seq, f.at};
      },
      frame);
  if (last_seq && seq <= *last_seq) return GateResult{Gate::old, last_seq, 0};
  const std::int64_t lag = behind(now_ms, at);
  if (is_droppable(frame) && lag > 150) return GateResult{Gate::late, seq, 0};
  // A sender whose clock runs ahead gives a negative lag, reported as 0.
  return GateResult{Gate::take, seq, std::max<std::int64_t>(lag, 0)};
}

std::string_view gate_name(Gate g) {
  switch (g) {
    case Gate::take: return "take";
    case Gate::late: return "late";
    case Gate::old: return "old";
    case Gate::ping: return "ping";
  }
  return "take";
}

// One token bucket per pointer id, for In frames alone. It starts with 60 tokens, refills 60 a
// second and holds 60 at most, so 500 ms of quiet restores up to 30. Parsed frames can create nine
// buckets at most, for keys 0 to 8.
bool PointerBuckets::allow(const StreamFrame& frame, std::int64_t now_ms) {
  const In* in = std::get_if<In>(&frame);
  if (!in) return true;
  auto [it, fresh] = buckets_.try_emplace(event_pointer(in->event), Bucket{60, now_ms});
  Bucket& b = it->second;
  // When the clock steps back, the stored time stays, so the same stretch is not credited twice.
  if (!fresh && now_ms > b.at) {
    b.tokens = std::min(60.0, b.tokens + static_cast<double>(now_ms - b.at) * 60.0 / 1000.0);
    b.at = now_ms;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Json frame_value(const StreamFrame& frame) {
  return std::visit(
      [](const auto& f) -> Json {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Ping>) {
          return Json{{"t", "ping"}, {"at", f.at}};
        } else if constexpr (std::is_same_v<F, In>) {
          return Json{{"t", "in"}, {"seq", f.seq}, {"at", f.at}, {"ev", f.event}};
        } else if constexpr (std::is_same_v<F, Facts>) {
          Json o{{"t", "facts"}, {"seq", f.seq}, {"at", f.at}};
          if (f.presence) o["presence"] = *f.presence;
          if (f.sign) o["sign"] = *f.sign;
          return o;
        } else {
          return Json{{"t", "measure"}, {"seq", f.seq}, {"at", f.at}, {"m", f.pose},
                      {"face", f.face ? Json(*f.face) : Json(nullptr)}, {"aspect", f.aspect}};
        }
      },
      frame);
}

std::string frame_json(const StreamFrame& frame) { return frame_value(frame).dump(); }

// Spaces out dwells and moves by at least 16 ms: after one passed at 100, one at 115 is refused
// and one at 116 passes. A refused frame does not renew the stored time, or a steady fast stream
// would never get through again.
bool pointer_throttle(ThrottleMap& last, const StreamFrame& frame, std::int64_t now_ms) {
  const In* in = std::get_if<In>(&frame);
  if (!in || !is_droppable(frame)) return true;
  // Cannot be null here: is_droppable returns true for an In frame after it has found a kind.
  // Having the kind in the key gives a pointer's dwells and moves separate intervals.
  const Json* kind = member(in->event, "kind");
  const std::string key = kind->get<std::string>() + ":" + std::to_string(event_pointer(in->event));
  auto it = last.find(key);
  if (it != last.end() && behind(now_ms, it->second) <= 15) return false;
  last.insert_or_assign(key, now_ms);
  return true;
}

std::variant<StreamMessage, BodyError> parse_stream_message(std::string_view body) {
  if (body.size() > max_body_bytes) return BodyError::too_large;
  auto v = parse_body(body);
  if (!v) return BodyError::invalid;
  const Json* t = member(*v, "t");
  if (t && *t == "ack") {
    auto seq = whole_number_at_least(member(*v, "seq"), 0);
    auto lag = finite_number(member(*v, "lag_ms"));
    if (!seq || !lag) return BodyError::invalid;
    // Rounds halves upward: 12.5 becomes 13 and -0.5 becomes 0.
    const double r = std::floor(*lag + 0.5);
    std::int64_t lag_ms;
    // As a double this limit is exactly 2^63, one above the largest 64-bit integer, so equality
    // must be caught too before the cast.
    if (r >= 9223372036854775807.0) lag_ms = std::numeric_limits<std::int64_t>::max();
    else if (r <= -9223372036854775808.0) lag_ms = std::numeric_limits<std::int64_t>::min();
    else lag_ms = static_cast<std::int64_t>(r);
    return StreamMessage{Ack{*seq, lag_ms}};
  }
  if (t && *t == "session") {
    const Json* open = member(*v, "open");
    if (!open || !open->is_boolean()) return BodyError::invalid;
    return StreamMessage{Session{open->get<bool>()}};
  }
  return BodyError::invalid;
}

// Writes either kind of reply, the session notice as well as the acknowledgement, in the form
// parse_stream_message reads.
std::string ack_json(const StreamMessage& message) {
  if (const Ack* a = std::get_if<Ack>(&message)) return Json{{"t", "ack"}, {"seq", a->seq}, {"lag_ms", a->lag_ms}}.dump();
  return Json{{"t", "session"}, {"open", std::get<Session>(message).open}}.dump();
}

}  // namespace bx_player::input_stream
