#pragma once
// Wall sync on the player: one `Sync` record per runtime holds the core's
// wall-sync state between steps, turns what happens here (the quarter-second
// tick, a manifest staged, ready or playing, a peer's message, a new
// configuration) into one "sync.step" through the core's typed entry, sends
// the messages it asks for over the named transports, writes the message
// counter to the key-value store and hands the rest (commit, seek, role, a
// change of the status) back to the runtime as actions. Main loop only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bx_player/wire/hello.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/connectivity/sync.hpp"

namespace bx_player::store {
class KvStore;
}

namespace bx_player::sync {

using core_wasm::Json;

// A named carrier of wall messages ("lan", "realtime"). `send` must not block;
// `stop` must be harmless when already stopped.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string name() const = 0;
  // "off" (not started), "down" (started, cannot carry), "up".
  virtual std::string state() const = 0;
  virtual void start() = 0;
  virtual void send(const Json& message) = 0;
  virtual void stop() = 0;
};

// What a step hands back to the runtime.
namespace action {
struct Commit {
  std::string manifest_version;
  std::int64_t at = 0;
  bool operator==(const Commit&) const = default;
};
struct Seek {
  std::int64_t position_ms = 0;
  bool operator==(const Seek&) const = default;
};
struct Role {
  std::string role;
  std::optional<std::string> leader;
  bool operator==(const Role&) const = default;
};
// The role, the leader or the live peers changed (or the state was new).
struct Changed {
  bool operator==(const Changed&) const = default;
};
}  // namespace action
using SyncAction = std::variant<action::Commit, action::Seek, action::Role, action::Changed>;
using Actions = std::vector<SyncAction>;

struct PendingCommit {
  std::string manifest_version;
  std::int64_t at = 0;
};

// How far the corrected clock moved beyond the monotonic one between two
// ticks, when that is 1001 ms or more; else 0.
std::int64_t jump_ms(std::int64_t prev_now, std::int64_t prev_mono, std::int64_t now, std::int64_t mono);

// The key under which the message counter of a device is stored.
std::string seq_key(std::string_view device);

class Sync {
 public:
  Sync(std::string device, std::vector<std::string> caps, std::shared_ptr<store::KvStore> store,
       std::function<std::int64_t()> monotonic_ms);

  // One step of the machine with the held state; carries out its effects.
  Actions step(core_wasm::sync::SyncEvent event);

  Actions on_tick(std::int64_t now, bool lan_only);
  Actions on_staged(std::string manifest_version);
  Actions on_local_ready(std::string manifest_version);
  Actions on_playing(std::string manifest_version, std::int64_t epoch, std::int64_t position_ms,
                     std::optional<std::int64_t> loop_ms);
  Actions on_received(Json msg, std::string transport, std::int64_t received_at);
  Actions on_peer_left(std::string device, std::string transport);
  // A new configuration (none: wall sync off); starts the transports it newly
  // names before the step and stops those it no longer names after it.
  Actions apply_config(std::optional<Json> config);
  Actions set_caps(std::vector<std::string> caps);
  // Steps the configuration in force again, which makes the machine announce
  // this screen (its hello, with the capabilities) at once; nothing while off.
  Actions announce();
  void set_keys(std::vector<input_stream::InputKey> keys) { keys_ = std::move(keys); }
  // Registers a transport, replacing (and stopping) one of the same name.
  void add_transport(std::unique_ptr<Transport> transport);
  // Sends on one transport while it is "up" and the configuration names it.
  bool send_on(const std::string& name, const Json& msg);
  // The wall part of the health report; none while off or before the first step.
  std::optional<Json> status_json() const;
  // Tells the machine the configuration is gone and stops every transport.
  void shut_down();

  // ---- read access
  const std::optional<core_wasm::sync::SyncState>& state() const { return state_; }
  const std::optional<Json>& config() const { return config_; }
  const std::optional<PendingCommit>& pending_commit() const { return pending_commit_; }
  std::int64_t saved_seq() const { return saved_seq_; }
  const std::string& device() const { return device_; }
  Transport* transport(const std::string& name) const;
  // The state of a registered transport; "off" when none is registered.
  std::string transport_state(const std::string& name) const;

  // ---- start-up (start_sync)
  void seed_seq(std::int64_t now);

 private:
  bool names(const std::optional<Json>& config, const std::string& name) const;

  std::string device_;
  std::vector<std::string> caps_;
  std::vector<input_stream::InputKey> keys_;
  std::optional<core_wasm::sync::SyncState> state_;
  std::optional<Json> config_;
  std::optional<core_wasm::sync::SyncConfig> config_record_;
  std::map<std::string, std::unique_ptr<Transport>> transports_;
  std::optional<PendingCommit> pending_commit_;
  std::int64_t saved_seq_ = 0;
  std::shared_ptr<store::KvStore> store_;
  std::function<std::int64_t()> monotonic_ms_;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_tick_;
};

// The runtime's one wall-sync record: stepped once with a tick at `now`
// (actions dropped), its counter resumed from the store, never below `now`.
std::unique_ptr<Sync> start_sync(std::string device, std::int64_t now, std::vector<std::string> caps,
                                 std::shared_ptr<store::KvStore> store, std::function<std::int64_t()> monotonic_ms);

}  // namespace bx_player::sync
