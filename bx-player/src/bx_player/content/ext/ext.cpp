/*
 * Turns manifest entries into Manifest values and answers web view requests for extension pages
 * out of the content cache. The digest ties the two halves together: from_value accepts it in one
 * spelling only, cache_key builds the cache entry's name from it, and entry_file takes it back out
 * of a request path. serve then looks up that key, reads the file and hashes it again before
 * answering. Nothing is kept between calls, so each request repeats the whole check.
 */
#include "bx_player/content/ext/ext.hpp"

#include <fstream>
#include <iterator>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/read_file.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::ext {

namespace {

// Upper-case digits are refused, not converted: cache keys and the digest check in serve compare
// plain text, so a digest must have a single spelling.
bool lower_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> nonempty_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Items that are empty or not texts are dropped one by one; a missing or malformed list gives an
// empty one and does not reject the manifest.
std::vector<std::string> text_list(const Json& object, const char* name) {
  std::vector<std::string> out;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

std::optional<Manifest> Manifest::from_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Manifest m;
  auto sha = value.find("sha256");
  if (sha == value.end() || !sha->is_string() || !lower_hex(sha->get_ref<const std::string&>())) return std::nullopt;
  m.sha256 = sha->get<std::string>();
  auto id = nonempty_text(value, "id");
  if (!id) return std::nullopt;
  m.id = std::move(*id);
  // Optional, unlike id and url: without a text here the version stays empty and the entry is
  // still accepted.
  if (auto v = value.find("version"); v != value.end() && v->is_string()) m.version = v->get<std::string>();
  auto url = nonempty_text(value, "url");
  if (!url) return std::nullopt;
  m.url = std::move(*url);
  // Whole and not negative; -1 or 1.5 give no size.
  m.bytes = core_wasm::count_number(core_wasm::member(value, "bytes"));
  m.caps = text_list(value, "caps");
  m.network = text_list(value, "network");
  return m;
}

std::string cache_key(std::string_view sha256) { return "widget:" + std::string(sha256); }

Json for_page(const ExtHost& host) {
  Json out = Json::object();
  out["caps"] = host.caps;
  out["origin"] = host.origin ? Json(*host.origin) : Json(nullptr);
  out["path"] = "/x/";
  return out;
}

std::optional<std::string> entry_file(std::string_view path) {
  constexpr std::string_view prefix = "/x/";
  constexpr std::string_view file = "/index.html";
  if (!path.starts_with(prefix)) return std::nullopt;
  auto slash = path.find('/', prefix.size());
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digest = path.substr(prefix.size(), slash - prefix.size());
  // The rest is compared from the slash on, so "/x/<digest>/index.html?a=1" or a deeper path gives
  // none. For a valid path the slash is at 67: 3 characters of prefix and 64 digits.
  if (path.substr(slash) != file || !lower_hex(digest)) return std::nullopt;
  return std::string(digest);
}

ExtResponse text_response() {
  return ExtResponse{404,
                     {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"}},
                     "Not found."};
}

ExtResponse serve(cache::Cache& cache, std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return text_response();
  auto digest = entry_file(path);
  if (!digest) return text_response();
  auto found = cache.get(cache_key(*digest));
  if (!found) return text_response();
  // The whole file is read before hashing, so the bytes checked are the very bytes sent, even if
  // the file changes afterwards.
  auto read = store::read_file(found->path);
  if (!read) return text_response();
  std::string content = std::move(*read);
  // Code that runs in the web views: only the very file the manifest named.
  if (api::sha256_hex(content) != *digest) {
    log::warn(log_target,
              "extension " + runtime::log_safe(*digest) + ": the cached copy does not match its sha256; not served");
    return text_response();
  }
  ExtResponse out{200,
                  {{"Content-Type", "text/html; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"}},
                  {}};
  // HEAD goes through the same read and digest check, so its status and headers match those of
  // GET; only the body stays empty.
  if (method == "GET") out.body = std::move(content);
  return out;
}

}  // namespace bx_player::ext
