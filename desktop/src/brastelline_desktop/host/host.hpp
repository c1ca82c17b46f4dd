#pragma once
// The player start and the desktop host object: how the shell boots the
// player runtime for a bundle state, and how it answers the runtime's
// requests (PlayerHost) on the desktop.

#include <memory>
#include <optional>
#include <string>

#include "brastelline_desktop/platform/platform.hpp"
#include "brastelline_desktop/host/shared.hpp"
#include "bx_player/loop/host.hpp"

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

// The shell's device facts as JSON: "platform", "app_version", "user_agent" and
// "screen" {"w", "h"} always; "model", "os", "arch", "reboot_required" and
// "renderer" when known.
core_wasm::Json device_facts_json(const DeviceFacts& facts);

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
  // The desktop adds no sections of its own to the health report: the runtime's values stand.
  std::optional<Json> health() override { return std::nullopt; }
  std::optional<Json> firmware() override { return std::nullopt; }
  std::optional<Json> bluetooth() override { return std::nullopt; }
  std::optional<Json> cast_media() override { return std::nullopt; }
  std::optional<std::pair<std::string, Json>> health_override() override { return std::nullopt; }
  // A copy of the shell's device facts, taken under their lock (see device_facts_json).
  std::optional<Json> device_facts() override;
  // The desktop offers no native video planes: the renderer page plays every video itself.
  std::optional<bx_player::runtime::PlanesReport> planes_report(const Json&) override { return std::nullopt; }

  bool start_channel_test(const Json& args, std::shared_ptr<bx_player::runtime::ReportSink> sink) override;
  void end_channel_test(const std::optional<std::string>& test_id) override;
  bool start_monitor(const Json& args, std::shared_ptr<bx_player::runtime::ReportSink> sink) override;
  void end_monitor(const std::optional<std::string>& monitor_id) override;

  // The desktop never holds the camera back itself: only the "camera" setting forbids it.
  bool camera_blocked() override { return false; }
  bool camera_paused() override { return false; }
  // The desktop's camera threads do not wait for the renderer's first picture.
  bool camera_after_picture() override { return false; }
  bool calibrate(const Json& args) override;
  std::shared_ptr<bx_player::settings::PlayerSettings> settings() override;
  bx_player::runtime::CommandOutcome run_remote_command(const std::string& kind, const Json& command) override;
  // The desktop takes no service command beyond the device commands: the runtime logs it as not supported here.
  bool offer_command(const Json&) override { return false; }
  std::shared_ptr<bx_player::print::PrintSystem> print_system() override;
  // The print back end finds the printers itself: the desktop adds none and never scans.
  bx_player::runtime::PrinterScan printer_scan() override { return {}; }

  bx_player::runtime::ExtensionOffer extension_origin() override;
  void widget_view(const Json& request) override;
  bx_player::runtime::LiveLineCaps live_line_caps() override;
  // Live lines play in the renderer page: the caps {0,1,2} say the desktop plays none itself.
  void set_live_line(const Json&) override {}
  std::uint16_t sensor_port() override;
  // The desktop always lets the runtime run its local sensor endpoint.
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
