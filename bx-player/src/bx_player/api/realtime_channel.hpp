#pragma once
// The player's realtime channel to the service: one WebSocket (ws or wss)
// kept open by one connection task, which opens and reopens the socket, turns
// what happens on it and on a one-second clock into events of the core's
// "realtime.step", sends the frames the machine asks for and publishes whether
// the channel is up. The rest of the player talks to it through a shared
// `Handle`, whose operations only queue commands and never wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bx_player/base/tasks.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::realtime {

using core_wasm::Json;

// A presence change on a channel, as the machine reports it.
struct PresenceEvent {
  std::string kind;
  std::string user_id;
  Json metadata;
  std::optional<std::int64_t> ts;
};

using MessageCallback = std::function<void(const Json&)>;
using PresenceListener = std::function<void(const PresenceEvent&)>;
using ErrorListener = std::function<void(const std::string&)>;
// One request for a channel token; called on a thread of its own, may take its time.
using TokenProvider = std::function<std::optional<std::string>()>;

namespace command {
struct Subscribe {
  std::string channel;
  MessageCallback on_message;
  std::uint64_t id = 0;
  std::optional<TokenProvider> token_provider;
};
struct Unsubscribe {
  std::uint64_t id = 0;
};
struct Publish {
  std::string channel;
  Json data;
};
// A machine event stepped unchanged (presence join and leave).
struct Event {
  Json event;
};
struct OnPresence {
  std::string channel;
  PresenceListener listener;
};
// A frame written to the socket without the machine.
struct Direct {
  Json frame;
};
struct OnError {
  std::string channel;
  ErrorListener listener;
};
struct Token {
  std::uint64_t id = 0;
  std::int64_t gen = 0;
  std::optional<std::string> token;
};
struct Close {};
}  // namespace command
using Command = std::variant<command::Subscribe, command::Unsubscribe, command::Publish, command::Event,
                             command::OnPresence, command::Direct, command::OnError, command::Token, command::Close>;

struct Options {
  // Certificates to trust instead of the system's (a PEM file), for wss.
  std::optional<std::string> ca_file;
  // How long one connection attempt (connect, TLS and WebSocket handshakes,
  // from the start of the attempt) may take.
  std::chrono::milliseconds connect_timeout{15000};
  // The period of the machine's clock.
  std::chrono::milliseconds tick{1000};
  // On an open socket: after half of this without a byte from the service a
  // WebSocket ping goes out, after all of it the socket is replaced. Every
  // byte read counts, the pongs to those pings too: this is the channel's
  // whole liveness, and a service that leaves the machine's ping frames
  // unanswered keeps its socket however quiet its channels are. Half of
  // it also bounds the wait for the service's part of a close after a frame
  // that breaks the protocol (or the service's own close).
  std::chrono::milliseconds idle_timeout{10000};
  // How long the closing handshake of a stop may take.
  std::chrono::milliseconds close_timeout{5000};
  // The machine's clock, Unix ms; the system clock when empty.
  std::function<std::int64_t()> clock;
  // Where the channel's socket work runs, one handler at a time: an executor
  // on which nothing blocks (the runtime's realtime pool), so that commands,
  // messages and the close are served at once. Token requests, which wait on
  // the service, run on threads of their own, several at once. Without one,
  // the channels share a pool of the process.
  std::optional<runtime::Executor> executor;
};

// What the command queue and the status share between the handles and the task.
struct Channel;

class Handle {
 public:
  explicit Handle(std::shared_ptr<Channel> channel);
  // Dropping the last reference closes the channel.
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Queues a subscription; with a token provider it is private. Gives its id.
  std::uint64_t subscribe(std::string channel, std::optional<TokenProvider> token_provider, MessageCallback on_message);
  void unsubscribe(std::uint64_t id);
  void publish(std::string channel, Json data);
  void on_presence(std::string channel, PresenceListener listener);
  void on_error(std::string channel, ErrorListener listener);
  void close();
  // Queues a command; false when the task has ended.
  bool send(Command command);

  // The watched status: whether the channel is up, a change counter, whether the task ended.
  struct Status {
    bool up = false;
    std::uint64_t version = 0;
    bool ended = false;
  };
  Status status() const;
  bool up() const { return status().up; }
  // Waits until the counter differs from `seen`, the task ends or the time passes.
  Status wait_status(std::uint64_t seen, std::chrono::milliseconds within) const;

 private:
  std::shared_ptr<Channel> channel_;
};

// The socket address: the base, "?" (or "&" when it holds one), "cid=" and the
// client id percent-encoded.
std::string socket_url(const std::string& base, const std::string& client_id);
// Starts the connection task; its first attempt is immediate.
std::shared_ptr<Handle> spawn(const std::string& base, const std::string& client_id, Options options = {});

// Waits until no connection task or token task of any channel runs (a
// closed channel's task ends soon after); false when some still run.
bool wait_for_tasks(std::chrono::milliseconds within);

// Queues the machine's presence join on a channel.
void presence_join_command(Handle& handle, const std::string& channel, const std::string& user_id, Json metadata,
                           std::optional<std::string> token);
// Writes a publish frame straight to the socket while the channel is up; false otherwise.
bool publish_direct(Handle& handle, const std::string& channel, Json data, const std::string& token);
// Keeps the callback for the channel's error frames from the service (called
// with the frame's "code", or "error"); dropped when the task has ended.
void watch_channel(Handle& handle, const std::string& channel, ErrorListener callback);

}  // namespace bx_player::realtime
