/*
 * Drives the wall-sync core and carries out what it decides. Each input, such as a tick, a
 * received message or a new config, becomes an event for `step`, which runs the core on the held
 * state, sends messages over the transports itself and returns the remaining effects as actions
 * for the caller. The config decides which transports run, and the sequence counter is kept in the
 * store across restarts. `start_sync` must make the first state before the counter can be seeded.
 * Nothing here takes a lock, so calls on one `Sync` must not overlap.
 */
#include "bx_player/wall/sync.hpp"

#include <charconv>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/reader.hpp"

namespace bx_player::sync {

namespace {

constexpr std::string_view target = "bx_player::sync";
constexpr std::int64_t stale_commit_ms = 120000;
constexpr std::int64_t jump_threshold_ms = 1001;

namespace ev = core_wasm::sync::event;

// The pointer leads into `o` itself, so it holds only while that object lives and the entry stays;
// null stands for a missing key or a value that is no object.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A signed decimal integer text ("+" or "-" allowed); none otherwise.
std::optional<std::int64_t> read_decimal(std::string_view s) {
  // `from_chars` accepts no leading "+", so one is removed first: "+15" reads as 15, "++15" gives
  // none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12a" gives none, as does a number too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// What the status report shows of a state.
struct Watched {
  // A change in one of these fields makes `step` report `Changed`; other parts of the state, such
  // as the offset, do not.
  std::string role;
  std::optional<std::string> leader;
  std::uint64_t peers_live = 0;
  bool operator==(const Watched&) const = default;
};
Watched watched(const core_wasm::sync::SyncState& s) { return {s.role, s.leader, s.peers_live}; }

}  // namespace

std::int64_t jump_ms(std::int64_t prev_now, std::int64_t prev_mono, std::int64_t now, std::int64_t mono) {
  using core_wasm::arith::sat_sub;
  // Wall clock progress minus monotonic progress. If the wall clock moves from 1000 to 7000 while
  // the monotonic one moves from 0 to 1000, the jump is 5000. A difference of up to 1000 counts as
  // drift and gives 0, and so does a clock set back.
  const std::int64_t jump = sat_sub(sat_sub(now, prev_now), sat_sub(mono, prev_mono));
  return jump >= jump_threshold_ms ? jump : 0;
}

std::string seq_key(std::string_view device) { return "bx.sync.seq." + std::string(device); }

Sync::Sync(std::string device, std::vector<std::string> caps, std::shared_ptr<store::KvStore> store,
           std::function<std::int64_t()> monotonic_ms)
    : device_(std::move(device)),
      caps_(std::move(caps)),
      store_(std::move(store)),
      monotonic_ms_(std::move(monotonic_ms)) {}

Actions Sync::step(core_wasm::sync::SyncEvent event) {
  const bool was_null = !state_;
  // Taken before the state is moved into the core, since afterwards there is nothing left to
  // compare with.
  std::optional<Watched> before;
  if (state_) before = watched(*state_);
  // The state moves through the step and back: no copy per tick.
  auto answer = core_wasm::sync::step_record({std::move(state_), std::move(event)});
  state_ = std::move(answer.state);
  const bool changed = !before || !(*before == watched(*state_));

  Actions actions;
  for (Json& effect : answer.effects) {
    const Json* type = member(effect, "type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "commit") {
      const Json* v = member(effect, "manifest_version");
      std::string version = v && v->is_string() ? v->get<std::string>() : std::string();
      std::int64_t at = core_wasm::integer_number(member(effect, "at")).value_or(0);
      // Remembered beside the action, until `on_playing` reports this version or `on_tick` finds
      // it stale.
      pending_commit_ = PendingCommit{version, at};
      actions.emplace_back(action::Commit{std::move(version), at});
    } else if (t == "send") {
      Json msg = effect.contains("msg") ? std::move(effect["msg"]) : Json(nullptr);
      // The message passes through here with the current keys before it goes out, so every
      // transport in the list gets the same form.
      input_stream::write_hello(msg, keys_);
      const Json* list = member(effect, "transports");
      if (!list || !list->is_array()) continue;
      for (const Json& name : *list) {
        if (!name.is_string()) continue;
        auto it = transports_.find(name.get_ref<const std::string&>());
        // A transport that is "down" still gets the message; only unknown and "off" ones are
        // passed over. `send_on` is stricter and asks for "up".
        if (it == transports_.end() || it->second->state() == "off") continue;
        it->second->send(msg);
      }
    } else if (t == "seek") {
      actions.emplace_back(action::Seek{core_wasm::integer_number(member(effect, "position_ms")).value_or(0)});
    } else if (t == "role") {
      const Json* r = member(effect, "role");
      const Json* l = member(effect, "leader");
      // A role that is missing or no text counts as "solo", and a leader that is no text as none.
      actions.emplace_back(action::Role{r && r->is_string() ? r->get<std::string>() : std::string("solo"),
                                        l && l->is_string() ? std::optional<std::string>(l->get<std::string>())
                                                            : std::nullopt});
    }
  }
  // The counter only grows in the store.
  if (state_->seq > saved_seq_) {
    // Written only when the counter passed the last saved value, so steps that leave it alone cost
    // no store write. The result of the write is ignored.
    saved_seq_ = state_->seq;
    if (store_) (void)store_->kv_set(seq_key(device_), std::to_string(saved_seq_));
  }
  if (was_null || changed) actions.emplace_back(action::Changed{});
  return actions;
}

Actions Sync::on_tick(std::int64_t now, bool lan_only) {
  const std::int64_t mono = monotonic_ms_ ? monotonic_ms_() : 0;
  // The first tick has no earlier pair of readings to compare with, so it reports no jump.
  const std::int64_t jump = last_tick_ ? jump_ms(last_tick_->first, last_tick_->second, now, mono) : 0;
  last_tick_ = {now, mono};
  Actions actions = step(ev::Tick{now, lan_only, jump});
  // The step runs first, so the check sees the newest staged and playing manifests. A commit with
  // `at` 1000000 becomes stale at 1120000 and is dropped then, unless its version is staged or
  // playing.
  if (pending_commit_ && core_wasm::arith::sat_sub(now, pending_commit_->at) >= stale_commit_ms) {
    const std::string& v = pending_commit_->manifest_version;
    const bool held = (state_->staged && state_->staged->manifest_version == v) ||
                      (state_->playing && state_->playing->manifest_version == v);
    if (!held) pending_commit_.reset();
  }
  return actions;
}

Actions Sync::on_staged(std::string manifest_version) { return step(ev::Staged{std::move(manifest_version)}); }

Actions Sync::on_local_ready(std::string manifest_version) {
  return step(ev::LocalReady{std::move(manifest_version)});
}

Actions Sync::on_playing(std::string manifest_version, std::int64_t epoch, std::int64_t position_ms,
                         std::optional<std::int64_t> loop_ms) {
  // The awaited version is on screen, so its commit is done; another version leaves the commit
  // pending.
  if (pending_commit_ && pending_commit_->manifest_version == manifest_version) pending_commit_.reset();
  // A loop length of zero or less means no loop to the core, and a negative position below becomes
  // 0.
  if (loop_ms && *loop_ms <= 0) loop_ms.reset();
  return step(ev::Playing{std::move(manifest_version), epoch, position_ms >= 1 ? position_ms : 0, loop_ms});
}

Actions Sync::on_received(Json msg, std::string transport, std::int64_t received_at) {
  return step(ev::Recv{std::move(msg), std::move(transport), received_at});
}

Actions Sync::on_peer_left(std::string device, std::string transport) {
  return step(ev::PeerLeft{std::move(device), std::move(transport)});
}

bool Sync::names(const std::optional<Json>& config, const std::string& name) const {
  if (!config) return false;
  const Json* list = member(*config, "transports");
  if (!list || !list->is_array()) return false;
  for (const Json& n : *list)
    if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  return false;
}

// Transports that the new config adds start before the step and those it drops stop after it,
// because `step` skips a transport that is "off": what the step sends can still reach both kinds.
// The old config is copied first to tell the two apart.
Actions Sync::apply_config(std::optional<Json> config) {
  std::optional<Json> old = config_;
  if (config)
    for (auto& [name, t] : transports_)
      if (names(config, name) && !names(old, name)) t->start();
  config_ = std::move(config);
  Actions actions;
  std::optional<core_wasm::sync::SyncConfig> record;
  bool readable = true;
  if (config_) {
    auto read = core_wasm::reader::read_result([&] { return core_wasm::reader::read<core_wasm::sync::SyncConfig>(*config_); });
    if (read) {
      record = std::move(*read);
    } else {
      log::error(target, "sync.step: invalid input: " + runtime::log_safe(read.error()));
      // The core then keeps its former config, while `config_` and the running transports already
      // follow the new one.
      readable = false;
    }
  }
  // Without a config the step still runs, with an empty record, so that the core learns the config
  // is gone.
  if (readable) actions = step(ev::Config{std::move(record), device_, caps_});
  for (auto& [name, t] : transports_)
    if (!names(config_, name) && names(old, name)) t->stop();
  return actions;
}

Actions Sync::set_caps(std::vector<std::string> caps) {
  // Equal caps end here without a step. New ones are stored even when there is no config, and go
  // out with the next config event.
  if (caps == caps_) return {};
  caps_ = std::move(caps);
  if (!config_) return {};
  auto read = core_wasm::reader::read_result([&] { return core_wasm::reader::read<core_wasm::sync::SyncConfig>(*config_); });
  if (!read) {
    log::error(target, "sync.step: invalid input: " + runtime::log_safe(read.error()));
    return {};
  }
  return step(ev::Config{std::move(*read), device_, caps_});
}

Actions Sync::announce() {
  if (!config_) return {};
  auto read = core_wasm::reader::read_result([&] { return core_wasm::reader::read<core_wasm::sync::SyncConfig>(*config_); });
  if (!read) return {};
  // The same config is given to the core once more, with nothing changed in it or in the
  // transports.
  return step(ev::Config{std::move(*read), device_, caps_});
}

void Sync::add_transport(std::unique_ptr<Transport> transport) {
  const std::string name = transport->name();
  if (auto it = transports_.find(name); it != transports_.end()) {
    // The replaced transport is stopped before it is destroyed, so two of one name never run side
    // by side.
    it->second->stop();
    transports_.erase(it);
  }
  // A transport added after the config must be started here, since `apply_config` starts only
  // those that a config newly names.
  if (names(config_, name)) transport->start();
  transports_.emplace(name, std::move(transport));
}

bool Sync::send_on(const std::string& name, const Json& msg) {
  auto it = transports_.find(name);
  if (it == transports_.end() || it->second->state() != "up" || !config_ || !names(config_, name)) return false;
  it->second->send(msg);
  return true;
}

// The map keeps ownership; the pointer ends when a transport of the same name is added.
Transport* Sync::transport(const std::string& name) const {
  auto it = transports_.find(name);
  return it == transports_.end() ? nullptr : it->second.get();
}

std::string Sync::transport_state(const std::string& name) const {
  const Transport* t = transport(name);
  return t ? t->state() : std::string("off");
}

std::optional<Json> Sync::status_json() const {
  if (!config_ || !state_) return std::nullopt;
  Json transports = Json::object();
  for (const char* name : {"lan", "media", "realtime"}) {
    const std::string n = name;
    // "media" is reported as "off" whatever the config says, and so is a transport that the config
    // does not name.
    transports[n] = n != "media" && names(config_, n) ? transport_state(n) : std::string("off");
  }
  const Json* group = member(*config_, "group");
  const core_wasm::sync::SyncState& s = *state_;
  return Json{{"group", group ? *group : Json(nullptr)},
              {"leader", s.leader ? Json(*s.leader) : Json(nullptr)},
              {"offset_ms", s.offset_ms},
              {"peers", s.peers_live},
              {"role", s.role},
              {"transports", std::move(transports)}};
}

void Sync::shut_down() {
  // Removing the config first lets the core take its last step while the transports still run. The
  // loop after it also reaches transports the config never named, so a named one is stopped twice
  // and its `stop` must bear that.
  if (config_) (void)apply_config(std::nullopt);
  for (auto& [name, t] : transports_) t->stop();
}

void Sync::seed_seq(std::int64_t now) {
  std::int64_t stored = 0;
  if (store_)
    if (auto text = store_->kv_get(seq_key(device_)))
      stored = std::max<std::int64_t>(read_decimal(*text).value_or(0), 0);
  // The stored value is kept here, not the raised one. With 500 stored and `now` at 2000 the
  // counter becomes 2000, and the next step sees it above 500 and saves it.
  saved_seq_ = stored;
  // Taking the larger keeps the counter from falling behind the stored one when the clock was set
  // back, and gives it a high start when the store is empty.
  const std::int64_t seq = std::max(stored, now);
  if (seq != 0 && state_) state_->seq = seq;
}

std::unique_ptr<Sync> start_sync(std::string device, std::int64_t now, std::vector<std::string> caps,
                                 std::shared_ptr<store::KvStore> store, std::function<std::int64_t()> monotonic_ms) {
  auto sync = std::make_unique<Sync>(std::move(device), std::move(caps), std::move(store), std::move(monotonic_ms));
  (void)sync->step(ev::Tick{now, false, 0});
  // The tick above created the state; before it, the seed would find none and leave the counter
  // alone. That tick went straight to `step`, so the first `on_tick` still counts as the first.
  sync->seed_seq(now);
  return sync;
}

}  // namespace bx_player::sync
