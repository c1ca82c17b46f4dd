#include "brastelline_desktop/windows/assets.hpp"

#include <fstream>
#include <sstream>

#include <boost/beast/core/string.hpp>

#include "bx_player/content/localhttp.hpp"
#include "bx_player/store/read_file.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop {

namespace {

// Visible ASCII (32 to 126) and tab only: other header values count as absent.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

std::optional<std::string> visible_header(const AssetRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}

// Requests of extension pages, and of any frame the engine runs in an opaque
// origin ("null": a widget's sandboxed frame, a cached document), get nothing
// of the general routes.
bool from_foreign_origin(const AssetRequest& request) {
  auto origin = visible_header(request, "origin");
  if (!origin) return false;
  if (*origin == "null") return true;
  std::string_view v = *origin;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return v == kExtensionOrigin;
}

const char* const kForbidden = "Not available here.";

AssetReply embedded_reply(const AssetSources& s, std::string_view route, std::string_view type,
                          const Headers& extra) {
  auto content = s.embedded ? s.embedded(route) : std::nullopt;
  if (!content) return error_response("not_found", "No such path.");
  return asset_response(200, type, std::string(*content), extra);
}

AssetReply embedded_page(const AssetSources& s, std::string_view route) {
  auto content = s.embedded ? s.embedded(route) : std::nullopt;
  if (!content) return error_response("not_found", "No such path.");
  return html_response(std::string(*content));
}

const Headers kDayCache = {{"Cache-Control", "max-age=86400"}};

AssetReply monitor_frame(const AssetSources& s) {
  if (s.monitor_frame) return s.monitor_frame();
  std::optional<std::string> jpeg;
  std::uint64_t seq = 0;
  if (s.monitor) {
    std::lock_guard lock(s.monitor->mutex);
    if (s.monitor->running && s.monitor->jpeg) {
      jpeg = *s.monitor->jpeg;
      seq = s.monitor->seq;
    }
  }
  if (!jpeg) return asset_response(204, "text/plain", "", {{"Cache-Control", "no-store"}});
  return asset_response(200, "image/jpeg", std::move(*jpeg),
                        {{"Cache-Control", "no-store"}, {"X-Seq", std::to_string(seq)}});
}

AssetReply cached_asset(const AssetSources& s, const AssetRequest& request, std::string_view encoded_key) {
  std::string key = bx_player::localhttp::percent_decode(encoded_key, false);
  auto entry = s.cached ? s.cached(key) : std::nullopt;
  if (!entry) return error_response("not_cached", "Not cached on this device.");
  std::string type = entry->mime && !entry->mime->empty() ? *entry->mime : "application/octet-stream";
  auto range = visible_header(request, "range");
  // The span is kept for HEAD too: the server declares its length and sends none of it.
  auto built = bx_player::localhttp::file_response(entry->path, type, range, false, kRangeCap);
  if (std::holds_alternative<std::error_code>(built)) return error_response("not_cached", "The file went away.");
  auto& file = std::get<bx_player::localhttp::FileReply>(built);
  Headers extra;
  for (auto& [name, value] : file.headers) {
    if (boost::beast::iequals(name, "Content-Type")) continue;
    extra.emplace_back(std::move(name), std::move(value));
  }
  // A cached document (HTML, SVG) opened in a frame runs in an opaque origin
  // of its own, never as the player's pages with their bridge.
  extra.emplace_back("Content-Security-Policy", std::string(kCachedAssetPolicy));
  AssetReply reply = asset_response(file.status, type, "", extra);
  if (file.body.file && file.body.length > 0) reply.file = std::move(file.body);
  return reply;
}

}  // namespace

std::optional<std::string> AssetRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

AssetReply asset_response(int status, std::string_view content_type, std::string body, const Headers& extra) {
  AssetReply reply;
  reply.status = status;
  reply.content_type = std::string(content_type);
  reply.headers = {{"Content-Type", std::string(content_type)},
                   {"Access-Control-Allow-Origin", "*"},
                   {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"}};
  for (const auto& [name, value] : extra) {
    if (boost::beast::iequals(name, "Content-Type")) continue;
    reply.headers.emplace_back(name, value);
  }
  reply.body = std::move(body);
  return reply;
}

AssetReply html_response(std::string body) {
  return asset_response(200, "text/html; charset=utf-8", std::move(body), {{"Cache-Control", "no-store"}});
}

AssetReply error_response(std::string_view code, std::string_view message) {
  core_wasm::Json record = {{"code", code}, {"message", message}};
  return asset_response(404, "application/json", core_wasm::to_compact(record), {});
}

std::optional<std::string> read_bundle_index(const std::filesystem::path& bundle_dir,
                                             bx_player::bundle::BundleKind kind) {
  auto current = bx_player::bundle::current_path(bundle_dir, kind);
  if (!current) return std::nullopt;
  return bx_player::store::read_file(current->first);
}

AssetReply route_asset_request(const AssetSources& s, const AssetRequest& request, const std::string& label) {
  const std::string& path = request.path.empty() ? std::string("/") : request.path;
  std::string_view p = path;

  // Reserved to the channel-test view.
  if (p.starts_with("/chtest/") || p == "/host/livekit-client.umd.js") {
    if (label != "chtest") return error_response("forbidden", kForbidden);
    if (p == "/chtest/s") {
      if (s.chtest_relay) return s.chtest_relay(request.query);
      return error_response("no_test", "No channel test is running.");
    }
    if (p == "/chtest/index.html") return embedded_page(s, p);
    if (p == "/host/livekit-client.umd.js") return embedded_reply(s, p, "text/javascript", kDayCache);
  }
  // Reserved to the live-monitor view.
  if (p.size() >= 9 && p.starts_with("/monitor/")) {
    if (label != "monitor") return error_response("forbidden", kForbidden);
    if (p == "/monitor/frame.jpg") return monitor_frame(s);
    if (p == "/monitor/index.html") return embedded_page(s, p);
    if (p == "/monitor/livekit-client.umd.js") {
      return embedded_reply(s, "/host/livekit-client.umd.js", "text/javascript", kDayCache);
    }
    return error_response("not_found", "No such file.");
  }
  // Extension pages and opaque origins get nothing of the general routes.
  if (from_foreign_origin(request)) return error_response("not_found", "No such path.");

  using bx_player::bundle::BundleKind;
  if (p == "/player/" || p == "/player/index.html") {
    auto doc = read_bundle_index(s.bundle_dir, BundleKind::Player);
    if (!doc) return error_response("no_player", "No player bundle downloaded yet.");
    return html_response(std::move(*doc));
  }
  if (p == "/renderer/" || p == "/renderer/index.html") {
    std::optional<std::string> doc;
    if (s.stock_renderer && s.stock_renderer()) doc = read_bundle_index(s.bundle_dir, BundleKind::StockRenderer);
    if (!doc) doc = read_bundle_index(s.bundle_dir, BundleKind::Renderer);
    if (!doc) return error_response("no_renderer", "No renderer downloaded yet.");
    return html_response(std::move(*doc));
  }
  if (p == "/host/hls.min.js") return embedded_reply(s, p, "text/javascript", kDayCache);
  if (p == "/host/check-bridge.js") return embedded_reply(s, p, "text/javascript", {});
  if (p == "/host/zones.html" || p == "/host/booth.html" || p == "/host/waiting.html") return embedded_page(s, p);
  if (p.starts_with("/a/")) return cached_asset(s, request, p.substr(3));
  return error_response("not_found", "No such path.");
}

platform::SchemeResponse to_scheme_response(AssetReply reply) {
  platform::SchemeResponse out;
  out.status = reply.status;
  out.headers = std::move(reply.headers);
  out.body = std::move(reply.body);
  out.file = std::move(reply.file);
  return out;
}

platform::SchemeHandler asset_scheme_handler(AssetSourcesSlot slot) {
  return [slot = std::move(slot)](platform::SchemeRequest request, platform::SchemeResponder responder) {
    auto sources = slot ? slot() : nullptr;
    if (!sources) {
      responder.respond(to_scheme_response(error_response("not_found", "No such path.")));
      return;
    }
    AssetRequest r;
    r.method = std::move(request.method);
    r.path = request.path.empty() ? "/" : std::move(request.path);
    r.query = std::move(request.query);
    r.headers = std::move(request.headers);
    responder.respond(to_scheme_response(route_asset_request(*sources, r, request.webview_label)));
  };
}

}  // namespace brastelline_desktop
