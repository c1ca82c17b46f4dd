#pragma once
// PlayerHost: how the runtime asks the program hosting it (the desktop shell)
// to act: show things in its windows and web views, play sounds, update or
// roll back the renderer, run device-level commands, open and end the channel
// test and the live monitor, and answer questions about the machine.
//
// Every operation is synchronous, returns promptly and may be called from any
// thread (the main loop, request tasks, blocking workers); a host guards its
// own state and never calls back into the runtime synchronously: news for the
// runtime goes back as a RuntimeEvent. A host gives every operation, saying
// in its own override when it has nothing to do for one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/loop/render_caps.hpp"
#include "bx_player/loop/sound.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::settings {
class PlayerSettings;
}
namespace bx_player::print {
class PrintSystem;
}

namespace bx_player::runtime {

using core_wasm::Json;

// The callable the runtime hands the host with each channel-test or monitor
// start; each call becomes a report to the service. Callable any number of
// times, from any thread.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void operator()(const std::string& status, const std::optional<std::string>& reason,
                          const std::optional<std::string>& detail, const std::optional<Json>& stats) const = 0;
};

// What the host answers for a device-level command.
struct CommandOutcome {
  // The host did what it could; the sentence says what happened.
  struct Reply {
    std::string text;
    bool ok = false;
  };
  // The host produced a file (a screenshot, the logs) for the service; the
  // sentence is reported after a good upload.
  struct Upload {
    std::string content_type;
    std::string body;  // bytes
    std::string text;
  };
  // The host does not carry this kind out.
  struct Unsupported {};
  std::variant<Reply, Upload, Unsupported> value = Unsupported{};
};

// The origin of extension content in the player's pages and what it may use:
// "network" always, "camera" and "microphone" when the host allows media capture.
struct ExtensionOffer {
  std::string origin;
  std::vector<std::string> capabilities;
};
// The extension offer for an origin: "network", then "camera" and "microphone" as allowed.
ExtensionOffer shell_action(std::string origin, bool camera, bool microphone);
// The same offer, by the name the desktop's extension origin answer uses.
inline ExtensionOffer extension_offer(std::string origin, bool camera, bool microphone) {
  return shell_action(std::move(origin), camera, microphone);
}

// The printers the host found (two texts each) and whether it is still looking.
struct PrinterScan {
  std::vector<std::pair<std::string, std::string>> found;
  bool scanning = false;
};

// Live media lines: byte 0 bit 0 says the host plays live lines itself; byte 1
// bit 0 says byte 2, the host's quality tier, is given.
struct LiveLineCaps {
  std::array<std::uint8_t, 3> bytes{0, 1, 2};
  bool plays_lines() const { return (bytes[0] & 1) != 0; }
  std::optional<std::uint8_t> tier() const { return (bytes[1] & 1) ? std::optional(bytes[2]) : std::nullopt; }
};

// A renderer "planes" message's answer: warnings, web planes, video planes.
struct PlanesReport {
  std::vector<std::string> warnings;
  std::uint32_t web_planes = 0;
  std::uint32_t video_planes = 0;
};

class PlayerHost {
 public:
  virtual ~PlayerHost() = default;

  // ---- the renderer page
  // Delivers a message to the renderer page, in order (bx:render).
  virtual void emit_render(const Json& message) = 0;
  // Loads the renderer page again ("daily", "command", ...), a renderer bundle
  // that waits to go live taking over first.
  virtual void reload_renderer(const std::string& reason) = 0;
  // Starts installing a renderer bundle (null: the bundle the service offers); returns at once.
  virtual void update_bundle(const Json& bundle) = 0;
  // Falls back to the stock renderer or the previous bundle, and reloads.
  virtual void renderer_failed(const std::string& reason) = 0;
  // Answers a renderer "planes" message; none when the host has no native planes.
  virtual std::optional<PlanesReport> planes_report(const Json& message) = 0;

  // ---- sound, pairing, assets
  // Carries sound requests out in order.
  virtual void play_sound(const SoundRequest& request) = 0;
  // Shows the pairing or setup state of the link phase record.
  virtual void pairing_phase(const Json& phase) = 0;
  // The URL under which the host serves a cached asset to the pages.
  virtual std::string asset_url(const std::string& key) = 0;

  // ---- the machine
  // The host's capabilities record.
  virtual RenderCaps render_caps() = 0;
  // The server environment the player is paired with: "production", "dev" or "local".
  virtual std::optional<std::string> server_environment() = 0;
  // Sections of the health report; none leaves the section out.
  virtual std::optional<Json> health() = 0;
  virtual std::optional<Json> firmware() = 0;
  virtual std::optional<Json> bluetooth() = 0;
  virtual std::optional<Json> cast_media() = 0;
  // One value of the health report that the host replaces: (key, value).
  virtual std::optional<std::pair<std::string, Json>> health_override() = 0;
  virtual std::optional<Json> device_facts() = 0;

  // ---- channel test and live monitor
  // True when the host took the request; it then reports through the sink.
  virtual bool start_channel_test(const Json& args, std::shared_ptr<ReportSink> sink) = 0;
  // Ends the channel test (none: whichever runs); no further reports for it.
  virtual void end_channel_test(const std::optional<std::string>& test_id) = 0;
  virtual bool start_monitor(const Json& args, std::shared_ptr<ReportSink> sink) = 0;
  virtual void end_monitor(const std::optional<std::string>& monitor_id) = 0;

  // ---- camera
  // True forbids the camera altogether.
  virtual bool camera_blocked() = 0;
  // True while the host holds the camera back for a while.
  virtual bool camera_paused() = 0;
  // True when the camera threads wait for the renderer's first picture.
  virtual bool camera_after_picture() = 0;
  // Opens the host's calibration view; false when it has none.
  virtual bool calibrate(const Json& args) = 0;

  // ---- settings and commands
  // The shared device settings handle, or none.
  virtual std::shared_ptr<settings::PlayerSettings> settings() = 0;
  // Carries out a device-level cloud command (may block: called on a blocking worker).
  virtual CommandOutcome run_remote_command(const std::string& kind, const Json& command) = 0;
  // Offers a command the runtime does not carry out itself; true when the host takes it.
  virtual bool offer_command(const Json& command) = 0;

  // ---- print station
  // The print back end, or none (no print station).
  virtual std::shared_ptr<print::PrintSystem> print_system() = 0;
  virtual PrinterScan printer_scan() = 0;

  // ---- extensions and widgets
  virtual ExtensionOffer extension_origin() = 0;
  // Sets up the widget views of the stage's page extensions.
  virtual void widget_view(const Json& request) = 0;

  // ---- live media lines
  virtual LiveLineCaps live_line_caps() = 0;
  // Plays that live line from now on; an empty record stops it.
  virtual void set_live_line(const Json& line) = 0;

  // ---- local sensor endpoint
  virtual std::uint16_t sensor_port() = 0;
  // Consulted before the local sensor endpoint starts.
  virtual bool sensor_endpoint_allowed() = 0;

  // ---- zones
  // The most zone views the host runs at once (at most 6).
  virtual unsigned zone_budget() = 0;
  // Makes the zone views of a layout.
  virtual void build_views(const Json& layout) = 0;
  // A message to one zone's page, or to every zone (none); callable from any thread.
  virtual void zones_message(const std::optional<std::string>& zone, const Json& msg) = 0;

  // ---- photo booth
  // Whether the booth may run (a renderer bundle of the bundle store is in place).
  virtual bool booth_ok() = 0;
  // Shows, updates or hides (null) the booth view.
  virtual void booth_sync(const Json& state) = 0;
  virtual void booth_close() = 0;
  // One picture for the booth page's attached channel: layer, sequence, bytes.
  virtual void booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) = 0;
};

// The zone budget from BX_ZONES: the trimmed text as an unsigned decimal
// number (a leading "+" allowed), at most 6; when unset or not such a number,
// 2 below four processors, else 4 (4 also when the count is unknown, 0).
unsigned zone_budget_from(std::optional<std::string_view> env, unsigned processors);
// The sensor endpoint port from BX_SENSOR_PORT: a valid port (1-65535), else 47772.
std::uint16_t sensor_port_from(std::optional<std::string_view> env);

// Whether the camera may be used at all: not when the host blocks it or the
// device setting "camera" is "off".
bool camera_allowed(PlayerHost& host);

}  // namespace bx_player::runtime
