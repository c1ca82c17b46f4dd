// The cache's front in the runtime: asset sets, the plan input, download jobs,
// readiness and status.

#include <algorithm>
#include <cmath>
#include <limits>

#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::cache {

namespace {

// Turns the asset sets of the playing and staged manifests into the input of the download plan,
// makes the jobs that fetch single assets, and answers whether assets are ready, missing or
// failed. The mutable state sits in one shared block behind one mutex, so copies of the manager
// act as the same manager. What is on disk is asked of the store, which has locks of its own.
// Manifests and limits are set first; planning and jobs then read whatever is set at that moment.
constexpr std::uint64_t default_reserve = 524288000;   // 500 MiB
constexpr std::uint64_t largest_reserve = 2147483648;  // 2 GiB

bool is_absolute_http(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json opt_json(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- records

std::optional<AssetRecord> AssetRecord::from_value(const Json& value) {
  // Only a missing, empty or non-text key refuses the record. Other members that are absent or of
  // the wrong type fall back to defaults, so a record with nothing but a key is accepted.
  if (!value.is_object()) return std::nullopt;
  auto member = [&](std::string_view name) -> const Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const Json* key = member("key");
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  AssetRecord r;
  r.key = key->get<std::string>();
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const Json* m = member(name);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
  };
  r.asset_id = text("asset_id").value_or("");
  r.url = text("url").value_or("");
  r.sha256 = text("sha256");
  r.mime = text("mime").value_or("application/octet-stream");
  // The size stays unset when no count comes back. missing_bytes then adds 0 for the asset and
  // wall_job offers no copy of it.
  if (auto b = core_wasm::count_number(member("bytes"))) r.bytes = *b;
  if (auto n = core_wasm::integer_number(member("needed_from"))) r.needed_from = *n;
  if (const Json* p = member("prefetch"); p && p->is_boolean()) r.prefetch = p->get<bool>();
  return r;
}

// The failure count is looked up by key and is 0 for a key that has none, so the plan input has a
// number there in either case.
Json needed_item(const NeededAsset& needed, const std::map<std::string, std::uint64_t, std::less<>>& failures) {
  const AssetRecord& a = needed.asset;
  auto it = failures.find(a.key);
  return Json{{"key", a.key},
              {"asset_id", a.asset_id},
              {"bytes", opt_json(a.bytes)},
              {"needed_from", a.needed_from},
              {"manifest_version", needed.manifest_version},
              {"url", a.url},
              {"failures", it == failures.end() ? 0 : it->second}};
}

Json CacheStatus::to_json() const {
  return Json{{"used_bytes", used_bytes},       {"free_bytes", opt_json(free_bytes)},
              {"total_bytes", opt_json(total_bytes)}, {"assets", assets},
              {"verdict", verdict},             {"last_error", opt_json(last_error)},
              {"missing_bytes", missing_bytes}, {"downloading", opt_json(downloading)}};
}

// A configured value wins as it stands, even 0 or one above the upper bound. Otherwise a tenth of
// the volume is kept within the two bounds: 2,000,000,000 bytes give 200,000,000, raised to
// 524288000; 10,000,000,000 give 1,000,000,000; 64,000,000,000 give 6,400,000,000, cut to
// 2147483648. An unknown volume size gives the lower bound.
std::uint64_t reserve_for(std::optional<std::uint64_t> configured, std::optional<std::uint64_t> total_bytes) {
  if (configured) return *configured;
  if (total_bytes) return std::min(std::max(*total_bytes / 10, default_reserve), largest_reserve);
  return default_reserve;
}

// ---------------------------------------------------------------- the manager

CacheManager CacheManager::start(std::shared_ptr<Cache> store, ReportFn report) {
  auto shared = std::make_shared<Shared>();
  shared->report = std::move(report);
  return CacheManager(std::move(store), std::move(shared));
}

// The callback runs in the caller's thread and no lock is taken here. Call it with the mutex
// released, as clear does, so that a callback may ask the manager something.
void CacheManager::report(std::optional<CacheReport> record) const {
  if (shared_->report) shared_->report(std::move(record));
}

CacheState CacheManager::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

void CacheManager::set_server_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::lock_guard lock(shared_->mutex);
  shared_->state.server_base = std::string(base);
}

// An empty value brings back the reserve derived from the volume size, which reserve_for works out
// for each plan input.
void CacheManager::set_reserve(std::optional<std::uint64_t> reserve_bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.reserve_bytes = reserve_bytes;
}

void CacheManager::set_limit(std::optional<std::uint64_t> limit_bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.limit_bytes = limit_bytes;
}

void CacheManager::set_manifests(std::optional<ManifestAssets> playing, std::optional<ManifestAssets> staged) {
  // A staged manifest of the version already playing adds nothing and is dropped, so it does not
  // show up as staged in the plan input.
  if (staged && playing && staged->version == playing->version) staged.reset();
  std::lock_guard lock(shared_->mutex);
  // Both sets change under one lock, so needed_assets and keys_in_use never see a new playing set
  // beside an old staged one.
  shared_->state.playing = std::move(playing);
  shared_->state.staged = std::move(staged);
}

// Playing comes before staged, and a key in both is listed once with the playing set's record and
// version. With version 1 holding a and b, and version 2 holding b and c, the result is a and b
// from version 1, then c from version 2.
std::vector<NeededAsset> CacheManager::needed_assets() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<NeededAsset> out;
  std::set<std::string, std::less<>> taken;
  for (const auto* set : {&shared_->state.playing, &shared_->state.staged}) {
    if (!*set) continue;
    for (const auto& a : (*set)->assets)
      if (taken.insert(a.key).second) out.push_back({a, (*set)->version});
  }
  return out;
}

// Includes prefetch assets too: evict_not_in_use must spare whatever either manifest names, not
// just what has to be there for playing.
std::set<std::string, std::less<>> CacheManager::keys_in_use() const {
  std::lock_guard lock(shared_->mutex);
  std::set<std::string, std::less<>> keys;
  for (const auto* set : {&shared_->state.playing, &shared_->state.staged})
    if (*set)
      for (const auto& a : (*set)->assets) keys.insert(a.key);
  return keys;
}

Json CacheManager::plan_input() const {
  // needed_assets takes the manager's mutex itself, so it is called before the block below takes
  // it.
  auto needed = needed_assets();
  auto usage = store_->usage();
  std::map<std::string, std::uint64_t, std::less<>> failures;
  std::optional<std::string> playing;
  std::optional<std::string> staged;
  std::optional<std::uint64_t> configured;
  std::optional<std::uint64_t> limit;
  {
    // The state is copied out in a short block. Building the JSON and listing the store's
    // inventory then happen with the mutex free.
    std::lock_guard lock(shared_->mutex);
    failures = shared_->state.integrity_failures;
    if (shared_->state.playing) playing = shared_->state.playing->version;
    if (shared_->state.staged) staged = shared_->state.staged->version;
    configured = shared_->state.reserve_bytes;
    limit = shared_->state.limit_bytes;
  }
  Json items = Json::array();
  for (const auto& n : needed) items.push_back(needed_item(n, failures));
  Json inventory = Json::array();
  for (auto& item : store_->inventory()) inventory.push_back(std::move(item));
  return Json{{"needed", std::move(items)},
              {"inventory", std::move(inventory)},
              {"free_bytes", opt_json(usage.free_bytes)},
              {"total_bytes", opt_json(usage.total_bytes)},
              {"reserve_bytes", reserve_for(configured, usage.total_bytes)},
              {"max_cache_bytes", opt_json(limit)},
              {"playing", opt_json(playing)},
              {"staged", opt_json(staged)}};
}

core_wasm::Result<Json> CacheManager::build_plan() const { return core_wasm::call_op("cache.plan", plan_input()); }

// The keys may come from a plan built on earlier manifests, so they are checked against the sets
// of now. When none is left the store is not called, which also spares a save of the index.
void CacheManager::evict_not_in_use(const std::vector<std::string>& keys) {
  auto in_use = keys_in_use();
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (!in_use.contains(k)) out.push_back(k);
  if (!out.empty()) store_->remove_keys(out);
}

DownloadJob CacheManager::download_job(const AssetRecord& asset) const {
  std::string base;
  DownloadJob job;
  {
    std::lock_guard lock(shared_->mutex);
    base = shared_->state.server_base;
    // The sources come from the first set that holds the key, playing before staged. An asset in
    // neither set gets a job with no sources filled in here.
    for (const auto* set : {&shared_->state.playing, &shared_->state.staged}) {
      if (!*set) continue;
      const auto& assets = (*set)->assets;
      if (std::any_of(assets.begin(), assets.end(), [&](const AssetRecord& a) { return a.key == asset.key; })) {
        job.sources = (*set)->sources;
        break;
      }
    }
  }
  // The condition groups as (absolute or no base): an absolute URL is used unchanged, a relative
  // one is joined to the base, and without a base it stays relative.
  job.url = is_absolute_http(asset.url) || base.empty() ? asset.url : api::absolute_url(base, asset.url);
  job.bytes = asset.bytes;
  job.key = asset.key;
  job.sha256 = asset.sha256;
  job.mime = asset.mime;
  if (!base.empty()) job.server_base = base;
  return job;
}

// Returns false when the source is the same as before, so the caller does not start a run for
// nothing. When the source goes away, the retry times are left as they are; retry_now is the call
// that makes them due.
bool CacheManager::set_wall_source(std::optional<std::string> base) {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.wall_source == base) return false;
  st.wall_source = std::move(base);
  // The retries wait for the service; a leader that has just appeared is asked now.
  if (st.wall_source)
    for (auto& [key, retry] : st.retries) retry.retry_at = 0;
  return true;
}

// Entries stay and only their times become 0, which next_retry_at then gives as the earliest. The
// result tells whether anything was waiting at all.
bool CacheManager::retry_now() {
  std::lock_guard lock(shared_->mutex);
  for (auto& [key, retry] : shared_->state.retries) retry.retry_at = 0;
  return !shared_->state.retries.empty();
}

// Applies to jobs made from now on; a job from wall_job already carries its time limit.
void CacheManager::set_copy_limits(CopyLimits limits) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.copy_limits = limits;
}

// The time for the file at the lowest accepted rate, rounded up and never under the minimum. At
// 1,000,000 bytes a second, 10,000,001 bytes take 10000.001 ms and give 10001 ms. An unknown size
// counts as 0 and gives the minimum.
std::chrono::milliseconds CopyLimits::total(std::optional<std::uint64_t> bytes) const {
  // A configured rate of 0 counts as 1, so the division below has no zero divisor.
  const long double rate = static_cast<long double>(std::max<std::uint64_t>(floor_bytes_per_s, 1));
  const long double ms = std::ceil(static_cast<long double>(bytes.value_or(0)) * 1000.0L / rate);
  constexpr auto longest = static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2);
  // The cap comes before the cast, because turning a floating value beyond the range of int64 into
  // an integer is undefined.
  return std::max(minimum, std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, longest))));
}

std::optional<DownloadJob> CacheManager::wall_job(const AssetRecord& asset) const {
  std::optional<std::string> source;
  CopyLimits limits;
  {
    std::lock_guard lock(shared_->mutex);
    source = shared_->state.wall_source;
    limits = shared_->state.copy_limits;
  }
  // A copy is offered only for an asset with a digest of 64 characters and a known size above 0.
  // The size also sets how long the copy may take.
  if (!source || !asset.sha256 || asset.sha256->size() != 64 || !asset.bytes || *asset.bytes == 0)
    return std::nullopt;
  DownloadJob job = download_job(asset);
  job.url = *source + "/a/" + api::percent_encode(asset.key);
  // The leader replaces the manifest's sources that download_job filled in, so the job names no
  // other place to fetch from.
  job.sources = {*source};
  // Wanted while this leader is the one to ask: the service answering again
  // (or another leader) ends it at once.
  job.copy = DownloadJob::Copy{store_->copy_path(asset.key), limits.total(asset.bytes),
                               [shared = shared_, source = *source] {
                                 // The check holds the shared state and not the manager, so it
                                 // works after this manager object is gone. It takes the mutex, so
                                 // it must not be called with that mutex held.
                                 std::lock_guard lock(shared->mutex);
                                 return !shared->state.stopped && shared->state.wall_source == source;
                               }};
  return job;
}

// Prefetch assets are not waited for, and a key in the stream set counts as ready without a stored
// file. An empty list is ready. The store's index lock is taken inside the manager's mutex here,
// so no code may take the two the other way round.
bool CacheManager::ready_for(const std::vector<AssetRecord>& assets) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& a : assets) {
    if (a.prefetch) continue;
    if (!store_->contains(a.key) && !shared_->state.stream.contains(a.key)) return false;
  }
  return true;
}

// An asset of unknown size adds 0, so a sum of 0 does not prove that nothing is missing; ready_for
// answers that.
std::uint64_t CacheManager::missing_bytes(const std::vector<AssetRecord>& assets) const {
  std::lock_guard lock(shared_->mutex);
  std::uint64_t sum = 0;
  for (const auto& a : assets)
    if (!a.prefetch && !store_->contains(a.key) && !shared_->state.stream.contains(a.key)) sum += a.bytes.value_or(0);
  return sum;
}

// A stored file outweighs earlier failures: the counts matter only while the asset is not there.
bool CacheManager::download_failed(std::string_view key) const {
  if (store_->contains(key)) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->state.integrity_failures.contains(key) || shared_->state.failure_counts.contains(key);
}

std::optional<std::int64_t> CacheManager::next_retry_at() const {
  std::lock_guard lock(shared_->mutex);
  std::optional<std::int64_t> first;
  for (const auto& [key, r] : shared_->state.retries)
    if (!first || r.retry_at < *first) first = r.retry_at;
  return first;
}

// The usage is read after the mutex is released, since it sums the index and asks the file system
// for the free space.
CacheStatus CacheManager::status() const {
  CacheStatus s;
  {
    std::lock_guard lock(shared_->mutex);
    s.verdict = shared_->state.verdict;
    s.last_error = shared_->state.last_error;
    s.downloading = shared_->state.downloading;
    s.missing_bytes = shared_->state.missing_bytes;
  }
  auto usage = store_->usage();
  s.used_bytes = usage.used_bytes;
  s.free_bytes = usage.free_bytes;
  s.total_bytes = usage.total_bytes;
  s.assets = usage.assets;
  // The manager's own error goes first. Of the store's errors only the full disk is passed on
  // here.
  if (!s.last_error && usage.last_error == "no_space") s.last_error = "no_space";
  return s;
}

// Forgets failures, retries and stream marks along with the files, so assets start again with no
// history. Manifests, limits, server base and wall source stay. The empty report goes out once the
// lock is released.
void CacheManager::clear() {
  store_->clear();
  {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    st.stream.clear();
    st.integrity_failures.clear();
    st.failure_counts.clear();
    st.retries.clear();
    st.no_space = false;
    st.last_error.reset();
  }
  report(std::nullopt);
}

// Sets a flag and waits for nothing. A wall copy under way sees it at its next check and is no
// longer wanted.
void CacheManager::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->state.stopped = true;
}

}  // namespace bx_player::cache
