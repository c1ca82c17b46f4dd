#pragma once
// The player's durable files in its data folder: whole-file replacement through
// a temporary file, the device store with the pairing record ("config.json"),
// the key-value store ("kv.json") and the stored documents ("docs/<player>/").
//
// Every file is replaced whole: the new bytes go to "<name>.<ext>.tmp" beside
// the target, are flushed to the storage device and renamed over the target,
// and the folder is flushed after the rename. A reader sees the old file or the
// new one, never a mixture; a crash leaves at most a stale temporary file, which
// the next write of that target reuses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

#include "bx_player/build_info.hpp"


namespace bx_player::store {

inline constexpr std::string_view log_target = "bx_player::store";

using core_wasm::Json;
using core_wasm::Result;

// ---------------------------------------------------------------- files

// Who may read a file that write_atomic creates.
enum class Access {
  shared,      // the usual permissions (0666 less the process's umask)
  owner_only,  // 0600: files holding a secret
};

// The temporary file of a target: its name with the extension replaced by the
// extension followed by ".tmp" ("config.json" -> "config.json.tmp",
// "sensor-proof" -> "sensor-proof..tmp"), in the same folder.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces the target whole: creates missing folders (0700), writes the bytes to
// the temporary file (created, or a stale one cut to length 0; a symbolic link
// there is refused, never followed), flushes it to the storage device, closes
// it, renames it over the target and flushes the folder. The error names the
// step that failed; the target is then untouched and the temporary file may
// remain. Writes no log line. Two writes of one target must not overlap.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          Access access = Access::shared);
// As write_atomic, through a temporary file of the caller's naming (in the target's folder).
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, Access access,
                          const std::filesystem::path& temp);

// As write_atomic, for the files that hold secrets: a stale temporary file is
// deleted first and the temporary file is created anew (0600), failing when a
// file of that name appears meanwhile.
Result<void> write_atomic_b(const std::filesystem::path& target, std::string_view bytes);

// The whole file read as one JSON document (white space around it allowed);
// none when the file cannot be read or does not parse. A key given twice keeps
// its later value, or makes the file unreadable with DuplicateKeys::refuse.
// Never logs.
std::optional<Json> read_json_file(const std::filesystem::path& path,
                                   core_wasm::DuplicateKeys keys = core_wasm::DuplicateKeys::last_wins);

// Creates the data folder when it is missing and takes every right of group and
// others away from it (0700 or stricter).
Result<void> secure_data_dir(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------- server addresses

// Base addresses of the two built-in servers: settings of the build (build_info.hpp).
inline constexpr std::string_view production_base_url = build_info::production_base_url;
inline constexpr std::string_view alternative_base_url = build_info::alternative_base_url;

// The server address a person typed or a file holds, in its normal form, or none.
// White space is cut from both ends (inner white space refuses); "https://" is
// put in front of a text without "://"; the text is parsed as a URL the way web
// browsers do (WHATWG): only "http" and "https" with a non-empty host are kept.
// The result is the scheme, "://", the host (lower case, international names in
// their ASCII form, IPv6 in brackets), ":" and the port unless it is the scheme's
// default, and the path without trailing "/"; user, query and fragment are dropped.
std::optional<std::string> normalize_server_url(std::string_view text);

// ---------------------------------------------------------------- device store

enum class Environment { production, dev, local };

// "production", "dev" or "local".
std::string_view environment_text(Environment environment);
// The environment a text names: white space cut, ASCII letters lower-cased.
std::optional<Environment> parse_environment(std::string_view text);
// The environment an address implies: production for none, for an address that
// does not normalise and for the production base address; dev for the
// alternative base address; local for any other address.
Environment server_kind(const std::optional<std::string>& address);

// The pairing record in "config.json".
struct ShellConfig {
  std::optional<std::string> server_url;
  std::string device_id;
  std::optional<std::string> player_key;  // present: the device is paired
  std::optional<std::string> cell;
  std::optional<std::int64_t> paired_at;  // epoch milliseconds
  bool autostart = true;
  bool kiosk = true;
  std::optional<Environment> environment;  // none: the one server_url implies
  std::optional<std::string> local_url;

  bool operator==(const ShellConfig&) const = default;
};

// The text of "config.json": the nine fields in order, indented by two spaces,
// no line break after the closing brace.
std::string config_file_text(const ShellConfig& config);
// Reads a pairing record from the JSON document of "config.json"; a refusal
// names the field ("autostart: invalid type: string \"no\", expected a boolean").
Result<ShellConfig> read_shell_config(const Json& document);

// A cell of a wall as pairing hands it over: none, a name, or column and row.
struct GridCell {
  std::uint32_t col = 0;
  std::uint32_t row = 0;
};
using CellValue = std::variant<std::monostate, std::string, GridCell>;
// How a cell is stored: none, the name unchanged, or "col,row" ("3,1").
std::optional<std::string> cell_text(const CellValue& cell);

// What a pasted player link gives the store.
struct LinkPatch {
  std::string key;                    // the player key, stored as it comes
  std::optional<std::string> server;  // a server address, stored as it comes
  CellValue cell;
};

// One shared pairing record behind one lock; every change is written at once.
// Save failures are logged ("config: could not write <path>: <error>") and
// returned; the record in memory keeps the change, and the next save writes it.
class DeviceStore {
 public:
  explicit DeviceStore(std::filesystem::path config_path, ShellConfig config = {});
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Reads "config.json" of the data folder (0700, created when missing). A file
  // that cannot be read is kept, as it is, under a name of its own
  // ("config.json.bad-20240331T010203Z", "-2" after the stamp for a second one
  // in that second; the newest 5 stay) with a warning, and a fresh record is made; a missing device id gets a new random one; a missing server
  // address becomes the production server. Writes the file when it completed
  // the record. Never fails.
  static std::shared_ptr<DeviceStore> load_or_create(const std::filesystem::path& data_dir);

  // A copy of the current record.
  ShellConfig config() const;
  const std::filesystem::path& path() const { return path_; }

  Result<void> save_config();
  // Sets each flag that is given; writes the file in every case.
  Result<ShellConfig> set_flags(std::optional<bool> autostart, std::optional<bool> kiosk);
  // Stores a pairing: the key with white space cut from both ends, the cell, the time.
  Result<void> set_pairing(std::string_view player_key, const CellValue& cell, std::int64_t paired_at);
  // Stores a pasted link: its server (and the environment it implies) when it has
  // one, the key unchanged, the cell and the time.
  Result<ShellConfig> update_config(const LinkPatch& link, std::int64_t paired_at);
  // Forgets the pairing; writes the file in every case.
  Result<void> unpair();
  // The normalised address now in force, none (nothing changed, nothing written)
  // for a text that is no usable address. A new address ends the pairing.
  Result<std::optional<std::string>> set_server_url(std::string_view typed);
  // The server address of an environment now in force; none (nothing changed,
  // nothing written) for local without an address that normalises. A changed
  // address ends the pairing.
  Result<std::optional<std::string>> set_environment(Environment environment,
                                                     const std::optional<std::string>& local_url);

 private:
  template <class Change>
  Result<ShellConfig> change(Change&& make_change);
  Result<void> save_locked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  ShellConfig config_;
};

// Deletes "sensor_keys.json" of the data folder; any failure is ignored.
void remove_sensor_keys(const std::filesystem::path& data_dir);

// The folder of the stored documents: "docs" in the data folder, and below it
// the player's id taken from the player key, or "none" without a usable key.
// Creates nothing.
std::filesystem::path docs_dir(const std::filesystem::path& data_dir,
                               const std::optional<std::string>& player_key);

class WriteBehind;

// ---------------------------------------------------------------- key-value store

// "kv.json": one flat JSON object from key to text, kept in memory behind one
// lock and written whole after each change. Keys begin with "bx.player." (the
// wall sync's with "bx.sync.seq."). A record is stored as its compact JSON text
// (core_wasm::to_compact).
class KvStore {
 public:
  explicit KvStore(std::filesystem::path path, Json map = Json::object());
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // Reads "kv.json" of the data folder, as the process's writer is to leave
  // it (what still waits for it included); a missing or damaged file, or one
  // that is no JSON object, gives an empty store. Writes nothing.
  static std::shared_ptr<KvStore> open_kv(const std::filesystem::path& data_dir);

  // The text under the key; none when the key is missing or holds no JSON text.
  std::optional<std::string> kv_get(std::string_view key) const;
  // Stores the text under the key and writes the whole map, under the lock;
  // nothing is written when the key already holds that text. A failed write is
  // logged ("kv: <error>") and returned; the map keeps the new value. Once
  // written behind (below), the map is handed to the writer and the call
  // does not wait for the disk; a failure is then logged by the writer.
  Result<void> kv_set(std::string_view key, std::string_view text);

  // From now on the map is written by `writer` (for the life of the store),
  // in the order of the changes.
  void write_behind(WriteBehind* writer);
  // A mark of the changes made so far.
  std::uint64_t written_mark() const;
  // Whether the changes up to a mark are on the disk (yes at once when nothing
  // is written behind), waiting at most `limit` for them: failed when their
  // write failed, waiting when `limit` came first.
  enum class Written { yes, failed, waiting };
  Written wait_written(std::uint64_t mark, std::chrono::milliseconds limit) const;
  // Calls `done` once the changes up to a mark are on the disk (true) or their
  // write failed (false): on the writer's thread, or at once on the caller's
  // when that is known already (true at once when nothing is written behind).
  void when_written(std::uint64_t mark, std::function<void(bool)> done) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Json map_;
  WriteBehind* writer_ = nullptr;
  std::uint64_t last_job_ = 0;
};

// Named JSON documents ("manifest", "data", "stage"), one compact JSON file
// "<name>.json" each, in one folder. No memory and no lock: its users take
// turns on the runtime's main loop. With a writer, writes and removals are
// handed to it and done behind the caller, in order; reads always see what
// waits for the process's writer (write_behind.hpp).
class DocStore {
 public:
  explicit DocStore(std::filesystem::path folder, WriteBehind* writer = nullptr)
      : folder_(std::move(folder)), writer_(writer) {}

  // Writes the document (creating the folders); a failure is logged
  // ("store <name>: <error>") and returned (by the writer, when there is one).
  Result<void> write_doc(std::string_view name, const Json& value) const;
  // The document, or none when it is missing or does not parse (a key given
  // twice included: documents feed the core).
  std::optional<Json> read_doc(std::string_view name) const;
  // Deletes the document; a failure (usually: there is none) is ignored.
  void remove_doc(std::string_view name) const;
  // Writes the documents in turn, removing those given none: one that cannot
  // be written leaves the later ones as they were (a pair that changes
  // together). The error names the document that was not written.
  Result<void> write_docs(const std::vector<std::pair<std::string, const Json*>>& docs) const;

  std::filesystem::path path_of(std::string_view name) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  WriteBehind* writer_ = nullptr;
};

}  // namespace bx_player::store

template <>
struct core_wasm::reader::Spec<bx_player::store::Environment> {
  static constexpr std::array<std::string_view, 3> names{"production", "dev", "local"};
};
