#pragma once
// The service's description of one bundle file to download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"

namespace bx_player::bundle {

struct BundleFile {
  std::string version;                // trimmed, not empty
  std::string url;                    // trimmed, absolute against the server base
  std::string sha256;                 // trimmed, lower case
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> v;
  bool operator==(const BundleFile&) const = default;
};

// The record of a JSON object, or none when "version", "url" or "sha256" is
// missing, not a text or empty once trimmed.
std::optional<BundleFile> read_bundle_file(const core_wasm::Json& record, std::string_view base);

}  // namespace bx_player::bundle
