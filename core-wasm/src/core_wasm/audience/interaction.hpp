#pragma once
// Visitor interaction of one screen ("interaction.step"): passive, engaged
// (someone is there), interactive (someone is using it) or blocked, with the
// hint the screen shows and the time the interaction has left; and whether
// interaction can run at all ("interaction.refusal").

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::interaction {

enum class State { passive, engaged, interactive, blocked };

// Kept by the caller. Times in milliseconds.
struct Memory {
  State state = State::passive;
  double since = 0;         // when the state was entered
  double last_input_at = 0;  // last action, or last pointing while interactive
  double last_seen_at = 0;   // last sighting, pointing or action
  std::optional<double> seen_since;   // start of the current unbroken sighting
  std::optional<std::string> source;  // "hand", or the source an action named
};

struct Hints {
  std::optional<std::string> attract;
  std::optional<std::string> coach;
};

struct Settings {
  bool enabled = false;
  bool touch = true;
  bool presence = false;
  bool hand = false;
  double engage_after_s = 2;
  double idle_timeout_s = 30;
  std::string click = "pinch";  // "dwell" or "pinch"
  std::optional<Hints> hints;
};

namespace input {
struct Seen {
  bool present = false;
  std::optional<std::string> source;  // accepted, without effect
};
struct Acted {
  std::optional<std::string> source;
};
struct Pointing {};
struct Tick {};
struct Reset {};
}  // namespace input

using Input = std::variant<input::Seen, input::Acted, input::Pointing, input::Tick, input::Reset>;

struct StepInput {
  std::optional<Memory> memory;  // none: a fresh memory
  Input input;
  double now = 0;
  Settings settings;
  bool blocked = false;
};

enum class Effect { none, enter, exit };

struct Hint {
  std::string kind;  // "attract" or "coach"
  std::string text;
};

struct Step {
  Memory memory;
  std::optional<State> changed;
  Effect effect = Effect::none;
  bool rejoin = false;
};

// Built-in hints: German, English and French joined by "|".
inline constexpr std::string_view hand_text = "Hand heben|Raise your hand|Levez la main";
inline constexpr std::string_view touch_text = "Berühren zum Entdecken|Touch to explore|Touchez pour découvrir";
inline constexpr std::string_view dwell_text =
    "Zeigen und ruhig halten|Point and hold still to choose|Pointez et restez immobile";
inline constexpr std::string_view pinch_text =
    "Zeigen, dann Finger zusammen|Point, then pinch to choose|Pointez, puis pincez pour choisir";

// Nobody seen for this long ends an engagement.
inline constexpr double engaged_lapse_ms = 1500;

// Entering a state: `since` = now, the given source.
Step enter(const Memory& from, State to, double now, std::optional<std::string> source, Effect effect);
Step advance(const Memory& memory, const Input& input, const Settings& settings, double now, bool blocked);
std::optional<Hint> hint_texts(const Memory& memory, const Settings& settings);
// {"changed", "effect", "ends_in", "hint", "memory", "rejoin"}
Json step(const StepInput& input);
// {"refusal": "off", "wall_panel", "no_sources" or null}, or
// "interaction.refusal: invalid settings: <reader text>".
Result<Json> refusal(const Json& input);

// "interaction.refusal" in the operation table: the raw input, its own error text.
Result<Json> refusal_op(std::string_view op, Json&& input);

}  // namespace core_wasm::interaction

namespace core_wasm::reader {

template <>
struct Spec<interaction::State> {
  static constexpr std::array<std::string_view, 4> names{"passive", "engaged", "interactive", "blocked"};
};

template <>
struct Spec<interaction::Memory> {
  using R = interaction::Memory;
  static constexpr std::string_view name = "Memory";
  static constexpr auto fields = std::tuple{
      required("state", &R::state),
      required("since", &R::since),
      required("last_input_at", &R::last_input_at),
      required("last_seen_at", &R::last_seen_at),
      field("seen_since", &R::seen_since),
      field("source", &R::source)};
};

template <>
struct Spec<interaction::Hints> {
  using R = interaction::Hints;
  static constexpr std::string_view name = "Hints";
  static constexpr auto fields = std::tuple{field("attract", &R::attract), field("coach", &R::coach)};
};

template <>
struct Spec<interaction::Settings> {
  using R = interaction::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("touch", &R::touch),
      field("presence", &R::presence),
      field("hand", &R::hand),
      field("engage_after_s", &R::engage_after_s),
      field("idle_timeout_s", &R::idle_timeout_s),
      field("click", &R::click),
      field("hints", &R::hints)};
};

template <>
struct Spec<interaction::input::Seen> {
  using R = interaction::input::Seen;
  static constexpr std::string_view tag = "seen";
  static constexpr std::string_view name = "Input::Seen";
  static constexpr auto fields = std::tuple{required("present", &R::present), field("source", &R::source)};
};
template <>
struct Spec<interaction::input::Acted> {
  using R = interaction::input::Acted;
  static constexpr std::string_view tag = "acted";
  static constexpr std::string_view name = "Input::Acted";
  static constexpr auto fields = std::tuple{field("source", &R::source)};
};
template <>
struct Spec<interaction::input::Pointing> {
  static constexpr std::string_view tag = "pointing";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<interaction::input::Tick> {
  static constexpr std::string_view tag = "tick";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<interaction::input::Reset> {
  static constexpr std::string_view tag = "reset";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<interaction::Input> {
  static constexpr std::string_view name = "Input";
  static constexpr std::string_view tag_key = "kind";
  static constexpr Overflow overflow = Overflow::in_sequence;
};

template <>
struct Spec<interaction::StepInput> {
  using R = interaction::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields = std::tuple{
      field("memory", &R::memory), required("input", &R::input), required("now", &R::now),
      field("settings", &R::settings), field("blocked", &R::blocked)};
};

}  // namespace core_wasm::reader
