#pragma once
// The setup window, the player window and the zones view laid over it: the
// addresses they load, how they are made, re-targeted, reloaded, shown and
// hidden, and the zones layout event.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop {

using core_wasm::Json;

// What the player window shows, recorded by each player start.
enum class BundleState : std::uint8_t { Idle = 0, Renderer = 1, Legacy = 2, Waiting = 3 };
std::string_view bundle_state_name(BundleState state);

// The origin of the shell's own content (the asset scheme).
inline constexpr std::string_view kNavigationBase = "http://bx-asset.localhost";
inline constexpr std::string_view kAppTitle = "Brastelline Player";

// The player addresses are made of these (read from the shared state).
struct PlayerUrlSources {
  bx_player::store::ShellConfig config;         // the pairing record
  std::optional<std::string> renderer_version;  // the current "renderer" slot's version
  std::optional<std::string> stock_version;     // the current "renderer-stock" slot's version
  std::optional<std::string> player_version;    // the current "player" slot's version
  bool stock_renderer = false;
};

// The last zones layout given to build_views, behind its lock.
struct ZonesLayoutSlot {
  std::mutex mutex;
  std::optional<Json> layout;
};

// The shell's state as the windows see it; the shared state answers it.
class ViewsState {
 public:
  virtual ~ViewsState() = default;
  // The pairing record of the device store.
  virtual bx_player::store::ShellConfig pairing_record() = 0;
  virtual PlayerUrlSources player_url_sources() = 0;
  virtual BundleState start_bundle() = 0;
  // The `rotation` of the effective device settings; none before settings exist.
  virtual std::optional<std::uint32_t> rotation() = 0;
  virtual ZonesLayoutSlot& zones_layout() = 0;
  // Runs a task on the asynchronous runtime.
  virtual void spawn(std::function<void()> task) = 0;
  // Waits `duration` in such a task, or less once the program ends; true when it ends.
  virtual bool wait_unless_ending(std::chrono::milliseconds duration) = 0;
  // The player's views were built or rebuilt: the running player applies its
  // page extensions again and sends the stage's load again.
  virtual void views_ready() = 0;
};

// What the windows take from the widget rules, the host pages and the booth
// view, which are installed by their own modules. Unset members do nothing
// (no guard: every address allowed; no script: none installed).
struct ViewHooks {
  std::function<void(std::optional<std::string> server_url)> set_widget_host;
  platform::NavigationGuard player_navigation;
  platform::NavigationGuard zones_navigation;
  std::string render_shim_script;     // top frame of the player window
  std::string mouse_pointer_script;   // every frame of the player window and the zones view
  // Installs the camera and microphone decision on the player's web view.
  std::function<platform::Result<void>(platform::Platform&, const std::string& webview_label)> install_media_handler;
  std::function<void()> on_zones_ready;  // the booth view's step once the zones view is up
};
void set_view_hooks(ViewHooks hooks);
// Sets the booth view's step once the zones view is up, keeping the other hooks.
void set_zones_ready_hook(std::function<void()> on_zones_ready);

// Whether the setup window was last made in portrait (rotation not a multiple of 180).
bool setup_portrait();
// Sets it; answers the value it had.
bool swap_setup_portrait(bool portrait);

// Percent-encoding of a value inserted into a player address.
std::string player_urls(const PlayerUrlSources& sources, BundleState state);
std::string player_urls(ViewsState& state, BundleState bundle);

void show_setup_window(platform::Platform& app, ViewsState& state);
bool find_player_window(platform::Platform& app);
void open_player_window(platform::Platform& app, ViewsState& state, const std::string& address);
void reload_player_views(platform::Platform& app, ViewsState& state);

// The layout has views: an object whose "views" is a non-empty array.
bool layout_has_views(const Json& layout);
// When a layout takes effect, from now (Unix milliseconds): `at` - `offset_ms` - now, at least 0.
std::int64_t layout_delay_ms(const Json& layout, std::int64_t now_ms);
// The "bx:zones" payload of a layout: the zones page's layout envelope
// {"t": "layout", "layout": a copy whose "renderer" is the renderer address}.
Json zones_layout_payload(const Json& layout, const std::string& renderer);

// Builds, shows or hides the zones view for a layout and sends it the layout
// (the host operation build_views).
void build_views(platform::Platform& app, ViewsState& state, const Json& layout);
// Sleeps delay + 50 ms, then has the main thread hide the zones view unless
// the latest layout has views.
void views_task(platform::Platform& app, ViewsState& state, std::int64_t delay_ms);
void zones_view_step(platform::Platform& app, bool show);

}  // namespace brastelline_desktop
