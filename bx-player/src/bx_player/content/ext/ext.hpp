#pragma once
// Page extensions: single web pages that the service adds to a stage and the
// renderer or a zone mounts. Each is downloaded into the content cache under
// "widget:" and its SHA-256, and served to the player's own web views at
// "/x/<sha256>/index.html" only while the cached copy still has that digest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::cache {
class Cache;
}

namespace bx_player::ext {

using core_wasm::Json;

inline constexpr std::string_view log_target = "bx_player::ext";

// One entry of a manifest's "extensions" list.
struct Manifest {
  std::optional<std::uint64_t> bytes;
  std::string id;
  std::string version;
  std::string sha256;  // 64 digits or "a" to "f"
  std::string url;
  std::vector<std::string> caps;
  std::vector<std::string> network;
  bool operator==(const Manifest&) const = default;

  // None when the value is no object, "id" or "url" is not a non-empty text,
  // or "sha256" is not 64 lower-case hex digits.
  static std::optional<Manifest> from_value(const Json& value);
};

// The cache key of an extension: "widget:" and its digest.
std::string cache_key(std::string_view sha256);

// What the host grants extensions and where its web views reach them.
struct ExtHost {
  std::vector<std::string> caps;
  std::optional<std::string> origin;
};

// {"caps", "origin" (or null), "path": "/x/"}.
Json for_page(const ExtHost& host);

struct ExtResponse {
  std::uint16_t status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The digest of "/x/<64 hex digits>/index.html"; none for any other path.
std::optional<std::string> entry_file(std::string_view path);
// The extension page for GET or HEAD of its path, when the cached copy has
// its digest; "Not found." for everything else.
ExtResponse serve(cache::Cache& cache, std::string_view method, std::string_view path);
// The one not-found answer.
ExtResponse text_response();

}  // namespace bx_player::ext
