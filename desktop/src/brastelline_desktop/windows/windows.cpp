#include "brastelline_desktop/windows/windows.hpp"
#include "brastelline_desktop/platform/log_target.hpp"
#include "brastelline_desktop/windows/widgets.hpp"

#include <chrono>
#include <limits>
#include <memory>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/lookup.hpp"

namespace brastelline_desktop {

namespace {

constexpr std::string_view kWidgetsTarget = "brastelline_desktop::widgets";

std::mutex hooks_mutex;
std::shared_ptr<const ViewHooks>& hooks_slot() {
  static std::shared_ptr<const ViewHooks> slot = std::make_shared<const ViewHooks>();
  return slot;
}

std::shared_ptr<const ViewHooks> hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks_slot();
}

std::atomic<bool> setup_portrait_flag{false};

// The pairing record's server: the widget host, and the service the web views
// reach directly when it runs on this computer.
void record_widget_host(platform::Platform& app, const ViewHooks& h, const bx_player::store::ShellConfig& config) {
  if (h.set_widget_host) h.set_widget_host(config.server_url);
  app.set_local_service(widgets::local_service_origin(config.server_url));
}

std::string base_address(std::string_view path) {
  std::string out(kNavigationBase);
  out.append(path);
  return out;
}

// A whole number of a layout; anything else (missing, not a number, a
// floating-point number, beyond the signed 64-bit range) counts as 0.
std::int64_t whole_field(const Json& layout, const char* key) {
  return core_wasm::integer_number(core_wasm::member(layout, key)).value_or(0);
}

const std::string zones_label = "player-zones";
const std::string player_label = "player";
const std::string player_window_label = "player-window";
const std::string setup_label = "setup";

}  // namespace

std::string_view bundle_state_name(BundleState state) {
  switch (state) {
    case BundleState::Idle: return "Idle";
    case BundleState::Renderer: return "Renderer";
    case BundleState::Legacy: return "Legacy";
    case BundleState::Waiting: return "Waiting";
  }
  return "Idle";
}

void set_view_hooks(ViewHooks h) {
  auto next = std::make_shared<const ViewHooks>(std::move(h));
  std::lock_guard lock(hooks_mutex);
  hooks_slot() = std::move(next);
}

void set_zones_ready_hook(std::function<void()> on_zones_ready) {
  std::lock_guard lock(hooks_mutex);
  ViewHooks next = hooks_slot() ? *hooks_slot() : ViewHooks{};
  next.on_zones_ready = std::move(on_zones_ready);
  hooks_slot() = std::make_shared<const ViewHooks>(std::move(next));
}

bool setup_portrait() { return setup_portrait_flag.load(); }
bool swap_setup_portrait(bool portrait) { return setup_portrait_flag.exchange(portrait); }

// ---------------------------------------------------------------- addresses

std::string player_urls(const PlayerUrlSources& s, BundleState state) {
  using bx_player::api::percent_encode;
  switch (state) {
    case BundleState::Renderer: {
      std::string version;
      if (s.stock_renderer && s.stock_version) {
        version = *s.stock_version;
      } else if (s.renderer_version) {
        version = *s.renderer_version;
      }
      return base_address("/renderer/index.html?v=") + percent_encode(version);
    }
    case BundleState::Legacy: {
      std::string out = base_address("/player/index.html?v=") + percent_encode(s.player_version.value_or(""));
      out += "#key=" + percent_encode(s.config.player_key.value_or(""));
      out += "&api=" + percent_encode(s.config.server_url.value_or(""));
      if (s.config.cell) out += "&cell=" + percent_encode(*s.config.cell);
      return out;
    }
    case BundleState::Idle:
    case BundleState::Waiting:
      break;
  }
  return base_address("/host/waiting.html");
}

std::string player_urls(ViewsState& state, BundleState bundle) {
  return player_urls(state.player_url_sources(), bundle);
}

// ---------------------------------------------------------------- setup window

void show_setup_window(platform::Platform& app, ViewsState& state) {
  if (app.window_exists(setup_label)) {
    (void)app.show_window(setup_label);
    (void)app.focus_window(setup_label);
    return;
  }
  std::uint32_t rotation = state.rotation().value_or(0);
  bool portrait = rotation % 180 != 0;
  setup_portrait_flag.store(portrait);
  platform::WindowOptions o;
  o.label = setup_label;
  o.page = platform::Page::app_asset("index.html");
  o.title = std::string(kAppTitle);
  o.width = portrait ? 600 : 940;
  o.height = portrait ? 940 : 600;
  o.min_width = portrait ? 520 : 760;
  o.min_height = portrait ? 760 : 520;
  o.effects = {"underWindowBackground", "mica", "acrylic"};
  auto made = app.create_window(o);
  if (!made) bx_player::log::error(log_target, "setup window: " + made.error());
}

// ---------------------------------------------------------------- player window

bool find_player_window(platform::Platform& app) {
  if (app.webview_window_exists(player_label)) return true;
  return app.window_exists(player_window_label);
}

void open_player_window(platform::Platform& app, ViewsState& state, const std::string& address) {
  auto h = hooks();
  auto config = state.pairing_record();
  record_widget_host(app, *h, config);

  if (app.webview_window_exists(player_label)) {
    if (bx_player::api::parse_url(address)) (void)app.navigate(player_label, address);
    return;
  }

  platform::WindowOptions o;
  o.label = player_label;
  o.page = platform::Page::external(address);
  o.title = std::string(kAppTitle);
  o.width = 1280;
  o.height = 720;
  o.fullscreen = config.kiosk;
  o.pointer_hidden = config.kiosk;
  o.decorations = !config.kiosk;
  o.background = platform::Rgba{0, 0, 0, 255};
  if (!h->render_shim_script.empty()) {
    o.init_scripts.push_back({h->render_shim_script, platform::InitScript::Frames::top});
  }
  if (!h->mouse_pointer_script.empty()) {
    o.init_scripts.push_back({h->mouse_pointer_script, platform::InitScript::Frames::all});
  }
  o.navigation_guard = h->player_navigation;
  auto made = app.create_window(o);
  if (!made) {
    bx_player::log::error(log_target, "player window: " + made.error());
    return;
  }
  if (h->install_media_handler) {
    auto installed = h->install_media_handler(app, player_label);
    if (!installed) bx_player::log::warn(kWidgetsTarget, "no media hook: " + installed.error());
  }
  state.views_ready();
}

void reload_player_views(platform::Platform& app, ViewsState& state) {
  std::string address = player_urls(state, BundleState::Renderer);
  if (app.webview_exists(zones_label)) (void)app.eval(zones_label, "location.reload()");
  if (app.webview_window_exists(player_label)) {
    auto current = app.current_address(player_label);
    if (current && *current == address) {
      (void)app.eval(player_label, "location.reload()");
      state.views_ready();
      return;
    }
  }
  // A player window made anew tells the player itself; one sent to the new
  // address is told here.
  const bool existed = app.webview_window_exists(player_label);
  open_player_window(app, state, address);
  if (existed) state.views_ready();
}

// ---------------------------------------------------------------- zones view

bool layout_has_views(const Json& layout) {
  if (!layout.is_object()) return false;
  auto it = layout.find("views");
  return it != layout.end() && it->is_array() && !it->empty();
}

std::int64_t layout_delay_ms(const Json& layout, std::int64_t now_ms) {
  if (!layout.is_object()) return 0;
  __int128 delay = static_cast<__int128>(whole_field(layout, "at")) - whole_field(layout, "offset_ms") - now_ms;
  if (delay <= 0) return 0;
  if (delay > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(delay);
}

Json zones_layout_payload(const Json& layout, const std::string& renderer) {
  return bx_player::zones::layout_message(layout, renderer);
}

void build_views(platform::Platform& app, ViewsState& state, const Json& layout) {
  bool has_views = layout_has_views(layout);
  {
    auto& slot = state.zones_layout();
    std::lock_guard lock(slot.mutex);
    slot.layout = layout;
  }
  if (has_views) {
    auto h = hooks();
    record_widget_host(app, *h, state.pairing_record());
    if (!app.webview_exists(zones_label) && state.start_bundle() == BundleState::Renderer) {
      std::optional<std::string> host;
      if (app.window_exists(player_window_label)) {
        host = player_window_label;
      } else if (app.window_exists(player_label)) {
        host = player_label;
      }
      if (host) {
        auto scale = app.scale_factor(*host);
        double s = scale && *scale > 0 ? *scale : 1.0;
        auto inner = app.inner_size(*host);
        if (inner) {
          platform::WebViewOptions v;
          v.label = zones_label;
          v.page = platform::Page::external(base_address("/host/zones.html"));
          v.x = 0;
          v.y = 0;
          v.width = inner->width / s;
          v.height = inner->height / s;
          if (!h->mouse_pointer_script.empty()) {
            v.init_scripts.push_back({h->mouse_pointer_script, platform::InitScript::Frames::all});
          }
          v.navigation_guard = h->zones_navigation;
          auto added = app.add_webview(*host, v);
          if (added) {
            // Widgets of the zones are granted the camera and microphone as the
            // player view's are (the runtime hands the camera over for both).
            if (auto decided = app.set_media_permission_handler(zones_label, widgets::decide_media_permission);
                !decided)
              bx_player::log::warn(kWidgetsTarget, "no media hook: " + decided.error());
            bx_player::log::info(log_target, "zones: the zones web view is up");
            if (h->on_zones_ready) h->on_zones_ready();
            state.views_ready();
          } else {
            bx_player::log::error(log_target, "zones web view: " + added.error());
          }
        }
      }
    }
  }
  (void)app.emit_to(zones_label, "bx:zones",
                    zones_layout_payload(layout, app.page_address(player_urls(state, BundleState::Renderer))));
  std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(bx_player::runtime::now_unix_ms(), std::numeric_limits<std::int64_t>::max()));
  std::int64_t delay = layout_delay_ms(layout, now);
  if (has_views) {
    (void)app.show_webview(zones_label);
    return;
  }
  platform::Platform* app_ptr = &app;
  ViewsState* state_ptr = &state;
  state.spawn([app_ptr, state_ptr, delay] { views_task(*app_ptr, *state_ptr, delay); });
}

void views_task(platform::Platform& app, ViewsState& state, std::int64_t delay_ms) {
  std::int64_t wait = delay_ms > std::numeric_limits<std::int64_t>::max() - 50 ? delay_ms : delay_ms + 50;
  if (state.wait_unless_ending(std::chrono::milliseconds(wait))) return;
  // Decided and done on the main thread, where build_views shows the view:
  // the latest layout counts, and no lock is held while waiting for that thread.
  platform::Platform* app_ptr = &app;
  ViewsState* state_ptr = &state;
  (void)app.run_on_main([app_ptr, state_ptr] {
    auto& slot = state_ptr->zones_layout();
    std::lock_guard lock(slot.mutex);
    if (slot.layout && layout_has_views(*slot.layout)) return;
    zones_view_step(*app_ptr, false);
  });
}

void zones_view_step(platform::Platform& app, bool show) {
  if (!app.webview_exists(zones_label)) return;
  if (show) {
    (void)app.show_webview(zones_label);
  } else {
    (void)app.hide_webview(zones_label);
  }
}

}  // namespace brastelline_desktop
