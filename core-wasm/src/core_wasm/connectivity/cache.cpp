/*
 * Turns a snapshot of needed and cached assets into one JSON plan of downloads, evictions and
 * assets to stream. The stages run in a fixed order: work out the byte budget, merge the needed
 * entries per key, sort the wanted assets and the eviction candidates, evict while the cache is
 * over budget, then walk the wanted list and spend what is left. Both sorts feed greedy loops, so
 * their order decides which assets get the space. Nothing is kept between calls.
 */
#include "core_wasm/connectivity/cache.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace core_wasm::cache {
namespace {

using arith::sat_add;
using arith::sat_sub;

constexpr std::int64_t default_reserve_bytes = 524288000;  // 500 MiB
constexpr std::int64_t max_failures = 2;  // an asset that failed more often plays from its source

// A negative recorded size counts as 0, so it cannot shrink the used total or make an eviction
// cost room.
std::int64_t size_of(const Cached& c) { return std::max<std::int64_t>(c.bytes, 0); }

// The bytes shown are the first entry's own value, which may be null or smaller than the merged
// size the budget is charged.
Json item(const Wanted& w, const char* reason = nullptr) {
  const Needed& n = *w.first;
  Json o = json_object("asset_id", optional_json(n.asset_id), "bytes", optional_json(n.bytes), "key", n.key,
                       "needed_from", w.needed_from, "url", optional_json(n.url));
  if (reason) o["reason"] = reason;
  return o;
}

}  // namespace

bool download_order(const Wanted& a, const Wanted& b) {
  if (a.needed_from != b.needed_from) return a.needed_from < b.needed_from;
  if (a.size != b.size) return a.size < b.size;
  return a.key() < b.key();
}

bool eviction_order(const Candidate& a, const Candidate& b) {
  if (a.named != b.named) return !a.named;
  // Never used counts as the earliest time there is.
  const std::int64_t ua = a.asset->last_used.value_or(arith::i64_min);
  const std::int64_t ub = b.asset->last_used.value_or(arith::i64_min);
  if (ua != ub) return ua < ub;
  return a.asset->key < b.asset->key;
}

std::int64_t reserve_of(const PlanInput& in) {
  if (in.reserve_bytes) return std::max<std::int64_t>(*in.reserve_bytes, 0);
  if (!in.total_bytes) return default_reserve_bytes;
  // A disk of 10000000000 bytes gives 1000000000; one of 2000000000 gives only 200000000, so the
  // 524288000 floor is used.
  return std::max(default_reserve_bytes, std::max<std::int64_t>(*in.total_bytes, 0) / 10);
}

Json plan(const PlanInput& in) {
  const std::int64_t reserve = reserve_of(in);

  // The views point into the strings of `in`, so `in` must stay unchanged while these sets are in
  // use.
  std::unordered_set<std::string_view> needed_keys, keep, cached_keys;
  needed_keys.reserve(in.needed.size());
  cached_keys.reserve(in.inventory.size());
  // An entry without a version never matches, so it cannot protect its key from eviction.
  auto current = [&](const std::optional<std::string>& version) {
    return version && ((in.playing && *version == *in.playing) || (in.staged && *version == *in.staged));
  };
  for (const auto& n : in.needed) {
    needed_keys.insert(n.key);
    if (current(n.manifest_version)) keep.insert(n.key);
  }
  std::int64_t used = 0;
  for (const auto& c : in.inventory) {
    cached_keys.insert(c.key);
    if (c.pinned) keep.insert(c.key);
    used = sat_add(used, size_of(c));
  }

  // The room left: the disk's free space above the reserve and the cache's own
  // cap, whichever is tighter. Without either the plan is unlimited.
  const bool limited = in.free_bytes || in.max_cache_bytes;
  std::int64_t budget = 0;
  if (limited) {
    std::optional<std::int64_t> b;
    // This can be negative: 400 free with a reserve of 500 gives -100, and evictions must win back
    // 100 before a download gets room.
    if (in.free_bytes) b = sat_sub(*in.free_bytes, reserve);
    if (in.max_cache_bytes) {
      const std::int64_t room = sat_sub(*in.max_cache_bytes, used);
      b = b ? std::min(*b, room) : room;
    }
    budget = *b;
  }

  // What is not cached yet, one record per key.
  std::vector<Wanted> wanted;
  // Maps a key to its position in `wanted`, not to a pointer, because push_back may move the
  // records. The positions hold only until the sort below.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(in.needed.size());
  for (const auto& n : in.needed) {
    if (cached_keys.contains(n.key)) continue;
    const std::int64_t size = std::max<std::int64_t>(n.bytes.value_or(0), 0);
    const std::int64_t failures = n.failures.value_or(0);
    auto [it, fresh] = index.try_emplace(n.key, wanted.size());
    if (fresh) {
      wanted.push_back(Wanted{&n, n.needed_from, size, failures});
      continue;
    }
    Wanted& w = wanted[it->second];
    w.needed_from = std::min(w.needed_from, n.needed_from);
    w.size = std::max(w.size, size);
    w.failures = std::max(w.failures, failures);
  }
  std::stable_sort(wanted.begin(), wanted.end(), download_order);

  std::vector<Candidate> candidates;
  candidates.reserve(in.inventory.size());
  // Pinned assets and those of the playing or staged manifest never become candidates, so no
  // shortage can evict them.
  for (const auto& c : in.inventory)
    if (!keep.contains(c.key)) candidates.push_back({&c, needed_keys.contains(c.key)});
  std::stable_sort(candidates.begin(), candidates.end(), eviction_order);
  // evictable_from[i]: the room that evicting every candidate from i on makes.
  std::vector<std::int64_t> evictable_from(candidates.size() + 1, 0);
  for (std::size_t i = candidates.size(); i-- > 0;)
    evictable_from[i] = sat_add(evictable_from[i + 1], size_of(*candidates[i].asset));

  std::size_t front = 0;
  Json evict = Json::array();
  std::int64_t evict_bytes = 0;
  // `front` only moves forward, so an asset is evicted at most once and evictable_from[front] is
  // the room still to be won.
  auto evict_front = [&] {
    const Cached& c = *candidates[front++].asset;
    evict.push_back(c.key);
    evict_bytes = sat_add(evict_bytes, size_of(c));
    budget = sat_add(budget, size_of(c));
  };

  // First make room for what is cached already, never taking an asset that a
  // manifest still names.
  if (limited)
    while (budget < 0 && front < candidates.size() && !candidates[front].named) evict_front();
  // Settled before the downloads: later evictions may lift the budget above 0, but the verdict
  // stays "insufficient".
  const bool over_budget = limited && budget < 0;

  Json downloads = Json::array();
  Json stream = Json::array();
  std::int64_t download_bytes = 0;
  std::int64_t missing_bytes = 0;
  std::size_t refused_for_space = 0;
  for (const auto& w : wanted) {
    // Tested before the space, so an asset that failed too often neither causes evictions nor
    // counts as refused for space.
    if (w.failures > max_failures) {
      stream.push_back(item(w, "failed"));
      missing_bytes = sat_add(missing_bytes, w.size);
      continue;
    }
    if (limited && budget < w.size) {
      // Checked before evicting, so nothing is evicted for an asset that cannot fit anyway. With a
      // budget of 10 and 60 evictable, a size of 100 is streamed, while a later one of 50 still
      // fits.
      if (sat_add(budget, evictable_from[front]) < w.size) {
        stream.push_back(item(w, "no_space"));
        missing_bytes = sat_add(missing_bytes, w.size);
        ++refused_for_space;
        continue;
      }
      while (budget < w.size && front < candidates.size()) evict_front();
    }
    if (limited) budget = sat_sub(budget, w.size);
    downloads.push_back(item(w));
    download_bytes = sat_add(download_bytes, w.size);
  }

  std::string verdict;
  // Assets streamed only because they failed give "partial"; a refusal for space gives
  // "insufficient" only when nothing can be downloaded.
  if (over_budget) {
    verdict = "insufficient";
  } else if (stream.empty()) {
    verdict = "ok";
  } else if (refused_for_space > 0 && downloads.empty()) {
    verdict = "insufficient";
  } else {
    verdict = "partial";
  }

  return json_object("download_bytes", download_bytes, "downloads", std::move(downloads), "evict",
                     std::move(evict), "evict_bytes", evict_bytes, "missing_bytes", missing_bytes,
                     "reserve_bytes", reserve, "stream", std::move(stream), "verdict", std::move(verdict));
}

}  // namespace core_wasm::cache
