// The cache's place in the runtime: its events to the main loop, its pool, its part.

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/status.hpp"

namespace bx_player::cache {

// Ties the cache to the runtime: open builds the manager from the configuration, and later calls
// pass it the server base, the manifests and the wall source. Before open there is no manager, and
// the calls that need one return without doing anything. New manifests, due retries and a changed
// wall source lead to run_downloads, which puts work on the runtime's pools and sends changes back
// to the main loop as events.
ReportFn report_to(runtime::EventSender events) {
  return [events](std::optional<CacheReport> record) {
    runtime::FetchReport report;
    if (record) report.failure = runtime::FetchFailure{std::move(record->code), std::move(record->message)};
    events.send(std::move(report));  // dropped once the main loop has ended
  };
}

// Binds the overload that knows only plain functions to this runtime: downloads and copies go to
// separate pools, and a change becomes a CacheChanged event. The functions share ownership of the
// spawner, so it lives as long as any of them.
void run_downloads(CacheManager manager, std::shared_ptr<runtime::TaskSpawner> spawner, runtime::EventSender events) {
  SpawnFn spawn = [spawner](std::function<void()> task) { spawner->spawn(runtime::Pool::downloads, std::move(task)); };
  SpawnFn copies = [spawner](std::function<void()> task) { spawner->spawn(runtime::Pool::copies, std::move(task)); };
  run_downloads(std::move(manager), std::move(spawn), [events] { events.send(runtime::CacheChanged{}); },
                std::move(copies));
}

RuntimeCache::RuntimeCache(Opener opener) : opener_(std::move(opener)) {}

void RuntimeCache::open(runtime::Runtime& r, runtime::EventSender events) {
  std::shared_ptr<Cache> store = r.config.cache;
  // A store from the configuration is used first, then the opener if one was given, then the
  // default folder under the data directory.
  if (!store) store = opener_ ? opener_(r.data_dir) : Cache::open(r.data_dir, download_client());
  // The writer is set before the manager exists, so saves made through the manager go to it. The
  // store keeps the bare pointer and does not own it, so the writer must outlive the store's use
  // of it.
  if (r.writer) store->write_behind(r.writer);
  manager_ = CacheManager::start(store, report_to(events));
  manager_->set_server_base(r.config.server_url.value_or(""));
  manager_->set_reserve(r.config.cache_limits.reserve_bytes);
  manager_->set_limit(r.config.cache_limits.limit_bytes);
  spawner_ = r.spawner;
  events_ = std::move(events);
  auto usage = store->usage();
  log::info(log_target, "cache: " + std::to_string(usage.assets) + " files, " + std::to_string(usage.used_bytes) +
                            " bytes in " + store->folder().string());
}

// Needs open to have run; without a manager the result is empty, with neither port nor error. When
// the start fails the message is returned and the stored handle is left as it was.
runtime::CachePart::Listening RuntimeCache::start_follower_http(runtime::Runtime& r, std::uint16_t port) {
  if (!manager_) return {};
  auto started = localhttp::start(port, manager_->store(), r.data_dir);
  if (auto* error = std::get_if<std::string>(&started)) return {std::nullopt, *error};
  follower_http_ = std::get<localhttp::ServerHandle>(std::move(started));
  follower_http_->server->write_behind(r.writer);
  log::info(log_target, "follower HTTP server on port " + std::to_string(follower_http_->port));
  return {follower_http_->port, std::nullopt};
}

// Reaches only a server that start_follower_http has stored; a manifest published before that is
// not kept here.
void RuntimeCache::publish_manifest(runtime::Runtime&, const std::optional<Json>& manifest) {
  if (follower_http_) follower_http_->server->set_manifest(manifest);
}

// Built once; later calls keep the first client.
void RuntimeCache::build_fetch_client(runtime::Runtime&) {
  if (!fetch_client_) fetch_client_ = render::fetch_client();
}

void RuntimeCache::set_server_base(runtime::Runtime&, const std::string& base) {
  if (manager_) manager_->set_server_base(base);
}

// Sets the manager's stopped flag and starts no plan, so call it when the cache's work is to end.
void RuntimeCache::wake_planner(runtime::Runtime&) {
  if (manager_) manager_->stop();
}

void RuntimeCache::clear(runtime::Runtime&) {
  if (manager_) manager_->clear();
}

// The status itself is a snapshot, while the three functions ask the cache at the time they are
// called. They hold a copy of the manager or a share of the store, not this object, so they may be
// called after this method returns.
void RuntimeCache::status(runtime::Runtime&, status::StatusSources& s) {
  if (!manager_) return;
  s.cache_status = manager_->status().to_json();
  s.cache_missing = [manager = *manager_](const std::vector<status::AssetRef>& refs) {
    std::vector<AssetRecord> assets;
    for (const auto& r : refs) {
      // Only what missing_bytes looks at matters here: the key, the size and the prefetch mark.
      // The other fields keep their defaults or are carried along.
      AssetRecord a;
      a.key = r.key;
      a.asset_id = r.asset_id;
      a.bytes = r.bytes;
      a.prefetch = r.prefetch;
      assets.push_back(std::move(a));
    }
    return manager.missing_bytes(assets);
  };
  s.cache_holds = [store = manager_->store()](const std::string& key) { return store->contains(key); };
  s.cache_failed = [manager = *manager_](const std::string& key) { return manager.download_failed(key); };
}

// The sets are stored before the run starts, so that the run plans with the new manifests.
void RuntimeCache::queue_plan(std::optional<ManifestAssets> playing, std::optional<ManifestAssets> staged) {
  if (!manager_) return;
  manager_->set_manifests(std::move(playing), std::move(staged));
  run_downloads(*manager_, spawner_, events_);
}

// Starts a run once the earliest retry is due: with a retry at 5000, a call at 4999 does nothing
// and one at 5000 starts. A retry time of 0, as set by retry_now, is due at the next call.
void RuntimeCache::supervise(std::int64_t wall_now_ms) {
  if (!manager_) return;
  auto due = manager_->next_retry_at();
  if (due && *due <= wall_now_ms) run_downloads(*manager_, spawner_, events_);
}

void RuntimeCache::retry_downloads(runtime::Runtime& runtime) { supervise(runtime.system_now()); }

// An unchanged source ends here, so repeated calls with the same leader start nothing. A new
// leader always starts a run; a lost one does so only if the service answers and retries were
// waiting.
void RuntimeCache::set_wall_source(runtime::Runtime& rt, const std::optional<std::string>& base) {
  if (!manager_ || !manager_->set_wall_source(base)) return;
  if (base) {
    log::info(log_target, "cache: copies of missing assets are asked of the wall leader at " + runtime::log_safe(*base));
  } else {
    // The copies under way end by themselves, and their downloads from the
    // service start. Retries put off while the service was out of reach are
    // due now that it answers again.
    if (!rt.degraded || !rt.degraded->http_ok() || !manager_->retry_now()) return;
    log::info(log_target, "cache: the service answers again; the downloads waiting for it start");
  }
  // Started after the retry times were set to 0, so the run finds them due.
  run_downloads(*manager_, spawner_, events_);
}

}  // namespace bx_player::cache
