/*
 * Answers the runtime's calls on its surroundings with fixed values, so the host adds next to
 * nothing to a measured time. Calls go one way: the runtime calls in, and no method calls back,
 * starts a thread or keeps an argument. The only state is two public members, a counter that
 * emit_render raises and a prefix that asset_url reads. Neither is guarded by a lock, so set the
 * prefix before the host is handed to a running loop.
 */
#pragma once
// A player host for the runtime benchmarks: it does nothing and answers the
// defaults, so that a benchmark measures the runtime alone.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bx_player/loop/host.hpp"

namespace bx_bench {

using bx_player::runtime::PlayerHost;
using namespace bx_player::runtime;
using core_wasm::Json;

class QuietHost final : public PlayerHost {
 public:
  // Not atomic: read it on the thread that calls emit_render, or after that thread has been
  // joined.
  std::size_t rendered = 0;  // page messages sent
  std::string asset_prefix;   // put before an asset key to make its URL
  void emit_render(const Json&) override { ++rendered; }
  void reload_renderer(const std::string&) override {}
  void update_bundle(const Json&) override {}
  void renderer_failed(const std::string&) override {}
  void play_sound(const SoundRequest&) override {}
  void pairing_phase(const Json&) override {}
  // A plain join that adds no separator and escapes nothing: prefix "media/" and key "a.png" give
  // "media/a.png", while "media" would give "mediaa.png".
  std::string asset_url(const std::string& key) override { return asset_prefix + key; }
  RenderCaps render_caps() override { return {}; }
  std::optional<std::string> server_environment() override { return "production"; }
  // The sink is neither kept nor called, so no report ever arrives through it; start_monitor does
  // the same.
  bool start_channel_test(const Json&, std::shared_ptr<ReportSink>) override { return false; }
  void end_channel_test(const std::optional<std::string>&) override {}
  bool start_monitor(const Json&, std::shared_ptr<ReportSink>) override { return false; }
  void end_monitor(const std::optional<std::string>&) override {}
  bool calibrate(const Json&) override { return false; }
  // Null, as in print_system, so code run against this host must test the pointer before using it.
  std::shared_ptr<bx_player::settings::PlayerSettings> settings() override { return nullptr; }
  CommandOutcome run_remote_command(const std::string&, const Json&) override { return {}; }
  std::shared_ptr<bx_player::print::PrintSystem> print_system() override { return nullptr; }
  ExtensionOffer extension_origin() override { return shell_action("http://bx-ext.localhost", false, false); }
  void widget_view(const Json&) override {}
  LiveLineCaps live_line_caps() override { return {}; }
  std::uint16_t sensor_port() override { return 47772; }
  // A constant, so the figure does not vary with the machine that runs the benchmark.
  unsigned zone_budget() override { return 4; }
  void build_views(const Json&) override {}
  void zones_message(const std::optional<std::string>&, const Json&) override {}
  bool booth_ok() override { return false; }
  void booth_sync(const Json&) override {}
  void booth_close() override {}
  std::optional<PlanesReport> planes_report(const Json&) override { return std::nullopt; }
  std::optional<Json> health() override { return std::nullopt; }
  std::optional<Json> firmware() override { return std::nullopt; }
  std::optional<Json> bluetooth() override { return std::nullopt; }
  std::optional<Json> cast_media() override { return std::nullopt; }
  std::optional<std::pair<std::string, Json>> health_override() override { return std::nullopt; }
  std::optional<Json> device_facts() override { return std::nullopt; }
  bool camera_blocked() override { return false; }
  bool camera_paused() override { return false; }
  bool camera_after_picture() override { return false; }
  bool offer_command(const Json&) override { return false; }
  PrinterScan printer_scan() override { return {}; }
  void set_live_line(const Json&) override {}
  // The one yes/no answer here that is true.
  bool sensor_endpoint_allowed() override { return true; }
  void booth_picture(std::uint8_t, std::uint32_t, std::shared_ptr<const std::string>) override {}
};

}  // namespace bx_bench
