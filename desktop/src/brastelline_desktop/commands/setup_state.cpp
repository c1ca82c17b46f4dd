/*
 * Builds the document the setup window draws itself from, and sends it when that window's view
 * exists. The configuration, pairing progress, link status, bundle state and network check are
 * gathered first, and a single stage is derived from them. Panel and dot both come from that
 * stage, so they cannot contradict each other. The helpers each translate one source into text or
 * JSON; the only state kept here is a replaceable network probe behind its own mutex.
 */
#include "brastelline_desktop/commands/setup_state.hpp"

#include <mutex>

#include "brastelline_desktop/platform/folders.hpp"
#include "brastelline_desktop/platform/log_target.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"

namespace brastelline_desktop {
namespace {

namespace api = bx_player::api;
namespace ps = bx_player::api::pairing_state;
using bx_player::store::Environment;

std::mutex probe_mutex;
// Guarded by probe_mutex; while empty, network_up asks the system.
std::function<bool()> probe;

// A status that is still null, a missing key and a value that is not text all give false, so
// callers need no checks of their own.
bool text_member_is(const Json& doc, const char* key, std::initializer_list<std::string_view> values) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  for (auto v : values)
    if (text == v) return true;
  return false;
}

// An absent text becomes null, so the member is still present in the document.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

using core_wasm::member_or_null;

}  // namespace

std::string_view setup_stage_text(SetupStage stage) {
  switch (stage) {
    case SetupStage::ready_to_pair: return "ready_to_pair";
    case SetupStage::playing: return "playing";
    case SetupStage::offline: return "offline";
    case SetupStage::waiting_for_network: return "waiting_for_network";
    case SetupStage::cannot_connect: return "cannot_connect";
    case SetupStage::revoked: return "revoked";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a new stage is not handled.
  return "ready_to_pair";
}

std::string_view setup_stage_dot(SetupStage stage) {
  switch (stage) {
    case SetupStage::ready_to_pair:
    case SetupStage::revoked: return "off";
    case SetupStage::playing: return "live";
    case SetupStage::offline:
    case SetupStage::waiting_for_network:
    case SetupStage::cannot_connect: return "warn";
  }
  return "off";
}

// The first match wins, so the order is the rule. A paired screen with phase "revoked" shows that
// even while the network is down, whereas one with mode "cached" and no network shows
// waiting_for_network and not offline.
SetupStage derive_setup_stage(const Json& status, bool paired, bool waiting_bundle, bool network_up) {
  if (!paired) return SetupStage::ready_to_pair;
  // Three different phases share one stage; the setup window's panel does not tell them apart.
  if (text_member_is(status, "phase", {"device_limit", "bad_link", "revoked"})) return SetupStage::revoked;
  if (!network_up) return SetupStage::waiting_for_network;
  if (status.is_object()) {
    auto it = status.find("cannot_connect");
    if (it != status.end() && it->is_boolean() && it->get<bool>()) return SetupStage::cannot_connect;
  }
  // Comes before the status mode is looked at, so a missing bundle is shown even when no status
  // has arrived yet.
  if (waiting_bundle) return SetupStage::waiting_for_network;
  // No status yet, but paired, with a network and no wait for a bundle: counts as playing.
  if (!status.is_object()) return SetupStage::playing;
  if (text_member_is(status, "mode", {"expired", "cached"})) return SetupStage::offline;
  return SetupStage::playing;
}

Json pairing_state_json(const api::PairingState& state, std::int64_t now_ms) {
  Json out = Json::object();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Set for every state first, so the member is always there; only the waiting state
        // overwrites it.
        out["seconds_left"] = 0;
        if constexpr (std::is_same_v<S, ps::Idle>) {
          out["state"] = "idle";
        } else if constexpr (std::is_same_v<S, ps::Requesting>) {
          out["state"] = "requesting";
          out["attempt"] = s.attempt;
          out["not_before"] = s.not_before;
          out["last_error"] = optional_text(s.last_error);
        } else if constexpr (std::is_same_v<S, ps::Waiting>) {
          out["state"] = "waiting";
          out["code"] = s.code;
          out["expires_at"] = s.expires_at;
          out["next_poll_at"] = s.next_poll_at;
          out["failures"] = s.failures;
          out["last_error"] = optional_text(s.last_error);
          // Computed in 128 bits because an extreme expiry time minus the present could overflow
          // 64 bits. Whole seconds are rounded down: 2500 ms left gives 2, 999 ms gives 0, and an
          // expired code also gives 0.
          const __int128 left = (static_cast<__int128>(s.expires_at) - now_ms) / 1000;
          out["seconds_left"] = left < 1 ? std::int64_t{0} : static_cast<std::int64_t>(left);
        } else {
          // Takes whatever the branches above did not. A new pairing state without a key and a
          // cell would fail to compile here, and one that has both would be reported as paired.
          out["state"] = "paired";
          out["key"] = s.key;
          out["cell"] = s.cell;
        }
      },
      state);
  return out;
}

Environment current_environment(const bx_player::store::ShellConfig& config) {
  // An environment set explicitly wins over the one deduced from the server address.
  return config.environment ? *config.environment : bx_player::store::server_kind(config.server_url);
}

std::string_view environment_label(Environment environment) {
  switch (environment) {
    case Environment::production: return "Production";
    case Environment::dev: return "Dev";
    case Environment::local: return "Local";
  }
  return "Production";
}

std::optional<std::string> server_warning(const bx_player::store::ShellConfig& config) {
  if (!config.server_url || current_environment(config) == Environment::local) return std::nullopt;
  std::string scheme = config.server_url->substr(0, 7);
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://") return std::nullopt;
  return std::string(plain_http_warning);
}

Json environment_json(const bx_player::store::ShellConfig& config) {
  const Environment env = current_environment(config);
  // Stays null for production, so only the other two environments carry a tag.
  Json tag = nullptr;
  if (env == Environment::dev) tag = "DEV";
  if (env == Environment::local) tag = "LOCAL";
  return Json{{"id", std::string(bx_player::store::environment_text(env))},
              {"label", std::string(environment_label(env))},
              {"tag", tag},
              {"url", optional_text(config.server_url)},
              {"local_url", config.local_url ? *config.local_url : std::string(default_local_url)},
              {"production_url", std::string(bx_player::store::production_base_url)},
              {"dev_url", std::string(bx_player::store::alternative_base_url)}};
}

bool network_up() {
  std::function<bool()> p;
  {
    // The probe is copied under the lock and called outside it, so a slow probe blocks nobody and
    // a probe may itself call set_network_probe without a deadlock.
    std::lock_guard lock(probe_mutex);
    p = probe;
  }
  if (p) return p();
  // Up means only that the system reports some network address. Whether the server answers is a
  // separate matter, carried by cannot_connect in the link status.
  return !system::network_addresses_text().empty();
}

void set_network_probe(std::function<bool()> replacement) {
  std::lock_guard lock(probe_mutex);
  probe = std::move(replacement);
}

std::optional<std::string> renderer_in_use(const Shared& shared) {
  using bx_player::bundle::BundleKind;
  // The stock renderer is reported only if it is both selected and found; otherwise the answer
  // falls through to the ordinary one, and to none if that is missing too.
  if (shared.stock_renderer.load())
    if (auto stock = bx_player::bundle::current_path(shared.bundle_dir, BundleKind::StockRenderer))
      return stock->second.version;
  if (auto current = bx_player::bundle::current_path(shared.bundle_dir, BundleKind::Renderer))
    return current->second.version;
  return std::nullopt;
}

Json setup_state_json(platform::Platform& app, Shared& shared) {
  // The sources, each under its own lock in turn.
  const auto config = shared.store->config();
  const auto now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  std::optional<api::PairingState> pairing;
  {
    // Each lock covers a single copy and no two are held together, so there is no lock order to
    // keep, and the calls into the platform further down run without them.
    std::lock_guard lock(shared.pairing_mutex);
    pairing = shared.pairing;
  }
  Json status;
  {
    std::lock_guard lock(shared.server_status_mutex);
    status = shared.server_status;
  }
  const BundleState bundle = shared.start_bundle();
  // What follows from them.
  const bool up = network_up();
  const bool paired = is_paired(config);
  const SetupStage stage = derive_setup_stage(status, paired, bundle == BundleState::Waiting, up);
  // The displays.
  Json displays = Json::array();
  // If the displays cannot be listed, the array stays empty and the rest of the document is still
  // built.
  if (auto list = app.displays()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& d = (*list)[i];
      displays.push_back(Json{{"index", i},
                              {"name", d.name.empty() ? "Display " + std::to_string(i + 1) : d.name},
                              {"w", d.width},
                              {"h", d.height}});
    }
  }
  // The members.
  std::string mode(bundle_state_name(bundle));
  for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto logs = logs_dir();
  Json out = Json::object();
  out["app_version"] = std::string(app_version);
  out["autostart"] = config.autostart;
  out["cell"] = optional_text(config.cell);
  out["core_version"] = std::string(core_wasm::core_version);
  out["device_id"] = config.device_id;
  out["displays"] = std::move(displays);
  out["dot"] = std::string(setup_stage_dot(stage));
  out["environment"] = environment_json(config);
  out["kiosk"] = config.kiosk;
  out["logs_dir"] = logs.empty() ? Json(nullptr) : Json(logs.string());
  // This is the state of the bundle; the link status has a mode of its own, which goes out as
  // sync_mode.
  out["mode"] = mode;
  out["notice"] = member_or_null(status, "notice");
  out["paired"] = paired;
  out["pairing"] = pairing ? pairing_state_json(*pairing, now) : Json(nullptr);
  out["panel"] = std::string(setup_stage_text(stage));
  out["platform"] = std::string(platform_tag);
  out["player_open"] = app.window_exists("player") || app.window_exists("player-window");
  out["renderer_version"] = optional_text(renderer_in_use(shared));
  out["server"] = optional_text(config.server_url);
  out["server_error"] = member_or_null(status, "server_error");
  out["server_warning"] = optional_text(server_warning(config));
  out["stage_name"] = member_or_null(status, "stage_name");
  out["sync_mode"] = member_or_null(status, "mode");
  out["unreachable_since"] = member_or_null(status, "unreachable_since");
  return out;
}

void publish_setup_state(platform::Platform& app, Shared& shared) {
  // Checked first so that nothing is gathered when no page is there to receive it.
  if (!app.webview_exists("setup")) return;
  (void)app.emit_to("setup", "bx-pair", setup_state_json(app, shared));
}

void apply_autostart(platform::Platform& app, bool enabled) {
  // A failure is logged and goes no further; the caller is not told.
  if (auto set = app.set_autostart(enabled, {"--autostarted"}); !set)
    bx_player::log::warn(log_target, "autostart: " + set.error());
}

}  // namespace brastelline_desktop
