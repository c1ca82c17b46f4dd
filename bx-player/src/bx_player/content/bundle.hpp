#pragma once
// The service's description of one bundle file to download, and the bundle
// store's slots on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"

namespace bx_player::bundle {

struct BundleFile {
  std::string version;                // trimmed, not empty
  std::string url;                    // trimmed, absolute against the server base
  std::string sha256;                 // trimmed, lower case
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> v;
  bool operator==(const BundleFile&) const = default;
};
// The service's description of a bundle to download.
using BundleInfo = BundleFile;

// The record of a JSON object, or none when "version", "url" or "sha256" is
// missing, not a text or empty once trimmed.
std::optional<BundleFile> read_bundle_file(const core_wasm::Json& record, std::string_view base);

// ---------------------------------------------------------------- the bundle store
//
// The renderer bundle store: the "bundles" folder holds one folder per bundle
// kind ("renderer", "renderer-stock", "player"), each with the slots
// "pending", "current" and "previous", and each slot "bundle.html" with its
// "meta.json". A download is staged into "pending"; promotion makes it
// current and keeps the former one as "previous" for a roll-back.

enum class BundleKind { Renderer, StockRenderer, Player };
inline constexpr BundleKind all_kinds[] = {BundleKind::Renderer, BundleKind::StockRenderer, BundleKind::Player};

// "renderer", "renderer-stock", "player".
std::string_view kind_folder(BundleKind kind);
// The kind's name in log lines: "Renderer", "StockRenderer", "Player".
std::string_view kind_name(BundleKind kind);

// "meta.json" of a slot.
struct Meta {
  std::string version;
  std::string sha256;  // of bundle.html, 64 lower-case hex digits
  std::uint64_t bytes = 0;
  std::string url;
  std::optional<std::uint32_t> v;  // the service's number "v" of the bundle
  std::int64_t stored_at = 0;      // Unix ms
  bool operator==(const Meta&) const = default;
};

// The bundles folder / kind / slot.
std::filesystem::path slot_dir(const std::filesystem::path& store, BundleKind kind, std::string_view slot);

// The slot's Meta when "meta.json" reads and "bundle.html" still has the
// SHA-256 it records; a missing, damaged or altered slot holds nothing.
std::optional<Meta> read_meta(const std::filesystem::path& store, BundleKind kind, std::string_view slot);

// Checks the bytes against the record's SHA-256 (and size, when it names
// one) and writes them with their Meta into the kind's pending slot (replacing
// what it held). Answers nothing on success, else the error text.
std::optional<std::string> stage(const std::filesystem::path& store, BundleKind kind, const BundleFile& file,
                                 std::string_view bytes);

// When the pending slot holds a bundle: empties "previous", renames "current"
// to "previous" and "pending" to "current"; answers the new current version.
// Nothing when nothing is pending or a rename fails.
std::optional<std::string> promote(const std::filesystem::path& store, BundleKind kind);

// When "previous" holds a bundle: removes "current" and renames "previous" to
// "current"; answers the restored version, else nothing.
std::optional<std::string> roll_back(const std::filesystem::path& store, BundleKind kind);

// The current slot's "bundle.html" with its Meta, or nothing.
std::optional<std::pair<std::filesystem::path, Meta>> current_path(const std::filesystem::path& store,
                                                                   BundleKind kind);

// The stock renderer's record from the "/player/version.json" document: its
// "renderer" object's "file" (default "/player/renderer.html"; a bare name is
// put under "/player/") made absolute against the server base as the URL,
// with that object's version, sha256 and bytes; nothing when the object or a
// required field is missing.
std::optional<BundleFile> renderer_page(const core_wasm::Json& document, std::string_view base);
// The same record under the name the updater's callers use.
std::optional<BundleInfo> stock_renderer_info(const core_wasm::Json& document, std::string_view base);

}  // namespace bx_player::bundle

template <>
struct core_wasm::reader::Spec<bx_player::bundle::Meta> {
  using M = bx_player::bundle::Meta;
  static constexpr std::string_view name = "Meta";
  static constexpr auto fields = std::tuple{
      reader::required("version", &M::version),
      reader::required("sha256", &M::sha256),
      reader::required("bytes", &M::bytes, reader::u64),
      reader::required("url", &M::url),
      reader::position("v", &M::v, reader::optional(reader::u32)),
      reader::required("stored_at", &M::stored_at, reader::i64),
  };
};
