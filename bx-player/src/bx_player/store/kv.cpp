// The key-value store ("kv.json") and the stored documents.

#include <unistd.h>

#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;
namespace {
}

KvStore::KvStore(fs::path path, Json map) : path_(std::move(path)), map_(std::move(map)) {
  if (!map_.is_object()) map_ = Json::object();
}

std::shared_ptr<KvStore> KvStore::open_kv(const fs::path& data_dir) {
  fs::path path = data_dir / "kv.json";
  auto document = read_json_file(path);
  Json map = document && document->is_object() ? std::move(*document) : Json::object();
  return std::make_shared<KvStore>(std::move(path), std::move(map));
}

std::optional<std::string> KvStore::kv_get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> KvStore::kv_set(std::string_view key, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it != map_.end() && it->is_string() && it->get_ref<const std::string&>() == text) return {};
  map_[std::string(key)] = std::string(text);
  // Written under the lock, so the file always holds the map after a whole set.
  auto written = write_atomic(path_, core_wasm::to_compact(map_));
  if (!written) log::warn(log_target, "kv: " + written.error());
  return written;
}

fs::path DocStore::path_of(std::string_view name) const { return folder_ / (std::string(name) + ".json"); }

Result<void> DocStore::write_doc(std::string_view name, const Json& value) const {
  auto written = write_atomic(path_of(name), core_wasm::to_compact(value));
  if (!written) log::warn(log_target, "store " + std::string(name) + ": " + written.error());
  return written;
}

// A stored document feeds the core: a key given twice makes it unreadable.
std::optional<Json> DocStore::read_doc(std::string_view name) const {
  return read_json_file(path_of(name), core_wasm::DuplicateKeys::refuse);
}

void DocStore::remove_doc(std::string_view name) const { ::unlink(path_of(name).c_str()); }

}  // namespace bx_player::store
