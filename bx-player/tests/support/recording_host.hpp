#pragma once
// A host for tests: records every call the runtime makes as one JSON object
// {"op": name, ...arguments} in call order, and answers with values a test
// may set beforehand.

#include <mutex>
#include <string>
#include <vector>

#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/host.hpp"

namespace bx_player::testing {

class RecordingHost : public runtime::PlayerHost {
 public:
  using Json = core_wasm::Json;

  static runtime::RenderCaps default_caps();
  // ---- answers (set before the runtime runs, or under answers_lock())
  struct Answers {
    runtime::RenderCaps caps = default_caps();
    std::optional<std::string> environment = "production";
    bool channel_test_taken = true;
    bool monitor_taken = true;
    bool camera_blocked = false;
    bool calibrate_taken = true;
    std::shared_ptr<settings::PlayerSettings> settings;
    runtime::CommandOutcome outcome{runtime::CommandOutcome::Reply{"Done.", true}};
    bool offer_taken = false;
    std::shared_ptr<print::PrintSystem> print_system;
    runtime::LiveLineCaps live_caps{};
    std::uint16_t sensor_port = 47772;
    bool sensor_endpoint_allowed = true;
    unsigned zone_budget = 4;
    bool booth_ok = false;
    // The shell decides widgets' camera and microphone requests itself.
    bool ext_media = false;
  };
  Answers answers;

  // ---- what was asked
  std::vector<Json> calls() const;
  // The calls of one operation, in order.
  std::vector<Json> calls(std::string_view op) const;
  // The names of the operations called, in order.
  std::vector<std::string> ops() const;
  std::vector<Json> rendered() const;
  std::vector<std::string> ended_tests() const;
  std::vector<std::string> ended_monitors() const;
  void clear();

  // ---- the operations
  void emit_render(const Json& message) override;
  void reload_renderer(const std::string& reason) override;
  void update_bundle(const Json& bundle) override;
  void renderer_failed(const std::string& reason) override;
  std::optional<runtime::PlanesReport> planes_report(const Json& message) override;
  void play_sound(const runtime::SoundRequest& r) override;
  void pairing_phase(const Json& phase) override;
  std::string asset_url(const std::string& key) override;
  runtime::RenderCaps render_caps() override;
  std::optional<std::string> server_environment() override;
  std::optional<Json> health() override;
  std::optional<Json> firmware() override;
  std::optional<Json> bluetooth() override;
  std::optional<Json> cast_media() override;
  std::optional<std::pair<std::string, Json>> health_override() override;
  std::optional<Json> device_facts() override;
  bool start_channel_test(const Json& args, std::shared_ptr<runtime::ReportSink> sink) override;
  void end_channel_test(const std::optional<std::string>& id) override;
  bool start_monitor(const Json& args, std::shared_ptr<runtime::ReportSink> sink) override;
  void end_monitor(const std::optional<std::string>& id) override;
  bool camera_blocked() override;
  bool camera_paused() override;
  bool camera_after_picture() override;
  bool calibrate(const Json& args) override;
  std::shared_ptr<settings::PlayerSettings> settings() override;
  runtime::CommandOutcome run_remote_command(const std::string& kind, const Json& command) override;
  bool offer_command(const Json& command) override;
  std::shared_ptr<print::PrintSystem> print_system() override;
  runtime::PrinterScan printer_scan() override;
  runtime::ExtensionOffer extension_origin() override;
  void widget_view(const Json& request) override;
  runtime::LiveLineCaps live_line_caps() override;
  void set_live_line(const Json& line) override;
  std::uint16_t sensor_port() override;
  bool sensor_endpoint_allowed() override;
  unsigned zone_budget() override;
  void build_views(const Json& layout) override;
  void zones_message(const std::optional<std::string>& zone, const Json& msg) override;
  bool booth_ok() override;
  void booth_sync(const Json& state) override;
  void booth_close() override;
  void booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) override;

 private:
  void record(Json call);
  std::optional<Json> none(const char* op);
  std::vector<Json> pluck(std::string_view op, const char* field) const;
  std::vector<std::string> texts(std::string_view op, const char* field) const;
  mutable std::mutex mutex_;
  std::vector<Json> calls_;
};

// Collects the events tasks send, through a channel of its own.
class EventLog {
 public:
  EventLog();
  runtime::EventSender sink() const;
  // Every event sent so far, in order.
  std::vector<runtime::RuntimeEvent> events();
  void clear();

 private:
  std::mutex mutex_;
  runtime::EventSender sender_;
  std::optional<runtime::EventReceiver> receiver_;
  std::vector<runtime::RuntimeEvent> events_;
};

}  // namespace bx_player::testing
