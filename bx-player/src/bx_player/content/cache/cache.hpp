#pragma once
// The content cache: the assets the screen plays, kept on the local disk so
// that it plays on through network trouble and serves its pages and the venue
// from local files.
//
// On disk, under the data folder:
//   cache-v1/<hex>             one stored asset, <hex> = SHA-256 of its key (64 lower-case hex digits)
//   cache-v1/tmp/<hex>.part    the part file of a download in progress
//   cache-v1/index.json        the index: key -> Entry
//
// Three layers:
//   - Cache: the store (files, index, removal, eviction by age). One per process,
//     shared by reference; every method may be called from any thread.
//   - download_asset: one download, resumed from its part file, hashed while it
//     streams, checked, moved into place and recorded.
//   - CacheManager: the asset sets of the playing and the staged manifest, the
//     plan the core makes for them ("cache.plan"), the upkeep pass with its two
//     download workers, retries with back-off, readiness and the health status.
//
// Crash safety: a file counts as cached only once it is complete, verified,
// flushed, renamed into place and listed in a flushed index; a part file never
// counts. Opening prunes index entries whose file is missing or of the wrong
// size, and removes stored files the index does not list.
//
// Lock order: the manager's state lock, then the store's index lock, then the
// store's evicted-keys lock. No path of the store takes the state lock.

#include <atomic>
#include <chrono>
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

#include "bx_player/api/http.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/loop/spawner.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::cache {

namespace fs = std::filesystem;
using core_wasm::Json;

inline constexpr std::string_view log_target = "bx_player::cache";

// ---------------------------------------------------------------- platform

// The space of the volume that holds a path: what the program may still use,
// and the volume's size.
struct VolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};
using VolumeQuery = std::function<std::optional<VolumeSpace>(const fs::path&)>;
// statvfs: available blocks for unprivileged users, and all blocks.
std::optional<VolumeSpace> query_volume(const fs::path& path);

// How the store learns the time and the disk's space; tests put their own.
struct CachePlatform {
  VolumeQuery volume = query_volume;
  std::function<std::int64_t()> now_ms;  // Unix ms; none: the wall clock
};

// The client downloads use: the player's user agent, no limit on a whole
// transfer (large files take as long as they take), but a transfer that moves
// no byte for `stall` is given up (and resumed later). Redirects are followed
// by the download itself, each judged by the URL policy.
api::HttpClient download_client(std::string agent = std::string(api::user_agent),
                                std::chrono::milliseconds stall = std::chrono::seconds(30));

// ---------------------------------------------------------------- index

// The index record of one stored asset; written with its fields in this order.
struct Entry {
  std::uint64_t bytes = 0;
  std::int64_t last_used = 0;
  bool pinned = false;
  std::optional<std::string> sha256;
  std::optional<std::string> mime;
  std::int64_t stored_at = 0;

  // From an object (members in any order, unknown ones ignored) or an array of
  // the six values in order; `bytes`, `last_used` and `stored_at` required.
  static core_wasm::Result<Entry> deserialize(const Json& value);
  bool operator==(const Entry&) const = default;
};

using Index = std::map<std::string, Entry, std::less<>>;

// The whole index from the JSON value of "index.json"; fails as a whole when
// the value is no object or one member is no Entry.
core_wasm::Result<Index> read_index(const Json& value);
// The text of "index.json": keys in byte order, each entry's six members in
// order, compact; an empty index is "{}".
std::string index_text(const Index& index);

// ---------------------------------------------------------------- store records

struct CachedFile {
  fs::path path;
  std::optional<std::string> mime;
  std::uint64_t bytes = 0;
};

// Where a cached file lies, for a server that opens it itself.
struct CachedName {
  std::string path;  // the file's path
  std::string name;  // its name in the cache folder: the key's digest
  std::optional<std::string> mime;
};

struct CacheUsage {
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> last_error;
  std::uint64_t used_bytes = 0;
  std::uint64_t assets = 0;
};

struct Eviction {
  std::vector<std::string> keys;
  std::uint64_t bytes = 0;
};

// A download's failure: a short code the workers act on and a message for people.
struct DownloadError {
  std::string code;
  std::string message;
  bool operator==(const DownloadError&) const = default;
};

// ---------------------------------------------------------------- the store

class Cache {
 public:
  // Creates "cache-v1" and its "tmp" folder, deletes part files older than 24
  // hours, reads "index.json", drops entries whose file is missing or of
  // another size, and saves the index. A damaged index is kept aside as
  // "index.json.damaged". Stored files the index does not list are matched
  // against the assets of the manifests stored in the data folder (by file
  // name and SHA-256) and listed again; what matches none is deleted. Never
  // fails. Downloads use a client with the settings of `http` that follows no
  // redirect by itself, ignores the system's proxy and connects only to
  // addresses the URL policy's resolver accepted.
  static std::shared_ptr<Cache> open(const fs::path& data_dir, api::HttpClient http, CachePlatform platform = {});

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const fs::path& folder() const { return folder_; }
  const api::HttpClient& http() const { return http_; }

  fs::path file_path(std::string_view key) const;
  fs::path part_path(std::string_view key) const;
  // The file a copy of the key from another screen is written to until it is
  // checked (in "tmp", beside the part files); opening deletes any left.
  fs::path copy_path(std::string_view key) const;

  // The key has an entry and its file exists. Changes nothing.
  bool contains(std::string_view key) const;
  // The serving lookup: marks the entry used now and answers its file; drops
  // the entry when its file has gone. Saves the index at most once per 30 s of reads.
  std::optional<CachedFile> get(std::string_view key);
  // The serving lookup of a server that opens the file itself: as get, but
  // without looking at the disk; the server reports a file it finds gone with
  // forget_gone. The key's digest (the file's name) is computed once and kept.
  std::optional<CachedName> locate(std::string_view key);
  // Drops the entry of a key whose file has gone, as get does when it finds none.
  void forget_gone(std::string_view key);
  // {key, bytes, last_used, pinned} per entry, in key order.
  std::vector<Json> inventory() const;
  CacheUsage usage() const;
  // Removes the entries, their files and part files; marks the keys evicted;
  // saves the index. Answers the bytes of the removed entries.
  std::uint64_t remove_keys(const std::vector<std::string>& keys);
  // Removes the least recently used entries (not pinned, not kept) until their
  // bytes reach the target.
  Eviction evict_oldest(std::uint64_t target, const std::set<std::string, std::less<>>& keep);
  // Removes every entry and every part file; forgets the last error.
  void clear();
  // Keeps the error's code as the last error; answers the error unchanged.
  DownloadError note_error(DownloadError error);
  void save_index();
  // From now on the index is saved behind the caller by `writer`, in the order
  // of its changes: the reads of pages and the downloads never wait for it.
  void write_behind(store::WriteBehind* writer);

  // ---- used by download_asset
  // The entry of a key, when there is one.
  std::optional<Entry> entry(std::string_view key) const;
  // A download of the key begins (its stale eviction mark goes) and ends:
  // marks of keys that no download fetches are of no use, and are dropped
  // once there are many.
  void begin_download(std::string_view key);
  void end_download(std::string_view key);
  // Takes the key out of the evicted keys; answers whether it was there.
  bool take_evicted(std::string_view key);
  // Records a finished download under the key (replacing any old entry) and saves the index.
  void record(std::string_view key, Entry entry);
  // Forgets a "no_space" last error (other errors stay).
  void clear_no_space();
  std::optional<std::string> last_error() const;
  // Whether the key was already logged as stored without a usable digest;
  // marks it. At most 4096 keys are remembered.
  bool first_unverified(std::string_view key);

  // The sizes of the store's own bookkeeping: eviction marks and keys logged
  // as unverified.
  struct Marks {
    std::size_t evicted = 0;
    std::size_t unverified = 0;
  };
  Marks marks() const;

  std::int64_t now_ms() const;
  std::optional<VolumeSpace> volume() const;

 private:
  Cache(fs::path folder, api::HttpClient http, CachePlatform platform, Index index);
  // A read saves the index when its changes are older than the window.
  void note_read(std::int64_t now);

  fs::path folder_;
  api::HttpClient http_;
  CachePlatform platform_;

  std::mutex save_mutex_;
  std::atomic<store::WriteBehind*> writer_{nullptr};
  mutable std::mutex index_mutex_;
  Index index_;
  // File names by key (the keys' digests), for locate; behind the index lock,
  // started over past a bound.
  std::map<std::string, std::string, std::less<>> names_;
  mutable std::mutex dirty_mutex_;
  std::int64_t dirty_since_ = 0;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  mutable std::mutex evicted_mutex_;
  std::set<std::string, std::less<>> evicted_;
  std::map<std::string, int, std::less<>> downloading_;  // key -> downloads running
  mutable std::mutex unverified_mutex_;
  std::set<std::string, std::less<>> unverified_;
};

// SHA-256 of a file's content as 64 lower-case hex digits (read through one
// 256 KiB buffer), or the read error.
core_wasm::Result<std::string> hash_file(const fs::path& path);
// Both texts 64 bytes long and equal ignoring ASCII letter case.
bool digest_matches(std::string_view expected, std::string_view computed);
// The first 12 characters.
std::string short_digest(std::string_view digest);
// The host of an absolute URL as written; "the server" otherwise.
std::string host_label(std::string_view url);
// Whether a disk error means the disk (or the user's quota) is full.
bool disk_full(int err);

// ---------------------------------------------------------------- one download

struct DownloadJob {
  std::optional<std::uint64_t> bytes;
  std::string key;
  std::string url;
  std::vector<api::HttpHeader> headers;
  std::optional<std::string> sha256;
  std::string mime;
  // Where the asset may come from, judged on the URL and on every redirect:
  // the service's own origin whatever its address; elsewhere public addresses
  // only, and venue addresses of the sources the service lists; never this
  // computer. Credentials in a URL are refused, not sent.
  std::optional<std::string> server_base;
  std::vector<std::string> sources;

  // A copy from another screen instead of the asset's own source: written to
  // a file of its own that is never resumed (the other screen's bytes never
  // mix with a download of the asset's own), given up when the whole transfer
  // takes longer than `total`, and abandoned as soon as `wanted` (asked about
  // once a second) says no. Both end the copy without a trace: its file is
  // deleted, and neither is the store's last error. None for the service's
  // downloads.
  struct Copy {
    fs::path part;
    std::chrono::milliseconds total{0};
    std::function<bool()> wanted;
  };
  std::optional<Copy> copy;
};

// The stored size, or why the download failed.
using DownloadResult = core_wasm::Result<std::uint64_t, DownloadError>;

// Fetches one asset into the store (blocks its thread: run it on the downloads
// pool). A stored key answers its size at once. Each URL, the first and every
// redirect (5 at most), passes the job's address policy before anything is
// sent to it; a refusal fails with the policy's code ("venue", "loopback",
// "bad_address", "refused", "bad_url"). A part file is resumed with a
// range request when the server answers 206 from where it ends; any other
// success starts over. The body is hashed as it is written; the finished file
// is checked against the job's size and digest, flushed, renamed into place,
// recorded and the index saved. Every failure but "cancelled" becomes the
// store's last error.
DownloadResult download_asset(Cache& cache, const DownloadJob& job);

// ---------------------------------------------------------------- assets and plans

// One asset of a manifest as the cache sees it.
struct AssetRecord {
  std::optional<std::uint64_t> bytes;
  std::string key;
  std::string asset_id;
  std::string url;
  std::string mime = "application/octet-stream";
  std::optional<std::string> sha256;
  std::int64_t needed_from = 0;
  bool prefetch = false;

  // None for a value that is no object or has no non-empty text "key"; other
  // members of the wrong kind take their defaults.
  static std::optional<AssetRecord> from_value(const Json& value);
};

// The assets of one manifest, under its version, and the sources the service
// lists for the stage in it (venue addresses of these origins are fetched).
struct ManifestAssets {
  std::string version;
  std::vector<AssetRecord> assets;
  std::vector<std::string> sources = {};
};

struct NeededAsset {
  AssetRecord asset;
  std::string manifest_version;
};

// {key, asset_id, bytes (null when none), needed_from, manifest_version, url, failures}
Json needed_item(const NeededAsset& needed, const std::map<std::string, std::uint64_t, std::less<>>& failures);

// The error record the cache reports to the runtime's main loop.
struct CacheReport {
  std::string code;
  std::string message;
  bool operator==(const CacheReport&) const = default;
};
// None: the cache's content changed (re-check what can play); a record: a failure.
using ReportFn = std::function<void(std::optional<CacheReport>)>;

// How long a copy from the wall's leader may take: its size at the floor
// rate, and never less than the minimum. A leader on the venue network serves
// from its own disk, so any working local network beats the floor by far; a
// copy that falls below it is one a leader keeps going on purpose.
struct CopyLimits {
  std::uint64_t floor_bytes_per_s = 1'000'000;
  std::chrono::milliseconds minimum{10'000};

  std::chrono::milliseconds total(std::optional<std::uint64_t> bytes) const;
};

struct RetryEntry {
  std::uint64_t attempt = 0;
  std::int64_t retry_at = 0;
};

// The shared planning state, behind the manager's state lock.
struct CacheState {
  std::string verdict = "ok";
  std::optional<std::string> last_error;
  std::optional<std::string> downloading;
  std::uint64_t missing_bytes = 0;
  std::optional<std::uint64_t> reserve_bytes;
  // The most the cache may hold (the device setting "cache_limit_mb"); none: no limit of its own.
  std::optional<std::uint64_t> limit_bytes;
  std::string server_base;
  // The local server of the wall's leader ("http://host:port") whose copies
  // of assets are taken while the service is out of reach; none: the service only.
  std::optional<std::string> wall_source;
  CopyLimits copy_limits;
  std::optional<ManifestAssets> playing;
  std::optional<ManifestAssets> staged;
  std::set<std::string, std::less<>> stream;
  std::map<std::string, std::uint64_t, std::less<>> integrity_failures;
  std::map<std::string, std::uint32_t, std::less<>> failure_counts;
  std::map<std::string, RetryEntry, std::less<>> retries;
  bool no_space = false;
  bool planning = false;
  bool replan = false;
  bool stopped = false;
};

// The cache part of the health report.
struct CacheStatus {
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t assets = 0;
  std::string verdict;
  std::optional<std::string> last_error;
  std::uint64_t missing_bytes = 0;
  std::optional<std::string> downloading;

  Json to_json() const;
};

// The reserve of free disk space the plan keeps: the configured one, else a
// tenth of the volume within 500 MiB .. 2 GiB, else 500 MiB.
std::uint64_t reserve_for(std::optional<std::uint64_t> configured, std::optional<std::uint64_t> total_bytes);

// The runtime's front of the cache. Copies share the store, the state and the
// report callback.
class CacheManager {
 public:
  static CacheManager start(std::shared_ptr<Cache> store, ReportFn report);

  const std::shared_ptr<Cache>& store() const { return store_; }

  void set_server_base(std::string_view base);
  void set_reserve(std::optional<std::uint64_t> reserve_bytes);
  // The plan evicts what is not in use to keep the cache within the limit.
  void set_limit(std::optional<std::uint64_t> limit_bytes);
  void set_manifests(std::optional<ManifestAssets> playing, std::optional<ManifestAssets> staged);
  std::vector<NeededAsset> needed_assets() const;
  std::set<std::string, std::less<>> keys_in_use() const;
  // The answer of "cache.plan" for the current sets, or its error text.
  core_wasm::Result<Json> build_plan() const;
  // The plan input build_plan sends.
  Json plan_input() const;
  void evict_not_in_use(const std::vector<std::string>& keys);
  // The job of an asset: its URL made absolute against the server base, and
  // the listed sources of the manifest the asset is needed for (the playing
  // one when both name it, as in needed_assets).
  DownloadJob download_job(const AssetRecord& asset) const;
  // The leader's copies are tried before the service from now on (none: no
  // longer). A new leader makes every scheduled retry due at once. A copy
  // under way from another source is abandoned at once. True when the source
  // changed.
  bool set_wall_source(std::optional<std::string> base);
  // Makes every scheduled retry due at once (the service answers again after
  // the leader's copies were asked for); true when there was one.
  bool retry_now();
  void set_copy_limits(CopyLimits limits);
  // The job of an asset's copy on the wall's leader ("<base>/a/<key>", its
  // origin a listed source): none without a leader, or when the manifest
  // gives the asset no 64-character sha256 or no size, the only proof a copy
  // from another screen has. The copy is bounded by the copy limits and
  // wanted while that leader is the wall source and the cache runs.
  std::optional<DownloadJob> wall_job(const AssetRecord& asset) const;
  bool ready_for(const std::vector<AssetRecord>& assets) const;
  std::uint64_t missing_bytes(const std::vector<AssetRecord>& assets) const;
  bool download_failed(std::string_view key) const;
  std::optional<std::int64_t> next_retry_at() const;
  CacheStatus status() const;
  void clear();
  void stop();

  // A copy of the state, for the health code and tests.
  CacheState state() const;
  void report(std::optional<CacheReport> record) const;

 private:
  friend class Upkeep;
  struct Shared {
    std::mutex mutex;
    CacheState state;
    ReportFn report;
  };
  CacheManager(std::shared_ptr<Cache> store, std::shared_ptr<Shared> shared)
      : store_(std::move(store)), shared_(std::move(shared)) {}

  std::shared_ptr<Cache> store_;
  std::shared_ptr<Shared> shared_;
};

// The number of download workers of a pass.
inline constexpr std::size_t download_workers = 2;
// The number of copies from the wall's leader a pass runs at once, beside
// (never instead of) its download workers.
inline constexpr std::size_t copy_lanes = 2;

// Runs a task on the downloads pool, detached.
using SpawnFn = std::function<void(std::function<void()>)>;

// One upkeep pass, started without waiting for it: plans, evicts, and downloads
// what is due with two workers started with `spawn`; plans again while new
// passes were asked for meanwhile. `refresh` is called once when the task ends
// (also when it only asked the running pass for another round). Copies from
// the wall's leader run on tasks started with `copies` (with `spawn` when it
// is empty), so that they never hold a worker the downloads need: a key the
// leader may have is handed to a copy lane, and back to the workers when its
// copy is not taken.
void run_downloads(CacheManager manager, SpawnFn spawn, std::function<void()> refresh, SpawnFn copies = {});

// ---------------------------------------------------------------- the runtime's side

// Reports reach the main loop as FetchReport events.
ReportFn report_to(runtime::EventSender events);
// A pass on the runtime's downloads pool whose end reaches the main loop as CacheChanged.
void run_downloads(CacheManager manager, std::shared_ptr<runtime::TaskSpawner> spawner, runtime::EventSender events);

// The cache as a part of the runtime: opened at boot (the shell's store, or
// one of its own over the data folder), stopped at shut-down.
class RuntimeCache : public runtime::CachePart {
 public:
  // The store the runtime opens when the shell hands it none; tests put their own.
  using Opener = std::function<std::shared_ptr<Cache>(const fs::path& data_dir)>;
  explicit RuntimeCache(Opener opener = {});

  void open(runtime::Runtime& runtime, runtime::EventSender events) override;
  void wake_planner(runtime::Runtime& runtime) override;
  // The service's "clear_cache": every stored file and every download's bookkeeping go.
  void clear(runtime::Runtime& runtime) override;
  // The cache's share of the status snapshot.
  void status(runtime::Runtime& runtime, status::StatusSources& sources) override;
  // The follower HTTP server over this cache; kept for the life of the runtime.
  Listening start_follower_http(runtime::Runtime& runtime, std::uint16_t port) override;
  // Started: the server, through which the runtime publishes its manifest.
  const std::optional<localhttp::ServerHandle>& follower_http() const { return follower_http_; }
  // Hands the manifest to the follower HTTP server, when it runs.
  void publish_manifest(runtime::Runtime& runtime, const std::optional<Json>& manifest) override;
  // The client of the pages' fetches, built once at boot.
  void build_fetch_client(runtime::Runtime& runtime) override;
  const std::optional<api::HttpClient>& fetch_client() const { return fetch_client_; }
  // Each stage start: relative asset addresses resolve against the stage's server from now on.
  void set_server_base(runtime::Runtime& runtime, const std::string& base) override;

  // Hands the current asset sets over and starts a pass (main loop).
  void queue_plan(std::optional<ManifestAssets> playing, std::optional<ManifestAssets> staged);
  // The one-second supervision: starts a pass when the earliest retry has come.
  void supervise(std::int64_t wall_now_ms);
  void retry_downloads(runtime::Runtime& runtime) override;
  void set_wall_source(runtime::Runtime& runtime, const std::optional<std::string>& base) override;
  // Opened: the manager; none before boot opened it.
  const std::optional<CacheManager>& manager() const { return manager_; }

 private:
  Opener opener_;
  std::optional<CacheManager> manager_;
  std::shared_ptr<runtime::TaskSpawner> spawner_;
  runtime::EventSender events_;
  std::optional<localhttp::ServerHandle> follower_http_;
  std::optional<api::HttpClient> fetch_client_;
};

}  // namespace bx_player::cache
