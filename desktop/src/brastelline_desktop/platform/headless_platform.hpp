#pragma once
// The platform without a display: keeps windows and web views as records,
// records every call, and lets tests act as the pages, the user and the
// system (page calls, navigations, closing windows, second copies, menus).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "brastelline_desktop/platform/platform.hpp"

namespace brastelline_desktop::platform {

// Where a simulated page call comes from.
struct PageCaller {
  bool top_frame = true;
  std::string origin;  // empty: the origin of the web view's current address
};

// What a page received for its call.
struct PageReply {
  bool ok = false;
  Json value;
};

// Whether a document served with these headers runs in an opaque origin of
// its own: a Content-Security-Policy with a "sandbox" directive that does not
// name "allow-same-origin".
bool sandboxed_document(const std::vector<std::pair<std::string, std::string>>& headers);

class HeadlessPlatform : public Platform {
 public:
  // One recorded call: the operation ("create_window", "navigate", "emit_to",
  // ...), the label it named, and its details.
  struct Call {
    std::string op;
    std::string label;
    Json detail;
  };

  struct WindowRecord {
    WindowOptions options;
    bool visible = true;
    bool focused = false;
    bool fullscreen = false;
    double scale = 1.0;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // set_outer_position
  };

  struct WebViewRecord {
    std::string window_label;
    std::string address;
    bool visible = true;
    double x = 0, y = 0, width = 0, height = 0;
    std::vector<InitScript> init_scripts;
    NavigationGuard guard;
    MediaPermissionHandler media;
    bool bridge = true;
  };

  HeadlessPlatform();
  ~HeadlessPlatform() override;

  // -- Platform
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

  // -- what was asked
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view op) const;
  void clear_calls();
  std::optional<WindowRecord> window(const std::string& label) const;
  std::optional<WebViewRecord> webview(const std::string& label) const;
  // The events emitted to a web view, in order: {"event", "payload"}.
  std::vector<Json> events_to(const std::string& webview_label) const;
  std::vector<MenuItem> menu() const;
  std::vector<std::string> autostart_args() const;

  // -- acting as the pages, the user and the system
  // A page of the web view calls a command (grants checked, then the handler);
  // answers the reply once given (none when the handler kept the reply for later).
  std::optional<PageReply> page_call(const std::string& webview_label, const std::string& command,
                                     Json args = Json::object(), PageCaller caller = {});
  // A script of a child frame of the web view's page, showing `frame_address`,
  // calls a command through the top frame's bridge. The frame's document is
  // asked of its scheme as the engine asks it; the frame runs as its address's
  // origin unless that answer sandboxes it (`sandboxed_document`). Only a frame
  // of the top frame's own origin can reach that bridge, and then its call is
  // the top frame's as far as the engine can tell; any other frame is refused.
  // None when there is no such view, bridge or document.
  std::optional<PageReply> frame_call(const std::string& webview_label, const std::string& frame_address,
                                      const std::string& command, Json args = Json::object());
  // The page listens to an event (it then counts as a listener) / emits an app event.
  Result<void> page_listen(const std::string& webview_label, const std::string& event);
  Result<void> page_emit(const std::string& webview_label, const std::string& event, const Json& payload);
  // A navigation of the web view's top frame: asks the guard; the address
  // changes when allowed.
  bool page_navigates(const std::string& webview_label, const std::string& address);
  // A page requests the camera or the microphone.
  std::optional<bool> page_media_request(const std::string& webview_label, const std::string& origin,
                                         bool camera, bool microphone);
  // A scheme request; the answer once the handler gave one (waits up to 5 s).
  std::optional<SchemeResponse> scheme_request(const std::string& scheme, SchemeRequest request);
  // The user closes a window (the exit request handler is asked when it was the last).
  void user_closes(const std::string& label);
  // Queued for the main thread, as the platform delivers menu events there.
  void user_chooses_menu(const std::string& id);
  // The size and scale a window reports.
  void set_window_metrics(const std::string& label, double scale, std::optional<PhysicalSize> inner);
  // The user resizes a window: its new size, then its window-event listeners
  // are told on the main thread (queued; drain() runs them).
  void user_resizes(const std::string& label, PhysicalSize inner);
  // The web view draws a frame and the display shows it: those waiting for
  // that (when_drawn_on_display) are told on the main thread (queued; drain()
  // runs them).
  void view_drawn(const std::string& label);
  // The next call of `op` fails with `text`.
  void fail_next(const std::string& op, const std::string& text);
  // Runs the queued main-thread tasks on the calling thread; answers how many ran.
  std::size_t drain();
  std::optional<int> exit_code() const;
  // The displays the system lists (one 1920x1080 display named "Display A" at first).
  void set_displays(Result<std::vector<DisplayInfo>> displays);
  // The picture a window capture gives (a failure when none was set).
  void set_capture(const std::string& label, Image image);

 private:
  void record(std::string op, std::string label, Json detail = nullptr);
  std::optional<std::string> take_failure(const std::string& op);
  void close_now(const std::string& label);
  std::string resolve(const Page& page) const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Call> calls_;
  std::map<std::string, WindowRecord> windows_;
  std::map<std::string, WebViewRecord> webviews_;
  std::map<std::string, std::vector<std::string>> listeners_;  // web view -> events
  std::map<std::string, std::string> failures_;
  CommandHandler command_handler_;
  std::vector<Grant> grants_;
  std::vector<std::string> command_origins_;
  std::map<std::string, std::shared_ptr<SchemeHandler>> schemes_;
  AppAssetSource app_assets_;
  std::vector<MenuItem> menu_;
  std::shared_ptr<MenuHandler> menu_handler_;
  std::shared_ptr<ExitRequestHandler> exit_handler_;
  std::function<void()> end_ending_;
  std::function<bool()> end_ended_;
  std::chrono::milliseconds end_limit_{0};
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<AppEventHandler>>> app_listeners_;
  std::uint64_t next_listener_ = 1;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ended_ = false;
  // The first end asked gives the code: one asked while it is under way changes nothing.
  bool end_begun_ = false;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;
  bool autostart_ = false;
  std::vector<std::string> autostart_args_;
  std::string instance_id_;
  Result<std::vector<DisplayInfo>> displays_ = std::vector<DisplayInfo>{{"Display A", 0, 0, 1920, 1080}};
  std::map<std::string, Image> captures_;
  std::map<std::string, std::vector<WindowEventHandler>> window_listeners_;
  std::map<std::string, std::vector<std::function<void()>>> display_waiters_;  // web view -> waiting
};

}  // namespace brastelline_desktop::platform
