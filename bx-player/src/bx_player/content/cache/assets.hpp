#pragma once
// The assets a manifest and its data document name, as the cache sees them.

#include <optional>
#include <string_view>
#include <vector>

#include "bx_player/content/cache/cache.hpp"

namespace bx_player::cache {

// The manifest's "assets", the data document's "assets", then one record per
// manifest extension ("widget:<sha256>"); elements that do not read are skipped.
std::vector<AssetRecord> read_assets(const Json& manifest, const Json* data);
// The first asset whose asset id, else key, equals `key`, in list order.
std::optional<AssetRecord> find_asset(std::string_view key, const Json& manifest, const Json* data);
// One extension of a manifest as an asset of the cache: "widget:<sha256>";
// none without a 64-digit lower-case sha256, an id and an address.
std::optional<AssetRecord> extension_asset(const Json& ext);

}  // namespace bx_player::cache
