// The key-value store ("kv.json") and the stored documents.

#include <unistd.h>

#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/store/write_behind.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;

// Keeps a map of texts in memory that is rewritten whole to one file on a change, and stores
// separate JSON documents as one file each. Without a WriteBehind both write at once through
// write_atomic; with one they hand the bytes over and report success before the outcome is known.
// KvStore guards its map, writer pointer and last job number with one mutex: kv_set records the
// job number, written_mark gives it out, and wait_written or when_written turn it into an outcome.
KvStore::KvStore(fs::path path, Json map) : path_(std::move(path)), map_(std::move(map)) {
  if (!map_.is_object()) map_ = Json::object();
}

std::shared_ptr<KvStore> KvStore::open_kv(const fs::path& data_dir) {
  fs::path path = data_dir / "kv.json";
  // Through the process's writer: a store opened again in this process (a
  // runtime booted anew) starts from what the last one handed over.
  auto document = read_json_through(path);
  Json map = document && document->is_object() ? std::move(*document) : Json::object();
  return std::make_shared<KvStore>(std::move(path), std::move(map));
}

std::optional<std::string> KvStore::kv_get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  // A value that is no string reads as missing here but stays in the map, so the next write puts
  // it back into the file.
  if (it == map_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> KvStore::kv_set(std::string_view key, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it != map_.end() && it->is_string() && it->get_ref<const std::string&>() == text) return {};
  map_[std::string(key)] = std::string(text);
  // Handed over or written under the lock, so the file always holds the map
  // after a whole set, and a later map is never overtaken by an earlier one.
  if (writer_) {
    // The map is turned into text while the lock is held, so the job carries exactly this state.
    last_job_ = writer_->write(path_, core_wasm::to_compact(map_), "kv");
    return {};
  }
  auto written = write_atomic(path_, core_wasm::to_compact(map_));
  if (!written) log::warn(log_target, "kv: " + written.error());
  return written;
}

void KvStore::write_behind(WriteBehind* writer) {
  std::lock_guard lock(mutex_);
  writer_ = writer;
}

std::uint64_t KvStore::written_mark() const {
  std::lock_guard lock(mutex_);
  return last_job_;
}

KvStore::Written KvStore::wait_written(std::uint64_t mark, std::chrono::milliseconds limit) const {
  WriteBehind* writer = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is read under the lock; holding it through the wait would block kv_get and
    // kv_set for up to `limit`.
    writer = writer_;
  }
  // last_job_ starts at 0, so a mark of 0 was taken before any write was handed over and there is
  // nothing to wait for.
  if (writer == nullptr || mark == 0) return Written::yes;
  if (!writer->wait_done(mark, limit)) return Written::waiting;
  return writer->has_written(path_, mark) ? Written::yes : Written::failed;
}

void KvStore::when_written(std::uint64_t mark, std::function<void(bool)> done) const {
  WriteBehind* writer = nullptr;
  {
    std::lock_guard lock(mutex_);
    writer = writer_;
  }
  // The lock is released by now, so `done` may call back into this store without deadlocking on
  // the mutex.
  if (writer == nullptr || mark == 0) {
    done(true);
    return;
  }
  writer->when_written(path_, mark, std::move(done));
}

fs::path DocStore::path_of(std::string_view name) const { return folder_ / (std::string(name) + ".json"); }

Result<void> DocStore::write_doc(std::string_view name, const Json& value) const {
  if (writer_) {
    writer_->write(path_of(name), core_wasm::to_compact(value), "store " + std::string(name));
    return {};
  }
  auto written = write_atomic(path_of(name), core_wasm::to_compact(value));
  if (!written) log::warn(log_target, "store " + std::string(name) + ": " + written.error());
  return written;
}

// A stored document feeds the core: a key given twice makes it unreadable.
std::optional<Json> DocStore::read_doc(std::string_view name) const {
  return read_json_through(path_of(name), core_wasm::DuplicateKeys::refuse, writer_);
}

Result<void> DocStore::write_docs(const std::vector<std::pair<std::string, const Json*>>& docs) const {
  if (writer_) {
    std::vector<WriteBehind::Change> changes;
    for (const auto& [name, value] : docs) {
      // Bytes left at nullopt stand for a removal; a non-null value fills them in below.
      WriteBehind::Change c{path_of(name), std::nullopt, "store " + name};
      if (value) c.bytes = core_wasm::to_compact(*value);
      changes.push_back(std::move(c));
    }
    writer_->change(std::move(changes));
    return {};
  }
  for (const auto& [name, value] : docs) {
    if (!value) {
      remove_doc(name);
    } else if (!write_doc(name, *value)) {
      // With "manifest", "data" and "stage" given and "data" failing, "manifest" is already
      // replaced and "stage" is not touched.
      return Result<void>::failure(name);
    }
  }
  return {};
}

void DocStore::remove_doc(std::string_view name) const {
  if (writer_) {
    writer_->remove(path_of(name), "store " + std::string(name));
    return;
  }
  ::unlink(path_of(name).c_str());
}

}  // namespace bx_player::store
