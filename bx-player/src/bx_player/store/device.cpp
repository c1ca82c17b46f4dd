// The device store: the pairing record in "config.json".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;
}  // namespace bx_player::store

// These names must match the keys that config_file_text writes: a field present on one side only
// would be lost between saving and loading. The specialisation stands ahead of read_shell_config,
// which is the code that needs it.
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


// Absent texts are written as null, so the file shows every key even on an unpaired device.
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

// Unreadable records set aside, each under a name of its own:
// "config.json.bad-20240331T010203Z", with "-2", "-3", ... after the stamp when
// one second sees more than one. The newest few stay; older ones are removed.
constexpr std::string_view set_aside_infix = ".bad-";
// The count includes the record just set aside; see prune_set_aside.
constexpr std::size_t set_aside_kept = 5;

// "20240331T010203Z" of a moment: the UTC text without its separators and milliseconds.
std::string set_aside_stamp(std::int64_t epoch_ms) {
  const std::string utc = time::utc_text(epoch_ms);  // "2024-03-31T01:02:03.456Z"
  std::string out;
  // The first 19 characters end before the milliseconds: "2024-03-31T01:02:03" becomes
  // "20240331T010203", and the Z is put back at the end.
  for (char c : std::string_view(utc).substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out + "Z";
}

struct SetAside {
  std::string stamp;
  unsigned long counter = 1;
  fs::path path;
  // Compares the counter as a number, so "-10" comes after "-2"; sorting by file name would put it
  // before. The stamp has a fixed width, so its text order is its time order.
  bool operator<(const SetAside& o) const { return std::tie(stamp, counter) < std::tie(o.stamp, o.counter); }
};

// The stamp and the counter (1 without one) of a set-aside name of `base`
// ("config.json"); none for any other name.
std::optional<SetAside> set_aside_name(const fs::path& file, std::string_view base) {
  // The views below point into this string, so it has to live until the end of the function.
  const std::string whole = file.filename().string();
  std::string_view name = whole;
  const std::string prefix = std::string(base) + std::string(set_aside_infix);
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // Eight digits, "T", six digits and "Z".
  constexpr std::size_t stamp_size = 16;
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The length is tested first, which keeps the fixed positions 8 and 15 within the name.
  if (name.size() < stamp_size || !digits(name.substr(0, 8)) || name[8] != 'T' || !digits(name.substr(9, 6)) ||
      name[15] != 'Z')
    return std::nullopt;
  SetAside record{std::string(name.substr(0, stamp_size)), 1, file};
  name.remove_prefix(stamp_size);
  if (name.empty()) return record;
  // At most nine digits may follow the hyphen, so std::stoul below cannot overflow even where
  // unsigned long has 32 bits. A bare "-" fails as well, because digits refuses an empty text.
  if (name.front() != '-' || name.size() > 10 || !digits(name.substr(1))) return std::nullopt;
  record.counter = std::stoul(std::string(name.substr(1)));
  return record;
}

// The set-aside records of `path` in its folder, oldest first.
std::vector<SetAside> set_aside_records(const fs::path& path) {
  const std::string base = path.filename().string();
  std::vector<SetAside> found;
  std::error_code ec;
  // A folder that cannot be listed gives an empty or shortened list, not an exception.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (auto record = set_aside_name(it->path(), base)) found.push_back(std::move(*record));
  std::sort(found.begin(), found.end());
  return found;
}

// Moves `from` to `to` unless `to` exists; EEXIST in errno when it does.
bool move_without_replacing(const fs::path& from, const fs::path& to) {
  // A plain rename would silently replace an earlier record of the same name; with this flag the
  // kernel tests and renames in one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Any other error, EEXIST above all, stays in errno for set_aside to read. The link call below
  // also fails with EEXIST on a taken name, so both ways look the same to the caller.
  if (errno != EINVAL) return false;
  // A file system that cannot rename this way: a second name, then the first one goes.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Keeps the file at `path` as it is under a set-aside name of its own, after
// every one kept before in that second; the name, or the error text.
Result<fs::path> set_aside(const fs::path& path) {
  const std::string stamp = set_aside_stamp(static_cast<std::int64_t>(runtime::now_unix_ms()));
  // Starts past the highest counter of this second: with the plain stamp and "-2" present, the
  // next name gets "-3". A gap left by a removed record is not filled, which keeps the order by
  // age.
  unsigned long n = 1;
  for (const auto& r : set_aside_records(path))
    if (r.stamp == stamp) n = std::max(n, r.counter + 1);
  const std::string stem = path.string() + std::string(set_aside_infix) + stamp;
  // A name can be taken between the listing and the move, so a taken one leads to the next number.
  // The bound keeps this from going on without end.
  for (const unsigned long last = n + 1000; n < last; ++n) {
    fs::path aside = n == 1 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    if (move_without_replacing(path, aside)) return aside;
    if (errno != EEXIST) return Result<fs::path>::failure(std::strerror(errno));
  }
  return Result<fs::path>::failure("every set-aside name of this second is taken");
}

// Removes the oldest set-aside records of `path` but the newest few, and never
// the one just kept (a clock set back may give it the oldest name).
void prune_set_aside(const fs::path& path, const fs::path& just_kept) {
  auto found = set_aside_records(path);
  // Taken out of the list before counting, so the loop below cannot reach it whatever its stamp
  // says.
  std::erase_if(found, [&](const SetAside& r) { return r.path.filename() == just_kept.filename(); });
  // Leaves four others beside the one just kept: with six others, i = 0 and 1 are removed and i =
  // 2 stops the loop. Written as a sum because a subtraction would wrap around for a short list of
  // unsigned size.
  for (std::size_t i = 0; i + set_aside_kept < found.size() + 1; ++i)
    if (::unlink(found[i].path.c_str()) != 0)
      log::warn(log_target, "config: could not remove the old " + found[i].path.string() + ": " + std::strerror(errno));
}

// Drops the pairing alone; the device id, the server address and the flags stay.
void clear_pairing(ShellConfig& c) {
  c.player_key.reset();
  c.cell.reset();
  c.paired_at.reset();
}

}  // namespace

std::string_view environment_text(Environment e) { return core_wasm::reader::enum_name(e); }

std::optional<Environment> parse_environment(std::string_view text) {
  std::string lower;
  // Only ASCII letters are lowered, so the result does not depend on the system's locale.
  for (char c : trim_white_space(text)) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "production") return Environment::production;
  if (lower == "dev") return Environment::dev;
  if (lower == "local") return Environment::local;
  return std::nullopt;
}

// A missing address, or one that cannot be normalised, counts as production; a valid address that
// is neither of the two known ones counts as local.
Environment server_kind(const std::optional<std::string>& address) {
  if (!address) return Environment::production;
  auto normal = normalize_server_url(*address);
  if (!normal || *normal == production_base_url) return Environment::production;
  if (*normal == alternative_base_url) return Environment::dev;
  return Environment::local;
}

// The ordered JSON type writes the keys in the order they are set here, so the file keeps the same
// layout from one save to the next.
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
  // With the replace handler, bytes that are not valid UTF-8 become a replacement character; the
  // default handler would throw and the record would not be saved.
  return o.dump(2, ' ', false, core_wasm::OrderedJson::error_handler_t::replace);
}

Result<ShellConfig> read_shell_config(const Json& document) {
  // The warning names the field a person got wrong in the file.
  return core_wasm::reader::read_result([&] { return core_wasm::reader::read<ShellConfig>(document); },
                                        core_wasm::reader::Texts::located);
}

// A cell that holds neither form gives none, which callers store as "no cell".
std::optional<std::string> cell_text(const CellValue& cell) {
  if (const auto* name = std::get_if<std::string>(&cell)) return *name;
  if (const auto* grid = std::get_if<GridCell>(&cell)) return std::to_string(grid->col) + "," + std::to_string(grid->row);
  return std::nullopt;
}

DeviceStore::DeviceStore(fs::path config_path, ShellConfig config)
    : path_(std::move(config_path)), config_(std::move(config)) {}

// Reads the record, or starts an empty one, then fills in what a device cannot do without: an id
// and a server address. The file is written again only if something was missing, so a complete
// record is left untouched on disk.
std::shared_ptr<DeviceStore> DeviceStore::load_or_create(const fs::path& data_dir) {
  // A failure here is logged and the start goes on.
  if (auto secured = secure_data_dir(data_dir); !secured)
    log::warn(log_target, "config: cannot keep the data folder private: " + secured.error());
  const fs::path path = data_dir / "config.json";

  ShellConfig config;
  bool complete = true;
  struct stat st {};
  // Tells a missing file from an unreadable one, since reading fails for both: a first start has
  // nothing to keep and gives no warning. lstat does not follow links, so a link whose target is
  // gone counts as present.
  const bool present = ::lstat(path.c_str(), &st) == 0;
  auto document = read_json_file(path);
  auto read = document ? read_shell_config(*document) : Result<ShellConfig>::failure("not readable as JSON");
  if (read) {
    config = std::move(read.value());
  } else {
    complete = false;
    if (present) {
      // Keep what cannot be read (it may hold a pairing) before a fresh record
      // replaces it, beside the ones kept before.
      if (auto aside = set_aside(path)) {
        log::warn(log_target, "config: " + path.string() + " could not be read (" + read.error() +
                              "); kept it as " + aside.value().string() + " and started a fresh record");
        // Pruned only after the new record is in place, so the name it must spare is known.
        prune_set_aside(path, aside.value());
      } else {
        log::warn(log_target, "config: " + path.string() + " could not be read (" + read.error() +
                              ") and could not be kept aside: " + aside.error());
      }
    }
  }
  // Also covers a file that reads well but has an empty or blank id.
  if (trim_white_space(config.device_id).empty()) {
    config.device_id = new_device_id();
    complete = false;
  }
  if (!config.server_url) {
    config.server_url = std::string(production_base_url);
    // Set together with the address, so the two cannot disagree in a fresh record.
    config.environment = Environment::production;
    complete = false;
  }
  auto store = std::make_shared<DeviceStore>(path, std::move(config));
  // The result is dropped on purpose: save_locked has logged a failure, and the player can run on
  // the record in memory.
  if (!complete) (void)store->save_config();
  return store;
}

// Hands out a copy made under the lock, so the caller's view does not shift while another thread
// changes the record.
ShellConfig DeviceStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// The caller must hold mutex_, so that the text written is one consistent state and two saves do
// not overlap.
Result<void> DeviceStore::save_locked() {
  auto written = write_atomic(path_, config_file_text(config_), Access::owner_only);
  if (!written) log::error(log_target, "config: could not write " + path_.string() + ": " + written.error());
  return written;
}

Result<void> DeviceStore::save_config() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

// The one way the setters below alter the record: change, save and copy happen under a single
// lock, so the copy returned is the state that was saved. When the write fails the caller gets the
// error, but the change stays in memory.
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
  // Runs when a player key was there before and is gone now. Replacing one key by another does not
  // count, and neither does unpairing a device that had no key.
  if (was_paired && !is_paired) remove_sensor_keys(path_.parent_path());
  if (!saved) return core_wasm::Error{saved.error()};
  return copy;
}

// A flag that is not given keeps its value. The file is written even when neither is given.
Result<ShellConfig> DeviceStore::set_flags(std::optional<bool> autostart, std::optional<bool> kiosk) {
  return change([&](ShellConfig& c) {
    if (autostart) c.autostart = *autostart;
    if (kiosk) c.kiosk = *kiosk;
  });
}

// Replaces key, cell and time together, so a cell from an earlier pairing cannot remain beside a
// new key. The server address is not touched.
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
    // Without a server in the link the present address and environment stay, while key, cell and
    // time are taken over in any case.
    if (link.server) {
      c.server_url = *link.server;
      c.environment = server_kind(link.server);
    }
    c.player_key = link.key;
    c.cell = cell_text(link.cell);
    c.paired_at = paired_at;
  });
}

// clear_pairing removes the player key, which also makes change delete the sensor keys. The server
// address stays, so the device can pair again at the same place.
Result<void> DeviceStore::unpair() {
  auto r = change(clear_pairing);
  if (!r) return core_wasm::Error{r.error()};
  return {};
}

Result<std::optional<std::string>> DeviceStore::set_server_url(std::string_view typed) {
  auto normal = normalize_server_url(typed);
  // Text that is no server address is not an error: the result succeeds with none inside, and the
  // record stays as it was.
  if (!normal) return std::optional<std::string>{};
  auto r = change([&](ShellConfig& c) {
    // Compared in normalised form, so typing the present address in another spelling keeps the
    // pairing. A different address drops it, because the key was given for the former server.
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
      // Without a local address, or with one that cannot be normalised, address stays empty and
      // the function returns before it changes anything.
      if (local_url) address = normalize_server_url(*local_url);
      break;
  }
  if (!address) return std::optional<std::string>{};
  auto r = change([&](ShellConfig& c) {
    // Choosing the environment whose address is already in use keeps the pairing.
    if (c.server_url != address) {
      c.server_url = address;
      clear_pairing(c);
    }
    // Stored as chosen, not worked out from the address as server_kind would do: a local choice
    // stays local even if its address equals one of the known ones.
    c.environment = environment;
    // Kept in a field of its own, so it survives a later switch to production or dev.
    if (environment == Environment::local) c.local_url = address;
  });
  if (!r) return core_wasm::Error{r.error()};
  return address;
}

// The result of unlink is not looked at, so a file that does not exist is no problem.
void remove_sensor_keys(const fs::path& data_dir) {
  ::unlink((data_dir / "sensor_keys.json").c_str());
}

// Gives each key id a folder of its own, so documents fetched under one pairing are not found
// under another. An unpaired device, and one whose key yields no id, uses the folder "none".
fs::path docs_dir(const fs::path& data_dir, const std::optional<std::string>& player_key) {
  std::optional<std::string> id = player_key ? api::player_key_id(*player_key) : std::nullopt;
  return data_dir / "docs" / (id ? *id : std::string("none"));
}

}  // namespace bx_player::store
