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

  static runtime::RenderCaps default_caps() {
    runtime::RenderCaps caps;
    caps.renderer = Json::object();
    caps.platform = "linux";
    caps.app_version = "0.4.18";
    caps.user_agent = "BrastellineDesktop/0.4.18";
    return caps;
  }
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
  std::vector<Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls of one operation, in order.
  std::vector<Json> calls(std::string_view op) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& c : calls_)
      if (c["op"] == op) out.push_back(c);
    return out;
  }
  // The names of the operations called, in order.
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c["op"].get<std::string>());
    return out;
  }
  std::vector<Json> rendered() const { return pluck("emit_render", "message"); }
  std::vector<std::string> ended_tests() const { return texts("end_channel_test", "test_id"); }
  std::vector<std::string> ended_monitors() const { return texts("end_monitor", "monitor_id"); }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // ---- the operations
  void emit_render(const Json& message) override { record({{"op", "emit_render"}, {"message", message}}); }
  void reload_renderer(const std::string& reason) override {
    record({{"op", "reload_renderer"}, {"reason", reason}});
  }
  void update_bundle(const Json& bundle) override { record({{"op", "update_bundle"}, {"bundle", bundle}}); }
  void renderer_failed(const std::string& reason) override {
    record({{"op", "renderer_failed"}, {"reason", reason}});
  }
  std::optional<runtime::PlanesReport> planes_report(const Json& message) override {
    record({{"op", "planes_report"}, {"message", message}});
    return std::nullopt;
  }
  void play_sound(const runtime::SoundRequest& r) override {
    record({{"op", "play_sound"}, {"action", r.action}, {"id", r.id}, {"args", r.args}});
  }
  void pairing_phase(const Json& phase) override { record({{"op", "pairing_phase"}, {"phase", phase}}); }
  std::string asset_url(const std::string& key) override {
    record({{"op", "asset_url"}, {"key", key}});
    return "http://bx-asset.localhost/a/" + key;
  }
  runtime::RenderCaps render_caps() override {
    record({{"op", "render_caps"}});
    return answers.caps;
  }
  std::optional<std::string> server_environment() override {
    record({{"op", "server_environment"}});
    return answers.environment;
  }
  std::optional<Json> health() override { return none("health"); }
  std::optional<Json> firmware() override { return none("firmware"); }
  std::optional<Json> bluetooth() override { return none("bluetooth"); }
  std::optional<Json> cast_media() override { return none("cast_media"); }
  std::optional<std::pair<std::string, Json>> health_override() override {
    record({{"op", "health_override"}});
    return std::nullopt;
  }
  std::optional<Json> device_facts() override { return none("device_facts"); }
  bool start_channel_test(const Json& args, std::shared_ptr<runtime::ReportSink> sink) override {
    record({{"op", "start_channel_test"}, {"args", args}, {"sink", sink != nullptr}});
    return answers.channel_test_taken;
  }
  void end_channel_test(const std::optional<std::string>& id) override {
    record({{"op", "end_channel_test"}, {"test_id", id ? Json(*id) : Json(nullptr)}});
  }
  bool start_monitor(const Json& args, std::shared_ptr<runtime::ReportSink> sink) override {
    record({{"op", "start_monitor"}, {"args", args}, {"sink", sink != nullptr}});
    return answers.monitor_taken;
  }
  void end_monitor(const std::optional<std::string>& id) override {
    record({{"op", "end_monitor"}, {"monitor_id", id ? Json(*id) : Json(nullptr)}});
  }
  bool camera_blocked() override {
    record({{"op", "camera_blocked"}});
    return answers.camera_blocked;
  }
  bool camera_paused() override {
    record({{"op", "camera_paused"}});
    return false;
  }
  bool camera_after_picture() override {
    record({{"op", "camera_after_picture"}});
    return false;
  }
  bool calibrate(const Json& args) override {
    record({{"op", "calibrate"}, {"args", args}});
    return answers.calibrate_taken;
  }
  std::shared_ptr<settings::PlayerSettings> settings() override {
    record({{"op", "settings"}});
    return answers.settings;
  }
  runtime::CommandOutcome run_remote_command(const std::string& kind, const Json& command) override {
    record({{"op", "run_remote_command"}, {"kind", kind}, {"command", command}});
    return answers.outcome;
  }
  bool offer_command(const Json& command) override {
    record({{"op", "offer_command"}, {"command", command}});
    return answers.offer_taken;
  }
  std::shared_ptr<print::PrintSystem> print_system() override {
    record({{"op", "print_system"}});
    return answers.print_system;
  }
  runtime::PrinterScan printer_scan() override {
    record({{"op", "printer_scan"}});
    return {};
  }
  runtime::ExtensionOffer extension_origin() override {
    record({{"op", "extension_origin"}});
    return runtime::shell_action("http://bx-ext.localhost", answers.ext_media, answers.ext_media);
  }
  void widget_view(const Json& request) override { record({{"op", "widget_view"}, {"request", request}}); }
  runtime::LiveLineCaps live_line_caps() override {
    record({{"op", "live_line_caps"}});
    return answers.live_caps;
  }
  void set_live_line(const Json& line) override { record({{"op", "set_live_line"}, {"line", line}}); }
  std::uint16_t sensor_port() override {
    record({{"op", "sensor_port"}});
    return answers.sensor_port;
  }
  bool sensor_endpoint_allowed() override {
    record({{"op", "sensor_endpoint_allowed"}});
    return answers.sensor_endpoint_allowed;
  }
  unsigned zone_budget() override {
    record({{"op", "zone_budget"}});
    return answers.zone_budget;
  }
  void build_views(const Json& layout) override { record({{"op", "build_views"}, {"layout", layout}}); }
  void zones_message(const std::optional<std::string>& zone, const Json& msg) override {
    record({{"op", "zones_message"}, {"zone", zone ? Json(*zone) : Json(nullptr)}, {"msg", msg}});
  }
  bool booth_ok() override {
    record({{"op", "booth_ok"}});
    return answers.booth_ok;
  }
  void booth_sync(const Json& state) override { record({{"op", "booth_sync"}, {"state", state}}); }
  void booth_close() override { record({{"op", "booth_close"}}); }
  void booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) override {
    record({{"op", "booth_picture"}, {"layer", layer}, {"seq", seq}, {"bytes", bytes ? bytes->size() : 0}});
  }

 private:
  void record(Json call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::optional<Json> none(const char* op) {
    record({{"op", op}});
    return std::nullopt;
  }
  std::vector<Json> pluck(std::string_view op, const char* field) const {
    std::vector<Json> out;
    for (const auto& c : calls(op)) out.push_back(c[field]);
    return out;
  }
  std::vector<std::string> texts(std::string_view op, const char* field) const {
    std::vector<std::string> out;
    for (const auto& c : calls(op)) out.push_back(c[field].is_string() ? c[field].get<std::string>() : "");
    return out;
  }
  mutable std::mutex mutex_;
  std::vector<Json> calls_;
};

// Collects the events tasks send, through a channel of its own.
class EventLog {
 public:
  EventLog() {
    auto [sender, receiver] = runtime::event_channel();
    sender_ = std::move(sender);
    receiver_.emplace(std::move(receiver));
  }
  runtime::EventSender sink() const { return sender_; }
  // Every event sent so far, in order.
  std::vector<runtime::RuntimeEvent> events() {
    std::lock_guard lock(mutex_);
    while (auto e = receiver_->try_take()) events_.push_back(std::move(*e));
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    while (receiver_->try_take()) {
    }
    events_.clear();
  }

 private:
  std::mutex mutex_;
  runtime::EventSender sender_;
  std::optional<runtime::EventReceiver> receiver_;
  std::vector<runtime::RuntimeEvent> events_;
};

}  // namespace bx_player::testing
