/*
 * Stands in for the player's host and keeps a log of what the runtime asks of it. Each host call
 * is stored by record() as a JSON object whose "op" is the method's name, next to its arguments;
 * calls that need a reply then return a value from answers or a fixed one. Tests read the log back
 * through calls(), ops() and the filters built on them. EventLog does the same for the other
 * direction, collecting the events that are sent into its channel.
 */
#include "support/recording_host.hpp"

namespace bx_player::testing {

using core_wasm::Json;

runtime::RenderCaps RecordingHost::default_caps() {
  runtime::RenderCaps caps;
  // An empty object, not null, so the field has the shape of a renderer description without any
  // entries.
  caps.renderer = Json::object();
  caps.platform = "linux";
  caps.app_version = "0.4.18";
  caps.user_agent = "BrastellineDesktop/0.4.18";
  return caps;
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<Json> RecordingHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Keeps the order of the calls. It reads "op" from each entry, so whatever is passed to record()
// must have that key.
std::vector<Json> RecordingHost::calls(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& c : calls_)
    if (c["op"] == op) out.push_back(c);
  return out;
}

std::vector<std::string> RecordingHost::ops() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c["op"].get<std::string>());
  return out;
}

std::vector<Json> RecordingHost::rendered() const { return pluck("emit_render", "message"); }
// A call that ended without an id still counts here, as an empty text.
std::vector<std::string> RecordingHost::ended_tests() const { return texts("end_channel_test", "test_id"); }
std::vector<std::string> RecordingHost::ended_monitors() const { return texts("end_monitor", "monitor_id"); }

// Forgets the calls so far but leaves answers as they are, so a test can set up, clear and then
// check one step.
void RecordingHost::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingHost::emit_render(const Json& message) { record({{"op", "emit_render"}, {"message", message}}); }

void RecordingHost::reload_renderer(const std::string& reason) {
  record({{"op", "reload_renderer"}, {"reason", reason}});
}

void RecordingHost::update_bundle(const Json& bundle) { record({{"op", "update_bundle"}, {"bundle", bundle}}); }

void RecordingHost::renderer_failed(const std::string& reason) {
  record({{"op", "renderer_failed"}, {"reason", reason}});
}

std::optional<runtime::PlanesReport> RecordingHost::planes_report(const Json& message) {
  record({{"op", "planes_report"}, {"message", message}});
  // The question is logged, but the reply is always none.
  return std::nullopt;
}

void RecordingHost::play_sound(const runtime::SoundRequest& r) {
  record({{"op", "play_sound"}, {"action", r.action}, {"id", r.id}, {"args", r.args}});
}

void RecordingHost::pairing_phase(const Json& phase) { record({{"op", "pairing_phase"}, {"phase", phase}}); }

std::string RecordingHost::asset_url(const std::string& key) {
  record({{"op", "asset_url"}, {"key", key}});
  // The key is appended as it is, without escaping: "a b" keeps its space.
  return "http://bx-asset.localhost/a/" + key;
}

runtime::RenderCaps RecordingHost::render_caps() {
  record({{"op", "render_caps"}});
  // The lock is held only inside record(), not while answers is read, so a test should set its
  // answers before other threads use the host.
  return answers.caps;
}

std::optional<std::string> RecordingHost::server_environment() {
  record({{"op", "server_environment"}});
  return answers.environment;
}

std::optional<Json> RecordingHost::health() { return none("health"); }
std::optional<Json> RecordingHost::firmware() { return none("firmware"); }
std::optional<Json> RecordingHost::bluetooth() { return none("bluetooth"); }
std::optional<Json> RecordingHost::cast_media() { return none("cast_media"); }

std::optional<std::pair<std::string, Json>> RecordingHost::health_override() {
  record({{"op", "health_override"}});
  return std::nullopt;
}

std::optional<Json> RecordingHost::device_facts() { return none("device_facts"); }

bool RecordingHost::start_channel_test(const Json& args, std::shared_ptr<runtime::ReportSink> sink) {
  // Logs only whether a sink was given. The sink is not kept, so no report comes through it, even
  // when the answer says the test was taken.
  record({{"op", "start_channel_test"}, {"args", args}, {"sink", sink != nullptr}});
  return answers.channel_test_taken;
}

void RecordingHost::end_channel_test(const std::optional<std::string>& id) {
  // A missing id is logged as JSON null, which keeps it apart from an empty id in calls();
  // ended_tests() shows both as "".
  record({{"op", "end_channel_test"}, {"test_id", id ? Json(*id) : Json(nullptr)}});
}

bool RecordingHost::start_monitor(const Json& args, std::shared_ptr<runtime::ReportSink> sink) {
  record({{"op", "start_monitor"}, {"args", args}, {"sink", sink != nullptr}});
  return answers.monitor_taken;
}

void RecordingHost::end_monitor(const std::optional<std::string>& id) {
  record({{"op", "end_monitor"}, {"monitor_id", id ? Json(*id) : Json(nullptr)}});
}

bool RecordingHost::camera_blocked() {
  record({{"op", "camera_blocked"}});
  return answers.camera_blocked;
}

bool RecordingHost::camera_paused() {
  record({{"op", "camera_paused"}});
  // Fixed, unlike camera_blocked(), which a test can choose through answers.
  return false;
}

bool RecordingHost::camera_after_picture() {
  record({{"op", "camera_after_picture"}});
  return false;
}

bool RecordingHost::calibrate(const Json& args) {
  record({{"op", "calibrate"}, {"args", args}});
  return answers.calibrate_taken;
}

std::shared_ptr<settings::PlayerSettings> RecordingHost::settings() {
  record({{"op", "settings"}});
  return answers.settings;
}

runtime::CommandOutcome RecordingHost::run_remote_command(const std::string& kind, const Json& command) {
  record({{"op", "run_remote_command"}, {"kind", kind}, {"command", command}});
  return answers.outcome;
}

bool RecordingHost::offer_command(const Json& command) {
  record({{"op", "offer_command"}, {"command", command}});
  return answers.offer_taken;
}

std::shared_ptr<print::PrintSystem> RecordingHost::print_system() {
  record({{"op", "print_system"}});
  return answers.print_system;
}

runtime::PrinterScan RecordingHost::printer_scan() {
  record({{"op", "printer_scan"}});
  // An empty scan result; a test that needs printers supplies them through answers.print_system
  // instead.
  return {};
}

runtime::ExtensionOffer RecordingHost::extension_origin() {
  record({{"op", "extension_origin"}});
  // The one ext_media answer fills both of the last two arguments, so a test cannot set them
  // apart.
  return runtime::shell_action("http://bx-ext.localhost", answers.ext_media, answers.ext_media);
}

void RecordingHost::widget_view(const Json& request) { record({{"op", "widget_view"}, {"request", request}}); }

runtime::LiveLineCaps RecordingHost::live_line_caps() {
  record({{"op", "live_line_caps"}});
  return answers.live_caps;
}

void RecordingHost::set_live_line(const Json& line) { record({{"op", "set_live_line"}, {"line", line}}); }

std::uint16_t RecordingHost::sensor_port() {
  record({{"op", "sensor_port"}});
  return answers.sensor_port;
}

bool RecordingHost::sensor_endpoint_allowed() {
  record({{"op", "sensor_endpoint_allowed"}});
  return answers.sensor_endpoint_allowed;
}

unsigned RecordingHost::zone_budget() {
  record({{"op", "zone_budget"}});
  return answers.zone_budget;
}

void RecordingHost::build_views(const Json& layout) { record({{"op", "build_views"}, {"layout", layout}}); }

void RecordingHost::zones_message(const std::optional<std::string>& zone, const Json& msg) {
  // Null in the log means that the call named no zone.
  record({{"op", "zones_message"}, {"zone", zone ? Json(*zone) : Json(nullptr)}, {"msg", msg}});
}

bool RecordingHost::booth_ok() {
  record({{"op", "booth_ok"}});
  return answers.booth_ok;
}

void RecordingHost::booth_sync(const Json& state) { record({{"op", "booth_sync"}, {"state", state}}); }
void RecordingHost::booth_close() { record({{"op", "booth_close"}}); }

void RecordingHost::booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) {
  // Logs the size in place of the picture itself: 5 bytes give 5, and a null pointer gives 0, the
  // same as an empty picture.
  record({{"op", "booth_picture"}, {"layer", layer}, {"seq", seq}, {"bytes", bytes ? bytes->size() : 0}});
}

// The entry is built by the caller before the lock is taken. With calls from several threads, the
// order in the log is the order in which they got the lock.
void RecordingHost::record(Json call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// For questions without arguments whose answer is none: logs the name and returns nothing.
std::optional<Json> RecordingHost::none(const char* op) {
  record({{"op", op}});
  return std::nullopt;
}

// Collects one field from each call of an op; that op must record the field. It takes no lock of
// its own, because calls(op) already hands over a copy.
std::vector<Json> RecordingHost::pluck(std::string_view op, const char* field) const {
  std::vector<Json> out;
  for (const auto& c : calls(op)) out.push_back(c[field]);
  return out;
}

std::vector<std::string> RecordingHost::texts(std::string_view op, const char* field) const {
  std::vector<std::string> out;
  // Anything that is not a string becomes "", so the result has one entry per call: ids "a", null,
  // "b" give "a", "", "b".
  for (const auto& c : calls(op)) out.push_back(c[field].is_string() ? c[field].get<std::string>() : "");
  return out;
}

EventLog::EventLog() {
  auto [sender, receiver] = runtime::event_channel();
  sender_ = std::move(sender);
  // The receiver is filled in here and stays in place, which events() and clear() rely on when
  // they use it without a check.
  receiver_.emplace(std::move(receiver));
}

// Hands out a copy of the sender, so several users can feed the same log.
runtime::EventSender EventLog::sink() const { return sender_; }

// Moves what waits in the channel to the end of events_ and returns a copy of the whole list.
// Results add up: after two events a call gives two, and after one more event the next call gives
// all three.
std::vector<runtime::RuntimeEvent> EventLog::events() {
  std::lock_guard lock(mutex_);
  while (auto e = receiver_->try_take()) events_.push_back(std::move(*e));
  return events_;
}

void EventLog::clear() {
  std::lock_guard lock(mutex_);
  // Empties the channel as well; otherwise events sent before the clear but not yet collected
  // would turn up in the next events().
  while (receiver_->try_take()) {
  }
  events_.clear();
}

}  // namespace bx_player::testing
