#pragma once
// The platform over GTK 3 and WebKitGTK 4.1.
//
// Windows are GTK windows holding an overlay: the window's own web view fills
// it and added web views lie above it. Page commands reach the shell through
// a script message handler with reply; the bridge script that calls it is put
// into the top frame only, with a secret of the web view, and the shell
// refuses every call without that secret or from a page of a foreign origin,
// since the engine shows the handler to every frame. Events reach pages
// through scripts run in the top frame. Custom schemes are registered with
// the engine as "<name>://localhost/..." and translated to and from the
// shell's "http://<name>.localhost/..." form at every boundary (addresses,
// navigations, scheme requests and their Origin header).
//
// The thread that makes the platform is its main thread: it initialises GTK
// and must call run(). GTK is only touched there; other threads post their
// work and wait for its result.

#include <memory>

#include "brastelline_desktop/platform/platform.hpp"

struct _GdkWindow;

namespace brastelline_desktop::platform {

// What a GDK window shows now, as RGBA pixels; an empty picture for a window
// of no size. GTK's main thread only.
Result<Image> read_window_pixels(_GdkWindow* window);

class ContentProxy;

class GtkPlatform : public Platform {
 public:
  explicit GtkPlatform(PlatformPaths paths = {});
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  // Why no display can be used ("cannot open display :99"), or none when GTK
  // is ready on this thread. Initialises GTK on first call.
  static std::optional<std::string> display_problem();

  void set_command_handler(CommandHandler handler) override;
  void set_grants(std::vector<Grant> grants) override;
  Result<void> register_scheme(const std::string& name, SchemeHandler handler) override;
  void set_app_assets(AppAssetSource source) override;
  void set_menu(std::vector<MenuItem> menu, MenuHandler handler) override;
  void set_exit_request_handler(ExitRequestHandler handler) override;
  void set_command_origins(std::vector<std::string> origins) override;
  void set_local_service(std::optional<std::string> origin) override;
  int run() override;
  void exit(int code) override;
  void hold_end(std::function<void()> ending, std::function<bool()> ended, std::chrono::milliseconds limit) override;
  bool run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  std::uint64_t listen_app_event(const std::string& event, AppEventHandler handler) override;
  void unlisten_app_event(std::uint64_t id) override;
  Result<void> create_window(const WindowOptions& options) override;
  bool window_exists(const std::string& label) override;
  bool webview_window_exists(const std::string& label) override;
  Result<void> show_window(const std::string& label) override;
  Result<void> hide_window(const std::string& label) override;
  Result<void> focus_window(const std::string& label) override;
  Result<void> close_window(const std::string& label) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Result<void> add_webview(const std::string& window_label, const WebViewOptions& options) override;
  bool webview_exists(const std::string& label) override;
  Result<void> navigate(const std::string& webview_label, const std::string& address) override;
  Result<std::string> current_address(const std::string& webview_label) override;
  Result<void> eval(const std::string& webview_label, const std::string& script) override;
  Result<void> show_webview(const std::string& label) override;
  Result<void> hide_webview(const std::string& label) override;
  Result<void> set_webview_position(const std::string& label, double x, double y) override;
  Result<void> set_webview_size(const std::string& label, double width, double height) override;
  Result<void> close_webview(const std::string& label) override;
  Result<void> when_drawn_on_display(const std::string& webview_label, std::function<void()> shown) override;
  Result<void> listen_window_events(const std::string& label, WindowEventHandler handler) override;
  Result<void> set_media_permission_handler(const std::string& webview_label,
                                            MediaPermissionHandler handler) override;
  std::string page_address(const std::string& address) override;
  Result<void> emit_to(const std::string& webview_label, const std::string& event, const Json& payload) override;
  Result<void> send_channel(const PageChannel& channel, std::string_view bytes) override;
  Result<InstanceClaim> acquire_single_instance(const std::string& app_id, const std::vector<std::string>& args,
                                       SecondInstanceHandler on_second) override;
  Result<void> set_autostart(bool enabled, const std::vector<std::string>& args) override;
  Result<bool> autostart_enabled() override;
  Result<void> set_decorations(const std::string& label, bool decorations) override;
  Result<void> set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) override;
  Result<void> set_min_size(const std::string& label, double width, double height) override;
  Result<void> set_size(const std::string& label, double width, double height) override;
  Result<std::vector<DisplayInfo>> displays() override;
  Result<Image> capture_window(const std::string& label) override;

  // Runs a script in the web view's top frame and answers its result as JSON
  // (null for undefined); waits up to `timeout_ms`. Not on the main thread.
  Result<Json> evaluate(const std::string& webview_label, const std::string& script, int timeout_ms = 10000);
  // Activates the menu item `id` of a window's menu bar, as a click does.
  // Not on the main thread.
  bool activate_menu_item(const std::string& window_label, const std::string& id);
  // The content proxy that serves the registered schemes; none before the first.
  std::shared_ptr<ContentProxy> content_proxy() const;
  // Saves what the window shows as a PNG file. Not on the main thread.
  Result<void> snapshot_png(const std::string& webview_label, const std::string& path, int timeout_ms = 10000);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The engine's form of a shell address: "http://<scheme>.localhost/..." of a
// known scheme becomes "<scheme>://localhost/..." (also inside "blob:").
std::string engine_address(std::string_view address, const std::vector<std::string>& schemes);
// The shell's form of an engine address (the reverse).
std::string shell_address(std::string_view address, const std::vector<std::string>& schemes);

// The page-side bridge for the top frame: window.__bxBridge with
// invoke(command, args), listen(event, callback) (callback({event, payload});
// a promise of the unlisten function), emit(event, payload) and
// channel(onmessage). Calls carry `token`.
std::string bridge_script(std::string_view token);

}  // namespace brastelline_desktop::platform
