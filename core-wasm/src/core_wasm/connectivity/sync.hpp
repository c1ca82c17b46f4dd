#pragma once
// Wall sync: one screen's share of keeping the screens of a wall on one
// manifest version and one playback position ("sync.step"), and the estimate of
// the service clock's offset from timed round trips ("clock.estimate").
//
// The step keeps nothing: the caller hands in the whole SyncState with each
// event and keeps the state of the answer, beside which come the effects to
// carry out ("send", "commit", "seek", "role").

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::sync {

template <class T>
using TextMap = std::map<std::string, T, std::less<>>;

struct SyncConfig {
  std::string group;
  std::vector<std::string> transports;
  std::string swap = "all";
  std::int64_t swap_deadline_s = 300;
  std::int64_t beat_ms = 1000;
  std::optional<std::int64_t> swap_ceiling_s;
};

// What this screen knows of another screen of its group.
struct Peer {
  TextMap<std::int64_t> heard;            // transport -> latest received_at
  std::optional<std::string> playing;
  std::vector<std::string> ready;
  std::optional<std::array<std::int64_t, 4>> beat;  // epoch, position_ms, sent_at, received_at
  std::vector<std::int64_t> seqs;         // latest 64, oldest first
};

struct Playing {
  std::string manifest_version;
  std::int64_t epoch = 0;
  std::int64_t position_ms = 0;
  std::int64_t at = 0;
  std::optional<std::int64_t> loop_ms;
};

struct Versioned {
  std::string manifest_version;
  std::int64_t at = 0;
};

struct SyncState {
  std::optional<std::string> device;
  std::vector<std::string> caps;
  std::optional<SyncConfig> config;
  std::int64_t now = 0;
  std::int64_t seq = 0;
  bool lan_only = false;
  TextMap<Peer> peers;
  std::optional<Playing> playing;
  std::optional<Versioned> staged;
  std::vector<Versioned> ready;       // latest 4, oldest first
  TextMap<std::int64_t> rank;         // manifest version -> greatest epoch or commit time
  std::optional<Versioned> committed;
  std::string role = "solo";
  std::optional<std::string> leader;
  TextMap<std::int64_t> last_sent;    // transport -> time of the latest hello or beat
  std::int64_t offset_ms = 0;
  std::vector<std::int64_t> offset_samples;  // latest 16, oldest first
  std::uint64_t peers_live = 0;
};

// The events of the step, tagged by "type".
namespace event {
struct Tick {
  std::int64_t now = 0;
  bool lan_only = false;
  std::int64_t jump_ms = 0;
};
struct Recv {
  Json msg;
  std::string transport;
  std::int64_t received_at = 0;
};
struct Staged {
  std::string manifest_version;
};
struct LocalReady {
  std::string manifest_version;
};
struct Playing {
  std::string manifest_version;
  std::int64_t epoch = 0;
  std::int64_t position_ms = 0;
  std::optional<std::int64_t> loop_ms;
};
struct Config {
  std::optional<SyncConfig> config;
  std::string device;
  std::vector<std::string> caps;
};
struct PeerLeft {
  std::string device;
  std::string transport = "realtime";
};
}  // namespace event

using SyncEvent = std::variant<event::Tick, event::Recv, event::Staged, event::LocalReady,
                               event::Playing, event::Config, event::PeerLeft>;

struct StepInput {
  std::optional<SyncState> state;
  SyncEvent event;
};

struct Sample {
  std::int64_t t0 = 0;
  std::int64_t server_now = 0;
  std::int64_t t1 = 0;
};

struct EstimateInput {
  std::vector<Sample> samples;
};

// ---------------------------------------------------------------- the step

// The state a screen starts from: solo, nothing known.
SyncState new_state_parts();

// One event: {"effects": [...], "state": {...}}.
Json step(StepInput input);

// The live peer rule: heard on "lan" or "media" within three beats (3000 ms
// without a configuration), on any other transport within 15000 ms.
bool peer_is_live(const SyncState& state, const Peer& peer);

// A candidate of the leader choice: a device id and the version it plays.
struct Candidate {
  std::string_view device;
  std::optional<std::string_view> version;
};

// The leader among the candidates: those that play the version of greatest
// (rank, version text), or all of them when none plays anything; of those the
// smallest device id, the earlier candidate on equal ids.
std::string_view pick_leader(const std::vector<Candidate>& candidates,
                             const TextMap<std::int64_t>& rank);

// Whether the periodic message is due on a transport: never sent on it, or its
// period (max(beat_ms, 1) for "lan" and "media", 5000 ms otherwise) has passed.
bool transport_stale(const TextMap<std::int64_t>& last_sent, std::int64_t now,
                     std::int64_t beat_ms, std::string_view transport);

// The longest a staged version waits before the leader commits it anyway, in ms.
std::int64_t ceiling_ms(const SyncConfig& config);

// The first loop boundary of what the state plays at or after t, when one falls
// within 15000 ms of t; else t.
std::int64_t next_loop_boundary(const SyncState& state, std::int64_t t);

// ---------------------------------------------------------------- the clock

// The offset of the service clock from the round trip with the smallest delay;
// "clock.estimate: no usable samples" without one.
Result<Json> estimate(const EstimateInput& input);

// ---------------------------------------------------------------- operations

}  // namespace core_wasm::sync

namespace core_wasm::reader {

template <>
struct Spec<sync::SyncConfig> {
  using R = sync::SyncConfig;
  static constexpr std::string_view name = "SyncConfig";
  static constexpr auto fields = std::tuple{
      required("group", &R::group),
      field("transports", &R::transports),
      field("swap", &R::swap),
      field("swap_deadline_s", &R::swap_deadline_s, lenient),
      field("beat_ms", &R::beat_ms, lenient),
      field("swap_ceiling_s", &R::swap_ceiling_s, lenient_opt)};
  // An unset ceiling is left out of the written record.
  static Json write(const R& config);
};

template <>
struct Spec<sync::Peer> {
  using R = sync::Peer;
  static constexpr std::string_view name = "Peer";
  static constexpr auto fields = std::tuple{
      field("heard", &R::heard, map(i64)),
      field("playing", &R::playing),
      field("ready", &R::ready),
      field("beat", &R::beat, optional(tuple<4>(i64))),
      field("seqs", &R::seqs, list(i64))};
};

template <>
struct Spec<sync::Playing> {
  using R = sync::Playing;
  static constexpr std::string_view name = "Playing";
  static constexpr auto fields = std::tuple{
      required("manifest_version", &R::manifest_version),
      required("epoch", &R::epoch, i64),
      required("position_ms", &R::position_ms, i64),
      required("at", &R::at, i64),
      field("loop_ms", &R::loop_ms, optional(i64))};
};

template <>
struct Spec<sync::Versioned> {
  using R = sync::Versioned;
  static constexpr std::string_view name = "Versioned";
  static constexpr auto fields =
      std::tuple{required("manifest_version", &R::manifest_version), required("at", &R::at, i64)};
};

template <>
struct Spec<sync::SyncState> {
  using R = sync::SyncState;
  static constexpr std::string_view name = "SyncState";
  static constexpr auto fields = std::tuple{
      position("device", &R::device),
      field("caps", &R::caps),
      position("config", &R::config),
      required("now", &R::now, i64),
      required("seq", &R::seq, i64),
      field("lan_only", &R::lan_only),
      field("peers", &R::peers),
      position("playing", &R::playing),
      position("staged", &R::staged),
      field("ready", &R::ready),
      field("rank", &R::rank, map(i64)),
      position("committed", &R::committed),
      required("role", &R::role),
      position("leader", &R::leader),
      field("last_sent", &R::last_sent, map(i64)),
      required("offset_ms", &R::offset_ms, i64),
      field("offset_samples", &R::offset_samples, list(i64)),
      required("peers_live", &R::peers_live, usize)};
};

template <>
struct Spec<sync::event::Tick> {
  using R = sync::event::Tick;
  static constexpr std::string_view tag = "tick";
  static constexpr std::string_view name = "SyncEvent::Tick";
  static constexpr auto fields = std::tuple{required("now", &R::now, lenient),
                                            field("lan_only", &R::lan_only),
                                            field("jump_ms", &R::jump_ms, lenient)};
};
template <>
struct Spec<sync::event::Recv> {
  using R = sync::event::Recv;
  static constexpr std::string_view tag = "recv";
  static constexpr std::string_view name = "SyncEvent::Recv";
  static constexpr auto fields = std::tuple{required("msg", &R::msg),
                                            required("transport", &R::transport),
                                            required("received_at", &R::received_at, lenient)};
};
template <>
struct Spec<sync::event::Staged> {
  using R = sync::event::Staged;
  static constexpr std::string_view tag = "staged";
  static constexpr std::string_view name = "SyncEvent::Staged";
  static constexpr auto fields = std::tuple{required("manifest_version", &R::manifest_version)};
};
template <>
struct Spec<sync::event::LocalReady> {
  using R = sync::event::LocalReady;
  static constexpr std::string_view tag = "local_ready";
  static constexpr std::string_view name = "SyncEvent::LocalReady";
  static constexpr auto fields = std::tuple{required("manifest_version", &R::manifest_version)};
};
template <>
struct Spec<sync::event::Playing> {
  using R = sync::event::Playing;
  static constexpr std::string_view tag = "playing";
  static constexpr std::string_view name = "SyncEvent::Playing";
  static constexpr auto fields = std::tuple{required("manifest_version", &R::manifest_version),
                                            required("epoch", &R::epoch, lenient),
                                            required("position_ms", &R::position_ms, lenient),
                                            field("loop_ms", &R::loop_ms, lenient_opt)};
};
template <>
struct Spec<sync::event::Config> {
  using R = sync::event::Config;
  static constexpr std::string_view tag = "config";
  static constexpr std::string_view name = "SyncEvent::Config";
  static constexpr auto fields = std::tuple{position("config", &R::config),
                                            required("device", &R::device),
                                            field("caps", &R::caps)};
};
template <>
struct Spec<sync::event::PeerLeft> {
  using R = sync::event::PeerLeft;
  static constexpr std::string_view tag = "peer_left";
  static constexpr std::string_view name = "SyncEvent::PeerLeft";
  static constexpr auto fields =
      std::tuple{required("device", &R::device), field("transport", &R::transport)};
};
template <>
struct Spec<sync::SyncEvent> : Tagged<"SyncEvent", Overflow::fewer_elements> {};

template <>
struct Spec<sync::StepInput> {
  using R = sync::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields =
      std::tuple{field("state", &R::state), required("event", &R::event)};
};

template <>
struct Spec<sync::Sample> {
  using R = sync::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{required("t0", &R::t0, lenient),
                                            required("server_now", &R::server_now, lenient),
                                            required("t1", &R::t1, lenient)};
};

template <>
struct Spec<sync::EstimateInput> {
  using R = sync::EstimateInput;
  static constexpr std::string_view name = "EstimateInput";
  static constexpr auto fields = std::tuple{field("samples", &R::samples)};
};

}  // namespace core_wasm::reader
