#include "brastelline_desktop/host/host.hpp"

#include "brastelline_desktop/media/booth.hpp"
#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "brastelline_desktop/commands/device_commands.hpp"
#include "brastelline_desktop/commands/pairing.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/updates/updater.hpp"
#include "brastelline_desktop/windows/widgets.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/print/cups.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/text.hpp"

namespace brastelline_desktop {
namespace {

namespace rt = bx_player::runtime;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- player start

void start_player(const App& app, const std::shared_ptr<Shared>& shared, BundleState state) {
  shared->set_start_bundle(state);
  bx_player::log::info(log_target, "mode: " + std::string(bundle_state_name(state)));

  if (state == BundleState::Renderer) {
    std::optional<std::string> animation;
    if (shared->first_start.exchange(false) && shared->settings) {
      std::string chosen = shared->settings->effective().boot_animation;
      if (chosen == "cinematic" || chosen == "simple") animation = chosen;
    }
    shared->boot_animation_on.store(animation.has_value());

    {
      std::lock_guard lock(shared->player_events_mutex);
      // A program that is ending starts no player: its stop has been and gone.
      if (shared->quitting.load()) return;
      if (!shared->player_events) {
        auto host = std::make_shared<DesktopHost>(app, shared);
        const auto config = shared->store->config();
        rt::RuntimeConfig record;
        record.device_id = config.device_id;
        record.server_url = config.server_url;
        record.player_key = config.player_key;
        record.cell = config.cell;
        record.data_dir = shared->data_dir;
        record.cache = shared->cache;
        if (shared->settings) {
          auto settings = shared->settings->effective();
          {
            std::lock_guard settings_lock(shared->start_settings_mutex);
            shared->start_settings = settings;
          }
          if (settings.cache_reserve_mb) record.cache_limits.reserve_bytes = *settings.cache_reserve_mb * 1'048'576;
          if (settings.cache_limit_mb) record.cache_limits.limit_bytes = *settings.cache_limit_mb * 1'048'576;
          // "auto" leaves the tier to the renderer.
          if (settings.render_tier != "auto") record.render_tier = settings.render_tier;
        }
        record.tier_default = "full";
        record.boot_animation = animation;
        // Read once: whether the shell plays the sounds itself.
        record.native_audio = shared->audio_output_open && shared->audio_output_open->load();
        std::optional<rt::EventSender> sender;
        if (shared->boot_runtime) sender = shared->boot_runtime(record, host);
        else bx_player::log::error(log_target, "player: this build has no player runtime to start");
        if (sender) {
          {
            std::lock_guard notify_lock(shared->player_notify_mutex);
            shared->player_notify = [events = *sender] { events.send(rt::ExtensionsChanged{}); };
          }
          shared->player_events = std::move(*sender);
        }
      }
    }

    std::string address = player_urls(*shared, BundleState::Renderer);
    if (animation) {
      address += "&boot=" + *animation;
      auto cell = shared->store->config().cell;
      if (cell && !cell->empty()) address += "&boot_hold=1";
    }
    open_player_window(*app, *shared, address);
  } else if (state == BundleState::Legacy) {
    stop_player(*shared);
    // A booth view of the renderer's player has nothing to show here.
    if (shared->booth) shared->booth->sync(std::nullopt);
    open_player_window(*app, *shared, player_urls(*shared, BundleState::Legacy));
  }
  if (app->window_exists("setup")) (void)app->close_window("setup");
}

std::uint16_t sensor_port_from_env(std::optional<std::string_view> text) {
  constexpr std::uint16_t fallback = 47772;
  if (!text) return fallback;
  std::string_view s = core_wasm::text::trim_white_space(*text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535 || value < 1024) return fallback;
  return static_cast<std::uint16_t>(value);
}

void update_bundle_task(const std::shared_ptr<DesktopHost>& host, const std::shared_ptr<Shared>& shared) {
  (void)bundle_status(*shared);
  // At the program's end the check gave its requests up: nothing to show.
  if (shared->quitting.load()) return;
  host->reload_renderer("update_bundle");
}

// ---------------------------------------------------------------- the host operations

void DesktopHost::emit_render(const Json& message) {
  if (message.is_object() && message.value("type", Json()) == "boot" && !shared_->boot_animation_on.load()) return;
  if (auto sent = app_->emit_to("player", "bx:render", message); !sent)
    bx_player::log::debug(log_target, "render: " + sent.error());
}

void DesktopHost::reload_renderer(const std::string& reason) {
  renderer_live_slots(*shared_, reason);
  reload_player_views(*app_, *shared_);
}

void DesktopHost::update_bundle(const Json& /*bundle*/) {
  // The check asks the service for the bundle itself; the runtime's hint is not needed.
  auto host = std::make_shared<DesktopHost>(app_, shared_);
  shared_->spawn_long([host, shared = shared_] { update_bundle_task(host, shared); });
}

void DesktopHost::renderer_failed(const std::string& reason) {
  renderer_failed_slots(*shared_, reason);
  reload_player_views(*app_, *shared_);
}

void DesktopHost::play_sound(const rt::SoundRequest& request) {
  rt::SoundRequest scaled = request;
  if ((request.action == "play" || request.action == "volume") && request.args.is_object()) {
    if (auto v = request.args.find("volume"); v != request.args.end() && v->is_number()) {
      const float level = static_cast<float>(shared_->master_level.load()) / 1000.0f;
      scaled.args["volume"] = v->get<float>() * level;
    }
  }
  if (shared_->audio) shared_->audio(scaled);
  else
    bx_player::log::debug(log_target, "sound: no audio output for " + bx_player::runtime::log_safe(request.action));
}

void DesktopHost::pairing_phase(const Json& phase) { brastelline_desktop::pairing_phase(app_, shared_, phase); }

std::string DesktopHost::asset_url(const std::string& key) {
  return std::string(asset_origin) + "/a/" + bx_player::api::percent_encode(key);
}

rt::RenderCaps DesktopHost::render_caps() { return shared_->facts(); }

Json device_facts_json(const DeviceFacts& facts) {
  Json out = Json::object();
  out["platform"] = facts.platform;
  out["app_version"] = facts.app_version;
  out["user_agent"] = facts.user_agent;
  out["screen"] = Json{{"w", facts.screen_w}, {"h", facts.screen_h}};
  if (facts.model) out["model"] = *facts.model;
  if (facts.os) out["os"] = *facts.os;
  if (facts.arch) out["arch"] = *facts.arch;
  if (facts.reboot_required) out["reboot_required"] = *facts.reboot_required;
  if (!facts.renderer.is_null()) out["renderer"] = facts.renderer;
  return out;
}

std::optional<Json> DesktopHost::device_facts() { return device_facts_json(shared_->facts()); }

std::optional<std::string> DesktopHost::server_environment() {
  auto config = shared_->store->config();
  auto environment = config.environment ? *config.environment : bx_player::store::server_kind(config.server_url);
  return std::string(bx_player::store::environment_text(environment));
}

bool DesktopHost::start_channel_test(const Json& args, std::shared_ptr<rt::ReportSink> sink) {
  auto read = bx_player::channel_test::ChannelTestArgs::from_command(Json{{"args", args}});
  if (!read || !shared_->chtests) return false;
  return shared_->chtests->start(*read, std::move(sink));
}
void DesktopHost::end_channel_test(const std::optional<std::string>& test_id) {
  if (shared_->chtests) shared_->chtests->end(test_id);
}
bool DesktopHost::start_monitor(const Json& args, std::shared_ptr<rt::ReportSink> sink) {
  auto read = bx_player::monitor::MonitorArgs::from_command(Json{{"args", args}});
  if (!read || !shared_->monitors) return false;
  return shared_->monitors->start(*read, std::move(sink));
}
void DesktopHost::end_monitor(const std::optional<std::string>& monitor_id) {
  if (shared_->monitors) shared_->monitors->end(monitor_id);
}

bool DesktopHost::calibrate(const Json& /*args*/) {
  App app = app_;
  std::shared_ptr<Shared> shared = shared_;
  return app_->run_on_main([app, shared] {
    shared->setup_opened_by_link.store(false);
    show_setup_window(*app, *shared);
    (void)app->emit_to("setup", "bx-calibrate", nullptr);
  });
}

std::shared_ptr<bx_player::settings::PlayerSettings> DesktopHost::settings() { return shared_->settings; }

rt::CommandOutcome DesktopHost::run_remote_command(const std::string& kind, const Json& command) {
  return device_command(app_, shared_, kind, command);
}

std::shared_ptr<bx_player::print::PrintSystem> DesktopHost::print_system() {
  return std::make_shared<bx_player::print::cups::CupsPrintSystem>();
}

rt::ExtensionOffer DesktopHost::extension_origin() {
  // Media capture is offered only once the player view decides it per widget.
  const bool handled = widgets::media_handled();
  return rt::shell_action(std::string(extension_origin_text), handled, handled);
}

void DesktopHost::widget_view(const Json& request) {
  std::lock_guard lock(shared_->widget_grants_mutex);
  shared_->widget_grants = request;
}

rt::LiveLineCaps DesktopHost::live_line_caps() { return rt::LiveLineCaps{{0, 1, 2}}; }

std::uint16_t DesktopHost::sensor_port() { return sensor_port_from_env(env("BX_SENSOR_PORT")); }

unsigned DesktopHost::zone_budget() {
  auto text = env("BX_ZONES");
  return rt::zone_budget_from(text ? std::optional<std::string_view>(*text) : std::nullopt,
                              std::thread::hardware_concurrency());
}

void DesktopHost::build_views(const Json& layout) { brastelline_desktop::build_views(*app_, *shared_, layout); }

void DesktopHost::zones_message(const std::optional<std::string>& zone, const Json& msg) {
  if (!app_->webview_exists("player-zones")) return;
  (void)app_->emit_to("player-zones", "bx:zones", bx_player::zones::zone_message_payload(zone, msg));
}

bool DesktopHost::booth_ok() { return shared_->start_bundle() == BundleState::Renderer; }

void DesktopHost::booth_sync(const Json& state) {
  if (!shared_->booth) return;
  // Only a player showing the renderer draws a booth; any other takes its end alone.
  if (!state.is_null() && shared_->start_bundle() != BundleState::Renderer) return;
  shared_->booth->sync(state.is_null() ? std::nullopt : std::optional<Json>(state));
}

void DesktopHost::booth_close() {
  if (shared_->booth) shared_->booth->sync(std::nullopt);
}

void DesktopHost::booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) {
  if (!shared_->booth) return;
  shared_->booth->send_picture(layer, seq, bytes ? std::string_view(*bytes) : std::string_view());
}

}  // namespace brastelline_desktop
