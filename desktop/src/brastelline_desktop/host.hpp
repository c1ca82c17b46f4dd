#pragma once
// The player start and the desktop host object: how the shell boots the
// player runtime for a bundle state, and how it answers the runtime's
// requests (PlayerHost) on the desktop.

#include <memory>
#include <optional>
#include <string>

#include "brastelline_desktop/platform/platform.hpp"
#include "brastelline_desktop/shared.hpp"
#include "bx_player/runtime/host.hpp"

namespace brastelline_desktop {

using App = std::shared_ptr<platform::Platform>;

inline constexpr std::string_view asset_origin = "http://bx-asset.localhost";
inline constexpr std::string_view extension_origin_text = "http://bx-ext.localhost";

// Starts or re-targets the player for a bundle state: Renderer boots the
// runtime (once) and opens the renderer page, Legacy stops the runtime and
// opens the player bundle's page; every state closes the setup window.
void start_player(const App& app, const std::shared_ptr<Shared>& shared, BundleState state);

// BX_SENSOR_PORT as a decimal port of 1024 or more ("+" allowed, white space
// cut), else 47772.
std::uint16_t sensor_port_from_env(std::optional<std::string_view> text);

class DesktopHost : public bx_player::runtime::PlayerHost {
 public:
  DesktopHost(App app, std::shared_ptr<Shared> shared) : app_(std::move(app)), shared_(std::move(shared)) {}

  void emit_render(const Json& message) override;
  // A new renderer goes live: the pending renderer is promoted and the views reload.
  void reload_renderer(const std::string& reason) override;
  void update_bundle(const Json& bundle) override;
  void renderer_failed(const std::string& reason) override;

  void play_sound(const bx_player::runtime::SoundRequest& request) override;
  void pairing_phase(const Json& phase) override;
  std::string asset_url(const std::string& key) override;

  bx_player::runtime::RenderCaps render_caps() override;
  std::optional<std::string> server_environment() override;

  bool start_channel_test(const Json& args, std::shared_ptr<bx_player::runtime::ReportSink> sink) override;
  void end_channel_test(const std::optional<std::string>& test_id) override;
  bool start_monitor(const Json& args, std::shared_ptr<bx_player::runtime::ReportSink> sink) override;
  void end_monitor(const std::optional<std::string>& monitor_id) override;

  bool calibrate(const Json& args) override;
  std::shared_ptr<bx_player::settings::PlayerSettings> settings() override;
  bx_player::runtime::CommandOutcome run_remote_command(const std::string& kind, const Json& command) override;
  std::shared_ptr<bx_player::print::PrintSystem> print_system() override;

  bx_player::runtime::ExtensionOffer extension_origin() override;
  void widget_view(const Json& request) override;
  bx_player::runtime::LiveLineCaps live_line_caps() override;
  std::uint16_t sensor_port() override;
  bool sensor_endpoint_allowed() override { return true; }
  unsigned zone_budget() override;
  void build_views(const Json& layout) override;
  void zones_message(const std::optional<std::string>& zone, const Json& msg) override;
  bool booth_ok() override;
  void booth_sync(const Json& state) override;
  void booth_close() override;
  void booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) override;

 private:
  App app_;
  std::shared_ptr<Shared> shared_;
};

// The bundle update the runtime asked for: the bundle check, then going live.
void update_bundle_task(const std::shared_ptr<DesktopHost>& host, const std::shared_ptr<Shared>& shared);

}  // namespace brastelline_desktop
