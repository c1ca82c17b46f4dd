#pragma once
// Degraded mode: which connectivity mode the player is in ("live", "polling",
// "lan", "cached", "expired") as its links fail and recover ("degraded.step"),
// and the jittered delay before the next retry ("backoff.next").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::degraded {

struct DegradedState {
  std::string mode;
  std::int64_t since = 0;
  std::int64_t now = 0;
  bool http = false;
  bool realtime = false;
  bool lan_leader = false;
  std::optional<std::int64_t> manifest_expires_at;
  bool has_program = false;
  std::int64_t failures = 0;
  std::optional<std::int64_t> retry_at;
  std::optional<std::int64_t> offline_since;
};

namespace event {
struct Tick {
  std::int64_t now = 0;
};
struct Http {
  std::int64_t now = 0;
  bool ok = false;
  double seed = 0;
};
struct Realtime {
  std::int64_t now = 0;
  bool up = false;
};
struct Lan {
  std::int64_t now = 0;
  bool leader = false;
};
struct Manifest {
  std::int64_t now = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<bool> has_program;
};
}  // namespace event

using DegradedEvent = std::variant<event::Tick, event::Http, event::Realtime, event::Lan, event::Manifest>;

struct StepInput {
  std::optional<DegradedState> state;
  DegradedEvent event;
};

struct BackoffInput {
  std::int64_t attempt = 0;
  double seed = 0;
  std::optional<std::int64_t> base_ms;
  std::optional<std::int64_t> max_ms;
};

inline constexpr std::int64_t default_base_ms = 5000;
inline constexpr std::int64_t default_max_ms = 300000;

// The jitter factor, 0.8 to 1.2, drawn from the seed and the attempt count
// (the (n + 1)-th output of SplitMix64 seeded from the seed's bits).
double jitter(double seed, std::int64_t attempt);

// The delay before retry number `attempt` (counted from 0): the base doubled per
// attempt up to the cap, spread by the jitter, never below the base or above
// the cap. Without base or cap: 5000 and 300000 ms.
std::int64_t retry_delay(std::int64_t attempt, double seed, std::optional<std::int64_t> base_ms,
                         std::optional<std::int64_t> max_ms);

// One event: {"idle_card", "marker", "mode", "poll_ms", "retry", "retry_at", "state"}.
Json step(StepInput input);

// {"attempt", "delay_ms"}
Json backoff(const BackoffInput& input);

}  // namespace core_wasm::degraded

namespace core_wasm::reader {

template <>
struct Spec<degraded::DegradedState> {
  using R = degraded::DegradedState;
  static constexpr std::string_view name = "DegradedState";
  static constexpr auto fields = std::tuple{
      required("mode", &R::mode),
      required("since", &R::since, lenient),
      required("now", &R::now, lenient),
      required("http", &R::http),
      required("realtime", &R::realtime),
      required("lan_leader", &R::lan_leader),
      field("manifest_expires_at", &R::manifest_expires_at, lenient_opt),
      aliased(required("has_program", &R::has_program), "has_programme"),
      required("failures", &R::failures, lenient),
      field("retry_at", &R::retry_at, lenient_opt),
      field("offline_since", &R::offline_since, lenient_opt)};
};

template <>
struct Spec<degraded::event::Tick> {
  using R = degraded::event::Tick;
  static constexpr std::string_view tag = "tick";
  static constexpr std::string_view name = "DegradedEvent::Tick";
  static constexpr auto fields = std::tuple{required("now", &R::now, lenient)};
};
template <>
struct Spec<degraded::event::Http> {
  using R = degraded::event::Http;
  static constexpr std::string_view tag = "http";
  static constexpr std::string_view name = "DegradedEvent::Http";
  static constexpr auto fields = std::tuple{required("now", &R::now, lenient),
                                            required("ok", &R::ok), field("seed", &R::seed)};
};
template <>
struct Spec<degraded::event::Realtime> {
  using R = degraded::event::Realtime;
  static constexpr std::string_view tag = "realtime";
  static constexpr std::string_view name = "DegradedEvent::Realtime";
  static constexpr auto fields = std::tuple{required("now", &R::now, lenient), required("up", &R::up)};
};
template <>
struct Spec<degraded::event::Lan> {
  using R = degraded::event::Lan;
  static constexpr std::string_view tag = "lan";
  static constexpr std::string_view name = "DegradedEvent::Lan";
  static constexpr auto fields =
      std::tuple{required("now", &R::now, lenient), required("leader", &R::leader)};
};
template <>
struct Spec<degraded::event::Manifest> {
  using R = degraded::event::Manifest;
  static constexpr std::string_view tag = "manifest";
  static constexpr std::string_view name = "DegradedEvent::Manifest";
  static constexpr auto fields =
      std::tuple{required("now", &R::now, lenient), field("expires_at", &R::expires_at, lenient_opt),
                 aliased(field("has_program", &R::has_program), "has_programme")};
};
template <>
struct Spec<degraded::DegradedEvent> : Tagged<"DegradedEvent", Overflow::fewer_elements> {};

template <>
struct Spec<degraded::StepInput> {
  using R = degraded::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields =
      std::tuple{field("state", &R::state), required("event", &R::event)};
};

template <>
struct Spec<degraded::BackoffInput> {
  using R = degraded::BackoffInput;
  static constexpr std::string_view name = "BackoffInput";
  static constexpr auto fields = std::tuple{
      required("attempt", &R::attempt, lenient), field("seed", &R::seed),
      field("base_ms", &R::base_ms, lenient_opt), field("max_ms", &R::max_ms, lenient_opt)};
};

}  // namespace core_wasm::reader
