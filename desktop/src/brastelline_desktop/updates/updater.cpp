#include "brastelline_desktop/updates/updater.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "bx_player/api/error.hpp"
#include "bx_player/service/pairing/pairing.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop {
namespace {

using bx_player::bundle::BundleFile;
using bx_player::bundle::BundleKind;
using core_wasm::Json;


struct Downloaded {
  std::string version;
};
struct NothingToDo {};
struct Failed {
  std::string error;
};
using Outcome = std::variant<NothingToDo, Downloaded, Failed>;

// The file a record names, at most max_bundle_bytes long.
core_wasm::Result<std::string> download(const bx_player::api::HttpClient& http, const std::string& url) {
  std::string body;
  std::optional<std::uint64_t> too_long;
  bx_player::api::StreamHandler handler;
  handler.on_head = [&](const bx_player::api::HttpResponse& head, std::optional<std::uint64_t> length) {
    if (head.status >= 200 && head.status <= 299 && length && *length > max_bundle_bytes) {
      too_long = *length;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > max_bundle_bytes) {
      too_long = body.size() + chunk.size();
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto outcome = http.stream(bx_player::api::HttpRequest{"GET", url, {}, std::nullopt}, handler);
  if (too_long) return core_wasm::Error{"too large: " + std::to_string(*too_long) + " bytes"};
  if (!outcome) return core_wasm::Error{"network: " + outcome.error()};
  const auto status = outcome->head.status;
  if (status < 200 || status > 299) return core_wasm::Error{"http_" + std::to_string(status)};
  return body;
}

Outcome handle(const Shared& shared, BundleKind kind, const std::optional<BundleFile>& record) {
  if (!record) return NothingToDo{};
  for (const char* slot : {"current", "pending"}) {
    auto meta = bx_player::bundle::read_meta(shared.bundle_dir, kind, slot);
    // The slot's digest is lower-cased like the record's, so either spelling matches.
    if (meta) {
      std::string digest = meta->sha256;
      for (auto& c : digest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (digest == record->sha256) return NothingToDo{};
    }
  }
  auto body = download(shared.http, record->url);
  if (!body) return Failed{body.error()};
  if (auto error = bx_player::bundle::stage(shared.bundle_dir, kind, *record, *body)) return Failed{*error};
  return Downloaded{record->version};
}

}  // namespace

bool bundle_status(const Shared& shared) {
  const auto config = shared.store->config();
  if (!config.server_url) return false;
  std::string base = *config.server_url;
  while (base.ends_with('/')) base.pop_back();
  std::string query;
  if (config.player_key)
    if (auto id = bx_player::api::player_key_id(*config.player_key))
      query = "?key_id=" + bx_player::api::percent_encode(*id);

  bx_player::api::HttpRequest request{"GET", base + "/api/player/bundle" + query, {{"accept", "application/json"}},
                                      std::nullopt};
  auto answer = shared.http.send(request);
  std::optional<bx_player::api::ApiError> error;
  Json document;
  if (!answer) {
    error = bx_player::api::network_error(answer.error());
  } else if (answer->status < 200 || answer->status > 299) {
    error = bx_player::api::read_error_body(answer->status, answer->body);
  } else if (auto parsed = core_wasm::parse_json(answer->body); !parsed) {
    error = bx_player::api::ApiError{answer->status, "bad_response", parsed.error(), nullptr};
  } else {
    document = std::move(parsed.value());
  }
  // A check given up at the program's end is not a failure to tell.
  if (shared.quitting.load()) return false;
  if (error) {
    bx_player::log::warn(log_target, "bundle check: " + bx_player::runtime::log_safe(error->text()));
    return false;
  }

  const std::string& server = *config.server_url;
  auto route = bx_player::api::renderer_bundle_route(document, server);
  std::optional<BundleFile> player = std::move(route.whole);
  std::optional<BundleFile> renderer = std::move(route.renderer);

  std::optional<BundleFile> stock;
  auto version = shared.http.send(bx_player::api::HttpRequest{"GET", base + "/player/version.json", {}, std::nullopt});
  if (version && version->status >= 200 && version->status <= 299)
    if (auto parsed = core_wasm::parse_json(version->body))
      stock = bx_player::bundle::renderer_page(parsed.value(), server);

  const std::array<std::pair<BundleKind, std::optional<BundleFile>>, 3> items{{
      {BundleKind::Renderer, renderer ? renderer : stock},
      {BundleKind::StockRenderer, stock},
      {BundleKind::Player, player},
  }};
  std::array<Outcome, 3> outcomes;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!shared.quitting.load()) outcomes[i] = handle(shared, items[i].first, items[i].second);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name(bx_player::bundle::kind_name(items[i].first));
    if (auto* failed = std::get_if<Failed>(&outcomes[i]); failed && !shared.quitting.load())
      bx_player::log::warn(log_target, name + " bundle: " + bx_player::runtime::log_safe(failed->error));
    else if (auto* done = std::get_if<Downloaded>(&outcomes[i]))
      bx_player::log::info(log_target,
                           name + " " + bx_player::runtime::log_safe(done->version) + " downloaded (pending)");
  }
  return true;
}

void renderer_live_slots(Shared& shared, std::string_view reason) {
  bx_player::log::info(log_target, "reloading the renderer (" + std::string(reason) + ")");
  shared.boot_animation_on.store(false);
  if (auto version = bx_player::bundle::promote(shared.bundle_dir, BundleKind::Renderer)) {
    bx_player::log::info(log_target, "renderer " + bx_player::runtime::log_safe(*version) + " goes live");
    shared.stock_renderer.store(false);
  }
  bx_player::bundle::promote(shared.bundle_dir, BundleKind::StockRenderer);
}

void renderer_failed_slots(Shared& shared, std::string_view reason) {
  bx_player::log::warn(log_target, "renderer failed: " + std::string(reason));
  shared.boot_animation_on.store(false);
  const bool was_active = shared.stock_renderer.exchange(true);
  if (!was_active && bx_player::bundle::current_path(shared.bundle_dir, BundleKind::StockRenderer)) {
    bx_player::log::warn(log_target, "falling back to the stock renderer");
    return;
  }
  if (bx_player::bundle::roll_back(shared.bundle_dir, BundleKind::Renderer))
    bx_player::log::warn(log_target, "rolled the renderer back to the previous version");
}

}  // namespace brastelline_desktop
