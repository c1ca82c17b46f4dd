#pragma once
// The player side of the visitor-interaction machine: it keeps the machine's
// state and memory between calls, turns the screen's input events (touch,
// hand pointing, presence) into machine inputs, steps the machine through
// the core's "interaction.step", applies the stage's input configuration and
// its refusal reasons, and tells the renderer page when a visitor starts and
// stops interacting. It sends nothing itself: every operation appends its
// outputs to a list of effects that the caller hands to the router at once.
// Main loop only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bx_player/audience/input_config.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::interaction {

inline constexpr std::string_view log_target = "bx_player::interaction";

// How the glue reaches the core (the core's entry by default; tests script it).
using CoreCall = std::function<core_wasm::Result<Json>(std::string_view op, Json input)>;
CoreCall default_core_call();

struct RendererFlags {
  bool renderer_ready = false;
  bool renderer_failed = false;
  bool offers_input = false;
};

struct Interaction {
  std::string state = "passive";
  InputConfig config;
  std::optional<Json> memory;  // absent until the first good step
  std::string last_source = "touch";
  std::optional<std::string> refusal = std::string("off");
  bool look_sent = false;
  CoreCall core = default_core_call();
};

namespace effect {
// A page message ("interact" or "input"), envelope included.
struct Message {
  Json message;
};
struct StateChanged {
  std::string state;
};
struct Ended {};
}  // namespace effect
using InteractionEffect = std::variant<effect::Message, effect::StateChanged, effect::Ended>;
using Effects = std::vector<InteractionEffect>;

// The "settings" member of the step input: presence, hand, the two timings, click and hints.
Json settings_json(const InputConfig& config);

void step(Interaction& it, Json input, double now, const RendererFlags& flags, Effects& out);
void on_event(Interaction& it, const Json& event, std::string_view source, double now, const RendererFlags& flags,
              Effects& out);
void on_activity(Interaction& it, std::string_view source, double now, const RendererFlags& flags, Effects& out);
void tick(Interaction& it, double now, const RendererFlags& flags, Effects& out);
void configure(Interaction& it, const Json& value, bool wall_panel, double now, const RendererFlags& flags,
               Effects& out);
void on_presence(Interaction& it, bool enter, const RendererFlags& flags, Effects& out);
void presence_from_renderer(Interaction& it, const RendererFlags& flags, Effects& out);

}  // namespace bx_player::interaction
