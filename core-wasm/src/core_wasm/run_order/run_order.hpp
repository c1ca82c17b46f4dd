#pragma once
// The running order of a show and the machine that moves its run through time.
//
// A running order is a list of steps: a story step plays a story until the next
// step starts and may close with an ending; a talk step plays an intro, timed
// parts and an outro. The run's position (`State`) travels in the JSON that the
// player passes in and gets back; the machine reads no clock, every time is a
// whole number of milliseconds since 1970 given by the caller.
//
// Operations: "run_order.view" (where the run stands at a time) and
// "run_order.apply" (one operator command), plus view_for_screen (the run
// right after its next change).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::run_order {

// ---------------------------------------------------------------- records

// Programme key per stage (or zone) id, ordered by key.
using ProgramMap = std::map<std::string, std::string, std::less<>>;

enum class StepKind { story, talk };
enum class Advance { auto_, operator_ };
enum class Phase { idle, story, ending, intro, part, outro, between };
enum class Action { go, back, next_part, finish, hold };

struct Part {
  std::string label;
  std::int64_t ms = 0;
  Advance advance = Advance::auto_;
  ProgramMap program;
};

// An intro, ending or outro of a step.
struct Span {
  std::int64_t ms = 0;
  ProgramMap program;
};

// What plays between steps.
struct Between {
  ProgramMap program;
};

struct TriggerManual {};
struct TriggerAt {
  std::int64_t at = 0;
};
struct TriggerBefore {
  std::int64_t at = 0;
  std::int64_t offset_ms = 0;
};
using Trigger = std::variant<TriggerManual, TriggerAt, TriggerBefore>;

struct Step {
  std::string id;
  StepKind kind = StepKind::story;
  Trigger trigger;
  ProgramMap program;
  std::optional<Span> ending;
  std::optional<Span> intro;
  std::vector<Part> parts;
  std::optional<Span> outro;
};

struct RunOrder {
  std::optional<std::string> id;
  std::vector<Step> steps;
  Between between;
};

// The timing of one talk step.
struct Talk {
  std::string step_id;
  std::int64_t live_at = 0;
  std::optional<std::int64_t> finished_at;
};

// The position of one run; every field has a default, so {} is the fresh state.
struct State {
  std::optional<std::string> run;
  std::int64_t seq = 0;
  Phase phase = Phase::idle;
  std::optional<std::string> step_id;
  std::optional<std::uint64_t> index;
  std::int64_t since = 0;
  std::uint64_t part = 0;
  std::optional<std::int64_t> held_at;
  std::optional<std::int64_t> floor;
  std::optional<std::string> then;
  std::vector<Talk> talks;
};

// One operator command on a run.
struct Command {
  std::int64_t seq = 0;
  Action action = Action::go;
  std::optional<std::string> step;
  std::int64_t at = 0;
};

struct ViewInput {
  RunOrder run_order;
  std::optional<State> state;
  std::optional<double> late_min;
  std::int64_t now = 0;
};

struct ApplyInput {
  RunOrder run_order;
  std::optional<State> state;
  std::optional<double> late_min;
  Command command;
};

// The talks list keeps at most this many entries, the newest last.
inline constexpr std::size_t max_talks = 50;

// ---------------------------------------------------------------- machine

// First step whose id equals `id`, byte for byte.
std::optional<std::size_t> find_step_by_id(const std::vector<Step>& steps, std::string_view id);
// Copies every entry of `from` into `into`; `from` wins on equal keys.
void merge_maps(ProgramMap& into, const ProgramMap& from);

// Moves one run through one running order for the length of one operation.
class Machine {
 public:
  // The saved state counts only when its `run` is the order's id; it is then
  // fitted to the order (a removed step lands between steps).
  Machine(const RunOrder& order, std::optional<State> saved, std::optional<double> late_min);

  std::optional<std::int64_t> phase_ends_at() const;
  std::optional<std::int64_t> next_change_at() const;
  // Performs every change due at or before `now`; bounded by the size of the
  // running order, so a faulty one cannot loop.
  void advance_to(std::int64_t now);

  // Moves. `j` and `next` are positions inside the order's steps.
  void enter_step(std::size_t j, std::int64_t t);
  void finish_step(bool auto_next, std::size_t next, std::int64_t t);
  void set_phase(std::int64_t t);
  void next_part(std::int64_t t);
  void to_between(std::int64_t t);
  // The run back before its first step.
  void to_start(std::int64_t t);

  Json into_view() const;

  const State& state() const { return state_; }
  State& state() { return state_; }
  const RunOrder& order() const { return order_; }
  // find_step_by_id on the order's steps, through an index built on first use.
  std::optional<std::size_t> step_index(std::string_view id) const;
  std::int64_t late_ms() const { return late_ms_; }
  // Most passes advance_to makes in one call.
  std::size_t max_passes() const;

 private:
  const Step* current() const;
  void close_talk(std::int64_t t);

  const RunOrder& order_;
  State state_;
  std::int64_t late_ms_ = 0;
  // Step id -> first position; a run of endings looks steps up once per ending.
  mutable std::unordered_map<std::string_view, std::size_t> step_index_;
  mutable bool indexed_ = false;
};

// ---------------------------------------------------------------- operations

// Applies one command to a loaded machine: a command whose seq is not above
// the state's is stale and changes nothing; otherwise the run is advanced to
// the command's time and the command carried out there. True when it took
// effect (the state's seq is then the command's).
bool apply_command(Machine& m, const Command& cmd);

// The view at input.now.
Json view(ViewInput input);
// One command; the view plus "applied".
Json apply(ApplyInput input);
// The view right after one forced move at `at`, whatever triggers, holds or
// the floor say.
Json view_for_screen(ViewInput input, std::int64_t at);

}  // namespace core_wasm::run_order

// ---------------------------------------------------------------- how they read

namespace core_wasm::reader {

template <>
struct Spec<run_order::StepKind> {
  static constexpr std::array<std::string_view, 2> names{"story", "talk"};
};
template <>
struct Spec<run_order::Advance> {
  static constexpr std::array<std::string_view, 2> names{"auto", "operator"};
};
template <>
struct Spec<run_order::Phase> {
  static constexpr std::array<std::string_view, 7> names{"idle", "story",  "ending", "intro",
                                                         "part", "outro", "between"};
};
template <>
struct Spec<run_order::Action> {
  static constexpr std::array<std::string_view, 5> names{"go", "back", "next_part", "finish",
                                                         "hold"};
};

template <>
struct Spec<run_order::Part> {
  using T = run_order::Part;
  static constexpr std::string_view name = "Part";
  static constexpr auto fields =
      std::tuple{field("label", &T::label), required("ms", &T::ms, lenient),
                 field("advance", &T::advance), field("program", &T::program, text_map)};
};
template <>
struct Spec<run_order::Span> {
  using T = run_order::Span;
  static constexpr std::string_view name = "Span";
  static constexpr auto fields =
      std::tuple{field("ms", &T::ms, lenient), field("program", &T::program, text_map)};
};
template <>
struct Spec<run_order::Between> {
  using T = run_order::Between;
  static constexpr std::string_view name = "Between";
  static constexpr auto fields = std::tuple{field("program", &T::program, text_map)};
};

template <>
struct Spec<run_order::TriggerManual> {
  static constexpr std::string_view tag = "manual";
  static constexpr std::string_view name = "Trigger::Manual";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<run_order::TriggerAt> {
  using T = run_order::TriggerAt;
  static constexpr std::string_view tag = "at";
  static constexpr std::string_view name = "Trigger::At";
  static constexpr auto fields = std::tuple{required("at", &T::at, lenient)};
};
template <>
struct Spec<run_order::TriggerBefore> {
  using T = run_order::TriggerBefore;
  static constexpr std::string_view tag = "before";
  static constexpr std::string_view name = "Trigger::Before";
  static constexpr auto fields = std::tuple{required("at", &T::at, lenient),
                                            required("offset_ms", &T::offset_ms, lenient)};
};
template <>
struct Spec<run_order::Trigger> : Tagged<"Trigger"> {};

template <>
struct Spec<run_order::Step> {
  using T = run_order::Step;
  static constexpr std::string_view name = "Step";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),          required("kind", &T::kind),
      required("trigger", &T::trigger), field("program", &T::program, text_map),
      field("ending", &T::ending),     field("intro", &T::intro),
      field("parts", &T::parts),       field("outro", &T::outro)};
};
template <>
struct Spec<run_order::RunOrder> {
  using T = run_order::RunOrder;
  static constexpr std::string_view name = "RunOrder";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("steps", &T::steps), field("between", &T::between)};
};

template <>
struct Spec<run_order::Talk> {
  using T = run_order::Talk;
  static constexpr std::string_view name = "Talk";
  static constexpr auto fields =
      std::tuple{required("step_id", &T::step_id), required("live_at", &T::live_at, lenient),
                 field("finished_at", &T::finished_at, lenient_opt)};
};
template <>
struct Spec<run_order::State> {
  using T = run_order::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::tuple{
      field("run", &T::run),
      field("seq", &T::seq, lenient),
      field("phase", &T::phase),
      field("step_id", &T::step_id),
      field("index", &T::index, optional(usize)),
      field("since", &T::since, lenient),
      field("part", &T::part, usize),
      field("held_at", &T::held_at, lenient_opt),
      field("floor", &T::floor, lenient_opt),
      field("then", &T::then),
      field("talks", &T::talks)};
};
template <>
struct Spec<run_order::Command> {
  using T = run_order::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields =
      std::tuple{required("seq", &T::seq, lenient), required("action", &T::action),
                 field("step", &T::step), required("at", &T::at, lenient)};
};
template <>
struct Spec<run_order::ViewInput> {
  using T = run_order::ViewInput;
  static constexpr std::string_view name = "ViewInput";
  static constexpr auto fields =
      std::tuple{required("run_order", &T::run_order), field("state", &T::state),
                 field("late_min", &T::late_min), required("now", &T::now, lenient)};
};
template <>
struct Spec<run_order::ApplyInput> {
  using T = run_order::ApplyInput;
  static constexpr std::string_view name = "ApplyInput";
  static constexpr auto fields =
      std::tuple{required("run_order", &T::run_order), field("state", &T::state),
                 field("late_min", &T::late_min), required("command", &T::command)};
};

}  // namespace core_wasm::reader
