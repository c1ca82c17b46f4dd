#pragma once
// The device settings of a screen: the record of 28 settings with its value
// rules, the screen-off schedule, and the settings handle that resolves the
// effective record key by key from a remote layer (sent by the service) and a
// local layer (set on the screen) over the defaults, keeps both in
// "settings.json" and tells its watchers about every change.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::store {
class WriteBehind;
}

namespace bx_player::settings {

using core_wasm::Json;
using core_wasm::Result;

// ---------------------------------------------------------------- the record

// One screen-off window: on each listed weekday (0 = Sunday .. 6 = Saturday)
// from off_min up to on_min (minutes of the local day); overnight when off_min
// is the later one, reaching into the day after a listed day.
struct PowerWindow {
  std::vector<std::uint8_t> days;
  std::uint32_t off_min = 0;
  std::uint32_t on_min = 0;

  // All or nothing: an array of at most 7 windows, each with "days" (1 to 7
  // whole numbers 0..6, kept sorted and once each), "off_min" and "on_min"
  // (whole numbers 0..1439 that differ). None when any part is refused.
  static std::optional<std::vector<PowerWindow>> parse_list(const Json& value);
  // {"days": [...], "off_min": n, "on_min": n}
  Json serialize() const;
  // The reader of the written form (all three members required).
  static Result<PowerWindow> read(const Json& value);

  bool operator==(const PowerWindow&) const = default;
};

// The 28 device settings; a default-built record holds the defaults.
struct DeviceSettings {
  std::uint32_t rotation = 0;  // the rotation in force (worked out by resolution)
  std::optional<std::uint32_t> rotation_override;  // the layered "rotation"
  std::uint32_t volume = 100;
  bool muted = false;
  std::string audio_output = "auto";
  std::string render_tier = "auto";
  std::optional<std::uint64_t> cache_limit_mb;
  std::optional<std::uint64_t> cache_reserve_mb = 512;
  std::optional<std::vector<std::string>> sync_transports;
  std::string bundle_channel = "stable";
  std::optional<std::string> renderer_pin;
  std::vector<PowerWindow> power;
  std::optional<std::uint32_t> daily_restart_min = 240;
  std::string log_level = "info";
  std::optional<std::string> net_check_host;
  std::optional<std::string> display_name;
  std::optional<std::string> notes;
  std::string boot_animation = "cinematic";
  std::string camera = "auto";
  std::string camera_load = "normal";
  std::uint32_t engage_watch_max = 100;
  bool restart_after_crash = true;
  bool memory_restart = false;
  bool daily_restart_full = false;
  bool firmware_auto_update = false;
  std::optional<std::string> display_mode;
  std::optional<std::string> display_mode_kept;
  std::string environment = "production";  // filled in by resolution

  // The written form: all 28 keys (absent values as null), keys in byte order.
  Json serialize() const;
  // The reader: 17 keys required, the 11 optional ones may be missing or null
  // (none, not their default); exact JSON types and unsigned integer ranges; an
  // array of the 28 values in declaration order reads too. No value rules.
  static Result<DeviceSettings> read(const Json& value);
  // The 26 layered keys: "rotation" from rotation_override; an empty power list
  // as null.
  Json to_map() const;

  bool operator==(const DeviceSettings&) const = default;
};

// The 26 keys that the layers hold, in the order every per-key pass takes.
inline constexpr std::array<std::string_view, 26> layered_keys{
    "rotation",          "volume",           "muted",          "audio_output",     "render_tier",
    "cache_limit_mb",    "cache_reserve_mb", "sync_transports", "bundle_channel",  "renderer_pin",
    "power",             "daily_restart_min", "log_level",     "net_check_host",   "display_name",
    "notes",             "boot_animation",   "camera",         "camera_load",      "engage_watch_max",
    "restart_after_crash", "memory_restart", "daily_restart_full", "firmware_auto_update",
    "display_mode",      "display_mode_kept",
};
bool is_layered_key(std::string_view key);

// ---------------------------------------------------------------- value rules

// The value as its key's rule normalises it (null included for the 12 keys that
// take null), or none when the rule refuses it. Keys outside the 26 layered keys
// are always refused.
std::optional<Json> validate_value(std::string_view key, const Json& value);
// "auto", or "<width>x<height>@<rate>" (640..7680, 480..4320, 24..120; rate 60
// when not given); none when the text is no display mode.
std::optional<std::string> parse_display_mode(std::string_view text);
// The text rule: trimmed, cut to n characters, control characters as spaces;
// null when nothing is left; none for a value that is no text.
std::optional<Json> truncate_text(const Json& value, std::size_t max_chars);
// The word rule: the text unchanged when it is one of the words exactly.
std::optional<Json> pick_word(const Json& value, const std::vector<std::string_view>& words);
// ASCII letters, digits, ".", "_" and "-" only.
bool check_renderer_pin_chars(std::string_view text);
// ASCII letters, digits, ".", "-" and ":" only.
bool check_host_chars(std::string_view text);
// The words among "realtime", "lan", "media", in that order, each once.
Json make_sync_transports(const std::vector<std::string>& words);

// Whether the screen is off at a moment (epoch milliseconds): in the named IANA
// zone when the name is one, else in the computer's own zone. No windows, or a
// moment outside the calendar: on.
bool screen_off_at(const std::vector<PowerWindow>& windows, std::int64_t now_ms,
                   const std::optional<std::string>& time_zone);

// ---------------------------------------------------------------- layers

// Setting name to epoch milliseconds, names in byte order.
using TimeMap = std::map<std::string, std::int64_t, std::less<>>;
using KeySet = std::set<std::string, std::less<>>;

// The per-key change times of the service's "updated" object: for each layered
// key holding a number that is zero or positive, the number cut toward zero
// (saturating). Anything else, and anything but an object, is left out.
TimeMap read_update_times(const Json& value);

// The settings state. The first nine fields are stored in "settings.json"; the
// last three live in memory only and start empty, 0 and false.
struct State {
  Json remote = Json::object();  // the remote layer: normalised values
  TimeMap remote_updated;        // when the service last changed each key (service clock)
  std::optional<std::int64_t> remote_version;
  std::optional<std::string> remote_tz;
  std::optional<std::uint32_t> config_rotation;  // rotation of the service's configuration
  Json local = Json::object();                   // the local layer: normalised values
  KeySet locked;                                 // keys whose local value always wins
  std::optional<std::int64_t> local_at;          // local wall clock of the last local change
  TimeMap local_changed;                         // when each key was set locally (service clock)

  std::vector<std::pair<std::string, std::string>> unhonoured;  // (key, reason) the shell cannot carry out
  std::int64_t clock_offset = 0;  // add to the local wall clock to get the service's clock
  bool needs_restart = false;

  bool operator==(const State&) const = default;
};

// The text of "settings.json": the nine stored fields in order, indented by two
// spaces, no line break after the closing brace.
std::string state_file_text(const State& state);
// Reads the stored fields from the document of "settings.json" (an object, or an
// array of up to nine fields); any breach refuses the whole document.
Result<State> read_state(const Json& document);
// Writes "settings.json" through write_atomic. A failure is logged and returned.
Result<void> save_state(const std::filesystem::path& path, const State& state);

enum class Layer { remote, local, defaults };

// Which layer a key's value comes from (locks, presence, change times).
Layer layer_for(std::string_view key, const Json& remote, const Json& local, const KeySet& locked,
                const TimeMap& remote_updated, const TimeMap& local_changed);
// The effective record of a state, with the given environment name.
DeviceSettings resolve_settings(const State& state, std::string environment);
// The layered keys of an object whose values pass their rules, normalised.
Json validate_values(const Json& values);
// The settings of the candidate that differ from the current record, as a
// settings map; a changed rotation in force reaches the map as "rotation".
Json changed_entries(const DeviceSettings& current, const DeviceSettings& candidate);
// The layer view: "applied", "failed", "local", "local_at", "local_changed",
// "locked", "needs_restart", "version".
Json describe_layers(const DeviceSettings& effective, const State& state);

// What a change of the settings did.
struct SettingsChange {
  // Something was stored: the file was written and the watchers were called.
  bool changed = false;
  // Why "settings.json" could not be written; the change then holds in memory
  // only, until the next save writes the whole state.
  std::optional<std::string> save_error;
};

// The settings handle: one per process, shared by the desktop shell and the
// runtime. It holds the state under the state lock (held through each
// operation, the environment source and the file's save included: the write
// itself, or its hand-over to the writer once there is one) and the
// watchers under a second lock; no operation holds both. Watchers run on the
// thread that made the change, after the state lock is released, so they may
// call back into the handle.
class PlayerSettings {
 public:
  // Answers the name of the server environment; called on every resolution,
  // under the state lock (it must not call back into the handle).
  using EnvironmentSource = std::function<std::string()>;
  using Watcher = std::function<void(const DeviceSettings&)>;
  // Builds the candidate record of a local change from the record in force.
  using CandidateBuilder = std::function<Result<DeviceSettings>(const DeviceSettings& current)>;

  PlayerSettings(std::filesystem::path path, State state, EnvironmentSource environment);
  PlayerSettings(const PlayerSettings&) = delete;
  PlayerSettings& operator=(const PlayerSettings&) = delete;

  // Reads "settings.json" of the data folder; a missing or unreadable file gives
  // the empty state. Writes nothing.
  static std::shared_ptr<PlayerSettings> load(const std::filesystem::path& data_dir,
                                              EnvironmentSource environment);

  // Registers a watcher for the life of the handle; answers its id (1, 2, ...).
  std::uint64_t watch(Watcher watcher);
  // The effective record, resolved afresh.
  DeviceSettings effective() const;
  // The layer view (describe_layers).
  Json view() const;

  // Takes the configuration object of a heartbeat answer: its "rotation" sets
  // the configuration rotation, its "settings" replaces the remote side. Saves
  // on every call; answers whether the effective record changed (and then
  // notifies).
  bool apply_remote(const Json& config);
  // The offset to the service's clock for stamping local changes. No save.
  void set_clock_offset(std::int64_t offset_ms);
  std::optional<std::int64_t> remote_stamp() const;
  std::optional<std::string> time_zone() const;

  // Stores in the local layer every setting in which the candidate differs from
  // the effective record and that passes its rule (locking it when keep_local);
  // saves and notifies when anything differed.
  SettingsChange set_local(const DeviceSettings& candidate, bool keep_local);
  // As set_local, with the candidate built from the record in force under the
  // state lock, so that a remote change arriving meanwhile is never written back
  // as a local value. An error of the builder changes nothing and is returned.
  Result<SettingsChange> merge_local(const CandidateBuilder& build, bool keep_local);
  // Removes one key from the local layer (and from the locks and local change
  // times); saves and notifies when it was there.
  SettingsChange clear_local(std::string_view key);
  // Empties the local layer with its locks and change times; saves and notifies.
  SettingsChange reset_local();
  // Forgets everything the service sent and the unhonoured list; saves and notifies.
  SettingsChange clear_remote();

  // Sets (with a reason) or clears (without) why the shell cannot carry out a
  // key; a set entry moves to the end of the list. No save.
  void mark_unhonoured(std::string_view key, std::optional<std::string> reason);
  // Sets the needs-restart flag. No save.
  void set_shell_flag(bool needs_restart);
  // Calls every watcher, in registration order, on this thread, with no lock held.
  void notify_watchers(const DeviceSettings& settings) const;

  // A copy of the whole state.
  State state() const;
  const std::filesystem::path& path() const { return path_; }

  // From now on every save is handed to `writer` (under the state lock, so in
  // the order of the changes) and written behind the caller: no operation
  // waits for the disk, and a save's failure is logged by the writer, not
  // returned in `save_error`.
  void write_behind(store::WriteBehind* writer);

 private:
  DeviceSettings resolve_locked() const;
  Result<void> save_locked() const;
  SettingsChange store_local(std::unique_lock<std::mutex>& lock, const DeviceSettings& current,
                             const DeviceSettings& candidate, bool keep_local, std::int64_t now_ms);

  std::filesystem::path path_;
  EnvironmentSource environment_;
  mutable std::mutex state_mutex_;
  State state_;
  store::WriteBehind* writer_ = nullptr;  // behind the state lock
  mutable std::mutex watcher_mutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Watcher>>> watchers_;
};

// The supervisor's check: whether "settings.json" of the data folder, resolved
// over the defaults, lets the player restart after a crash (true without a file).
bool restart_after_crash_enabled(const std::filesystem::path& data_dir);

}  // namespace bx_player::settings

template <>
struct core_wasm::reader::Spec<bx_player::settings::PowerWindow> {
  using W = bx_player::settings::PowerWindow;
  static constexpr std::string_view name = "PowerWindow";
  static constexpr auto fields = std::tuple{
      reader::required("days", &W::days, reader::list(reader::u8)),
      reader::required("off_min", &W::off_min, reader::u32),
      reader::required("on_min", &W::on_min, reader::u32),
  };
};
