/*
 * Runs a running order as a state machine whose State is loaded, moved on and written back in each
 * call. A Machine first fits the saved state to the order, advance_to carries out the changes due
 * by the clock, and into_view reports the outcome. Commands pass through apply_command, which sets
 * act between two advances. The moves stamp since with the time of the change and clear a hold.
 * Moves that leave a talk call close_talk first, because it judges by the old phase and step.
 */
#include "core_wasm/run_order/run_order.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace core_wasm::run_order {

using arith::sat_add;
using arith::sat_sub;

std::optional<std::size_t> find_step_by_id(const std::vector<Step>& steps, std::string_view id) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].id == id) return i;
  return std::nullopt;
}

// On equal keys the map merged later wins: {a:1, b:2} with {b:3} gives {a:1, b:3}.
void merge_maps(ProgramMap& into, const ProgramMap& from) {
  for (const auto& [k, v] : from) into.insert_or_assign(k, v);
}

namespace {

std::int64_t span_ms(const std::optional<Span>& s) { return s ? s->ms : 0; }

// The last position of a step's parts, 0 when it has none.
std::uint64_t clamp_part(std::uint64_t part, const Step& step) {
  // Without this test size() - 1 would wrap round to a huge number.
  if (step.parts.empty()) return 0;
  return std::min<std::uint64_t>(part, step.parts.size() - 1);
}

// Minutes to milliseconds, so 1.5 gives 90000. A negative value moves triggers earlier, and a
// missing or non-finite one counts as on time.
std::int64_t late_ms_of(std::optional<double> late_min) {
  if (!late_min || !std::isfinite(*late_min)) return 0;
  return arith::saturate_trunc(*late_min * 60000.0);
}

}  // namespace

// ---------------------------------------------------------------- load

Machine::Machine(const RunOrder& order, std::optional<State> saved, std::optional<double> late_min)
    : order_(order), late_ms_(late_ms_of(late_min)) {
  // State saved for another order is of no use here, so the run starts idle.
  if (!saved || saved->run != order.id) {
    state_ = State{};
    state_.run = order.id;
    return;
  }
  state_ = std::move(*saved);
  const auto& steps = order.steps;
  if (!state_.step_id) {
    state_.index.reset();
    state_.phase = Phase::idle;
    return;
  }
  // The step is found by id, not by index, so steps added or removed before it do not move the run
  // to another step. The part is clamped in case the step now has fewer.
  if (auto i = find_step_by_id(steps, *state_.step_id)) {
    state_.index = *i;
    state_.part = clamp_part(state_.part, steps[*i]);
    return;
  }
  // The step is gone: stand between steps after the one before its old place.
  std::uint64_t k = std::min<std::uint64_t>(state_.index.value_or(0), steps.size());
  state_.held_at.reset();
  if (k > 0) {
    // If b at index 1 is removed from a, b, c, the run stands after a at index 0, and c comes
    // next. An old index past the end is first cut to the number of steps.
    state_.index = k - 1;
    state_.step_id = steps[k - 1].id;
    state_.phase = Phase::between;
    state_.part = clamp_part(state_.part, steps[k - 1]);
  } else {
    state_.index.reset();
    state_.step_id.reset();
    state_.phase = Phase::idle;
  }
}

// Upper bound for the loop in advance_to: each step allows for its parts plus five further
// changes. Steps with 3 and 0 parts give 1 + 8 + 5 = 14. The sum stops at the largest value
// instead of wrapping.
std::size_t Machine::max_passes() const {
  std::size_t n = 1;
  for (const auto& s : order_.steps) {
    std::size_t add = s.parts.size() + 5;
    n = add > std::numeric_limits<std::size_t>::max() - n ? std::numeric_limits<std::size_t>::max()
                                                          : n + add;
  }
  return n;
}

std::optional<std::size_t> Machine::step_index(std::string_view id) const {
  if (!indexed_) {
    const auto& steps = order_.steps;
    step_index_.reserve(steps.size());
    // Built at the first lookup and kept, so the steps must not change afterwards. try_emplace
    // keeps the first of two equal ids, as find_step_by_id does.
    for (std::size_t i = 0; i < steps.size(); ++i) step_index_.try_emplace(steps[i].id, i);
    indexed_ = true;
  }
  auto it = step_index_.find(id);
  if (it == step_index_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- timing

const Step* Machine::current() const {
  if (!state_.index || *state_.index >= order_.steps.size()) return nullptr;
  return &order_.steps[*state_.index];
}

// The planned end from durations alone: it ignores a hold and an operator-advanced part, where
// next_change_at answers nothing. A negative duration counts as 0.
std::optional<std::int64_t> Machine::phase_ends_at() const {
  const Step* step = current();
  if (!step) return std::nullopt;
  std::int64_t d = 0;
  switch (state_.phase) {
    case Phase::ending: d = span_ms(step->ending); break;
    case Phase::intro: d = span_ms(step->intro); break;
    case Phase::outro: d = span_ms(step->outro); break;
    case Phase::part:
      if (state_.part >= step->parts.size()) return std::nullopt;
      d = step->parts[state_.part].ms;
      break;
    default: return std::nullopt;
  }
  return sat_add(state_.since, std::max<std::int64_t>(d, 0));
}

std::optional<std::int64_t> Machine::next_change_at() const {
  // A hold stops every change by the clock, whatever the phase.
  if (state_.held_at) return std::nullopt;
  switch (state_.phase) {
    case Phase::part: {
      const Step* step = current();
      if (!step || state_.part >= step->parts.size()) return std::nullopt;
      const Part& part = step->parts[state_.part];
      // Such a part runs until a command ends it, however long its ms is.
      if (part.advance == Advance::operator_) return std::nullopt;
      return sat_add(state_.since, std::max<std::int64_t>(part.ms, 0));
    }
    case Phase::ending:
    case Phase::intro:
    case Phase::outro: return phase_ends_at();
    case Phase::idle:
    case Phase::story:
    case Phase::between: break;
  }
  // The waiting phases end when the step after the current one triggers; an idle run waits for
  // step 0.
  std::size_t n = 0;
  if (state_.index) {
    if (*state_.index >= order_.steps.size()) return std::nullopt;
    n = static_cast<std::size_t>(*state_.index) + 1;
  }
  if (n >= order_.steps.size()) return std::nullopt;
  const Trigger& trigger = order_.steps[n].trigger;
  std::int64_t t = 0;
  if (const auto* at = std::get_if<TriggerAt>(&trigger)) {
    t = at->at;
  } else if (const auto* before = std::get_if<TriggerBefore>(&trigger)) {
    // A start 60000 ms before 600000 with 30000 ms of lateness falls at 540000 + 30000 = 570000.
    t = sat_sub(before->at, before->offset_ms);
  } else {
    return std::nullopt;  // manual: only an operator starts it
  }
  std::int64_t e = sat_add(t, late_ms_);
  // After a move back, floor blocks triggers due at or before that moment. Otherwise the steps
  // just left would start again at once.
  if (state_.floor && e <= *state_.floor) return std::nullopt;
  // An overdue step starts no earlier than the current phase did, so since does not run backwards.
  return std::max(state_.since, e);
}

// Each change is stamped with its own due time, not with now, so a late call gives the same result
// as many small ones. An intro of 5000 ms entered at 0 and a timed part of 10000 ms put the part
// at 5000 and its end at 15000, even if now is 20000.
void Machine::advance_to(std::int64_t now) {
  const std::size_t passes = max_passes();
  for (std::size_t pass = 0; pass < passes; ++pass) {
    auto t = next_change_at();
    if (!t || *t > now) return;
    switch (state_.phase) {
      case Phase::idle:
      case Phase::story:
      case Phase::between: {
        std::size_t n = state_.index ? static_cast<std::size_t>(*state_.index) + 1 : 0;
        finish_step(true, n, *t);
        break;
      }
      case Phase::ending: {
        std::optional<std::size_t> then;
        // then holds an id; if no step has it, the run stands between steps.
        if (state_.then) then = step_index(*state_.then);
        if (then) {
          enter_step(*then, *t);
        } else {
          to_between(*t);
        }
        break;
      }
      case Phase::intro:
        // The part is already 0, set by enter_step.
        state_.phase = Phase::part;
        state_.since = *t;
        state_.held_at.reset();
        state_.then.reset();
        break;
      case Phase::part: next_part(*t); break;
      case Phase::outro: to_between(*t); break;
    }
  }
}

// ---------------------------------------------------------------- moves

void Machine::close_talk(std::int64_t t) {
  // Acts only while a talk is running, so it must be called before phase or step_id change. An end
  // time already recorded is kept.
  if (state_.phase != Phase::intro && state_.phase != Phase::part) return;
  if (!state_.step_id) return;
  for (auto& talk : state_.talks) {
    if (talk.step_id == *state_.step_id) {
      if (!talk.finished_at) talk.finished_at = t;
      return;
    }
  }
}

void Machine::enter_step(std::size_t j, std::int64_t t) {
  const Step& step = order_.steps.at(j);
  close_talk(t);
  if (step.kind == StepKind::talk) {
    auto& talks = state_.talks;
    // A talk entered again gets a fresh record at the end of the list. The oldest records go once
    // there are more than max_talks.
    std::erase_if(talks, [&](const Talk& k) { return k.step_id == step.id; });
    talks.push_back(Talk{step.id, t, std::nullopt});
    if (talks.size() > max_talks) talks.erase(talks.begin(), talks.end() - max_talks);
  }
  state_.index = j;
  state_.step_id = step.id;
  state_.part = 0;
  if (step.kind == StepKind::talk) {
    // An intro shorter than 1 ms is skipped and the talk starts at its first part.
    state_.phase = step.intro && step.intro->ms >= 1 ? Phase::intro : Phase::part;
  } else {
    state_.phase = Phase::story;
  }
  state_.since = t;
  state_.held_at.reset();
  state_.then.reset();
}

// Leaves the current step. A story with an ending plays that first and keeps the next step's id in
// then; in every other case the change happens at once. next is read only when auto_next is true.
void Machine::finish_step(bool auto_next, std::size_t next, std::int64_t t) {
  const Step* step = current();
  if (state_.phase == Phase::story && step && span_ms(step->ending) > 0) {
    state_.phase = Phase::ending;
    state_.since = t;
    state_.held_at.reset();
    if (auto_next) {
      state_.then = order_.steps.at(next).id;
    } else {
      state_.then.reset();
    }
    return;
  }
  if (auto_next) {
    enter_step(next, t);
    return;
  }
  to_between(t);
}

// Ends the talk: its outro follows if it has one longer than 0 ms, else the run stands between
// steps.
void Machine::set_phase(std::int64_t t) {
  close_talk(t);
  const Step* step = current();
  state_.phase = step && span_ms(step->outro) > 0 ? Phase::outro : Phase::between;
  state_.since = t;
  state_.held_at.reset();
  state_.then.reset();
}

void Machine::next_part(std::int64_t t) {
  const Step* step = current();
  // The emptiness test guards size() - 1. From the last part the talk is ended instead.
  if (step && !step->parts.empty() && state_.part < step->parts.size() - 1) {
    state_.part += 1;
    state_.phase = Phase::part;
    state_.since = t;
    state_.held_at.reset();
    state_.then.reset();
    return;
  }
  set_phase(t);
}

void Machine::to_between(std::int64_t t) {
  close_talk(t);
  state_.phase = Phase::between;
  state_.since = t;
  state_.held_at.reset();
  state_.then.reset();
}

// Back to before the first step. Talk records, seq and floor are kept.
void Machine::to_start(std::int64_t t) {
  close_talk(t);
  state_.index.reset();
  state_.step_id.reset();
  state_.part = 0;
  state_.phase = Phase::idle;
  state_.since = t;
  state_.held_at.reset();
  state_.then.reset();
}

// ---------------------------------------------------------------- view

Json Machine::into_view() const {
  const Step* step = current();
  const Part* part = nullptr;
  if (state_.phase == Phase::part && step && state_.part < step->parts.size())
    part = &step->parts[state_.part];

  ProgramMap programs;
  switch (state_.phase) {
    case Phase::idle: break;
    case Phase::between: programs = order_.between.program; break;
    default:
      if (!step) break;
      // Built in layers on the step's map: the phase's map goes over it, then the part's, so the
      // most specific entry for a screen wins.
      programs = step->program;
      if (state_.phase == Phase::ending && step->ending) merge_maps(programs, step->ending->program);
      if (state_.phase == Phase::intro && step->intro) merge_maps(programs, step->intro->program);
      if (state_.phase == Phase::outro && step->outro) merge_maps(programs, step->outro->program);
      if (part) merge_maps(programs, part->program);
      break;
  }

  Json v = Json::object();
  v["state"] = reader::write(state_);
  v["phase"] = std::string(reader::enum_name(state_.phase));
  v["step"] = state_.index ? Json(*state_.index) : Json(nullptr);
  v["step_id"] = state_.step_id ? Json(*state_.step_id) : Json(nullptr);
  // Null outside the part phase, although the state itself keeps its part number.
  v["part"] = part ? Json(state_.part) : Json(nullptr);
  v["part_label"] = part ? Json(part->label) : Json(nullptr);
  v["programs"] = reader::text_map.write(programs);
  v["since"] = state_.phase == Phase::idle ? Json(nullptr) : Json(state_.since);
  v["phase_ends_at"] = optional_json(phase_ends_at());
  v["held_at"] = optional_json(state_.held_at);
  v["next_change_at"] = optional_json(next_change_at());
  return v;
}

// ---------------------------------------------------------------- operations

Json view(ViewInput input) {
  Machine m(input.run_order, std::move(input.state), input.late_min);
  m.advance_to(input.now);
  return m.into_view();
}

namespace {

// Carries out one command at its time; true when it took effect.
bool act(Machine& m, const Command& cmd) {
  const auto& steps = m.order().steps;
  State& s = m.state();
  const std::int64_t at = cmd.at;
  // Copied by value, because the moves below change s.index and lower_floor needs the index from
  // before.
  const std::optional<std::uint64_t> cur = s.index;

  std::optional<std::size_t> named;
  if (cmd.step) {
    named = m.step_index(*cmd.step);
    if (!named) return false;
  }
  auto lower_floor = [&](std::size_t j) {
    // Set only on a move to an earlier step, so that steps already due do not start by themselves
    // right after it.
    if (cur && j < *cur) s.floor = at;
  };
  // Move to step j from any phase but ending.
  auto move_to = [&](std::size_t j) {
    if (cur && *cur == j) {
      // Going to the current step restarts it only if it has already finished; while it is running
      // nothing happens.
      if (s.phase == Phase::between) m.enter_step(j, at);
      return;
    }
    // For a story with an ending this only begins the ending; step j follows when that is over.
    m.finish_step(true, j, at);
    lower_floor(j);
  };
  // next_part, finish and hold act on the current step only.
  const bool on_current = cur && *cur < steps.size() && (!named || *named == *cur);

  switch (cmd.action) {
    case Action::go: {
      if (named) {
        if (s.phase == Phase::ending) {
          // Naming the step that is already waiting lets the ending run out. Naming another one
          // cuts the ending short.
          if (!(s.then && *s.then == steps[*named].id)) m.enter_step(*named, at);
          lower_floor(*named);
        } else {
          move_to(*named);
        }
        return true;
      }
      // The next step is already on its way, so the command counts as done and changes nothing.
      if (s.phase == Phase::ending) return true;
      std::size_t next = cur ? static_cast<std::size_t>(*cur) + 1 : 0;
      if (cur && *cur >= steps.size()) return false;
      if (next >= steps.size()) return false;
      move_to(next);
      return true;
    }
    // Without a name, a step that is ending or finished is started again, and a running one gives
    // way to the step before it. At step 2, between goes to 2 and story goes to 1; a running step
    // 0 goes back to the start.
    case Action::back: {
      if (named) {
        m.enter_step(*named, at);
      } else if (cur && *cur < steps.size() &&
                 (s.phase == Phase::ending || s.phase == Phase::between)) {
        m.enter_step(static_cast<std::size_t>(*cur), at);
      } else if (cur && *cur > 0 && *cur <= steps.size()) {
        m.enter_step(static_cast<std::size_t>(*cur - 1), at);
      } else {
        m.to_start(at);
      }
      s.floor = at;
      return true;
    }
    case Action::next_part: {
      if (!on_current || s.phase != Phase::part) return false;
      const Step& step = steps[*cur];
      // The last part is refused here; ending the talk takes finish.
      if (step.parts.empty() || s.part >= step.parts.size() - 1) return false;
      m.next_part(at);
      return true;
    }
    case Action::finish: {
      if (!on_current) return false;
      switch (s.phase) {
        case Phase::intro:
        case Phase::part: m.set_phase(at); return true;
        case Phase::story: m.finish_step(false, 0, at); return true;
        case Phase::outro: m.to_between(at); return true;
        default: return false;
      }
    }
    case Action::hold: {
      if (!on_current) return false;
      // The first hold stops the clock and the second releases it. since moves on by the time
      // held, so time already run still counts: since 1000, held at 4000 and released at 9000
      // gives since 6000, which leaves 3000 ms run.
      if (!s.held_at) {
        s.held_at = at;
      } else {
        std::int64_t held = std::max<std::int64_t>(sat_sub(at, *s.held_at), 0);
        s.held_at.reset();
        s.since = sat_add(s.since, held);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// The order matters: clock changes due before the command come first, so it meets the phase that
// was running at its time. The second advance carries out what became due through the command
// itself. A refused command leaves seq alone, but the first advance stays.
bool apply_command(Machine& m, const Command& cmd) {
  if (cmd.seq <= m.state().seq) return false;
  m.advance_to(cmd.at);
  if (!act(m, cmd)) return false;
  m.state().seq = cmd.seq;
  m.advance_to(cmd.at);
  return true;
}

Json apply(ApplyInput input) {
  Machine m(input.run_order, std::move(input.state), input.late_min);
  bool applied = apply_command(m, input.command);
  Json v = m.into_view();
  v["applied"] = applied;
  return v;
}

// Advances to now and then forces one more change at the given time, without asking for its
// trigger, a hold or an operator. After the last step a waiting phase has no next one and the view
// stays as it is.
Json view_for_screen(ViewInput input, std::int64_t at) {
  Machine m(input.run_order, std::move(input.state), input.late_min);
  m.advance_to(input.now);
  State& s = m.state();
  const auto& steps = m.order().steps;
  switch (s.phase) {
    case Phase::idle:
    case Phase::story:
    case Phase::between: {
      if (s.index && *s.index >= steps.size()) break;
      std::size_t next = s.index ? static_cast<std::size_t>(*s.index) + 1 : 0;
      if (next < steps.size()) m.finish_step(true, next, at);
      break;
    }
    case Phase::ending: {
      std::optional<std::size_t> then;
      if (s.then) then = m.step_index(*s.then);
      if (then) {
        m.enter_step(*then, at);
      } else {
        m.to_between(at);
      }
      break;
    }
    case Phase::intro:
      s.phase = Phase::part;
      s.since = at;
      s.held_at.reset();
      s.then.reset();
      break;
    case Phase::part: m.next_part(at); break;
    case Phase::outro: m.to_between(at); break;
  }
  return m.into_view();
}

}  // namespace core_wasm::run_order
