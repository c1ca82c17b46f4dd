#pragma once
// The content cache's plan ("cache.plan"): from what the programme needs and
// what the cache holds, which assets to download now and in what order, which
// cached assets to evict for room, and which must play from their source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::cache {

// One asset a manifest needs; several entries may share a key.
struct Needed {
  std::string key;
  std::optional<std::string> asset_id;
  std::optional<std::int64_t> bytes;
  std::int64_t needed_from = 0;
  std::optional<std::string> manifest_version;
  std::optional<std::string> url;
  std::optional<std::int64_t> failures;
};

// One asset the cache holds.
struct Cached {
  std::string key;
  std::int64_t bytes = 0;
  std::optional<std::int64_t> last_used;
  bool pinned = false;
};

struct PlanInput {
  std::vector<Needed> needed;
  std::vector<Cached> inventory;
  std::optional<std::int64_t> free_bytes;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> reserve_bytes;
  std::optional<std::int64_t> max_cache_bytes;
  std::optional<std::string> playing;
  std::optional<std::string> staged;
};

// The entries of one key of `needed` merged: the first entry's item fields, the
// earliest `needed_from`, the largest size (negative and none as 0) and the
// largest failure count (none as 0).
struct Wanted {
  const Needed* first = nullptr;
  std::int64_t needed_from = 0;
  std::int64_t size = 0;
  std::int64_t failures = 0;
  std::string_view key() const { return first->key; }
};

// Download order: earliest `needed_from`, then smaller size, then key bytes.
bool download_order(const Wanted& a, const Wanted& b);

// A cached asset that may be evicted; `named` when some needed entry, of any
// manifest version, names its key.
struct Candidate {
  const Cached* asset = nullptr;
  bool named = false;
};

// Eviction order: assets no needed entry names before the ones some entry names,
// then least recently used (never used first), then key bytes.
bool eviction_order(const Candidate& a, const Candidate& b);

// The space kept free on the disk: the given reserve (at least 0), else the
// greater of 500 MiB and a tenth of the disk.
std::int64_t reserve_of(const PlanInput& in);

// {"download_bytes", "downloads", "evict", "evict_bytes", "missing_bytes",
//  "reserve_bytes", "stream", "verdict"}
Json plan(const PlanInput& in);

}  // namespace core_wasm::cache

namespace core_wasm::reader {

template <>
struct Spec<cache::Needed> {
  using R = cache::Needed;
  static constexpr std::string_view name = "Needed";
  static constexpr auto fields = std::tuple{
      required("key", &R::key),
      field("asset_id", &R::asset_id),
      field("bytes", &R::bytes, lenient_opt),
      required("needed_from", &R::needed_from, lenient),
      field("manifest_version", &R::manifest_version),
      field("url", &R::url),
      field("failures", &R::failures, lenient_opt)};
};

template <>
struct Spec<cache::Cached> {
  using R = cache::Cached;
  static constexpr std::string_view name = "Cached";
  static constexpr auto fields =
      std::tuple{required("key", &R::key), required("bytes", &R::bytes, lenient),
                 field("last_used", &R::last_used, lenient_opt), field("pinned", &R::pinned)};
};

template <>
struct Spec<cache::PlanInput> {
  using R = cache::PlanInput;
  static constexpr std::string_view name = "PlanInput";
  static constexpr auto fields = std::tuple{
      field("needed", &R::needed),
      field("inventory", &R::inventory),
      field("free_bytes", &R::free_bytes, lenient_opt),
      field("total_bytes", &R::total_bytes, lenient_opt),
      field("reserve_bytes", &R::reserve_bytes, lenient_opt),
      field("max_cache_bytes", &R::max_cache_bytes, lenient_opt),
      field("playing", &R::playing),
      field("staged", &R::staged)};
};

}  // namespace core_wasm::reader
