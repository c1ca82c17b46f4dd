#pragma once
// The realtime channel to the service ("realtime.step"): everything but the
// socket itself. Which frames go out when the socket opens, closes or idles,
// how public and private subscriptions are made and renewed with channel
// tokens, how this player's presence is announced, and what an incoming frame
// means for the caller. The caller keeps the state and carries out the effects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::realtime {

struct Sub {
  std::int64_t id = 0;
  std::string channel;
  bool private_ = false;
  bool live = false;
  std::int64_t gen = 0;
  bool asking = false;
  std::optional<std::string> token;
  std::optional<std::int64_t> granted_at;
  std::optional<std::int64_t> retry_at;
  std::optional<std::int64_t> refused_at;
};

struct Pending {
  std::string channel;
  Json data;
};

struct Joined {
  std::string channel;
  std::string user_id;
  Json metadata;
  std::optional<std::string> token;
};

struct RealtimeState {
  bool up = false;
  std::int64_t attempt = 0;
  std::vector<Sub> subs;
  std::vector<Pending> pending;
  std::vector<Joined> joined;
  std::int64_t last_ping = 0;
  std::int64_t last_presence = 0;
};

namespace event {
struct Open {};
struct Closed {};
struct Subscribe {
  std::int64_t id = 0;
  std::string channel;
  std::optional<bool> private_;
};
struct Unsubscribe {
  std::int64_t id = 0;
};
struct Publish {
  std::string channel;
  Json data;
};
struct Token {
  std::int64_t id = 0;
  std::int64_t gen = 0;
  std::optional<std::string> token;
};
struct PresenceJoin {
  std::string channel;
  std::string user_id;
  Json metadata;
  std::optional<std::string> token;
};
struct PresenceUpdate {
  std::string channel;
  Json metadata;
};
struct PresenceLeave {
  std::string channel;
};
struct Frame {
  Json frame;
};
struct Tick {};
}  // namespace event

using RealtimeEvent =
    std::variant<event::Open, event::Closed, event::Subscribe, event::Unsubscribe, event::Publish,
                 event::Token, event::PresenceJoin, event::PresenceUpdate, event::PresenceLeave,
                 event::Frame, event::Tick>;

struct StepInput {
  std::optional<RealtimeState> state;
  RealtimeEvent event;
  std::int64_t now = 0;
};

// The state being stepped and the effects made so far in this step.
struct Ctx {
  RealtimeState& s;
  Json effects = Json::array();
};

// A channel that needs a token by its name: at least eight bytes, beginning
// with "private-".
bool private_by_name(std::string_view channel);

// Appends {"type": "send", "frame": frame}.
void send_frame(Ctx& c, Json frame);
// Asks a token for subs[i]: a new generation, asking, no retry time.
void ask_token(Ctx& c, std::size_t i);
// Makes subs[i] on the open socket: a private one asks a token; a public one
// sends a subscribe frame unless another live subscription covers its channel.
void resubscribe(Ctx& c, std::size_t i);
// {"action": "publish", "channel", "data"}, with the token of the first private
// subscription of the channel that holds one.
Json publish_frame(const std::vector<Sub>& subs, std::string_view channel, Json data);
// Sends a presence frame for the member, unless its channel is private by name
// and no token (its own or a private subscription's) is known.
void presence_frame(Ctx& c, std::string_view action, const Joined& member);
// The ids of the live subscriptions of a channel, in list order.
std::vector<std::int64_t> collect_subs(const std::vector<Sub>& subs, std::string_view channel);
// Takes the member at position p out of joined, keeping the order of the rest.
Joined remove_joined_at(RealtimeState& s, std::size_t p);

// The answer of one step as a record: the effects to carry out, in order, and
// the state the caller keeps for the next step.
struct StepAnswer {
  Json effects = Json::array();
  RealtimeState state;
};

// One event, typed: the entry of callers that keep the state as a record.
StepAnswer step_record(StepInput input);
// One event: {"effects": [...], "state": {...}}, the typed answer written as JSON.
Json step(StepInput input);

}  // namespace core_wasm::realtime

namespace core_wasm::reader {

template <>
struct Spec<realtime::Sub> {
  using R = realtime::Sub;
  static constexpr std::string_view name = "Sub";
  static constexpr auto fields = std::tuple{
      required("id", &R::id, lenient),
      required("channel", &R::channel),
      field("private", &R::private_),
      field("live", &R::live),
      field("gen", &R::gen, lenient),
      field("asking", &R::asking),
      field("token", &R::token),
      field("granted_at", &R::granted_at, lenient_opt),
      field("retry_at", &R::retry_at, lenient_opt),
      field("refused_at", &R::refused_at, lenient_opt)};
};

template <>
struct Spec<realtime::Pending> {
  using R = realtime::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto fields = std::tuple{required("channel", &R::channel), required("data", &R::data)};
};

template <>
struct Spec<realtime::Joined> {
  using R = realtime::Joined;
  static constexpr std::string_view name = "Joined";
  static constexpr auto fields =
      std::tuple{required("channel", &R::channel), required("user_id", &R::user_id),
                 field("metadata", &R::metadata), field("token", &R::token)};
};

template <>
struct Spec<realtime::RealtimeState> {
  using R = realtime::RealtimeState;
  static constexpr std::string_view name = "RealtimeState";
  static constexpr auto fields = std::tuple{
      field("up", &R::up),
      field("attempt", &R::attempt, lenient),
      field("subs", &R::subs),
      field("pending", &R::pending),
      field("joined", &R::joined),
      field("last_ping", &R::last_ping, lenient),
      field("last_presence", &R::last_presence, lenient)};
};

template <>
struct Spec<realtime::event::Open> {
  static constexpr std::string_view tag = "open";
  static constexpr std::string_view name = "RealtimeEvent::Open";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<realtime::event::Closed> {
  static constexpr std::string_view tag = "closed";
  static constexpr std::string_view name = "RealtimeEvent::Closed";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<realtime::event::Subscribe> {
  using R = realtime::event::Subscribe;
  static constexpr std::string_view tag = "subscribe";
  static constexpr std::string_view name = "RealtimeEvent::Subscribe";
  static constexpr auto fields = std::tuple{required("id", &R::id, lenient),
                                            required("channel", &R::channel),
                                            field("private", &R::private_)};
};
template <>
struct Spec<realtime::event::Unsubscribe> {
  using R = realtime::event::Unsubscribe;
  static constexpr std::string_view tag = "unsubscribe";
  static constexpr std::string_view name = "RealtimeEvent::Unsubscribe";
  static constexpr auto fields = std::tuple{required("id", &R::id, lenient)};
};
template <>
struct Spec<realtime::event::Publish> {
  using R = realtime::event::Publish;
  static constexpr std::string_view tag = "publish";
  static constexpr std::string_view name = "RealtimeEvent::Publish";
  static constexpr auto fields = std::tuple{required("channel", &R::channel), required("data", &R::data)};
};
template <>
struct Spec<realtime::event::Token> {
  using R = realtime::event::Token;
  static constexpr std::string_view tag = "token";
  static constexpr std::string_view name = "RealtimeEvent::Token";
  static constexpr auto fields = std::tuple{required("id", &R::id, lenient),
                                            required("gen", &R::gen, lenient),
                                            field("token", &R::token)};
};
template <>
struct Spec<realtime::event::PresenceJoin> {
  using R = realtime::event::PresenceJoin;
  static constexpr std::string_view tag = "presence_join";
  static constexpr std::string_view name = "RealtimeEvent::PresenceJoin";
  static constexpr auto fields =
      std::tuple{required("channel", &R::channel), required("user_id", &R::user_id),
                 field("metadata", &R::metadata), field("token", &R::token)};
};
template <>
struct Spec<realtime::event::PresenceUpdate> {
  using R = realtime::event::PresenceUpdate;
  static constexpr std::string_view tag = "presence_update";
  static constexpr std::string_view name = "RealtimeEvent::PresenceUpdate";
  static constexpr auto fields =
      std::tuple{required("channel", &R::channel), field("metadata", &R::metadata)};
};
template <>
struct Spec<realtime::event::PresenceLeave> {
  using R = realtime::event::PresenceLeave;
  static constexpr std::string_view tag = "presence_leave";
  static constexpr std::string_view name = "RealtimeEvent::PresenceLeave";
  static constexpr auto fields = std::tuple{required("channel", &R::channel)};
};
template <>
struct Spec<realtime::event::Frame> {
  using R = realtime::event::Frame;
  static constexpr std::string_view tag = "frame";
  static constexpr std::string_view name = "RealtimeEvent::Frame";
  static constexpr auto fields = std::tuple{required("frame", &R::frame)};
};
template <>
struct Spec<realtime::event::Tick> {
  static constexpr std::string_view tag = "tick";
  static constexpr std::string_view name = "RealtimeEvent::Tick";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Spec<realtime::RealtimeEvent> : Tagged<"RealtimeEvent", Overflow::fewer_elements> {};

template <>
struct Spec<realtime::StepInput> {
  using R = realtime::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields = std::tuple{field("state", &R::state), required("event", &R::event),
                                            required("now", &R::now, lenient)};
};

}  // namespace core_wasm::reader
