/*
 * Gathers the assets that a manifest and its data document name into one flat list, and looks
 * single ones up in it. Nothing is kept between calls: find_asset builds the list anew each time,
 * so a caller with many keys does better to call read_assets once.
 */
#include "bx_player/content/cache/assets.hpp"

#include <algorithm>
#include <string>

#include "core_wasm/base/lookup.hpp"

namespace bx_player::cache {

namespace {

// Upper-case digits are refused, not converted: the digest becomes part of the cache key, so one
// content cannot get two keys by its spelling.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<AssetRecord> extension_asset(const Json& ext) {
  if (!ext.is_object()) return std::nullopt;
  const std::string* sha = core_wasm::text_member(ext, "sha256");
  const std::string* id = core_wasm::text_member(ext, "id");
  const std::string* url = core_wasm::text_member(ext, "url");
  if (!sha || !is_hex64(*sha) || !id || id->empty() || !url || url->empty()) return std::nullopt;
  AssetRecord r;
  r.key = "widget:" + *sha;
  r.url = *url;
  // A missing size does not refuse the extension; bytes stays unset.
  if (auto b = core_wasm::count_number(core_wasm::member(ext, "bytes"))) r.bytes = *b;
  r.sha256 = *sha;
  return r;
}

std::vector<AssetRecord> read_assets(const Json& manifest, const Json* data) {
  std::vector<AssetRecord> out;
  auto add_list = [&out](const Json& doc) {
    if (const Json* list = core_wasm::array_member(doc, "assets"))
      for (const auto& e : *list)
        if (auto r = AssetRecord::from_value(e)) out.push_back(std::move(*r));
  };
  add_list(manifest);
  if (data) add_list(*data);
  // Extensions come from the manifest alone. Duplicates are not removed anywhere in the list, so
  // its order decides which record find_asset answers.
  if (const Json* exts = core_wasm::array_member(manifest, "extensions"))
    for (const auto& e : *exts)
      if (auto r = extension_asset(e)) out.push_back(std::move(*r));
  return out;
}

std::optional<AssetRecord> find_asset(std::string_view key, const Json& manifest, const Json* data) {
  for (auto& r : read_assets(manifest, data))
    if (r.asset_id == key || r.key == key) return r;
  return std::nullopt;
}

}  // namespace bx_player::cache
