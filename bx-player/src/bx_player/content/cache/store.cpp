// The store: folders, index, lookups, removal and eviction by age.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/url/parse.hpp>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/cache/assets.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/reader.hpp"

namespace bx_player::cache {

}  // namespace bx_player::cache

// Keeps each asset in a file named by the SHA-256 of its key, beside an index with its size, last
// use and digest. Opening brings index and folder into agreement; from then on lookups go by the
// index in memory. Recording and removing save the index at once, while reads only move the time
// of last use and save now and then. Several mutexes guard separate parts: where they nest, the
// save lock comes before the index lock and the index lock before the one for eviction marks, and
// new code must keep that order.
template <>
struct core_wasm::reader::Spec<bx_player::cache::Entry> {
  using R = bx_player::cache::Entry;
  static constexpr std::string_view name = "Entry";
  // These names must stay the same as those index_text writes, or a saved index would not read
  // back. An entry that fails to read makes read_index refuse the whole index.
  static constexpr auto fields =
      std::tuple{required("bytes", &R::bytes, u64),     required("last_used", &R::last_used, i64),
                 field("pinned", &R::pinned),            field("sha256", &R::sha256),
                 field("mime", &R::mime),                required("stored_at", &R::stored_at, i64)};
};

namespace bx_player::cache {

namespace {

constexpr std::int64_t dirty_window_ms = 30000;
constexpr std::size_t evicted_marks_max = 1024;  // past this, marks of keys no download fetches go
constexpr std::size_t unverified_max = 4096;     // keys remembered as logged unverified
constexpr auto part_max_age = std::chrono::hours(24);
// The dot belongs to the suffix: open compares it with the file's extension, which includes the
// dot.
constexpr std::string_view copy_suffix = ".copy";

// Only 64 lower-case hex digits pass, the form of the names file_path makes. index.json, its
// damaged copy and the tmp folder do not pass, so the sweep in open leaves them alone.
bool is_cache_name(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The assets of the manifests and data documents stored in the data folder
// (one folder of documents per player key) that name a digest to check a
// file against, by the name of their file.
std::map<std::string, AssetRecord, std::less<>> stored_assets(const fs::path& data_dir) {
  std::map<std::string, AssetRecord, std::less<>> out;
  std::error_code ec;
  // A missing docs folder sets the error code, so the loop does not run and the result is empty.
  for (auto it = fs::directory_iterator(data_dir / "docs", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e)) continue;
    const store::DocStore docs(it->path());
    auto manifest = docs.read_doc("manifest");
    if (!manifest) continue;
    auto data = docs.read_doc("data");
    // The data document is optional. When two players' documents name the same key, the record
    // found first stays, since emplace does not replace.
    for (auto& asset : read_assets(*manifest, data ? &*data : nullptr))
      if (asset.sha256 && asset.sha256->size() == 64) out.emplace(api::sha256_hex(asset.key), std::move(asset));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- platform

std::optional<VolumeSpace> query_volume(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // The block counts are in units of f_frsize; f_bsize stands in when that is 0. The counts are
  // widened before multiplying, since 2,000,000 blocks of 4096 bytes already exceed 32 bits.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

namespace {

// A client with the given one's agent, time limits and certificates that goes
// only where the URL policy lets it: no redirect followed behind the
// download's back, no proxy (it would resolve names itself), names resolved
// through the checking resolver and connections only to what it accepted.
api::HttpClient policed_client(const api::HttpClient& given) {
  api::HttpOptions o = given.options();
  o.follow_redirects = false;
  o.use_proxy = false;
  o.resolver = render::checking_resolver();
  return api::HttpClient(std::move(o));
}

}  // namespace

// This client carries only the agent and the time limits. The Cache constructor passes it through
// policed_client, which keeps those and sets redirects, proxy and resolver itself.
api::HttpClient download_client(std::string agent, std::chrono::milliseconds stall) {
  api::HttpOptions o;
  o.user_agent = std::move(agent);
  o.total_timeout = std::chrono::milliseconds(0);
  o.stall_timeout = stall;
  return api::HttpClient(std::move(o));
}

// A used-up quota counts as a full disk, though the volume may still have free blocks.
bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// ---------------------------------------------------------------- index

core_wasm::Result<Entry> Entry::deserialize(const Json& value) {
  return core_wasm::reader::read_result([&] { return core_wasm::reader::read<Entry>(value); });
}

// All or nothing: one bad entry refuses the index, with its key in the message. Open then lists
// the stored files again from the manifests.
core_wasm::Result<Index> read_index(const Json& value) {
  if (!value.is_object()) return core_wasm::Error{"index.json holds no object"};
  Index index;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto entry = Entry::deserialize(*it);
    if (!entry) return core_wasm::Error{it.key() + ": " + entry.error()};
    // The hint saves a search when keys come in sorted order; a wrong hint costs time but not
    // correctness.
    index.emplace_hint(index.end(), it.key(), std::move(*entry));
  }
  return index;
}

std::string index_text(const Index& index) {
  core_wasm::OrderedJson out = core_wasm::OrderedJson::object();
  auto opt = [](const std::optional<std::string>& s) {
    return s ? core_wasm::OrderedJson(*s) : core_wasm::OrderedJson(nullptr);
  };
  for (const auto& [key, e] : index) {
    core_wasm::OrderedJson o = core_wasm::OrderedJson::object();
    o["bytes"] = e.bytes;
    o["last_used"] = e.last_used;
    o["pinned"] = e.pinned;
    o["sha256"] = opt(e.sha256);
    o["mime"] = opt(e.mime);
    o["stored_at"] = e.stored_at;
    out[key] = std::move(o);
  }
  // Text that is not valid UTF-8 is written with replacement characters; the default handling
  // would throw in the middle of a save.
  return out.dump(-1, ' ', false, core_wasm::OrderedJson::error_handler_t::replace);
}

// ---------------------------------------------------------------- helpers

core_wasm::Result<std::string> hash_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core_wasm::Error{std::system_category().message(errno)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // The file is read in pieces of 256 KiB, so memory use does not grow with the size of a video.
  std::vector<char> buffer(262144, 0);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt the read before any data came; that is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return core_wasm::Error{std::system_category().message(err)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Upper and lower case hex compare as equal. Any length other than 64 fails, so two empty digests
// do not match.
bool digest_matches(std::string_view expected, std::string_view computed) {
  if (expected.size() != 64 || computed.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(expected[i]) != lower(computed[i])) return false;
  }
  return true;
}

std::string short_digest(std::string_view digest) { return std::string(digest.substr(0, 12)); }

// Gives just the host for messages, without path, query or user name. A relative or unreadable URL
// gives "the server".
std::string host_label(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return "the server";
  std::string host(parsed->encoded_host_address());
  if (host.empty()) return "the server";
  return host;
}

// ---------------------------------------------------------------- opening

std::shared_ptr<Cache> Cache::open(const fs::path& data_dir, api::HttpClient http, CachePlatform platform) {
  // The order of the steps matters: leftovers in tmp go first, then the index is read, entries
  // without a fitting file are dropped, unlisted files are listed again or removed, and the result
  // is saved.
  const fs::path folder = data_dir / "cache-v1";
  const fs::path tmp = folder / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);

  // Part files untouched for a day are from downloads that will not resume;
  // a copy from another screen is never resumed, so one left is of no use.
  const auto cutoff = fs::file_time_type::clock::now() - part_max_age;
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    auto written = it->last_write_time(e);
    if (it->path().extension() == copy_suffix) fs::remove(it->path(), e);
    else if (!e && written < cutoff) fs::remove(it->path(), e);
  }

  Index index;
  const fs::path index_path = folder / "index.json";
  bool readable = false;
  // With no index.json at all the cache starts from an empty index without a warning; the rename
  // below is for a file that exists but does not read.
  if (auto value = store::read_json_file(index_path)) {
    if (auto read = read_index(*value)) {
      index = std::move(*read);
      readable = true;
    }
  }
  if (!readable && fs::exists(index_path, ec)) {
    // Kept for a look later; the entries are found again below.
    std::error_code e;
    // Without the rename, the save at the end of open would overwrite the unreadable index. An
    // earlier damaged copy is replaced.
    fs::rename(index_path, folder / "index.json.damaged", e);
    log::warn(log_target, "cache: index.json does not read; kept as index.json.damaged, listing the stored files again");
  }

  // Keep only entries whose file is there with the recorded size.
  std::set<std::string, std::less<>> names;
  for (auto it = index.begin(); it != index.end();) {
    std::error_code e;
    const std::string name = api::sha256_hex(it->first);
    auto size = fs::file_size(folder / name, e);
    // Only sizes are compared, so opening does not hash the listed files. If the index says 1000
    // bytes and the file has 600, the entry goes and the name stays out of the set, so the next
    // loop treats the file as unlisted and removes it unless its digest fits.
    if (e || size != it->second.bytes) {
      it = index.erase(it);
    } else {
      names.insert(name);
      ++it;
    }
  }

  // Stored files the index does not list (a lost or damaged index): those of
  // the stored manifests' assets whose content still has the asset's digest
  // are listed again; the rest would fill the disk uncounted and go. Only
  // names the cache makes are touched.
  std::optional<std::map<std::string, AssetRecord, std::less<>>> known;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    if (!is_cache_name(name) || names.contains(name) || !it->is_regular_file(e)) continue;
    // The stored documents are read only once a first unlisted file turns up, so a normal start
    // does not pay for it.
    if (!known) known = stored_assets(data_dir);
    if (auto found = known->find(name); found != known->end()) {
      const AssetRecord& asset = found->second;
      auto digest = hash_file(it->path());
      struct stat st {};
      if (digest && digest_matches(*asset.sha256, *digest) && ::stat(it->path().c_str(), &st) == 0) {
        // The file's modification time in milliseconds stands in for the lost times: 1700000000 s
        // and 250000000 ns give 1700000000250. It serves as last use too, so eviction by age still
        // has an order to go by.
        const std::int64_t stored = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        index.insert_or_assign(asset.key, Entry{static_cast<std::uint64_t>(st.st_size), stored, false, *digest,
                                                asset.mime, stored});
        names.insert(name);
        log::info(log_target, "cache: listed " + runtime::log_safe(asset.key) + " again");
        continue;
      }
    }
    fs::remove(it->path(), e);
    log::info(log_target, "cache: removed unindexed file " + name);
  }

  std::shared_ptr<Cache> cache(new Cache(folder, std::move(http), std::move(platform), std::move(index)));
  // Writes the corrected list at once. No writer is set yet, so this save goes straight to the
  // disk.
  cache->save_index();
  return cache;
}

Cache::Cache(fs::path folder, api::HttpClient http, CachePlatform platform, Index index)
    : folder_(std::move(folder)), http_(policed_client(http)), platform_(std::move(platform)), index_(std::move(index)) {
  // Filled in here so that volume can call it without a check.
  if (!platform_.volume) platform_.volume = query_volume;
}

std::int64_t Cache::now_ms() const {
  if (platform_.now_ms) return platform_.now_ms();
  return static_cast<std::int64_t>(runtime::now_unix_ms());
}

std::optional<VolumeSpace> Cache::volume() const { return platform_.volume(folder_); }

// The name comes from the key and not from the content, so a key with slashes still gives one
// plain file name, and two keys with equal content have two files.
fs::path Cache::file_path(std::string_view key) const { return folder_ / api::sha256_hex(key); }

fs::path Cache::part_path(std::string_view key) const { return folder_ / "tmp" / (api::sha256_hex(key) + ".part"); }
// The separate suffix keeps a copy from the wall apart from a part file of the same key, and lets
// open remove copies whatever their age.
fs::path Cache::copy_path(std::string_view key) const {
  return folder_ / "tmp" / (api::sha256_hex(key) + std::string(copy_suffix));
}

// ---------------------------------------------------------------- lookups

bool Cache::contains(std::string_view key) const {
  {
    std::lock_guard lock(index_mutex_);
    if (index_.find(key) == index_.end()) return false;
  }
  // The file is looked for after the index lock is released. Unlike get, this neither counts as a
  // use nor drops an entry whose file is gone.
  std::error_code ec;
  return fs::exists(file_path(key), ec);
}

std::optional<Entry> Cache::entry(std::string_view key) const {
  std::lock_guard lock(index_mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Marks the entry as used, then checks the file. When the file is gone the entry is forgotten and
// the result is empty, as for an unknown key.
std::optional<CachedFile> Cache::get(std::string_view key) {
  // A clock set before 1970 counts as 0, so last_used is never negative.
  const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
  CachedFile out;
  {
    std::lock_guard lock(index_mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    it->second.last_used = now;
    out.mime = it->second.mime;
    out.bytes = it->second.bytes;
  }
  out.path = file_path(key);
  std::error_code ec;
  if (!fs::exists(out.path, ec)) {
    forget_gone(key);
    return std::nullopt;
  }
  note_read(now);
  return out;
}

// Limits how often reads save the index. With a first read at 1000, one at 31000 is exactly 30000
// later and still returns; one at 31001 saves. No timer runs: without another read, the times wait
// for the next save of any kind.
void Cache::note_read(std::int64_t now) {
  {
    std::lock_guard lock(dirty_mutex_);
    if (dirty_since_ == 0) dirty_since_ = now;
    if (now - dirty_since_ <= dirty_window_ms) return;
    // This read saves: the reads beside it go on instead of saving again.
    dirty_since_ = now;
  }
  // Called with dirty_mutex_ released, since save_index takes it at the end.
  save_index();
}

// Like get, but it does not check that the file exists, so the caller must be ready for a failing
// open; forget_gone then drops the entry. The kept names spare a hash for each lookup, and
// index_mutex_ guards them too.
std::optional<CachedName> Cache::locate(std::string_view key) {
  // A bound on the kept names: a manifest of ever new keys must not grow them.
  constexpr std::size_t names_max = 4096;
  const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
  CachedName out;
  {
    std::lock_guard lock(index_mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    it->second.last_used = now;
    out.mime = it->second.mime;
    auto name = names_.find(key);
    if (name == names_.end()) {
      // Cleared before the new name goes in, so the iterator taken from emplace stays valid.
      if (names_.size() >= names_max) names_.clear();
      name = names_.emplace(std::string(key), api::sha256_hex(key)).first;
    }
    out.name = name->second;
  }
  const std::string& folder = folder_.native();
  out.path.reserve(folder.size() + 1 + out.name.size());
  out.path = folder;
  if (!out.path.empty() && out.path.back() != '/') out.path += '/';
  out.path += out.name;
  note_read(now);
  return out;
}

// Touches neither the disk nor the eviction marks and does not save. The next save leaves the
// entry out, and until then open would drop it for its missing file.
void Cache::forget_gone(std::string_view key) {
  std::lock_guard lock(index_mutex_);
  if (auto it = index_.find(key); it != index_.end()) index_.erase(it);
}

std::vector<Json> Cache::inventory() const {
  std::lock_guard lock(index_mutex_);
  std::vector<Json> out;
  out.reserve(index_.size());
  for (const auto& [key, e] : index_)
    out.push_back(Json{{"key", key}, {"bytes", e.bytes}, {"last_used", e.last_used}, {"pinned", e.pinned}});
  return out;
}

CacheUsage Cache::usage() const {
  CacheUsage u;
  {
    std::lock_guard lock(index_mutex_);
    // The sum of the listed files only; part files and copies in tmp are not counted.
    for (const auto& [key, e] : index_) u.used_bytes += e.bytes;
    u.assets = index_.size();
  }
  if (auto space = volume()) {
    u.free_bytes = space->free_bytes;
    u.total_bytes = space->total_bytes;
  }
  u.last_error = last_error();
  return u;
}

// ---------------------------------------------------------------- removal

std::uint64_t Cache::remove_keys(const std::vector<std::string>& keys) {
  // Both locks are held through the loop, so a key leaves the index and gets its eviction mark in
  // one step. A key not in the index still has its files removed and is marked, but adds nothing
  // to the freed bytes.
  std::uint64_t freed = 0;
  {
    std::lock_guard index_lock(index_mutex_);
    std::lock_guard evicted_lock(evicted_mutex_);
    for (const auto& key : keys) {
      if (auto it = index_.find(key); it != index_.end()) {
        freed += it->second.bytes;
        index_.erase(it);
      }
      std::error_code ec;
      fs::remove(file_path(key), ec);
      fs::remove(part_path(key), ec);
      fs::remove(copy_path(key), ec);
      // The mark tells a download of this key that the key was removed meanwhile; take_evicted
      // picks it up.
      evicted_.insert(key);
    }
    // Past 1024 marks, those of keys with no download running are dropped, as no download would
    // take them. Marks of running downloads stay, even if the set remains above the bound.
    if (evicted_.size() > evicted_marks_max)
      std::erase_if(evicted_, [&](const std::string& k) { return !downloading_.contains(k); });
  }
  // Saved after both locks are released, because save_index takes index_mutex_ itself.
  save_index();
  return freed;
}

// Removes the least recently used files until the target is reached, sparing pinned and kept keys.
// For a target of 500 and files of 300, 400 and 200 bytes, oldest first, it removes two and
// reports 700. A target of 0 removes nothing, and too few candidates give less than asked, so
// check the reported bytes.
Eviction Cache::evict_oldest(std::uint64_t target, const std::set<std::string, std::less<>>& keep) {
  struct Candidate {
    std::string key;
    std::int64_t last_used;
    std::uint64_t bytes;
  };
  // Candidates are copied out of the index, as remove_keys needs the lock that guards it.
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(index_mutex_);
    for (const auto& [key, e] : index_)
      if (!e.pinned && !keep.contains(key)) candidates.push_back({key, e.last_used, e.bytes});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_used < b.last_used; });
  Eviction out;
  for (const auto& c : candidates) {
    if (out.bytes >= target) break;
    out.keys.push_back(c.key);
    out.bytes += c.bytes;
  }
  if (!out.keys.empty()) remove_keys(out.keys);
  return out;
}

// Pinned entries go as well. The tmp folder is emptied as a whole, which also catches part files
// of keys never listed, and is made again because part and copy files live in it.
void Cache::clear() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(index_mutex_);
    for (const auto& [key, e] : index_) keys.push_back(key);
  }
  remove_keys(keys);
  std::error_code ec;
  fs::remove_all(folder_ / "tmp", ec);
  fs::create_directories(folder_ / "tmp", ec);
  std::lock_guard lock(error_mutex_);
  last_error_.reset();
}

// ---------------------------------------------------------------- errors and saving

DownloadError Cache::note_error(DownloadError error) {
  std::lock_guard lock(error_mutex_);
  // Only the code is kept, and a later error replaces it. The error is handed back so that a
  // caller can note and return it in one expression.
  last_error_ = error.code;
  return error;
}

std::optional<std::string> Cache::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

// Leaves any other error in place.
void Cache::clear_no_space() {
  std::lock_guard lock(error_mutex_);
  if (last_error_ == "no_space") last_error_.reset();
}

// A mark left from before this download would wrongly tell it that its key was removed, so it is
// taken away. Downloads are counted per key, since two may run at once.
void Cache::begin_download(std::string_view key) {
  std::lock_guard lock(evicted_mutex_);
  if (auto it = evicted_.find(key); it != evicted_.end()) evicted_.erase(it);
  auto [it, added] = downloading_.try_emplace(std::string(key), 0);
  ++it->second;
}

// Must pair with begin_download. After two begins the first end leaves the count at 1, and the
// second brings it to 0 and drops the entry with any mark nobody took. An end without a begin does
// nothing.
void Cache::end_download(std::string_view key) {
  std::lock_guard lock(evicted_mutex_);
  if (auto it = downloading_.find(key); it != downloading_.end() && --it->second <= 0) {
    downloading_.erase(it);
    if (auto mark = evicted_.find(key); mark != evicted_.end()) evicted_.erase(mark);
  }
}

Cache::Marks Cache::marks() const {
  Marks out;
  {
    std::lock_guard lock(evicted_mutex_);
    out.evicted = evicted_.size();
  }
  std::lock_guard lock(unverified_mutex_);
  out.unverified = unverified_.size();
  return out;
}

// Taking the mark clears it, so one removal is reported once.
bool Cache::take_evicted(std::string_view key) {
  std::lock_guard lock(evicted_mutex_);
  auto it = evicted_.find(key);
  if (it == evicted_.end()) return false;
  evicted_.erase(it);
  return true;
}

// True the first time a key comes and false after that, so the caller can log one warning per key.
bool Cache::first_unverified(std::string_view key) {
  std::lock_guard lock(unverified_mutex_);
  // A manifest of ever new keys must not grow this: past the bound it starts
  // over, and a warning may then come once more.
  if (unverified_.size() >= unverified_max && !unverified_.contains(key)) unverified_.clear();
  return unverified_.emplace(key).second;
}

// Replaces an existing entry of the same key. The file should be in place already: get forgets an
// entry whose file it does not find.
void Cache::record(std::string_view key, Entry entry) {
  {
    std::lock_guard lock(index_mutex_);
    index_.insert_or_assign(std::string(key), std::move(entry));
  }
  save_index();
}

// Callers must hold none of the save, index and dirty locks, as all three are taken here.
void Cache::save_index() {
  // Saves take turns: they share one temporary file, and the later one holds
  // the later snapshot (handed to the writer in that order, when there is one).
  std::lock_guard saving(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(index_mutex_);
    // The text is made under the index lock and written after it is released, so lookups do not
    // wait for the disk.
    text = index_text(index_);
  }
  if (auto* writer = writer_.load()) {
    writer->write(folder_ / "index.json", std::move(text), "cache index");
  } else if (auto written = store::write_atomic(folder_ / "index.json", text); !written) {
    log::warn(log_target, "cache index: " + written.error());
  }
  std::lock_guard lock(dirty_mutex_);
  // Zero means that no reads wait to be saved; the next read starts a new window.
  dirty_since_ = 0;
}

// The pointer is not owned and must stay valid while the cache saves. Null goes back to direct
// atomic writes.
void Cache::write_behind(store::WriteBehind* writer) { writer_.store(writer); }

}  // namespace bx_player::cache
