/*
 * Turns one JSON record from the service into a BundleFile. The required texts are checked before
 * anything is built, so a caller gets a complete record or none. The helpers answer none for a
 * member that is missing or of the wrong kind; for the two numbers that only leaves the field
 * unset.
 */
#include "bx_player/bundle.hpp"

#include <limits>

#include "bx_player/api/urls.hpp"
#include "bx_player/helpers.hpp"

namespace bx_player::bundle {

namespace {

std::optional<std::string> trimmed_text(const core_wasm::Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A number held as signed still counts when it is not negative: 12 passes either way, while -1,
// 1.5 and "12" give none.
std::optional<std::uint64_t> whole(const core_wasm::Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<BundleFile> read_bundle_file(const core_wasm::Json& record, std::string_view base) {
  if (!record.is_object()) return std::nullopt;
  auto version = trimmed_text(record, "version");
  if (!version) return std::nullopt;
  auto url = trimmed_text(record, "url");
  if (!url) return std::nullopt;
  auto sha = trimmed_text(record, "sha256");
  if (!sha) return std::nullopt;
  BundleFile out;
  out.version = std::move(*version);
  out.url = api::absolute_url(base, *url);
  for (auto& c : *sha)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.sha256 = std::move(*sha);
  out.bytes = whole(record, "bytes");
  // A number past 32 bits is dropped, not wrapped: 4294967296 would otherwise become 0.
  if (auto v = whole(record, "v"); v && *v <= std::numeric_limits<std::uint32_t>::max())
    out.v = static_cast<std::uint32_t>(*v);
  return out;
}

}  // namespace bx_player::bundle
