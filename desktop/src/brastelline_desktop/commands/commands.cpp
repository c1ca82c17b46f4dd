#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "brastelline_desktop/media/booth.hpp"
#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/commands/device_commands.hpp"
#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "brastelline_desktop/commands/pairing.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/commands/settings_view.hpp"
#include "brastelline_desktop/platform/folders.hpp"
#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/service/pairing/pairing.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/service/pairing/player_link.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "bx_player/audience/sensing_json.hpp"
#include "bx_player/store/read_file.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"
#include "core_wasm/lib.hpp"

namespace brastelline_desktop {
namespace {

namespace rt = bx_player::runtime;
using bx_player::store::Environment;
using platform::PageCall;

// ---------------------------------------------------------------- arguments

// An argument that is missing or of the wrong JSON type ends the call.
struct ArgumentError {
  std::string text;
};

const char* json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating-point number";
    default: return "an integer";
  }
}

struct Call {
  const App& app;
  const std::shared_ptr<Shared>& shared;
  PageCall& call;

  const Json* find(const char* key) const {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
  }
  [[noreturn]] void missing(const char* key) const {
    throw ArgumentError{"command " + call.command + " missing required key " + key};
  }
  [[noreturn]] void invalid(const char* key, const char* expected, const Json& value) const {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + call.command + "`: invalid type: " +
                        json_type_name(value) + ", expected " + expected};
  }
  std::string text(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) missing(key);
    if (!v->is_string()) invalid(key, "a string", *v);
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) invalid(key, "a string", *v);
    return v->get<std::string>();
  }
  Json value(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) missing(key);
    return *v;
  }
  bool flag(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) missing(key);
    if (!v->is_boolean()) invalid(key, "a boolean", *v);
    return v->get<bool>();
  }
  std::optional<bool> optional_flag(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) invalid(key, "a boolean", *v);
    return v->get<bool>();
  }
  std::optional<std::uint64_t> optional_count(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (auto n = core_wasm::count_number(v)) return n;
    invalid(key, "a whole number of 0 or more", *v);
  }

  void reply(Json value = nullptr) { call.reply.ok(std::move(value)); }
  void reply(core_wasm::Result<Json> value) {
    if (value) call.reply.ok(std::move(*value));
    else call.reply.error(value.error());
  }
  void error(std::string text) { call.reply.error(std::move(text)); }
  void state() { reply(setup_state_json(*app, *shared)); }
};

using Body = void (*)(Call&);

std::mutex opener_mutex;
std::function<core_wasm::Result<void>(const std::filesystem::path&)> folder_opener;

void send_to_player(Shared& shared, rt::RuntimeEvent event) {
  std::lock_guard lock(shared.player_events_mutex);
  if (shared.player_events) shared.player_events->send(std::move(event));
}

void reset_pairing(Shared& shared) {
  std::lock_guard lock(shared.pairing_mutex);
  shared.pairing.reset();
}

// ---------------------------------------------------------------- player window commands

void bx_zone(Call& c) {
  const Json msg = c.value("msg");
  if (c.call.webview_label != "player-zones") return c.reply();
  std::optional<rt::EventSender> sender;
  {
    std::lock_guard lock(c.shared->player_events_mutex);
    sender = c.shared->player_events;
  }
  if (!sender) return c.reply();
  if (msg.is_object()) {
    auto t = msg.find("t");
    if (t != msg.end() && *t == "loaded") {
      sender->send(rt::ZonesLoaded{});
    } else if (t != msg.end() && *t == "msg") {
      auto zone = msg.find("zone");
      auto inner = msg.find("msg");
      if (zone != msg.end() && zone->is_string() && !zone->get_ref<const std::string&>().empty() &&
          zone->get_ref<const std::string&>().size() <= 128 && inner != msg.end() && inner->is_object())
        sender->send(rt::ZoneMessage{zone->get<std::string>(), *inner});
    }
  }
  c.reply();
}

void bx_render(Call& c) {
  forward_render_message(*c.shared, c.value("msg"));
  c.reply();
}

void bx_render_loaded(Call& c) {
  using bx_player::bundle::BundleKind;
  Shared& s = *c.shared;
  // A reloaded page lost what was put into the old one.
  if (s.settings) settings::apply_display_overlay(*c.app, s.settings->effective());
  auto renderer = bx_player::bundle::current_path(s.bundle_dir, BundleKind::Renderer);
  auto stock = bx_player::bundle::current_path(s.bundle_dir, BundleKind::StockRenderer);
  auto served = s.stock_renderer.load() && stock ? stock : renderer;
  const bool differs = served && stock && served->second.sha256 != stock->second.sha256;
  rt::RendererLoaded loaded;
  if (served) {
    loaded.bundle = served->second.version;
    loaded.sha256 = served->second.sha256;
  }
  loaded.custom = differs;
  send_to_player(s, std::move(loaded));
  c.reply();
}

void bx_open_setup(Call& c) {
  c.shared->setup_opened_by_link.store(false);
  show_setup_window(*c.app, *c.shared);
  c.reply();
}

// ---------------------------------------------------------------- setup window commands

void setup_state(Call& c) { c.state(); }

void setup_flags(Call& c) {
  const auto autostart = c.optional_flag("autostart");
  const auto kiosk = c.optional_flag("kiosk");
  (void)c.shared->store->set_flags(autostart, kiosk);
  const auto config = c.shared->store->config();
  apply_autostart(*c.app, config.autostart);
  if (c.app->window_exists("player")) {
    (void)c.app->set_fullscreen("player", config.kiosk);
    (void)c.app->set_decorations("player", !config.kiosk);
  }
  c.state();
}

void setup_unpair(Call& c) {
  unpair_steps(c.app, *c.shared);
  c.state();
}

void setup_reconnect(Call& c) {
  reconnect_player(*c.shared);
  c.state();
}

void setup_close(Call& c) {
  if (is_paired(c.shared->store->config())) (void)c.app->close_window("setup");
  c.reply();
}

void setup_quit(Call& c) {
  c.shared->quitting.set();
  stop_player(*c.shared);
  c.reply();
  c.app->exit(0);
}

void setup_pair_start(Call& c) {
  const auto config = c.shared->store->config();
  if (!config.server_url) return c.error("Enter the server address first.");
  if (!c.shared->pairing_active.exchange(true)) {
    App app = c.app;
    std::shared_ptr<Shared> shared = c.shared;
    std::string server = *config.server_url;
    shared->spawn_long([app, shared, server] { pair_with_code(app, shared, server); });
  }
  c.state();
}

void setup_server(Call& c) {
  const std::string url = c.text("url");
  const auto before = c.shared->store->config().server_url;
  auto stored = c.shared->store->set_server_url(url);
  // A failed save keeps the change in memory; the address is the normalised one.
  std::optional<std::string> address = stored ? *stored : bx_player::store::normalize_server_url(url);
  if (!address) return c.error("That is not a server address (https://…).");
  if (!before || *before != *address) {
    reset_pairing(*c.shared);
    stop_player(*c.shared);
  }
  c.state();
}

void setup_link(Call& c) {
  const std::string text = c.text("link");
  auto link = bx_player::store::read_player_link(text);
  if (!link) return c.error("That is not a player link. Copy it from the stage card on Stages.");
  if (!link->server && !c.shared->store->config().server_url)
    return c.error("Enter the server address first, or paste the whole link.");
  stop_player(*c.shared);
  bx_player::store::LinkPatch patch;
  patch.key = link->key;
  patch.server = link->server;
  if (link->cell) {
    if (const auto* grid = std::get_if<bx_player::geometry::GridCell>(&link->cell->value))
      patch.cell = bx_player::store::GridCell{grid->col, grid->row};
    else
      patch.cell = std::get<bx_player::geometry::NamedCell>(link->cell->value).name;
  }
  (void)c.shared->store->update_config(patch, static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()));
  start_player_task(c.app, c.shared);
  c.state();
}

void setup_environment_plan(Call& c) {
  const std::string environment = c.text("environment");
  const auto local = c.optional_text("local");
  c.reply(environment_plan(*c.shared, environment, local));
}

void setup_environment(Call& c) {
  const std::string environment = c.text("environment");
  const auto local = c.optional_text("local");
  c.reply(switch_environment(c.app, c.shared, environment, local));
}

void setup_show_player(Call& c) {
  const auto display = c.optional_count("display");
  platform::Platform& app = *c.app;
  std::string label;
  if (app.webview_window_exists("player")) label = "player";
  else if (app.window_exists("player-window")) label = "player-window";
  else return c.error("The player is not running yet.");
  if (display) {
    auto displays = app.displays();
    if (!displays) return c.error(displays.error());
    if (*display >= displays->size()) return c.error("That display is not connected.");
    const auto& chosen = (*displays)[*display];
    (void)app.set_fullscreen(label, false);
    (void)app.set_outer_position(label, chosen.x, chosen.y);
  }
  (void)app.show_window(label);
  (void)app.set_fullscreen(label, true);
  (void)app.set_decorations(label, false);
  (void)app.focus_window(label);
  c.state();
}

void setup_open_logs(Call& c) {
  const auto logs = logs_dir();
  if (logs.empty()) return c.error("This player writes no log file.");
  std::function<core_wasm::Result<void>(const std::filesystem::path&)> opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = folder_opener;
  }
  auto opened = opener ? opener(logs) : start_program({"xdg-open", logs.string()});
  if (!opened) return c.error(opened.error());
  c.reply();
}

void setup_diagnostics_command(Call& c) { c.reply(Json(setup_diagnostics(*c.shared))); }

void setup_menu_action(Call& c) {
  std::optional<std::string> action;
  {
    std::lock_guard lock(c.shared->menu_action_mutex);
    action = std::move(c.shared->menu_action);
    c.shared->menu_action.reset();
  }
  c.reply(action ? Json(*action) : Json(nullptr));
}

void settings_get(Call& c) { c.reply(settings::settings_view(*c.shared)); }

void settings_set_local(Call& c) {
  const Json patch = c.value("patch");
  const bool keep_local = c.flag("keepLocal");
  c.reply(settings::set_local(*c.shared, patch, keep_local));
}

void settings_clear_local(Call& c) {
  const std::string key = c.text("key");
  c.reply(settings::clear_local(*c.shared, key));
}

// ---------------------------------------------------------------- channel test and live monitor

void chtest_args(Call& c) {
  if (!c.shared->chtests) return c.error("No channel test is running.");
  c.reply(c.shared->chtests->chtest_args());
}

void chtest_report(Call& c) {
  const std::string status = c.text("status");
  const auto reason = c.optional_text("reason");
  const auto detail = c.optional_text("detail");
  const Json* stats_value = c.find("stats");
  std::optional<Json> stats;
  if (stats_value != nullptr && !stats_value->is_null()) stats = *stats_value;
  if (c.shared->chtests) c.shared->chtests->report_probe(status, reason, detail, stats);
  c.reply();
}

void monitor_args(Call& c) {
  if (!c.shared->monitors) return c.error("No live monitor is running.");
  c.reply(c.shared->monitors->monitor_args());
}

void monitor_report(Call& c) {
  const std::string status = c.text("status");
  const auto reason = c.optional_text("reason");
  const auto detail = c.optional_text("detail");
  if (c.shared->monitors) c.shared->monitors->report(status, reason, detail);
  c.reply();
}

// ---------------------------------------------------------------- booth view commands

// The booth page's channel made with the bridge: pictures go through the
// platform's channel, states reach the page as "bx:booth" events.
class BridgeBoothChannel : public booth::Channel {
 public:
  BridgeBoothChannel(App app, platform::PageChannel channel) : app_(std::move(app)), channel_(std::move(channel)) {}
  bool send_binary(std::string bytes) override { return app_->send_channel(channel_, bytes).ok(); }
  bool send_text(std::string) override { return true; }

 private:
  App app_;
  platform::PageChannel channel_;
};

void bx_booth_attach(Call& c) {
  auto channel = platform::read_channel(c.value("channel"), c.call.webview_label);
  if (c.shared->booth && channel) {
    c.shared->booth->attach_command(c.call.webview_label, std::make_shared<BridgeBoothChannel>(c.app, *channel));
  }
  c.reply();
}

void bx_booth_pointer(Call& c) {
  const Json msg = c.value("msg");
  if (c.shared->booth) c.shared->booth->pointer_command(c.call.webview_label, msg);
  c.reply();
}

// ---------------------------------------------------------------- sensor mode

void sensor_mode_state(Call& c) {
  auto view = bx_player::sensing::calibration();
  c.reply(view ? std::move(*view) : Json(nullptr));
}

// The newest camera picture for the calibration screen; asking keeps the
// camera thread filling the preview for 3 s more, so the page polls it.
void sensor_mode_picture(Call& c) {
  auto picture = bx_player::sensing::take_preview_jpeg();
  c.reply(picture ? bx_player::desktop::sensing_json(*picture) : Json(nullptr));
}

void sensor_mode_picture_stop(Call& c) {
  bx_player::sensing::reset_preview();
  c.reply();
}

void sensor_mode_calibrate_take(Call& c) {
  auto request = bx_player::sensing::take_calibration_request();
  c.reply(request ? std::move(*request) : Json(nullptr));
}

// Answers later: the player checks the area and asks the service.
void sensor_mode_calibrate_save_command(Call& c) {
  auto target = c.text("target");
  auto corners = c.value("corners");
  auto reply = std::make_shared<platform::Reply>(std::move(c.call.reply));
  auto shared = c.shared;
  shared->spawn_long([shared, reply, target = std::move(target), corners = std::move(corners)] {
    auto answer = sensor_mode_calibrate_save(*shared, target, corners);
    if (answer) reply->ok(std::move(*answer));
    else reply->error(answer.error());
  });
}

// ---------------------------------------------------------------- the table

enum class Row { setup, player, zones, chtest, monitor, booth };

struct Command {
  std::string_view name;
  Row row;
  Body body;
};

// By length, then by name; every name is 7 to 26 bytes long.
constexpr Command commands[] = {
    {"bx_zone", Row::zones, bx_zone},
    {"bx_render", Row::player, bx_render},
    {"setup_link", Row::setup, setup_link},
    {"setup_quit", Row::setup, setup_quit},
    {"chtest_args", Row::chtest, chtest_args},
    {"setup_state", Row::setup, setup_state},
    {"setup_flags", Row::setup, setup_flags},
    {"setup_close", Row::setup, setup_close},
    {"setup_server", Row::setup, setup_server},
    {"setup_unpair", Row::setup, setup_unpair},
    {"monitor_args", Row::monitor, monitor_args},
    {"settings_get", Row::setup, settings_get},
    {"bx_open_setup", Row::player, bx_open_setup},
    {"chtest_report", Row::chtest, chtest_report},
    {"monitor_report", Row::monitor, monitor_report},
    {"bx_booth_attach", Row::booth, bx_booth_attach},
    {"setup_reconnect", Row::setup, setup_reconnect},
    {"setup_open_logs", Row::setup, setup_open_logs},
    {"bx_booth_pointer", Row::booth, bx_booth_pointer},
    {"bx_render_loaded", Row::player, bx_render_loaded},
    {"setup_pair_start", Row::setup, setup_pair_start},
    {"setup_menu_action", Row::setup, setup_menu_action},
    {"setup_environment", Row::setup, setup_environment},
    {"setup_show_player", Row::setup, setup_show_player},
    {"sensor_mode_state", Row::setup, sensor_mode_state},
    {"setup_diagnostics", Row::setup, setup_diagnostics_command},
    {"settings_set_local", Row::setup, settings_set_local},
    {"sensor_mode_picture", Row::setup, sensor_mode_picture},
    {"settings_clear_local", Row::setup, settings_clear_local},
    {"setup_environment_plan", Row::setup, setup_environment_plan},
    {"sensor_mode_picture_stop", Row::setup, sensor_mode_picture_stop},
    {"sensor_mode_calibrate_take", Row::setup, sensor_mode_calibrate_take},
    {"sensor_mode_calibrate_save", Row::setup, sensor_mode_calibrate_save_command},
};
constexpr std::size_t shortest = 7, longest = 26;

const Command* match(std::string_view name) {
  if (name.size() < shortest || name.size() > longest) return nullptr;
  for (const auto& c : commands) {
    if (c.name.size() != name.size()) continue;
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string read_log_text() {
  const auto logs = logs_dir();
  if (logs.empty()) return {};
  std::string text = bx_player::store::read_file(logs / "player.log").value_or("");
  if (core_wasm::text::valid_utf8(text) != text) return {};
  return text;
}

std::string text_or_dash(const Json& status, const char* key) {
  if (status.is_object())
    if (auto it = status.find(key); it != status.end() && it->is_string()) return it->get<std::string>();
  return "—";
}

}  // namespace

std::vector<platform::Grant> command_grants() {
  platform::Grant setup{"setup", {"setup"}, {}, {}};
  platform::Grant player{"player", {"player", "player-window"}, {"player", "player-1"}, {}};
  platform::Grant zones{"zones", {}, {"player-zones"}, {}};
  platform::Grant chtest{"chtest", {"chtest"}, {}, {}};
  platform::Grant monitor{"monitor", {"monitor"}, {}, {}};
  platform::Grant booth_view{"booth", {}, {"player-booth"}, {}};
  for (const auto& c : commands) {
    auto& row = c.row == Row::setup    ? setup
                : c.row == Row::player ? player
                : c.row == Row::zones  ? zones
                : c.row == Row::chtest ? chtest
                : c.row == Row::booth  ? booth_view
                                       : monitor;
    row.commands.emplace_back(c.name);
  }
  return {setup, player, zones, chtest, monitor, booth_view};
}

bool is_command(std::string_view name) { return match(name) != nullptr; }

bool invoke_handler(const App& app, const std::shared_ptr<Shared>& shared, PageCall call) {
  const Command* command = match(call.command);
  if (command == nullptr) return false;
  if (!shared) {
    call.reply.error("state not managed for field `shared` on command `" + call.command + "`");
    return true;
  }
  Call c{app, shared, call};
  try {
    command->body(c);
  } catch (const ArgumentError& e) {
    if (!call.reply.answered()) call.reply.error(e.text);
  }
  return true;
}

platform::CommandHandler make_command_handler(App app, std::function<std::shared_ptr<Shared>()> shared) {
  return [app = std::move(app), shared = std::move(shared)](PageCall call) {
    return invoke_handler(app, shared ? shared() : nullptr, std::move(call));
  };
}

core_wasm::Result<Json> environment_plan(Shared& shared, const std::string& environment,
                                         const std::optional<std::string>& local) {
  auto target_env = bx_player::store::parse_environment(environment);
  if (!target_env) return core_wasm::Error{"Unknown server."};
  const auto config = shared.store->config();
  auto check = bx_player::api::server_base_urls(current_environment(config), config.server_url.value_or(""),
                                                 *target_env, local, is_paired(config));
  using Kind = bx_player::api::EnvironmentCheck::Kind;
  switch (check.kind) {
    case Kind::same: return Json{{"kind", "same"}};
    case Kind::bad_local: return Json{{"kind", "bad_local"}};
    case Kind::confirm: break;
  }
  return Json{{"kind", "confirm"},
              {"environment", std::string(bx_player::store::environment_text(check.environment))},
              {"url", check.url},
              {"unpairs", check.unpairs}};
}

core_wasm::Result<Json> switch_environment(const App& app, const std::shared_ptr<Shared>& shared,
                                           const std::string& environment, const std::optional<std::string>& local) {
  auto target_env = bx_player::store::parse_environment(environment);
  if (!target_env) return core_wasm::Error{"Unknown server."};
  const auto config = shared->store->config();
  std::optional<std::string> address;
  switch (*target_env) {
    case Environment::production: address = std::string(bx_player::store::production_base_url); break;
    case Environment::dev: address = std::string(bx_player::store::alternative_base_url); break;
    case Environment::local:
      if (local) address = bx_player::store::normalize_server_url(*local);
      break;
  }
  if (!address) return core_wasm::Error{"That is not a web address. It should look like http://localhost:5173."};
  if (!config.server_url || *config.server_url != *address) {
    stop_player(*shared);
    shared->set_start_bundle(BundleState::Idle);
    reset_pairing(*shared);
    {
      std::lock_guard lock(shared->server_status_mutex);
      shared->server_status = nullptr;
    }
    if (app->window_exists("player")) (void)app->close_window("player");
  }
  (void)shared->store->set_environment(*target_env, address);
  bx_player::log::info(log_target, "server: " + std::string(bx_player::store::environment_text(*target_env)) + " " + *address);
  return setup_state_json(*app, *shared);
}

core_wasm::Result<Json> sensor_mode_calibrate_save(Shared& shared, const std::string& target, const Json& corners,
                                                   std::chrono::milliseconds limit) {
  rt::Reply<rt::JsonOrError> reply;
  auto answer = reply.receiver();
  {
    std::lock_guard lock(shared.player_events_mutex);
    if (!shared.player_events) return core_wasm::Error{"The player is not running yet."};
    // The event carries the only sending end: a dropped event closes the wait at once.
    shared.player_events->send(rt::CalibrationSave{target, corners, std::move(reply)});
  }
  if (answer.wait_for(limit) != std::future_status::ready)
    return core_wasm::Error{"The server did not answer in time. Try again."};
  try {
    auto value = answer.get();
    if (auto* text = std::get_if<std::string>(&value)) return core_wasm::Error{*text};
    return std::get<Json>(std::move(value));
  } catch (const std::future_error&) {
    return core_wasm::Error{"The player stopped before the area was saved."};
  }
}

void unpair_steps(const App& app, Shared& shared) {
  stop_player(shared);
  (void)shared.store->unpair();
  shared.set_start_bundle(BundleState::Idle);
  reset_pairing(shared);
  if (app->window_exists("player")) (void)app->close_window("player");
}

std::string problem_report_text(const std::vector<std::pair<std::string, std::string>>& entries,
                                std::string_view log_text) {
  std::string out = "Brastelline Player — problem report\n\n";
  for (const auto& [label, value] : entries) out += label + ": " + value + "\n";
  // The last 80 lines, collected from the end.
  std::vector<std::string_view> lines;
  std::string_view rest = log_text;
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  else if (rest.empty()) rest = {};
  bool any = !log_text.empty();
  while (any && lines.size() < 80) {
    auto cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  if (!lines.empty()) {
    out += "\nLast log lines:\n";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out.append(*it).append("\n");
  }
  return out;
}

std::string setup_diagnostics(Shared& shared) {
  const auto config = shared.store->config();
  Json status;
  {
    std::lock_guard lock(shared.server_status_mutex);
    status = shared.server_status;
  }
  const auto facts = shared.facts();
  const std::string log = read_log_text();
  std::string paired = "no";
  if (is_paired(config)) paired = config.cell ? "yes (panel " + *config.cell + ")" : "yes";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"App", std::string(app_version) + " (" + std::string(platform_tag) + ")"},
      {"Core", std::string(core_wasm::core_version)},
      {"Renderer", renderer_in_use(shared).value_or("none")},
      {"OS", facts.os.value_or("")},
      {"Model", facts.model.value_or("")},
      {"Device", config.device_id},
      {"Server", std::string(environment_label(current_environment(config))) + " · " + config.server_url.value_or("")},
      {"Paired", paired},
      {"Stage", text_or_dash(status, "stage_name")},
      {"State", text_or_dash(status, "phase") + " · " + text_or_dash(status, "mode")},
  };
  return problem_report_text(entries, log);
}

void set_folder_opener(std::function<core_wasm::Result<void>(const std::filesystem::path&)> opener) {
  std::lock_guard lock(opener_mutex);
  folder_opener = std::move(opener);
}

}  // namespace brastelline_desktop
