// The device store: the pairing record in "config.json".

#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;
}  // namespace bx_player::store

template <>
struct core_wasm::reader::Spec<bx_player::store::ShellConfig> {
  using C = bx_player::store::ShellConfig;
  static constexpr std::string_view name = "ShellConfig";
  static constexpr auto fields = std::tuple{
      reader::field("server_url", &C::server_url),
      reader::field("device_id", &C::device_id),
      reader::field("player_key", &C::player_key),
      reader::field("cell", &C::cell),
      reader::field("paired_at", &C::paired_at, reader::optional(reader::i64)),
      reader::field("autostart", &C::autostart),
      reader::field("kiosk", &C::kiosk),
      reader::field("environment", &C::environment),
      reader::field("local_url", &C::local_url),
  };
};

namespace bx_player::store {
namespace {


core_wasm::OrderedJson optional_text(const std::optional<std::string>& t) {
  return t ? core_wasm::OrderedJson(*t) : core_wasm::OrderedJson(nullptr);
}

// A random version-4 id in its hyphenated lower-case form. The store cannot
// exist without an id: when the system's random source fails, the process ends.
std::string new_device_id() {
  try {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    log::error(log_target, std::string("config: the random source failed: ") + e.what());
    std::abort();
  }
}

void clear_pairing(ShellConfig& c) {
  c.player_key.reset();
  c.cell.reset();
  c.paired_at.reset();
}

}  // namespace

std::string_view environment_text(Environment e) { return core_wasm::reader::enum_name(e); }

std::optional<Environment> parse_environment(std::string_view text) {
  std::string lower;
  for (char c : trim_white_space(text)) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "production") return Environment::production;
  if (lower == "dev") return Environment::dev;
  if (lower == "local") return Environment::local;
  return std::nullopt;
}

Environment server_kind(const std::optional<std::string>& address) {
  if (!address) return Environment::production;
  auto normal = normalize_server_url(*address);
  if (!normal || *normal == production_base_url) return Environment::production;
  if (*normal == alternative_base_url) return Environment::dev;
  return Environment::local;
}

std::string config_file_text(const ShellConfig& c) {
  core_wasm::OrderedJson o = core_wasm::OrderedJson::object();
  o["server_url"] = optional_text(c.server_url);
  o["device_id"] = c.device_id;
  o["player_key"] = optional_text(c.player_key);
  o["cell"] = optional_text(c.cell);
  o["paired_at"] = c.paired_at ? core_wasm::OrderedJson(*c.paired_at) : core_wasm::OrderedJson(nullptr);
  o["autostart"] = c.autostart;
  o["kiosk"] = c.kiosk;
  o["environment"] = c.environment ? core_wasm::OrderedJson(std::string(environment_text(*c.environment)))
                                   : core_wasm::OrderedJson(nullptr);
  o["local_url"] = optional_text(c.local_url);
  return o.dump(2, ' ', false, core_wasm::OrderedJson::error_handler_t::replace);
}

Result<ShellConfig> read_shell_config(const Json& document) {
  return core_wasm::reader::read_result([&] { return core_wasm::reader::read<ShellConfig>(document); });
}

std::optional<std::string> cell_text(const CellValue& cell) {
  if (const auto* name = std::get_if<std::string>(&cell)) return *name;
  if (const auto* grid = std::get_if<GridCell>(&cell)) return std::to_string(grid->col) + "," + std::to_string(grid->row);
  return std::nullopt;
}

DeviceStore::DeviceStore(fs::path config_path, ShellConfig config)
    : path_(std::move(config_path)), config_(std::move(config)) {}

std::shared_ptr<DeviceStore> DeviceStore::load_or_create(const fs::path& data_dir) {
  if (auto secured = secure_data_dir(data_dir); !secured)
    log::warn(log_target, "config: cannot keep the data folder private: " + secured.error());
  const fs::path path = data_dir / "config.json";

  ShellConfig config;
  bool complete = true;
  struct stat st {};
  const bool present = ::lstat(path.c_str(), &st) == 0;
  auto document = read_json_file(path);
  auto read = document ? read_shell_config(*document) : Result<ShellConfig>::failure("not readable as JSON");
  if (read) {
    config = std::move(read.value());
  } else {
    complete = false;
    if (present) {
      // Keep what cannot be read (it may hold a pairing) before a fresh record replaces it.
      fs::path bad = path;
      bad += ".bad";
      if (::rename(path.c_str(), bad.c_str()) == 0)
        log::warn(log_target, "config: " + path.string() + " could not be read (" + read.error() +
                              "); kept it as " + bad.string() + " and started a fresh record");
      else
        log::warn(log_target, "config: " + path.string() + " could not be read (" + read.error() +
                              ") and could not be kept aside: " + std::strerror(errno));
    }
  }
  if (trim_white_space(config.device_id).empty()) {
    config.device_id = new_device_id();
    complete = false;
  }
  if (!config.server_url) {
    config.server_url = std::string(production_base_url);
    config.environment = Environment::production;
    complete = false;
  }
  auto store = std::make_shared<DeviceStore>(path, std::move(config));
  if (!complete) (void)store->save_config();
  return store;
}

ShellConfig DeviceStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

Result<void> DeviceStore::save_locked() {
  auto written = write_atomic(path_, config_file_text(config_), Access::owner_only);
  if (!written) log::error(log_target, "config: could not write " + path_.string() + ": " + written.error());
  return written;
}

Result<void> DeviceStore::save_config() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

template <class Change>
Result<ShellConfig> DeviceStore::change(Change&& make_change) {
  bool was_paired = false;
  bool is_paired = false;
  Result<void> saved;
  ShellConfig copy;
  {
    std::lock_guard lock(mutex_);
    was_paired = config_.player_key.has_value();
    make_change(config_);
    saved = save_locked();
    copy = config_;
    is_paired = config_.player_key.has_value();
  }
  if (was_paired && !is_paired) remove_sensor_keys(path_.parent_path());
  if (!saved) return core_wasm::Error{saved.error()};
  return copy;
}

Result<ShellConfig> DeviceStore::set_flags(std::optional<bool> autostart, std::optional<bool> kiosk) {
  return change([&](ShellConfig& c) {
    if (autostart) c.autostart = *autostart;
    if (kiosk) c.kiosk = *kiosk;
  });
}

Result<void> DeviceStore::set_pairing(std::string_view player_key, const CellValue& cell, std::int64_t paired_at) {
  auto r = change([&](ShellConfig& c) {
    c.player_key = std::string(trim_white_space(player_key));
    c.cell = cell_text(cell);
    c.paired_at = paired_at;
  });
  if (!r) return core_wasm::Error{r.error()};
  return {};
}

Result<ShellConfig> DeviceStore::update_config(const LinkPatch& link, std::int64_t paired_at) {
  return change([&](ShellConfig& c) {
    if (link.server) {
      c.server_url = *link.server;
      c.environment = server_kind(link.server);
    }
    c.player_key = link.key;
    c.cell = cell_text(link.cell);
    c.paired_at = paired_at;
  });
}

Result<void> DeviceStore::unpair() {
  auto r = change(clear_pairing);
  if (!r) return core_wasm::Error{r.error()};
  return {};
}

Result<std::optional<std::string>> DeviceStore::set_server_url(std::string_view typed) {
  auto normal = normalize_server_url(typed);
  if (!normal) return std::optional<std::string>{};
  auto r = change([&](ShellConfig& c) {
    if (c.server_url == normal) return;
    c.server_url = *normal;
    c.environment = server_kind(normal);
    clear_pairing(c);
  });
  if (!r) return core_wasm::Error{r.error()};
  return normal;
}

Result<std::optional<std::string>> DeviceStore::set_environment(Environment environment,
                                                                const std::optional<std::string>& local_url) {
  std::optional<std::string> address;
  switch (environment) {
    case Environment::production: address = std::string(production_base_url); break;
    case Environment::dev: address = std::string(alternative_base_url); break;
    case Environment::local:
      if (local_url) address = normalize_server_url(*local_url);
      break;
  }
  if (!address) return std::optional<std::string>{};
  auto r = change([&](ShellConfig& c) {
    if (c.server_url != address) {
      c.server_url = address;
      clear_pairing(c);
    }
    c.environment = environment;
    if (environment == Environment::local) c.local_url = address;
  });
  if (!r) return core_wasm::Error{r.error()};
  return address;
}

void remove_sensor_keys(const fs::path& data_dir) {
  ::unlink((data_dir / "sensor_keys.json").c_str());
}

fs::path docs_dir(const fs::path& data_dir, const std::optional<std::string>& player_key) {
  std::optional<std::string> id = player_key ? api::player_key_id(*player_key) : std::nullopt;
  return data_dir / "docs" / (id ? *id : std::string("none"));
}

}  // namespace bx_player::store
