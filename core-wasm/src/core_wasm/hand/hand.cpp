/*
 * Turns a JSON request into one tracking step and its JSON answer, with the state either carried
 * by the caller or kept in a process-wide slot map. A step reads the input, collects the hands,
 * obtains a state, runs step_tracks and then stores or returns the state. The slot functions share
 * one map behind a mutex; a state is taken out for the length of a step and put back afterwards,
 * so the lock is not held while tracking runs.
 */
#include "core_wasm/hand/hand.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include "core_wasm/base/lookup.hpp"

namespace core_wasm::hand {

// ---------------------------------------------------------------- slot map

namespace slots {
namespace {

struct SlotMap {
  std::mutex lock;
  // Ordered by slot number, which is what makes begin() the smallest slot when one must be
  // evicted.
  std::map<std::uint32_t, HandStepper> states;
  bool broken = false;
  void (*fault_hook)() = nullptr;
};

SlotMap& the_map() {
  static SlotMap map;
  return map;
}

// Runs `work` under the map's lock; a fault while the lock is held marks the
// map broken for the rest of the process (its states may be half changed).
template <class Work>
auto locked(Work&& work) {
  SlotMap& m = the_map();
  std::lock_guard guard(m.lock);
  try {
    // Inside the try, so a hook that throws marks the map broken like a fault in `work`. The mutex
    // is not recursive: a hook must not call the slot functions.
    if (m.fault_hook) m.fault_hook();
    return work(m);
  } catch (...) {
    m.broken = true;
    throw;
  }
}

}  // namespace

std::optional<HandStepper> take(std::uint32_t slot) {
  return locked([&](SlotMap& m) -> std::optional<HandStepper> {
    // A broken map looks empty: slot steps then start from a new state, and store() drops what
    // they hand in.
    if (m.broken) return std::nullopt;
    auto it = m.states.find(slot);
    if (it == m.states.end()) return std::nullopt;
    std::optional<HandStepper> out(std::move(it->second));
    m.states.erase(it);
    return out;
  });
}

void store(std::uint32_t slot, HandStepper state) {
  locked([&](SlotMap& m) {
    if (m.broken) return;
    // With slots 1 to 16 filled, storing 20 evicts 1, while storing 5 replaces its state and
    // evicts nothing.
    if (m.states.size() >= capacity && !m.states.contains(slot)) m.states.erase(m.states.begin());
    m.states.insert_or_assign(slot, std::move(state));
  });
}

void set_fault_hook(void (*hook)()) {
  // Locks directly instead of through locked(), so the hook does not run here.
  SlotMap& m = the_map();
  std::lock_guard guard(m.lock);
  m.fault_hook = hook;
}

bool broken() {
  SlotMap& m = the_map();
  std::lock_guard guard(m.lock);
  return m.broken;
}

std::size_t size() {
  SlotMap& m = the_map();
  std::lock_guard guard(m.lock);
  return m.states.size();
}

void reset_for_tests() {
  SlotMap& m = the_map();
  std::lock_guard guard(m.lock);
  m.states.clear();
  m.broken = false;
  m.fault_hook = nullptr;
}

}  // namespace slots

// ---------------------------------------------------------------- reading hands

Result<Landmark> parse_landmark(const Json& v) {
  if (v.is_array()) {
    if (v.empty() || !v[0].is_number()) return Error{"a landmark needs x"};
    if (v.size() < 2 || !v[1].is_number()) return Error{"a landmark needs y"};
    Landmark l;
    l.x = v[0].get<double>();
    l.y = v[1].get<double>();
    // A third element that is no number is ignored, unlike a bad x or y.
    if (v.size() >= 3 && v[2].is_number()) l.z = v[2].get<double>();
    return l;
  }
  auto r = read_record<Landmark>(v);
  if (!r) return Error{"a landmark: " + r.error()};
  return r;
}

Result<std::optional<SeenHand>> parse_hands(const Json& entry) {
  const Json* list = nullptr;
  SeenHand hand;
  if (entry.is_object()) {
    list = array_member(entry, "landmarks");
    if (!list) return std::optional<SeenHand>{};
    // Any other label leaves handedness unset, so the hand casts no vote on its side.
    if (const std::string* h = text_member(entry, "handedness"); h && (*h == "Left" || *h == "Right"))
      hand.handedness = *h;
    if (const Json* s = member(entry, "score"); s && s->is_number()) {
      double d = s->get<double>();
      if (std::isfinite(d)) hand.score = d;
    }
  } else if (entry.is_array()) {
    list = &entry;
  } else {
    return std::optional<SeenHand>{};
  }
  hand.landmarks.reserve(list->size());
  for (const auto& e : *list) {
    auto l = parse_landmark(e);
    if (!l) return Error{l.error()};
    hand.landmarks.push_back(l.value());
  }
  return std::optional<SeenHand>(std::move(hand));
}

// ---------------------------------------------------------------- operations

Result<Json> step_op(std::string_view op, Json&& input) {
  auto read = read_record<StepInput>(std::move(input));
  if (!read) return Error{std::string(op) + ": invalid input: " + read.error(), ErrorKind::invalid_input};
  StepInput& in = read.value();

  // 1. The hands: at most four, what is no hand passed over.
  std::vector<SeenHand> hands;
  // An array here wins over `landmarks` even when empty. Reading the hands before taking the
  // slot's state means a bad landmark leaves that state in the map.
  if (in.hands.is_array()) {
    for (const auto& entry : in.hands) {
      // Entries after the fourth accepted hand are not parsed, so their errors do not surface.
      if (hands.size() == 4) break;
      auto h = parse_hands(entry);
      if (!h) return Error{h.error()};
      if (h.value()) hands.push_back(std::move(*h.value()));
    }
  } else if (!in.landmarks.is_null()) {
    auto h = parse_hands(in.landmarks);
    if (!h) return Error{h.error()};
    if (h.value()) hands.push_back(std::move(*h.value()));
  }

  // 2. The state.
  HandStepper state;
  // A given state beats the slot's, and is stored under the slot at the end if both are present.
  if (in.state)
    state = std::move(*in.state);
  else if (in.slot)
    state = slots::take(*in.slot).value_or(HandStepper{});

  // 3. The step; a number gone non-finite would leave a state that no longer
  // reads, and the caller keeps its state after an error.
  const HandSettings settings = in.settings.value_or(HandSettings{});
  TrackStepResult res = step_tracks(state, hands, in.now, settings, in.canvas, in.tuning);
  scrub(state);

  Json answer = Json::object();
  answer["events"] = events_json(res.events);
  answer["pinch"] = Json{{"closing", number_or_null(state.closing)}, {"pinched", res.pinched}};
  answer["pointer"] = point_value(state.pointer);
  answer["pointers"] = summaries_json(res.pointers);
  answer["seeing"] = state.seeing;
  // 4. Kept under the slot, or handed back.
  if (in.slot) {
    // Moves the state away, so the answer fields above must be filled first.
    slots::store(*in.slot, std::move(state));
    answer["state"] = nullptr;
  } else {
    answer["state"] = write_record(state);
  }
  return answer;
}

Result<Json> release_op(std::string_view op, Json&& input) {
  const Json* slot = member(input, "slot");
  bool whole = slot && (slot->is_number_unsigned() || slot->is_number_integer());
  // Accepts whole numbers from 0 to 4294967295, so the cast below cannot wrap; 3.0 is refused
  // because it is held as a floating-point number.
  if (!whole || (slot->is_number_integer() && slot->get<std::int64_t>() < 0) ||
      slot->get<std::uint64_t>() > 4294967295u)
    return Error{std::string(op) + ": a slot number is required", ErrorKind::invalid_input};
  bool released = slots::take(static_cast<std::uint32_t>(slot->get<std::uint64_t>())).has_value();
  return Json{{"released", released}};
}

}  // namespace core_wasm::hand
