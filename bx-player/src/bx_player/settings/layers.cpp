// The settings layers, "settings.json" and the settings handle.

#include <algorithm>
#include <cmath>
#include <limits>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/store/write_behind.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::settings {
namespace {

namespace reader = core_wasm::reader;
namespace fs = std::filesystem;
constexpr std::string_view target = "bx_player::settings";

// A JSON object taken whole ("a map").
struct ObjectKind {
  using type = Json;
  type operator()(Json& v) const {
    if (!v.is_object()) reader::invalid_type(v, "a map");
    return std::move(v);
  }
  Json write(const type& j) const { return j; }
};

// An array of texts read as a set ("a sequence").
struct KeySetKind {
  using type = KeySet;
  type operator()(Json& v) const {
    if (!v.is_array()) reader::invalid_type(v, "a sequence");
    KeySet out;
    for (auto& e : v) out.insert(reader::TextKind{}(e));
    return out;
  }
  Json write(const type& s) const {
    Json a = Json::array();
    for (const auto& k : s) a.push_back(k);
    return a;
  }
};

}  // namespace
}  // namespace bx_player::settings

template <>
struct core_wasm::reader::Spec<bx_player::settings::State> {
  using S = bx_player::settings::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::tuple{
      reader::field("remote", &S::remote, bx_player::settings::ObjectKind{}),
      reader::field("remote_updated", &S::remote_updated, reader::map(reader::i64)),
      reader::field("remote_version", &S::remote_version, reader::optional(reader::i64)),
      reader::field("remote_tz", &S::remote_tz),
      reader::field("config_rotation", &S::config_rotation, reader::optional(reader::u32)),
      reader::field("local", &S::local, bx_player::settings::ObjectKind{}),
      reader::field("locked", &S::locked, bx_player::settings::KeySetKind{}),
      reader::field("local_at", &S::local_at, reader::optional(reader::i64)),
      reader::field("local_changed", &S::local_changed, reader::map(reader::i64)),
  };
};

namespace bx_player::settings {
namespace {

using core_wasm::OrderedJson;

std::optional<std::string> text_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string text_or(const Json& v, std::string_view fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool bool_or(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFu); }

// Reads the merged settings map into a record; a value of the wrong JSON type
// takes its key's fallback.
DeviceSettings read_merged(const Json& m) {
  DeviceSettings s;
  auto u32_opt = [&](std::string_view k) -> std::optional<std::uint32_t> {
    auto u = core_wasm::count_number(m.at(k));
    return u ? std::optional<std::uint32_t>(low32(*u)) : std::nullopt;
  };
  auto u64_opt = [&](std::string_view k) { return core_wasm::count_number(m.at(k)); };
  s.rotation_override = u32_opt("rotation");
  s.volume = u32_opt("volume").value_or(100);
  s.muted = bool_or(m.at("muted"), false);
  s.audio_output = text_or(m.at("audio_output"), "auto");
  s.render_tier = text_or(m.at("render_tier"), "auto");
  s.cache_limit_mb = u64_opt("cache_limit_mb");
  s.cache_reserve_mb = u64_opt("cache_reserve_mb");
  if (const Json& t = m.at("sync_transports"); t.is_array()) {
    std::vector<std::string> words;
    for (const auto& e : t)
      if (e.is_string()) words.push_back(e.get<std::string>());
    s.sync_transports = std::move(words);
  } else {
    s.sync_transports.reset();
  }
  s.bundle_channel = text_or(m.at("bundle_channel"), "stable");
  s.renderer_pin = text_of(m.at("renderer_pin"));
  s.power = PowerWindow::parse_list(m.at("power")).value_or(std::vector<PowerWindow>{});
  s.daily_restart_min = u32_opt("daily_restart_min");
  s.log_level = text_or(m.at("log_level"), "info");
  s.net_check_host = text_of(m.at("net_check_host"));
  s.display_name = text_of(m.at("display_name"));
  s.notes = text_of(m.at("notes"));
  s.boot_animation = text_or(m.at("boot_animation"), "cinematic");
  s.camera = text_or(m.at("camera"), "auto");
  s.camera_load = text_or(m.at("camera_load"), "normal");
  s.engage_watch_max = u32_opt("engage_watch_max").value_or(100);
  s.restart_after_crash = bool_or(m.at("restart_after_crash"), true);
  s.memory_restart = bool_or(m.at("memory_restart"), false);
  s.daily_restart_full = bool_or(m.at("daily_restart_full"), false);
  s.firmware_auto_update = bool_or(m.at("firmware_auto_update"), false);
  s.display_mode = text_of(m.at("display_mode"));
  s.display_mode_kept = text_of(m.at("display_mode_kept"));
  return s;
}

// The rotation of the service's configuration: a number or a decimal text that
// is a multiple of 90, reduced into 0..359; anything else gives 0.
std::uint32_t config_rotation_of(const Json& v) {
  double x = 0;
  if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    auto normal = validate_value("rotation", Json(std::string(trim_white_space(v.get_ref<const std::string&>()))));
    return normal && normal->is_number() ? normal->get<std::uint32_t>() : 0;
  }
  if (!std::isfinite(x) || std::fmod(x, 90.0) != 0) return 0;
  double r = std::fmod(x, 360.0);
  if (r < 0) r += 360.0;
  return static_cast<std::uint32_t>(r);
}

Json time_map_json(const TimeMap& m) {
  Json o = Json::object();
  for (const auto& [k, t] : m) o[k] = t;
  return o;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(runtime::now_unix_ms()); }

}  // namespace

// ---------------------------------------------------------------- the file

std::string state_file_text(const State& s) {
  OrderedJson o = OrderedJson::object();
  auto opt_int = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  o["remote"] = OrderedJson(s.remote);
  o["remote_updated"] = OrderedJson(time_map_json(s.remote_updated));
  o["remote_version"] = opt_int(s.remote_version);
  o["remote_tz"] = s.remote_tz ? OrderedJson(*s.remote_tz) : OrderedJson(nullptr);
  o["config_rotation"] = opt_int(s.config_rotation);
  o["local"] = OrderedJson(s.local);
  OrderedJson locked = OrderedJson::array();
  for (const auto& k : s.locked) locked.push_back(k);
  o["locked"] = std::move(locked);
  o["local_at"] = opt_int(s.local_at);
  o["local_changed"] = OrderedJson(time_map_json(s.local_changed));
  return o.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<State> read_state(const Json& document) {
  return reader::read_result([&] { return reader::read<State>(document); });
}

Result<void> save_state(const fs::path& path, const State& state) {
  auto written = store::write_atomic(path, state_file_text(state));
  if (!written) log::warn(target, "settings: could not write " + path.string() + ": " + written.error());
  return written;
}

// ---------------------------------------------------------------- resolution

Layer layer_for(std::string_view key, const Json& remote, const Json& local, const KeySet& locked,
                const TimeMap& remote_updated, const TimeMap& local_changed) {
  const bool in_remote = remote.contains(key);
  if (!local.contains(key)) return in_remote ? Layer::remote : Layer::defaults;
  if (locked.contains(key)) return Layer::local;
  auto tl_it = local_changed.find(key);
  const std::int64_t t_l = tl_it == local_changed.end() ? 0 : tl_it->second;
  auto tr_it = remote_updated.find(key);
  if (tr_it == remote_updated.end()) return in_remote ? Layer::remote : Layer::local;
  if (t_l > tr_it->second) return Layer::local;
  return in_remote ? Layer::remote : Layer::defaults;
}

DeviceSettings resolve_settings(const State& state, std::string environment) {
  static const Json defaults = DeviceSettings{}.to_map();
  Json merged = Json::object();
  for (std::string_view key : layered_keys) {
    switch (layer_for(key, state.remote, state.local, state.locked, state.remote_updated, state.local_changed)) {
      case Layer::remote: merged[std::string(key)] = state.remote.at(key); break;
      case Layer::local: merged[std::string(key)] = state.local.at(key); break;
      case Layer::defaults: merged[std::string(key)] = defaults.at(key); break;
    }
  }
  DeviceSettings s = read_merged(merged);
  s.environment = std::move(environment);
  const Layer rotation_layer =
      layer_for("rotation", state.remote, state.local, state.locked, state.remote_updated, state.local_changed);
  if (rotation_layer == Layer::local && s.rotation_override) s.rotation = *s.rotation_override;
  else if (state.config_rotation) s.rotation = *state.config_rotation;
  else if (rotation_layer == Layer::remote && s.rotation_override) s.rotation = *s.rotation_override;
  else s.rotation = 0;
  return s;
}

Json validate_values(const Json& values) {
  Json out = Json::object();
  for (std::string_view key : layered_keys) {
    const Json* given = core_wasm::member(values, key);
    if (!given) continue;
    if (auto v = validate_value(key, *given)) out[std::string(key)] = std::move(*v);
  }
  return out;
}

Json changed_entries(const DeviceSettings& current, const DeviceSettings& candidate) {
  Json now = current.to_map();
  Json next = candidate.to_map();
  if (candidate.rotation != current.rotation && candidate.rotation_override == current.rotation_override)
    next["rotation"] = candidate.rotation;
  Json changes = Json::object();
  for (auto it = next.begin(); it != next.end(); ++it) {
    const Json* old = core_wasm::member(now, it.key());
    if (!old || *old != *it) changes[it.key()] = *it;
  }
  return changes;
}

Json describe_layers(const DeviceSettings& effective, const State& state) {
  Json view = Json::object();
  Json applied = effective.to_map();
  applied["rotation"] = effective.rotation;
  view["applied"] = std::move(applied);
  Json failed = Json::array();
  for (const auto& [key, reason] : state.unhonoured)
    if (state.remote.contains(key) || state.local.contains(key))
      failed.push_back(Json{{"key", key}, {"reason", runtime::clip_chars(reason, 200)}});
  view["failed"] = std::move(failed);
  view["local"] = state.local;
  view["local_at"] = state.local_at ? Json(*state.local_at) : Json(nullptr);
  view["local_changed"] = time_map_json(state.local_changed);
  Json locked = Json::array();
  for (const auto& k : state.locked) locked.push_back(k);
  view["locked"] = std::move(locked);
  view["needs_restart"] = state.needs_restart;
  view["version"] = state.remote_version ? Json(*state.remote_version) : Json(nullptr);
  return view;
}

// ---------------------------------------------------------------- the handle

PlayerSettings::PlayerSettings(fs::path path, State state, EnvironmentSource environment)
    : path_(std::move(path)), environment_(std::move(environment)), state_(std::move(state)) {}

std::shared_ptr<PlayerSettings> PlayerSettings::load(const fs::path& data_dir, EnvironmentSource environment) {
  fs::path path = data_dir / "settings.json";
  State state;
  if (auto document = store::read_json_file(path))
    if (auto read = read_state(*document)) state = std::move(read.value());
  return std::make_shared<PlayerSettings>(std::move(path), std::move(state), std::move(environment));
}

DeviceSettings PlayerSettings::resolve_locked() const {
  return resolve_settings(state_, environment_ ? environment_() : std::string("production"));
}

Result<void> PlayerSettings::save_locked() const {
  // Handed over under the state lock, so the writer takes the saves in the
  // order of the changes and the file ends in the newest state; the lock is
  // never held while the disk works. A failure is then logged by the writer.
  if (writer_) {
    writer_->write(path_, state_file_text(state_), "settings");
    return {};
  }
  return save_state(path_, state_);
}

void PlayerSettings::write_behind(store::WriteBehind* writer) {
  std::lock_guard lock(state_mutex_);
  writer_ = writer;
}

std::uint64_t PlayerSettings::watch(Watcher watcher) {
  std::lock_guard lock(watcher_mutex_);
  std::uint64_t id = 1;
  for (const auto& [existing, _] : watchers_) id = std::max(id, existing + 1);
  watchers_.emplace_back(id, std::make_shared<const Watcher>(std::move(watcher)));
  return id;
}

void PlayerSettings::notify_watchers(const DeviceSettings& settings) const {
  std::vector<std::shared_ptr<const Watcher>> copy;
  {
    std::lock_guard lock(watcher_mutex_);
    for (const auto& [_, w] : watchers_) copy.push_back(w);
  }
  for (const auto& w : copy)
    if (*w) (*w)(settings);
}

DeviceSettings PlayerSettings::effective() const {
  std::lock_guard lock(state_mutex_);
  return resolve_locked();
}

Json PlayerSettings::view() const {
  std::lock_guard lock(state_mutex_);
  return describe_layers(resolve_locked(), state_);
}

bool PlayerSettings::apply_remote(const Json& config) {
  DeviceSettings after;
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    const DeviceSettings before = resolve_locked();
    if (config.is_object()) {
      if (const Json* r = core_wasm::member(config, "rotation")) state_.config_rotation = config_rotation_of(*r);
      if (const Json* s = core_wasm::member(config, "settings")) {
        static const Json absent;
        auto member = [&](std::string_view k) -> const Json& {
          const Json* m = core_wasm::member(*s, k);
          return m ? *m : absent;
        };
        state_.remote = validate_values(member("values"));
        state_.remote_updated = read_update_times(member("updated"));
        const Json& version = member("version");
        state_.remote_version.reset();
        // Whole numbers only, none beyond the 64-bit range (core_wasm::whole_number would round and saturate).
        if (version.is_number_unsigned()) {
          if (version.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            state_.remote_version = static_cast<std::int64_t>(version.get<std::uint64_t>());
        } else if (version.is_number_integer()) {
          state_.remote_version = version.get<std::int64_t>();
        }
        state_.remote_tz.reset();
        if (const std::string* tz = core_wasm::text_member(*s, "tz"); tz && !tz->empty()) state_.remote_tz = *tz;
      }
    }
    (void)save_locked();
    after = resolve_locked();
    changed = after != before;
  }
  if (changed) notify_watchers(after);
  return changed;
}

void PlayerSettings::set_clock_offset(std::int64_t offset_ms) {
  std::lock_guard lock(state_mutex_);
  state_.clock_offset = offset_ms;
}

std::optional<std::int64_t> PlayerSettings::remote_stamp() const {
  std::lock_guard lock(state_mutex_);
  return state_.remote_version;
}

std::optional<std::string> PlayerSettings::time_zone() const {
  std::lock_guard lock(state_mutex_);
  return state_.remote_tz;
}

SettingsChange PlayerSettings::store_local(std::unique_lock<std::mutex>& lock, const DeviceSettings& current,
                                           const DeviceSettings& candidate, bool keep_local, std::int64_t now) {
  const Json changes = changed_entries(current, candidate);
  if (changes.empty()) return {};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    auto normal = validate_value(it.key(), *it);
    if (!normal) continue;
    if (keep_local) state_.locked.insert(it.key());
    else state_.locked.erase(it.key());
    state_.local_changed[it.key()] = core_wasm::arith::sat_add(now, state_.clock_offset);
    state_.local[it.key()] = std::move(*normal);
  }
  state_.local_at = now;
  SettingsChange result{true, std::nullopt};
  if (auto saved = save_locked(); !saved) result.save_error = saved.error();
  const DeviceSettings after = resolve_locked();
  lock.unlock();
  notify_watchers(after);
  return result;
}

SettingsChange PlayerSettings::set_local(const DeviceSettings& candidate, bool keep_local) {
  const std::int64_t now = now_ms();
  std::unique_lock lock(state_mutex_);
  const DeviceSettings current = resolve_locked();
  return store_local(lock, current, candidate, keep_local, now);
}

Result<SettingsChange> PlayerSettings::merge_local(const CandidateBuilder& build, bool keep_local) {
  const std::int64_t now = now_ms();
  std::unique_lock lock(state_mutex_);
  const DeviceSettings current = resolve_locked();
  Result<DeviceSettings> candidate = build(current);
  if (!candidate) return core_wasm::Error{candidate.error()};
  return store_local(lock, current, candidate.value(), keep_local, now);
}

SettingsChange PlayerSettings::clear_local(std::string_view key) {
  SettingsChange result;
  DeviceSettings after;
  {
    std::lock_guard lock(state_mutex_);
    auto it = state_.local.find(key);
    if (it == state_.local.end()) return result;
    state_.local.erase(it);
    if (auto l = state_.locked.find(key); l != state_.locked.end()) state_.locked.erase(l);
    if (auto c = state_.local_changed.find(key); c != state_.local_changed.end()) state_.local_changed.erase(c);
    result.changed = true;
    if (auto saved = save_locked(); !saved) result.save_error = saved.error();
    after = resolve_locked();
  }
  notify_watchers(after);
  return result;
}

SettingsChange PlayerSettings::reset_local() {
  SettingsChange result{true, std::nullopt};
  DeviceSettings after;
  {
    std::lock_guard lock(state_mutex_);
    state_.local = Json::object();
    state_.locked.clear();
    state_.local_changed.clear();
    if (auto saved = save_locked(); !saved) result.save_error = saved.error();
    after = resolve_locked();
  }
  notify_watchers(after);
  return result;
}

SettingsChange PlayerSettings::clear_remote() {
  SettingsChange result{true, std::nullopt};
  DeviceSettings after;
  {
    std::lock_guard lock(state_mutex_);
    state_.remote = Json::object();
    state_.remote_updated.clear();
    state_.remote_version.reset();
    state_.remote_tz.reset();
    state_.config_rotation.reset();
    state_.unhonoured.clear();
    if (auto saved = save_locked(); !saved) result.save_error = saved.error();
    after = resolve_locked();
  }
  notify_watchers(after);
  return result;
}

void PlayerSettings::mark_unhonoured(std::string_view key, std::optional<std::string> reason) {
  std::lock_guard lock(state_mutex_);
  auto& list = state_.unhonoured;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; }), list.end());
  if (reason) list.emplace_back(std::string(key), std::move(*reason));
}

void PlayerSettings::set_shell_flag(bool needs_restart) {
  std::lock_guard lock(state_mutex_);
  state_.needs_restart = needs_restart;
}

State PlayerSettings::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool restart_after_crash_enabled(const fs::path& data_dir) {
  const fs::path path = data_dir / "settings.json";
  State state;
  if (auto document = store::read_json_file(path))
    if (auto read = read_state(*document)) state = std::move(read.value());
  PlayerSettings handle(path, std::move(state), [] { return std::string("production"); });
  return handle.effective().restart_after_crash;
}

}  // namespace bx_player::settings
