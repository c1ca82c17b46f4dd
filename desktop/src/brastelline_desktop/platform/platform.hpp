#pragma once
// The desktop platform the shell runs on: windows found by label, web views
// with init scripts, named page commands with per-window grants, events to
// pages, application events from pages, custom URI schemes, a main-thread
// queue, a single-instance guard, start with the system and a menu.
//
// Two implementations: GtkPlatform (GTK 3 and WebKitGTK 4.1, the real one) and
// HeadlessPlatform (records every call; for tests). Both pass one set of
// contract tests.
//
// Threads: every operation may be called from any thread. Window and web-view
// work is done on the main thread (the one that calls run()); a call from
// another thread is posted there and waits for its result. Handlers given to
// the platform (commands, schemes, menu, app events, navigation guards, exit
// requests) are called on the main thread; scheme handlers (below) are not.
//
// Custom schemes are presented to the shell as "http://<name>.localhost": the
// shell builds, compares and guards addresses in that form whatever the web
// engine uses underneath. Their handlers are called on a worker of the
// platform (never the main thread) and answer from any thread.

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastelline_desktop/platform/single_instance.hpp"
#include "bx_player/content/httpserver.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::platform {

inline constexpr std::string_view log_target = "brastelline_desktop::platform";

using core_wasm::Json;
template <class T>
using Result = core_wasm::Result<T>;

// ---------------------------------------------------------------- pages

// What a window or web view shows: one of the application's own assets (the
// embedded setup page) or an address.
struct Page {
  enum class Kind { app_asset, external };
  Kind kind = Kind::external;
  std::string value;  // the asset path ("index.html") or the address

  static Page app_asset(std::string path) { return {Kind::app_asset, std::move(path)}; }
  static Page external(std::string address) { return {Kind::external, std::move(address)}; }
  bool operator==(const Page&) const = default;
};

// The address of an application asset as pages see it ("http://bx-app.localhost/index.html").
std::string app_asset_address(std::string_view path);
inline constexpr std::string_view kAppOrigin = "http://bx-app.localhost";

// The origin of an address ("scheme://host[:port]"), lower-cased; empty when
// the address has none.
std::string origin_of(std::string_view address);

// A script run in every new document before the page's own scripts.
struct InitScript {
  enum class Frames { top, all };
  std::string source;
  Frames frames = Frames::top;
  bool operator==(const InitScript&) const = default;
};

// Answers whether a web view may open an address (called for every navigation
// of the top frame and of its frames, in the shell's address form).
using NavigationGuard = std::function<bool(const std::string& address)>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// A window that holds one web view labelled like the window; with no page the
// window is a plain one with no web view (web views can be added to it).
struct WindowOptions {
  std::string label;
  std::optional<Page> page;
  std::string title;
  double width = 800;   // inner size, logical units
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool decorations = true;
  bool fullscreen = false;  // borderless full screen on the current monitor
  // The mouse pointer is hidden over the window from its first frame; the
  // pages show it again when the mouse moves (and hide it once it rests).
  bool pointer_hidden = false;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  std::optional<Rgba> background;  // window and web-view background
  // Platform window effects, in order of preference; effects the platform does
  // not have are left out.
  std::vector<std::string> effects;
  std::vector<InitScript> init_scripts;
  NavigationGuard navigation_guard;  // none: every address is allowed
};

// A web view added to an existing window at a position (logical units).
struct WebViewOptions {
  std::string label;
  Page page;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<Rgba> background;  // none: transparent
  std::vector<InitScript> init_scripts;
  NavigationGuard navigation_guard;
  // The page-command bridge in the top frame; a view without it reaches the
  // shell by its own means only (the booth page's loopback link).
  bool bridge = true;
  // Loopback servers of the shell itself that this view's pages reach directly
  // ("ws://127.0.0.1:4711", the booth page's link). Every other address of
  // this computer but the local service goes to the content proxy, which refuses it.
  std::vector<std::string> local_links;
  // Hidden, the view stays in the engine's sight: it is drawn fully transparent
  // and lets the pointer through to what lies under it, and its page stays
  // visible to the engine. The engine sometimes never drew a view again that
  // was hidden while its page loaded and shown a moment later.
  bool hide_in_sight = false;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// What happened to a window, told to its window-event listeners on the main
// thread: its inner size changed, or it is being destroyed.
enum class WindowEvent { resized, destroyed };
using WindowEventHandler = std::function<void(WindowEvent event)>;

// ---------------------------------------------------------------- page commands

// Answers one page call exactly once, from any thread: a JSON value, or an
// error text that rejects the page's call. A handle dropped without an answer
// tells its sink (false, null): the platform then answers the page its
// not-found error when the dispatcher did not know the command, else
// no_reply_text.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(Json value = nullptr);
  void error(std::string text);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

// A channel object a page made with the bridge and passed as an argument
// ({"__bxChannel": id}); the shell pushes bytes through it to the page.
struct PageChannel {
  std::string webview_label;
  std::uint64_t id = 0;
};

// One call of a page: the command name, its argument object, where it came
// from, and its reply handle.
struct PageCall {
  std::string command;
  Json args = Json::object();
  std::string window_label;
  std::string webview_label;
  Reply reply;
};

// The dispatcher: takes the call and answers true when the name is one of its
// commands (it then answers the reply), false otherwise (the platform answers
// its not-found error).
using CommandHandler = std::function<bool(PageCall call)>;

// Which page commands a page may call: allowed when the label of the window
// holding the calling web view is one of `windows`, or the web view's own
// label is one of `webviews`. `commands` holds the shell's command names and
// the platform's own page commands ("event:listen", "event:unlisten", "event:emit").
struct Grant {
  std::string name;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> commands;
};

inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kEventEmit = "event:emit";

// Refusal texts of the platform, as pages receive them.
std::string refused_text(std::string_view command, std::string_view window, std::string_view webview);
std::string not_found_text(std::string_view command);
std::string foreign_frame_text(std::string_view command);
std::string no_reply_text(std::string_view command);

// ---------------------------------------------------------------- schemes

struct SchemeRequest {
  std::string method;
  std::string address;  // the shell's form: "http://<scheme>.localhost/path?query"
  std::string path;     // without the query; "/" when empty
  std::string query;    // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string webview_label;  // the requesting web view; empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
  // A span of an open file sent in place of `body` (streamed, not read whole).
  std::optional<bx_player::httpserver::FileSpan> file;
};

// Answers one scheme request exactly once, from any thread. Dropped without an
// answer: a 500 with an empty body.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink);
  SchemeResponder(SchemeResponder&&) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void respond(SchemeResponse response);

 private:
  Sink sink_;
};

// Called on a worker of the platform; answers through the responder, from any thread.
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

// The application's own assets (the setup page and its pictures).
struct AppAsset {
  std::string content_type;
  std::string body;
};
using AppAssetSource = std::function<std::optional<AppAsset>(std::string_view path)>;

// ---------------------------------------------------------------- menu

struct MenuItem {
  enum class Kind {
    item,       // a plain item the menu handler receives by id
    separator,
    submenu,
    // The platform's own items, carried out by the platform.
    about, hide, hide_others, show_all, quit, undo, redo, cut, copy, paste, select_all,
  };
  Kind kind = Kind::item;
  std::string id;
  std::string text;         // empty for the platform's items: their usual text
  std::string accelerator;  // "CmdOrCtrl+R"; empty: none
  std::vector<MenuItem> items;  // of a submenu

  static MenuItem item(std::string id, std::string text, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);
  static MenuItem platform_item(Kind kind, std::string text = {});
};

using MenuHandler = std::function<void(const std::string& id)>;

// ---------------------------------------------------------------- displays and pictures

// One display as the windowing system lists it; its position and size in physical pixels.
struct DisplayInfo {
  std::string name;  // empty when the system gives none
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const DisplayInfo&) const = default;
};

// A picture of a window: RGBA pixels, row after row, no padding.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::string rgba;
};

// ---------------------------------------------------------------- the platform

// What a user's or the program's exit request carries: no code when the last
// window was closed; a code when the program asked (quit 0, restart 75).
using ExitRequestHandler = std::function<bool(std::optional<int> code)>;  // true: hold the exit back

using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

// An event a page emitted ("bx:renderer"), with the label of its web view.
using AppEventHandler = std::function<void(const Json& payload, const std::string& webview_label)>;

// Decides a camera or microphone request by the origin of the frame that asks
// (not the top frame's): a widget's frame inside the player's page asks as the
// widget's origin.
using MediaPermissionHandler = std::function<bool(const std::string& origin, bool camera, bool microphone)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // -- set-up, before run()
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_grants(std::vector<Grant> grants) = 0;
  // Registers a custom scheme ("bx-asset"), presented as "http://<name>.localhost".
  virtual Result<void> register_scheme(const std::string& name, SchemeHandler handler) = 0;
  virtual void set_app_assets(AppAssetSource source) = 0;
  virtual void set_menu(std::vector<MenuItem> menu, MenuHandler handler) = 0;
  virtual void set_exit_request_handler(ExitRequestHandler handler) = 0;
  // The origins ("http://bx-asset.localhost") whose pages, in a web view's top
  // frame, may call page commands; the application's own assets always may.
  // Pages of any other origin, and every frame below the top, are refused.
  virtual void set_command_origins(std::vector<std::string> origins) = 0;
  // The service's origin when it runs on this computer ("http://127.0.0.1:8080"):
  // the web views reach it directly. Every other address of this computer is
  // left to the content proxy, which refuses it. None: no service here. May
  // be called at any time; it takes effect for every web view.
  virtual void set_local_service(std::optional<std::string> origin) = 0;

  // -- the event loop
  // Runs the event loop on the calling thread (the main thread) until exit();
  // answers the exit code.
  virtual int run() = 0;
  // Ends the loop with a code (always proceeds past the exit request handler,
  // which is still told). The first end asked gives the code: an exit asked
  // while an end is under way (held, see hold_end) is told to the handler and
  // changes nothing else.
  virtual void exit(int code) = 0;
  // Work that ends with the loop and still needs it: once the loop is to end
  // (exit(), the menu's quit, the last window closed), `ending` is called on
  // the main thread, and the loop goes on serving its windows and tasks until
  // `ended` answers true or `limit` has passed; then it ends.
  virtual void hold_end(std::function<void()> ending, std::function<bool()> ended,
                        std::chrono::milliseconds limit) = 0;
  // Queues a task for the main thread; false once the loop has ended.
  virtual bool run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // -- application events from pages
  // Listens to an event any page emits; answers an id for unlisten.
  virtual std::uint64_t listen_app_event(const std::string& event, AppEventHandler handler) = 0;
  virtual void unlisten_app_event(std::uint64_t id) = 0;

  // -- windows
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  virtual bool window_exists(const std::string& label) = 0;
  // A window labelled so that holds its own web view (made with a page).
  virtual bool webview_window_exists(const std::string& label) = 0;
  virtual Result<void> show_window(const std::string& label) = 0;
  virtual Result<void> hide_window(const std::string& label) = 0;
  virtual Result<void> focus_window(const std::string& label) = 0;
  // Posted to the event loop; the window is gone once the loop has run it.
  virtual Result<void> close_window(const std::string& label) = 0;
  virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // -- web views
  virtual Result<void> add_webview(const std::string& window_label, const WebViewOptions& options) = 0;
  virtual bool webview_exists(const std::string& label) = 0;
  virtual Result<void> navigate(const std::string& webview_label, const std::string& address) = 0;
  virtual Result<std::string> current_address(const std::string& webview_label) = 0;
  // Runs a script in the web view's top frame; its result is not awaited.
  virtual Result<void> eval(const std::string& webview_label, const std::string& script) = 0;
  virtual Result<void> show_webview(const std::string& label) = 0;
  virtual Result<void> hide_webview(const std::string& label) = 0;
  // Places a web view added to a window: its top-left corner and its size in
  // the window's logical units.
  virtual Result<void> set_webview_position(const std::string& label, double x, double y) = 0;
  virtual Result<void> set_webview_size(const std::string& label, double width, double height) = 0;
  // Removes a web view added to a window (the window stays).
  virtual Result<void> close_webview(const std::string& label) = 0;
  // Tells `shown` once, on the main thread, when what the web view draws next
  // is on the display: the view has drawn in a frame of its window, and the
  // display server has since answered a round trip, so it holds that frame.
  // A busy display server shows a frame long after the page painted it. Not
  // told when the view or its window goes first; an error when there is no
  // such view.
  virtual Result<void> when_drawn_on_display(const std::string& webview_label, std::function<void()> shown) = 0;
  // Tells `handler` (on the main thread) when the window is resized or
  // destroyed; an error when there is no such window.
  virtual Result<void> listen_window_events(const std::string& label, WindowEventHandler handler) = 0;
  // Decides the web view's camera and microphone requests from now on; an
  // error when the requesting frames cannot be told (then every request stays
  // refused, as with no handler).
  virtual Result<void> set_media_permission_handler(const std::string& webview_label,
                                                    MediaPermissionHandler handler) = 0;
  // How pages see an address of the shell's form: addresses handed to pages
  // in payloads (a renderer address, an extension origin) go through it, so
  // that they compare equal to the pages' own origins.
  virtual std::string page_address(const std::string& address) = 0;

  // -- events to pages
  // Emits an event to the pages of the web view labelled so (the listeners its
  // top frame registered); an error when there is no such web view.
  virtual Result<void> emit_to(const std::string& webview_label, const std::string& event,
                               const Json& payload) = 0;
  // Pushes bytes through a page channel.
  virtual Result<void> send_channel(const PageChannel& channel, std::string_view bytes) = 0;

  // -- single instance and start with the system
  // Takes the guard for `app_id`. Answers `first` when this is the first copy
  // (`on_second` then runs on the main thread for each later copy);
  // `handed_over` when another copy runs, which has been handed this copy's
  // arguments; `gave_up` when a copy holds the guard but neither took them
  // nor ended in time; `stopped` when this copy was asked to stop (a stop
  // signal) while it waited for a copy to end.
  virtual Result<InstanceClaim> acquire_single_instance(const std::string& app_id,
                                                        const std::vector<std::string>& args,
                                                        SecondInstanceHandler on_second) = 0;
  // Switches start with the system on or off; the launch entry runs the
  // program with `args`.
  virtual Result<void> set_autostart(bool enabled, const std::vector<std::string>& args) = 0;
  virtual Result<bool> autostart_enabled() = 0;

  // -- window frame, place and size; displays; window pictures
  virtual Result<void> set_decorations(const std::string& label, bool decorations) = 0;
  // Moves the window's top-left corner to a point of the screen (physical pixels).
  virtual Result<void> set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
  // The smallest inner size the window may be given (logical units).
  virtual Result<void> set_min_size(const std::string& label, double width, double height) = 0;
  // The window's inner size (logical units).
  virtual Result<void> set_size(const std::string& label, double width, double height) = 0;
  // The displays in the order the windowing system lists them.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // What the window shows now, as RGBA pixels.
  virtual Result<Image> capture_window(const std::string& label) = 0;
};

// Whether a page call of `command` from the web view `webview` in the window
// `window` is allowed by the grants.
bool granted(const std::vector<Grant>& grants, std::string_view command, std::string_view window,
             std::string_view webview);

// The page channel an argument names ({"__bxChannel": id}), or none.
std::optional<PageChannel> read_channel(const Json& argument, const std::string& webview_label);

// Where the platform keeps its files, and the application's names.
struct PlatformPaths {
  std::string app_id = "brastelline-player";  // names the autostart entry
  std::string app_name = "Brastelline Player";
  std::string runtime_dir;    // the lock file and the socket; empty: $XDG_RUNTIME_DIR, else a
                              // folder of the user's own in the temp folder
  std::string autostart_dir;  // empty: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart
  std::string executable;     // empty: the running program
  std::string web_data_dir;   // the web views' storage; empty: kept in memory only
  std::string web_process_dir;  // the engine's page module; empty: lib/web-process beside bin/
  bool engine_test_devices = false;  // the engine's own stand-in camera and microphone (tests)
};

}  // namespace brastelline_desktop::platform
