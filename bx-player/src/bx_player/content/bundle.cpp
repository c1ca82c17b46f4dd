/*
 * Keeps bundle pages on disk in three slots per kind and reads the records that describe them. A
 * record from read_bundle_file or renderer_page goes with the page's bytes to stage, which fills
 * "pending"; promote then shifts the slots forward, and roll_back brings the former bundle back.
 * These moves and current_path rely on read_meta, which hashes the page again on each call. The
 * disk holds the only state and the functions take no lock, so calls that change the same kind
 * must not overlap.
 */
#include "bx_player/content/bundle.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/store/read_file.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::bundle {

namespace {

std::optional<std::string> trimmed_text(const core_wasm::Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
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
  // stage compares this text with a computed digest character by character, so an upper-case
  // digest would not match if left as it is.
  for (auto& c : *sha)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.sha256 = std::move(*sha);
  out.bytes = core_wasm::count_number(core_wasm::member(record, "bytes"));
  // A number out of range leaves v unset but keeps the record; 4294967295 is the largest value
  // taken.
  if (auto v = core_wasm::count_number(core_wasm::member(record, "v")); v && *v <= std::numeric_limits<std::uint32_t>::max())
    out.v = static_cast<std::uint32_t>(*v);
  return out;
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view page_name = "bundle.html";
constexpr std::string_view meta_name = "meta.json";

std::optional<std::string> read_whole(const fs::path& path) {
  return store::read_file(path);
}

// A clock set before 1970 gives 0, not a negative time.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

fs::path slot_dir(const fs::path& store, BundleKind kind, std::string_view slot) {
  return store / kind_folder(kind) / slot;
}

// These names are folders on disk: after a change, bundles stored under the old name are no longer
// found. The return after the switch serves only a value outside the enumerators.
std::string_view kind_folder(BundleKind kind) {
  switch (kind) {
    case BundleKind::Renderer: return "renderer";
    case BundleKind::StockRenderer: return "renderer-stock";
    case BundleKind::Player: return "player";
  }
  return "renderer";
}

std::string_view kind_name(BundleKind kind) {
  switch (kind) {
    case BundleKind::Renderer: return "Renderer";
    case BundleKind::StockRenderer: return "StockRenderer";
    case BundleKind::Player: return "Player";
  }
  return "Renderer";
}

// Reads and hashes the whole page on each call, so the cost grows with the page. The cause of a
// failure is not told: a missing file, an unreadable record and a wrong digest all give none.
std::optional<Meta> read_meta(const fs::path& store, BundleKind kind, std::string_view slot) {
  const fs::path dir = slot_dir(store, kind, slot);
  auto document = store::read_json_file(dir / meta_name);
  if (!document) return std::nullopt;
  auto meta = core_wasm::reader::read_result([&] { return core_wasm::reader::read<Meta>(*document); });
  if (!meta) return std::nullopt;
  // Verified on every read: a damaged or altered page is no bundle.
  auto page = read_whole(dir / page_name);
  if (!page || api::sha256_hex(*page) != meta->sha256) return std::nullopt;
  return std::move(meta.value());
}

std::optional<std::string> stage(const fs::path& store, BundleKind kind, const BundleFile& file,
                                 std::string_view bytes) {
  // Both checks come before the disk is touched, so refused bytes leave the bundle already in
  // "pending" as it was.
  const std::string got = api::sha256_hex(bytes);
  if (got != file.sha256)
    return "sha256 mismatch: got " + got.substr(0, 12) + "…, expected " + file.sha256.substr(0, 12) + "…";
  if (file.bytes && *file.bytes != bytes.size())
    return std::to_string(bytes.size()) + " bytes, expected " + std::to_string(*file.bytes);
  const fs::path dir = slot_dir(store, kind, "pending");
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The page's Meta goes last: a slot cut short by a crash has none and does not count.
  if (auto written = store::write_atomic(dir / page_name, bytes); !written) return written.error();
  // Members in the record's order, not in key order.
  std::string meta = "{\"version\":" + core_wasm::to_compact(core_wasm::Json(file.version)) +
                     ",\"sha256\":" + core_wasm::to_compact(core_wasm::Json(got)) +
                     ",\"bytes\":" + std::to_string(bytes.size()) +
                     ",\"url\":" + core_wasm::to_compact(core_wasm::Json(file.url)) +
                     ",\"v\":" + (file.v ? std::to_string(*file.v) : std::string("null")) +
                     ",\"stored_at\":" + std::to_string(now_ms()) + "}";
  if (auto written = store::write_atomic(dir / meta_name, meta); !written) return written.error();
  return std::nullopt;
}

std::optional<std::string> promote(const fs::path& store, BundleKind kind) {
  // Checked before anything moves, so an empty or damaged pending slot leaves current and previous
  // untouched.
  auto pending = read_meta(store, kind, "pending");
  if (!pending) return std::nullopt;
  const fs::path current = slot_dir(store, kind, "current");
  const fs::path previous = slot_dir(store, kind, "previous");
  std::error_code ec;
  // A folder cannot be renamed onto one that still has files, so previous must go before current
  // takes its name.
  fs::remove_all(previous, ec);
  // The first bundle of a kind has no current to keep; its promotion leaves no previous.
  if (fs::exists(current, ec)) {
    fs::rename(current, previous, ec);
    if (ec) return std::nullopt;
  }
  fs::rename(slot_dir(store, kind, "pending"), current, ec);
  if (ec) return std::nullopt;
  return pending->version;
}

// With version 3 current and 2 previous, the answer is 2, version 3 is deleted and the previous
// slot is gone, so a second call in a row answers none.
std::optional<std::string> roll_back(const fs::path& store, BundleKind kind) {
  auto previous = read_meta(store, kind, "previous");
  if (!previous) return std::nullopt;
  const fs::path current = slot_dir(store, kind, "current");
  std::error_code ec;
  // Current is deleted only once previous has passed read_meta, and it goes first because the
  // rename needs its name free.
  fs::remove_all(current, ec);
  fs::rename(slot_dir(store, kind, "previous"), current, ec);
  if (ec) return std::nullopt;
  return previous->version;
}

std::optional<std::pair<fs::path, Meta>> current_path(const fs::path& store, BundleKind kind) {
  auto meta = read_meta(store, kind, "current");
  if (!meta) return std::nullopt;
  return std::pair{slot_dir(store, kind, "current") / page_name, std::move(*meta)};
}

std::optional<BundleFile> renderer_page(const core_wasm::Json& document, std::string_view base) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("renderer");
  if (it == document.end() || !it->is_object()) return std::nullopt;
  std::string file = "/player/renderer.html";
  if (auto f = it->find("file"); f != it->end() && f->is_string()) file = f->get<std::string>();
  // A path from the root or a full address is kept; "stock.html" becomes "/player/stock.html".
  if (!file.starts_with('/') && file.find("://") == std::string::npos) file = "/player/" + file;
  if (!it->contains("version") || !it->contains("sha256")) return std::nullopt;
  // The fields are copied into the shape read_bundle_file expects, with the file under "url", so
  // this record passes the same checks, trimming and lower-casing as any other.
  core_wasm::Json record = core_wasm::Json::object();
  for (const char* key : {"version", "sha256", "bytes", "v"})
    if (auto v = it->find(key); v != it->end()) record[key] = *v;
  record["url"] = file;
  auto info = read_bundle_file(record, base);
  if (info) info->url = api::absolute_url(base, info->url);
  return info;
}

std::optional<BundleInfo> stock_renderer_info(const core_wasm::Json& document, std::string_view base) {
  return renderer_page(document, base);
}

}  // namespace bx_player::bundle
