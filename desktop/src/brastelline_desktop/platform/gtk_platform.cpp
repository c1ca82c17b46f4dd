/*
 * Drives GTK windows and the WebKitGTK views inside them from one main thread, on behalf of
 * callers on other threads too. Most public methods wrap their work in a closure that Impl::sync
 * runs in place on the main thread, or posts to the main loop and waits for. The window and view
 * maps are keyed by label and belong to the main thread, while handlers, grants, the menu and the
 * proxy pointer sit behind Impl::mutex. A page's call enters through on_message, passes the token,
 * origin and grant checks of handle_message and is answered through ReplyTarget; events go back as
 * scripts run by eval. Schemes have to be registered before the first view makes a web context,
 * and run() belongs on the thread that built the object.
 */
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "brastelline_desktop/platform/autostart.hpp"
#include "brastelline_desktop/platform/content_proxy.hpp"
#include "brastelline_desktop/platform/frame_media.hpp"
#include "brastelline_desktop/platform/single_instance.hpp"
#include "brastelline_desktop/platform/stop_signals.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop::platform {

namespace {

// The one scheme served inside the engine (serve_app_asset). register_scheme refuses this name,
// since the names it takes become hosts of the content proxy instead.
constexpr const char* kAppScheme = "bx-app";
// Has to agree with the signal detail "::bx" in make_view and with messageHandlers.bx in
// bridge_script. With one of them changed alone, the script finds no handler and returns without
// defining window.__bxBridge, or the calls reach no callback.
constexpr const char* kHandlerName = "bx";


std::string json_text(const Json& value) { return core_wasm::to_compact(value); }

// A JSON text as a JavaScript string literal's content: JSON strings are
// JavaScript literals, apart from U+2028 and U+2029, which compact JSON keeps raw.
std::string js_literal(const Json& value) {
  std::string text = json_text(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9. The test i + 2 < size keeps the
    // look-ahead inside the text. A value holding a lone U+2028 has five bytes with its quotes: at
    // i = 1 the three bytes match, and the six characters of the escape take their place.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own ++i this steps over the three bytes of the character.
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool starts_with_boundary(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  if (text.size() == prefix.size()) return true;
  char next = text[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string accelerator_for_gtk(const std::string& accel) {
  // "CmdOrCtrl+R" -> "<Control>r"; "CmdOrCtrl+," -> "<Control>comma".
  std::string out;
  std::string rest = accel;
  // Peels one modifier per turn off the front. "CmdOrCtrl+Shift+R" gives "<Control>", then
  // "<Shift>", and leaves "R" as the key. A '+' with nothing behind it is no separator and ends
  // the loop.
  for (;;) {
    auto plus = rest.find('+');
    if (plus == std::string::npos || plus + 1 >= rest.size()) break;
    std::string mod = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    // The four names of the control key come out the same. A modifier not listed in this chain
    // adds nothing: "Super+K" becomes plain "k".
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control" || mod == "CommandOrControl") {
      out += "<Control>";
    } else if (mod == "Shift") {
      out += "<Shift>";
    } else if (mod == "Alt") {
      out += "<Alt>";
    }
  }
  // GTK parses keys by name, so these two punctuation keys are spelt out.
  if (rest == ",") {
    out += "comma";
  } else if (rest == ".") {
    out += "period";
  } else if (rest.size() == 1) {
    // A single character is lowered ("R" to "r"), while a longer name such as "F5" passes through
    // as it stands.
    out += static_cast<char>(g_ascii_tolower(rest[0]));
  } else {
    out += rest;
  }
  return out;
}

// The origin of a requesting frame's address as the URL Standard writes it:
// "null" for an opaque one (a blob: address has its inner address's), the
// empty text for an address that does not parse.
std::string request_origin(std::string_view address) {
  auto url = bx_player::api::parse_web_url(address);
  if (!url) return {};
  if (url->scheme == "blob") {
    // A blob address carries the address of its maker as its path, so the origin is read from
    // there. Only an inner http or https address gives one; anything else counts as opaque.
    auto inner = bx_player::api::parse_web_url(url->path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https") && inner->origin()) return *inner->origin();
    return "null";
  }
  return url->origin().value_or("null");
}

// How long a granted frame's request may take to reach the permission step.
constexpr auto kMediaTicketLife = std::chrono::seconds(60);
// Granted requests a view holds open at most; the oldest go first.
constexpr std::size_t kMediaTicketsMost = 16;

}  // namespace

std::string engine_address(std::string_view address, const std::vector<std::string>& schemes) {
  if (address.substr(0, 5) == "blob:") return "blob:" + engine_address(address.substr(5), schemes);
  for (const auto& scheme : schemes) {
    std::string prefix = "http://" + scheme + ".localhost";
    if (starts_with_boundary(address, prefix)) {
      std::string rest(address.substr(prefix.size()));
      if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
      return scheme + "://localhost" + rest;
    }
  }
  return std::string(address);
}

// The way back from engine_address. Guards, origin checks and current_address work on this form,
// so that callers do not meet the engine's own scheme. It adds no slash: an address without a path
// that went through both functions returns with the "/" engine_address put in.
std::string shell_address(std::string_view address, const std::vector<std::string>& schemes) {
  if (address.substr(0, 5) == "blob:") return "blob:" + shell_address(address.substr(5), schemes);
  for (const auto& scheme : schemes) {
    std::string prefix = scheme + "://localhost";
    if (starts_with_boundary(address, prefix)) {
      return "http://" + scheme + ".localhost" + std::string(address.substr(prefix.size()));
    }
  }
  return std::string(address);
}

// Builds the script that gives a page window.__bxBridge. Its calls post {token, cmd, args} and
// unwrap the {ok, value} that ReplyTarget::answer sends: ok gives the value, anything else throws
// it. Listeners and channels are kept in maps inside the script, reached from here through
// __deliver (emit_to) and __channel (send_channel). The property is fixed on the window, so a
// second run of the script stops at its first line.
std::string bridge_script(std::string_view token) {
  std::string script = R"JS((function () {
  if (window.__bxBridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.bx;
  if (!handler) return;
  var send = handler.postMessage.bind(handler);
  var token = "@TOKEN@";
  var listeners = new Map();
  var channels = new Map();
  var next = 1;
  function call(command, args) {
    var message = { token: token, cmd: String(command), args: (args === undefined || args === null) ? {} : args };
    return send(message).then(function (answer) {
      if (answer && answer.ok === true) return answer.value;
      throw (answer ? answer.value : "no reply");
    });
  }
  var bridge = {
    invoke: function (command, args) { return call(command, args); },
    listen: function (event, callback) {
      var name = String(event);
      var id = next++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, callback);
      return call("event:listen", { event: name }).then(function () {
        return function () {
          var set = listeners.get(name);
          if (set) set.delete(id);
          return call("event:unlisten", { event: name }).catch(function () {});
        };
      }, function (error) {
        listeners.get(name).delete(id);
        throw error;
      });
    },
    emit: function (event, payload) {
      return call("event:emit", { event: String(event), payload: payload === undefined ? null : payload });
    },
    channel: function (onmessage) {
      var id = next++;
      channels.set(id, onmessage);
      return { __bxChannel: id };
    }
  };
  Object.defineProperty(bridge, "__deliver", { value: function (event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  } });
  Object.defineProperty(bridge, "__channel", { value: function (id, data) {
    var callback = channels.get(id);
    if (!callback) return;
    var text = atob(data);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    try { callback(bytes.buffer); } catch (e) { console.error(e); }
  } });
  Object.freeze(bridge);
  Object.defineProperty(window, "__bxBridge", { value: bridge, writable: false, configurable: false });
})();
)JS";
  // The token goes in unescaped between double quotes, so it must hold no quote, backslash or line
  // break; make_view passes the output of random_hex. The 7 is the length of "@TOKEN@".
  auto at = script.find("@TOKEN@");
  script.replace(at, 7, std::string(token));
  return script;
}

// ---------------------------------------------------------------- state

struct GtkPlatform::Impl : std::enable_shared_from_this<GtkPlatform::Impl> {
  // What the platform knows of one web view. The two engine pointers are borrowed: the widget
  // belongs to its window's overlay and the content manager to the view. The entry therefore has
  // to leave the map when the widget is destroyed.
  struct ViewEntry {
    std::string label;
    std::string window_label;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // When set, hide_webview makes the view transparent and deaf to input instead of unmapping it.
    bool hide_in_sight = false;
    // Made anew in each make_view call and compared with the token of each page message; only the
    // script of the top frame is given it.
    std::string token;
    // An empty guard lets a navigation go on.
    NavigationGuard guard;
    // While this is empty, on_user_message answers each question with ticket 0 and on_permission
    // leaves the request to the engine.
    MediaPermissionHandler media;
    // Requests of this view's frames the media handler granted, each good for
    // one permission request of the engine within the kinds it named, once
    // its own frame has called the engine with it, until the frame's
    // getUserMedia settles.
    struct MediaTicket {
      // Counted from 1, because 0 is the module's word for a refusal.
      std::uint64_t id = 0;
      std::uint64_t frame = 0;  // the frame that asked (the page module's id of it)
      bool camera = false;
      bool microphone = false;
      bool called = false;      // its frame's request is on its way to the engine
      std::chrono::steady_clock::time_point until;
    };
    // In the order they were granted: on_permission takes the oldest that fits, and a full list
    // loses its front.
    std::vector<MediaTicket> media_tickets;
    // Told once what the view draws next is on the display; the view's draws
    // are watched from the first of them on.
    std::vector<std::function<void()>> display_waiters;
    // Keeps when_drawn_on_display from connecting the draw signal a second time, which would run
    // on_view_drawn twice per frame.
    bool draws_watched = false;
  };
  // Waiters of the views (by label) that drew in one frame of a window.
  using DrawnBatch = std::vector<std::pair<std::string, std::function<void()>>>;
  // What the platform knows of one top-level window. The widgets are borrowed from GTK:
  // on_window_destroy removes the entry as the window goes.
  struct WindowEntry {
    std::string label;
    GtkWidget* window = nullptr;
    // Holds the window's own view as its main child and the added views above it. It lies below
    // the menu bar, so its allocation is the inner size the views have to themselves.
    GtkWidget* overlay = nullptr;
    // The own view bears the window's label. close_webview refuses to close it apart from its
    // window.
    bool has_own_view = false;
    std::map<std::string, GtkWidget*> menu_items;  // the shell's items by id
    // Shared, so that a copied list still has its handlers after the entry is erased:
    // on_window_destroy tells them once the window is out of the map.
    std::vector<std::shared_ptr<WindowEventHandler>> event_listeners;
    int allocated_width = -1, allocated_height = -1;  // of the overlay, last seen
    // What the views drew in the frame being painted goes to the display
    // server once the frame's paint is done (the clock's after-paint), and is
    // on the display once the server answers a round trip asked after it.
    DrawnBatch drawn;
    // One batch per property change sent and not yet answered. The answers come in the order of
    // the requests, so each one belongs to the front batch.
    std::deque<DrawnBatch> round_trips;  // asked, oldest first
    // Compared for identity only, so that after-paint is connected again just when the window has
    // moved to another clock.
    GdkFrameClock* painted_clock = nullptr;  // whose after-paint is listened to
    GdkWindow* round_trip_window = nullptr;  // that tells of property changes
    bool round_trips_listened = false;
  };

  PlatformPaths paths;
  // The thread that constructed the platform. GTK work runs there, and run() refuses to start on
  // another.
  std::thread::id main_id;

  // Set-up and handlers: written before run(), read on the main thread.
  std::mutex mutex;  // guards the members below that other threads read
  CommandHandler command_handler;
  std::vector<Grant> grants;
  std::vector<std::string> command_origins;
  // The service on this computer, as the engine's proxy exceptions name it ("127.0.0.1:8080").
  std::optional<std::string> direct_host;
  // The shell's own loopback servers each view label reaches directly, named likewise.
  std::map<std::string, std::vector<std::string>> view_links;
  // The engine's own schemes (the application's assets); the shell's schemes
  // are served under "http://<name>.localhost" by the content proxy.
  std::vector<std::string> schemes{kAppScheme};
  // Names the content proxy serves. A name is taken once: register_scheme refuses a second handler
  // for it.
  std::set<std::string> proxied;
  std::shared_ptr<ContentProxy> proxy;
  AppAssetSource app_assets;
  std::vector<MenuItem> menu;
  // Held by shared pointer like the exit handler: a caller copies the pointer under the mutex and
  // calls with the lock released, while a setter may already have put another handler in place.
  std::shared_ptr<MenuHandler> menu_handler;
  std::shared_ptr<ExitRequestHandler> exit_handler;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<AppEventHandler>>> app_listeners;
  std::uint64_t next_listener = 1;
  // Set under the mutex when the loop has ended. From then on post() refuses, and the methods
  // built on it fail instead of waiting.
  bool ended = false;
  // An exit asked before the loop runs has no loop to stop. run() looks at this flag and returns
  // the code without starting one.
  bool exit_requested_before_run = false;
  int exit_code = 0;
  // The first end asked (an exit, the last window closed) gives the code: an
  // end asked while one is under way changes nothing.
  bool end_begun = false;
  // What the loop's end waits for (hold_end), main thread only.
  std::function<void()> end_ending;
  // Asked again every 20 ms by poll_end while the end is held, on the main thread, so it has to
  // return quickly.
  std::function<bool()> end_ended;
  std::chrono::milliseconds end_limit{0};
  // Empty until quit() starts to wait. Its presence also says that the wait has begun.
  std::optional<std::chrono::steady_clock::time_point> end_deadline;
  static gboolean poll_end(gpointer data);

  // Main thread only.
  // One web context (and so one network session) per view label: a view's
  // proxy credentials name its label and are never seen by another view. It
  // lives while a view of its label does: its network process goes with it.
  std::map<std::string, WebKitWebContext*> contexts;
  std::atomic<bool> context_made{false};  // schemes are registered before the first one
  bool proxy_checked = false;
  GMainLoop* loop = nullptr;
  // Both maps are std::map, whose elements stay where they are when others come or go. A pointer
  // from view_by_label therefore holds until that very entry is erased.
  std::map<std::string, WindowEntry> windows;
  std::map<std::string, ViewEntry> views;
  // Kept while this copy of the program is the first one; the destructor lets it go before the
  // windows.
  std::unique_ptr<SingleInstanceGuard> instance;
  // Set once the program is asked to end (any thread): a later copy is then
  // told so, and runs once this one has ended, instead of handing over.
  std::atomic<bool> ending{false};

  bool on_main() const { return std::this_thread::get_id() == main_id; }
  std::uint64_t next_media_ticket = 1;  // main thread

  // The folder of the page module the engine loads into each web process.
  std::string frames_dir() const {
    // A configured folder is used as it is. Otherwise the folder is found from the program:
    // /opt/p/bin/app gives /opt/p, then /opt/p/lib/web-process. An empty result means the
    // program's path is unknown: context_for then sets no module folder, and
    // set_media_permission_handler fails.
    if (!paths.web_process_dir.empty()) return paths.web_process_dir;
    std::string exe = paths.executable.empty() ? running_executable() : paths.executable;
    if (exe.empty()) return {};
    return (std::filesystem::path(exe).parent_path().parent_path() / "lib" / std::string(frame_media::module_folder))
        .string();
  }

  // ---- the queue
  // Posted tasks not yet run (or dropped): the end of run() waits for these
  // only, not for whatever else the context has pending.
  std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);
  // One posted closure and its share in the count of waiting tasks. The count goes down in the
  // destructor, so it is right whether GLib ran the task or dropped it with its source. The
  // counter is shared, not a reference into Impl, because a task may outlive the platform.
  struct Task {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<int>> queued;
    ~Task() { queued->fetch_sub(1); }
  };
  // Returning G_SOURCE_REMOVE makes GLib drop the source, which calls free_task. The closure's
  // captures are thus released on the main thread once it has run.
  static gboolean run_task(gpointer data) {
    auto* task = static_cast<Task*>(data);
    task->fn();
    return G_SOURCE_REMOVE;
  }
  static void free_task(gpointer data) { delete static_cast<Task*>(data); }

  // Queues a task for the main loop from whichever thread calls, and answers false once the loop
  // has ended. The count rises under the same lock that guards `ended`: a task is either counted
  // before run() sets the flag, and so seen by its last rounds, or refused.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      queued->fetch_add(1);
    }
    // The priority is that of ordinary events, above GLib's usual idle level, so a busy window
    // does not starve posted tasks. Tasks of one priority run in the order they were posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::run_task, new Task{std::move(fn), queued}, &Impl::free_task);
    return true;
  }

  // Runs `fn` on the main thread and answers its result.
  template <class T>
  Result<T> sync(std::function<Result<T>()> fn) {
    // On the main thread the work runs in place: posting it and waiting would block the very loop
    // that has to run it. The same rule keeps a handler on the main thread free to call the
    // platform's methods.
    if (on_main()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
      return Result<T>::failure("the event loop has ended");
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return Result<T>::failure("the event loop has ended");
    }
  }

  // For yes-or-no questions: false also stands for a loop that has ended, so the caller cannot
  // tell the two apart.
  bool sync_flag(std::function<bool()> fn) {
    auto r = sync<bool>([fn = std::move(fn)]() -> Result<bool> { return fn(); });
    return r.ok() && *r;
  }

  // ---- lookups (main thread)
  ViewEntry* view_by_label(const std::string& label) {
    // The pointer holds until the entry is erased and may be used on the main thread only. Do not
    // keep it across a call that can close the view.
    auto it = views.find(label);
    return it == views.end() ? nullptr : &it->second;
  }
  // Finds the entry for a signal, which brings only the widget. Null is an ordinary answer: the
  // engine can still send signals for a view whose entry is already erased, and the callbacks test
  // for it.
  ViewEntry* view_by_ptr(WebKitWebView* view) {
    for (auto& [label, v] : views) {
      if (v.view == view) return &v;
    }
    return nullptr;
  }
  ViewEntry* view_by_content(WebKitUserContentManager* content) {
    for (auto& [label, v] : views) {
      if (v.content == content) return &v;
    }
    return nullptr;
  }
  // Takes the mutex, which is not recursive: call it, and whatever uses it (resolve, for one),
  // with the lock released. The answer is a copy.
  std::vector<std::string> scheme_names() {
    std::lock_guard lock(mutex);
    return schemes;
  }

  // An asset's name first becomes an address in the shell's form; then assets and given addresses
  // go through the same translation.
  std::string resolve(const Page& page) {
    std::string shell = page.kind == Page::Kind::app_asset ? app_asset_address(page.value) : page.value;
    return engine_address(shell, scheme_names());
  }

  // ---- engine set-up
  WebKitWebContext* context_for(const std::string& label);
  // Lets the web context of a label go once no view of that label is left.
  void release_context(const std::string& label);
  void check_proxy_reached(WebKitWebView* view, const std::string& label);
  // The engine's proxies of one web context (main thread).
  void apply_proxies(WebKitWebsiteDataManager* data, const ContentProxy& content, const std::string& label);
  static gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void serve_app_asset(WebKitURISchemeRequest* request);

  WebKitWebView* make_view(const std::string& label, const std::string& window_label, const Page& page,
                           const std::vector<InitScript>& scripts, const NavigationGuard& guard,
                           std::optional<Rgba> background, bool bridge = true);
  void build_menu_bar(WindowEntry& entry, GtkWidget* box);
  void on_menu_item(const MenuItem& item, const std::string& window_label);

  // ---- callbacks
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_window_destroy(GtkWidget* widget, gpointer data);
  static void on_overlay_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
  static gboolean on_view_drawn(GtkWidget* widget, cairo_t* cr, gpointer data);
  static void on_after_paint(GdkFrameClock* clock, gpointer data);
  static gboolean on_round_trip(GtkWidget* widget, GdkEventProperty* event, gpointer data);
  void ask_round_trip(WindowEntry& window);
  void tell_drawn(DrawnBatch batch);

  void handle_message(ViewEntry& view, JSCValue* value, WebKitScriptMessageReply* reply);
  void window_gone(const std::string& label);
  void request_exit_after_last_window();
  void quit(int code);
};

namespace {

// Answers a page's call through the engine, on the main thread, once.
struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes a reference on the reply and on the script context, because an answer may come long
  // after the signal handler that brought them has returned.
  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {
    // The engine's script machine for page messages stays for the life of the
    // process: made once rather than again for every page that calls.
    static JSCVirtualMachine* machine = JSC_VIRTUAL_MACHINE(g_object_ref(jsc_context_get_virtual_machine(c)));
    (void)machine;
  }
  ~ReplyTarget() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // The envelope {"ok":…,"value":…} is what the bridge's call() unwraps. A refusal travels as an
  // ordinary return value with ok false, and the script turns it into a thrown error. Should the
  // engine make no value of the text, the page receives null, which the script reports as "no
  // reply".
  void answer(bool ok, const Json& value) {
    std::string text = json_text(Json{{"ok", ok}, {"value", value}});
    JSCValue* result = jsc_value_new_from_json(context, text.c_str());
    if (result == nullptr) result = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }
};

}  // namespace

// Returns the label's web context, making it on first use. The order matters: the proxies are set
// on the data manager before the context is built on it, and the module folder and schemes are in
// place before a view of the context exists.
WebKitWebContext* GtkPlatform::Impl::context_for(const std::string& label) {
  if (auto it = contexts.find(label); it != contexts.end()) return it->second;
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder the session is kept in memory, and cookies and storage go with the
  // context. With one, the label "main" keeps its data in <web_data_dir>/main and its cache in
  // <web_data_dir>/main/cache.
  if (paths.web_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string base = paths.web_data_dir + "/" + label;
    std::string cache = base + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  std::shared_ptr<ContentProxy> content;
  {
    std::lock_guard lock(mutex);
    content = proxy;
  }
  // There is a content proxy only once a scheme has been registered. Without it the system's proxy
  // settings stay in force for this context.
  if (content) apply_proxies(data, *content, label);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so this one can go.
  g_object_unref(data);
  // The page module that tells which frame asks for the camera or microphone.
  if (auto dir = frames_dir(); !dir.empty()) webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  // The views show the cache's files, served from this computer: the engine
  // keeps no copy of what no document shows any more. As a web browser it
  // would keep every picture and file a page let go of, page after page, in
  // its web process, and a screen runs for weeks.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure lets pages of the scheme use what browsers keep for secure contexts, getUserMedia among
  // it; CORS-enabled lets other origins' pages send it cross-origin requests, subject to the usual
  // CORS checks.
  for (const auto& name : scheme_names()) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), &Impl::on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // The map keeps the reference the constructor returned; release_context or the platform's
  // destructor gives it back.
  contexts[label] = context;
  // From here on register_scheme refuses new names: a context that already exists would not have
  // been set up for them.
  context_made = true;
  return context;
}

// Call it after the view's entry is erased: an entry still in `views` keeps the context. A label
// without a context is no error.
void GtkPlatform::Impl::release_context(const std::string& label) {
  if (views.count(label) != 0) return;
  auto it = contexts.find(label);
  if (it == contexts.end()) return;
  // A view just destroyed holds its context until the engine lets it go; the
  // network process ends with the last reference.
  g_object_unref(it->second);
  contexts.erase(it);
}

void GtkPlatform::Impl::apply_proxies(WebKitWebsiteDataManager* data, const ContentProxy& content,
                                      const std::string& label) {
  // Setting the proxies replaces the system's: plain http goes to the content
  // proxy, the other schemes to the system's proxy as before. Only the service
  // on this computer and the view's own links to the shell go direct: any
  // other address of this computer would otherwise be reached past the proxy,
  // which refuses this computer.
  std::vector<std::string> direct;
  {
    // Locks on its own account, so callers must have let go of the mutex.
    std::lock_guard lock(mutex);
    if (direct_host) direct.push_back(*direct_host);
  }
  if (auto it = view_links.find(label); it != view_links.end()) direct.insert(direct.end(), it->second.begin(), it->second.end());
  std::vector<const char*> ignore;
  // These pointers lead into the strings of `direct`, which therefore must not change from here
  // until the settings are made.
  for (const auto& host : direct) ignore.push_back(host.c_str());
  // GLib takes the list as a null-terminated array.
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore.data());
  webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", content.address().c_str());
  for (const char* scheme : {"https", "ws", "wss"}) {
    // The system is asked about a sample address of each scheme, because its proxy may differ
    // between them. Where it names none, the scheme gets no entry.
    std::string sample = std::string(scheme) + "://www.example.com/";
    if (auto upstream = system_proxy_for(sample)) {
      webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme, upstream->c_str());
    }
  }
  // Replaces the session's settings as a whole, also on a context in use. That is why
  // set_local_service and add_webview can simply call this again after the direct hosts have
  // changed.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

gboolean GtkPlatform::Impl::on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A web site's own login question is not for the shell: FALSE hands it back to the engine.
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  auto* entry = self->view_by_ptr(view);
  std::shared_ptr<ContentProxy> content;
  {
    std::lock_guard lock(self->mutex);
    content = self->proxy;
  }
  guint port = webkit_authentication_request_get_port(request);
  // The content proxy is told apart by its port. A question from another proxy, such as the
  // system's one for https, is cancelled, so the credentials made for the content proxy do not go
  // there.
  if (entry == nullptr || !content || port != content->port()) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  // The credentials belong to the view's label; they tell the proxy which view a request comes
  // from. They last for the session and are not stored.
  auto credentials = content->credentials_for(entry->label);
  WebKitCredential* credential = webkit_credential_new(credentials.user.c_str(), credentials.password.c_str(),
                                                       WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return TRUE;
}

// Once per run: the first load of a proxied address must have reached the
// content proxy; otherwise the engine sent it to port 80 of this computer.
void GtkPlatform::Impl::check_proxy_reached(WebKitWebView* view, const std::string& label) {
  if (proxy_checked) return;
  // Set before the outcome is known: one view is watched per platform object, and later views are
  // not.
  proxy_checked = true;
  struct Check {
    std::weak_ptr<Impl> impl;
    std::string label;
    gulong handler = 0;
  };
  // Holds the platform weakly, because the view may finish loading, or go, after the platform has
  // gone. The signal connection owns this object and deletes it through its destroy function.
  auto* check = new Check{weak_from_this(), label};
  check->handler = g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
        auto* c = static_cast<Check*>(data);
        // The signal also reports the start, redirects and commit of a load. By the finish, the
        // page's request must have been counted under this label if the proxy was used.
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (auto impl = c->impl.lock()) {
          std::shared_ptr<ContentProxy> content;
          {
            std::lock_guard lock(impl->mutex);
            content = impl->proxy;
          }
          if (content && content->requests_seen(c->label) == 0) {
            bx_player::log::error(log_target,
                                  "THE WEB VIEWS DO NOT USE THE CONTENT PROXY: http://bx-asset.localhost/ goes to port "
                                  "80 of this computer instead of the player's content");
          } else {
            bx_player::log::info(log_target, "content proxy check: the web views reach it");
          }
        }
        // Ends the watch after the first finished load. The connection lets go of the Check with
        // this, so `c` is not to be used after it.
        g_signal_handler_disconnect(v, c->handler);
      }),
      check, +[](gpointer data, GClosure*) { delete static_cast<Check*>(data); }, static_cast<GConnectFlags>(0));
}

// Answers a request of the application's own scheme from the asset source. The source is copied
// under the lock and called outside it, so it may take its time or call back into the platform.
void GtkPlatform::Impl::serve_app_asset(WebKitURISchemeRequest* request) {
  AppAssetSource source;
  {
    std::lock_guard lock(mutex);
    source = app_assets;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // A path the source does not know and a source that was not set both end in the 404 answer with
  // a plain text body.
  std::optional<AppAsset> asset = source ? source(path) : std::nullopt;
  int status = asset ? 200 : 404;
  std::string body = asset ? asset->body : std::string("Not found.");
  std::string type = asset ? asset->content_type : std::string("text/plain; charset=utf-8");
  // g_bytes_new copies the body, so the stream stays readable after this function has returned and
  // `body` is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkPlatform::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  if (scheme == kAppScheme) {
    self->serve_app_asset(request);
    return;
  }
  // The engine waits until a request is finished one way or the other, so a scheme without a
  // server here is ended with an error.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Builds a view in a fixed order: context, scripts, widget and settings, signals, entry, and the
// load last. The caller checks that the label is new and puts the widget into a window; the entry
// does not keep the widget alive.
WebKitWebView* GtkPlatform::Impl::make_view(const std::string& label, const std::string& window_label,
                                            const Page& page, const std::vector<InitScript>& scripts,
                                            const NavigationGuard& guard, std::optional<Rgba> background,
                                            bool bridge) {
  WebKitWebContext* context = context_for(label);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string token = bx_player::random_hex(16);
  auto add_script = [content](const std::string& source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Given to the top frame only. A frame embedded in the page thus has no token, and
  // handle_message refuses what it sends. Without `bridge` there is neither script nor handler,
  // and the page has no way to call the shell.
  if (bridge) add_script(bridge_script(token), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  for (const auto& s : scripts) {
    add_script(s.source, s.frames == InitScript::Frames::top ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                             : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  }
  if (bridge) {
    // Connected before the handler is registered, as WebKit advises: a message that came between
    // the two steps would find no one listening.
    g_signal_connect(content, "script-message-with-reply-received::bx", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  }

  // Together with the gesture setting further down this lets media with sound start without a
  // click, which a screen without a user needs.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "website-policies", policies, nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Without this setting pages have no getUserMedia at all. Whether a request is granted is still
  // decided by on_permission.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // The tests' camera and microphone: the engine's own stand-ins.
  if (paths.engine_test_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (background) {
    // The colour parts run from 0 to 255 here and from 0 to 1 in GDK: 255 becomes 1.0 and 51
    // becomes 0.2.
    GdkRGBA color{background->r / 255.0, background->g / 255.0, background->b / 255.0, background->a / 255.0};
    webkit_web_view_set_background_color(view, &color);
  } else {
    // With no colour asked for, the view is fully transparent, so what lies beneath it in the
    // window shows through where the page paints nothing.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(&Impl::on_user_message), this);
  g_signal_connect(view, "authenticate", G_CALLBACK(&Impl::on_authenticate), this);

  ViewEntry entry;
  entry.label = label;
  entry.window_label = window_label;
  entry.view = view;
  entry.content = content;
  entry.token = token;
  entry.guard = guard;
  // In place before the load below starts: the policy, permission and message callbacks find their
  // view through this map, and would treat a view without an entry as gone.
  views[label] = entry;
  g_object_unref(content);  // the view holds it
  // Worked out before the lock is taken, because resolve() locks the same mutex to read the
  // schemes.
  std::string address = resolve(page);
  {
    std::lock_guard lock(mutex);
    if (proxy) {
      // The proxy check concerns a page that itself comes from a proxied name. An asset page or an
      // outside address would say nothing about whether the proxy is reached.
      auto host = origin_of(address);
      for (const auto& name : proxied) {
        if (host == "http://" + name + ".localhost") check_proxy_reached(view, label);
      }
    }
  }
  webkit_web_view_load_uri(view, address.c_str());
  return view;
}

gboolean GtkPlatform::Impl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Decisions about responses (show or download) stay with the engine.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* entry = self->view_by_ptr(view);
  if (entry == nullptr) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The guard is written against the shell's form of addresses, so the engine's form is translated
  // back before it is asked.
  std::string address = shell_address(uri != nullptr ? uri : "", self->scheme_names());
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // pages open no windows of their own
    return TRUE;
  }
  // A copy, because a guard that closes the view would otherwise destroy itself while it runs.
  NavigationGuard guard = entry->guard;
  if (guard && !guard(address)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Not handled means the engine goes on as it would by itself, which for a navigation is to load
  // it.
  return FALSE;
}

// The engine names only the web view of a permission request, never its
// frame. The page module asked first, for the frame whose getUserMedia runs
// (on_user_message), and told when that frame called the engine: a request
// is granted when the media handler granted a frame of this view such a
// request and that frame has called the engine with it since. A ticket whose
// frame has not called yet is no one else's to take. (The engine decides a
// view's requests one at a time, in the order they came: one that came just
// before the granted frame's own cannot be told from it here.)
gboolean GtkPlatform::Impl::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Other kinds of permission, such as location or notifications, are left to the engine.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* entry = self->view_by_ptr(view);
  if (entry == nullptr || !entry->media) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool camera = webkit_user_media_permission_is_for_video_device(media);
  bool microphone = webkit_user_media_permission_is_for_audio_device(media);
  if (!camera && !microphone) return FALSE;
  auto& tickets = entry->media_tickets;
  const auto now = std::chrono::steady_clock::now();
  // Expired tickets are cleared when a request comes, so no timer is needed; the limit on their
  // number keeps the list short in between.
  std::erase_if(tickets, [now](const ViewEntry::MediaTicket& t) { return t.until <= now; });
  auto ticket = std::find_if(tickets.begin(), tickets.end(), [&](const ViewEntry::MediaTicket& t) {
    // The ticket has to cover what the request wants and may allow more. A ticket for camera and
    // microphone serves a request for the camera alone, but a camera ticket does not serve a
    // request for both.
    return t.called && (!camera || t.camera) && (!microphone || t.microphone);
  });
  if (ticket != tickets.end()) {
    // A ticket is good for one request: it is gone before the engine is told yes, and a second
    // request needs a question of its own.
    tickets.erase(ticket);
    webkit_permission_request_allow(request);
  } else {
    bx_player::log::warn(log_target, std::string("media request refused in web view ") + entry->label +
                                         ": no frame was granted it (camera " + (camera ? "true" : "false") +
                                         ", microphone " + (microphone ? "true" : "false") + ")");
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The page module's questions: a frame's getUserMedia is about to run
// (decided by the media handler with the frame's own origin), or has settled.
gboolean GtkPlatform::Impl::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto* entry = self->view_by_ptr(view);
  const std::string_view kind(name);
  if (kind == frame_media::call_message || kind == frame_media::done_message) {
    // Only the frame a ticket was granted to speaks for it.
    guint64 id = 0, frame = 0;
    // With parameters of another shape the id stays 0, which is no ticket, and the message is
    // ignored.
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tt)")))
      g_variant_get(parameters, "(tt)", &id, &frame);
    if (entry == nullptr || id == 0) return TRUE;
    auto mine = [id, frame](const ViewEntry::MediaTicket& t) { return t.id == id && t.frame == frame; };
    if (kind == frame_media::done_message) {
      // Once getUserMedia has settled, the ticket goes even if no permission request used it up.
      // One left behind could be spent by another frame's request.
      std::erase_if(entry->media_tickets, mine);
    } else if (auto t = std::find_if(entry->media_tickets.begin(), entry->media_tickets.end(), mine);
               t != entry->media_tickets.end()) {
      // Only now can on_permission spend the ticket. A frame that was granted one and has not gone
      // to the engine yet leaves nothing for others to take.
      t->called = true;
    }
    return TRUE;
  }
  if (kind != frame_media::ask_message) return FALSE;
  // Stays 0, a refusal, down each path that does not end in a grant: an unknown view, parameters
  // of another shape, no handler, or a handler that says no.
  guint64 ticket = 0;
  if (entry != nullptr && parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(stbb)"))) {
    const char* address = nullptr;
    guint64 frame = 0;
    gboolean camera = FALSE, microphone = FALSE;
    // The "&s" borrows the text from the parameters instead of copying it, so there is nothing to
    // free, and it must not be used after the message is gone.
    g_variant_get(parameters, "(&stbb)", &address, &frame, &camera, &microphone);
    // Asking for neither is the engine's to refuse: nothing to grant.
    bool granted = false;
    if ((camera || microphone) && entry->media) {
      // The handler is given the frame's origin, not the page's, so an embedded frame is judged by
      // its own address. The translation to the shell's form comes first, as the handler knows
      // assets by that form.
      granted = entry->media(request_origin(shell_address(address != nullptr ? address : "", self->scheme_names())),
                             camera, microphone);
    }
    if (granted) {
      ticket = self->next_media_ticket++;
      auto& tickets = entry->media_tickets;
      // With 16 tickets open, the 17th grant drops the first. A page that asks again and again
      // without going on cannot make the list grow.
      if (tickets.size() >= kMediaTicketsMost) tickets.erase(tickets.begin());
      // Starts as not called, and good for 60 seconds from now.
      tickets.push_back({ticket, frame, camera != FALSE, microphone != FALSE, false,
                         std::chrono::steady_clock::now() + kMediaTicketLife});
    }
  }
  // The reply is sent for a refusal as well: the page's promise stays open until the module hears
  // a ticket number.
  webkit_user_message_send_reply(message, webkit_user_message_new(frame_media::ask_message,
                                                                  g_variant_new("(t)", ticket)));
  return TRUE;
}

gboolean GtkPlatform::Impl::on_message(WebKitUserContentManager* content, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  auto* entry = self->view_by_content(content);
  // The page's promise is then rejected by the engine itself instead of being left open.
  if (entry == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the web view is gone");
    return TRUE;
  }
  self->handle_message(*entry, value, reply);
  return TRUE;
}

// Takes a page's message through its gates in order: the bridge's token, the origin of the top
// page, the grants of the window and view. What passes is one of the platform's event commands,
// answered here, or a command for the shell's handler, whose answer may come later. A refused
// message is answered too, so the page's promise settles.
void GtkPlatform::Impl::handle_message(ViewEntry& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  std::optional<Json> message;
  // A value that has no JSON form gives no text, and one that is not an object is not kept. Either
  // way `message` stays empty and the call is refused as one without a token.
  if (text != nullptr) {
    auto parsed = core_wasm::parse_json(text);
    if (parsed && parsed->is_object()) message = *parsed;
    g_free(text);
  }
  // Read before the checks, as the refusal's text and the log line name the command.
  std::string command;
  if (message) {
    auto c = message->find("cmd");
    if (c != message->end() && c->is_string()) command = c->get<std::string>();
  }
  // Only the bridge of the top frame knows the secret, and only pages of our
  // own origins may call: every other frame and page is refused.
  bool from_bridge = false;
  if (message) {
    auto t = message->find("token");
    from_bridge = t != message->end() && t->is_string() && t->get<std::string>() == view.token;
  }
  // The address of the view's top page as the engine knows it, not something the message claims.
  const char* uri = webkit_web_view_get_uri(view.view);
  std::string origin = origin_of(shell_address(uri != nullptr ? uri : "", scheme_names()));
  std::vector<Grant> grants_now;
  std::vector<std::string> origins_now;
  CommandHandler handler;
  {
    // Copied out, so that the checks and above all the handler run without the lock. The handler
    // may call platform methods that take it.
    std::lock_guard lock(mutex);
    grants_now = grants;
    origins_now = command_origins;
    handler = command_handler;
  }
  bool own_origin = origin == kAppOrigin || std::find(origins_now.begin(), origins_now.end(), origin) != origins_now.end();
  if (!from_bridge || !own_origin) {
    // The command's name is text from a page: it is cut to 64 characters and passed through
    // log_safe before it reaches the log.
    bx_player::log::warn(log_target, "page command " +
                                         bx_player::runtime::log_safe(bx_player::runtime::clip_chars(command, 64)) +
                                         " refused: not from the top frame of "
                                         "the player's own pages (web view " +
                                         view.label + ")");
    target->answer(false, foreign_frame_text(command));
    return;
  }
  // The grant is looked up by command, window and view, so the same page may be allowed a command
  // in one view and refused it in another.
  if (!granted(grants_now, command, view.window_label, view.label)) {
    target->answer(false, refused_text(command, view.window_label, view.label));
    return;
  }
  Json args = Json::object();
  // `message` is set here, because from_bridge can be true only with one. Arguments that are not
  // an object, or are missing, become an empty object.
  if (auto a = message->find("args"); a != message->end() && a->is_object()) args = *a;

  // The platform's own commands.
  if (command == kEventListen || command == kEventUnlisten) {
    // Listening needs no record on this side: the page's script keeps its own callbacks, and
    // emit_to hands an event to a view whether or not someone there listens. The call checks the
    // event's name and serves as the place where the grant is enforced.
    auto e = args.find("event");
    if (e == args.end() || !e->is_string()) {
      target->answer(false, "invalid args `event` for command " + command);
    } else {
      target->answer(true, nullptr);
    }
    return;
  }
  if (command == kEventEmit) {
    auto e = args.find("event");
    if (e == args.end() || !e->is_string()) {
      target->answer(false, "invalid args `event` for command " + command);
      return;
    }
    // An event emitted without a payload reaches the handlers with null.
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    std::vector<std::shared_ptr<AppEventHandler>> handlers;
    {
      // The matching handlers are collected under the lock and called after it, so a handler may
      // add or remove listeners.
      std::lock_guard lock(mutex);
      for (const auto& [id, entry] : app_listeners) {
        if (entry.first == e->get<std::string>()) handlers.push_back(entry.second);
      }
    }
    // A copy: a handler may close the view, and with it goes the entry that `view` refers to.
    std::string label = view.label;
    // Answered before the handlers run, so the page does not wait for their work and hears nothing
    // of how it went.
    target->answer(true, nullptr);
    for (const auto& h : handlers) {
      if (*h) (*h)(payload, label);
    }
    return;
  }

  // The shell's commands: the reply may come later and from any thread.
  struct State {
    // Tells a reply let go while the handler is still running from one let go later. In the first
    // case the right text depends on the handler's return value, which is not known yet.
    std::mutex mutex;
    bool dispatching = true;
    bool dropped = false;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<Impl> weak = weak_from_this();
  std::string name = command;
  Reply page_reply([state, target, weak, name](bool ok, Json value) {
    // A failure without a value is taken for a Reply let go unanswered. A real refusal has to
    // bring a value to be told apart from it.
    if (!ok && value.is_null()) {
      std::lock_guard lock(state->mutex);
      if (state->dispatching) {
        // Only noted here; the end of handle_message answers once it knows whether the command
        // exists.
        state->dropped = true;
        return;
      }
      value = no_reply_text(name);
    }
    // Held weakly, so that a reply kept by some worker does not keep the platform alive. With the
    // platform gone there is no one to answer.
    auto impl = weak.lock();
    if (!impl) return;
    if (impl->on_main()) {
      target->answer(ok, value);
    } else {
      // The engine's objects belong to the main thread, so an answer from another one goes through
      // the queue.
      impl->post([target, ok, value = std::move(value)] { target->answer(ok, value); });
    }
  });
  bool known = false;
  if (handler) {
    // Returns whether the command is known; the answer itself travels through the Reply. With no
    // handler set, `known` stays false and the Reply is let go in the block below, which counts as
    // dropped.
    known = handler(PageCall{command, std::move(args), view.window_label, view.label, std::move(page_reply)});
  }
  { Reply dropped = std::move(page_reply); }
  bool dropped = false;
  {
    std::lock_guard lock(state->mutex);
    // From here on a Reply that is let go answers for itself with the "no reply" text. The flag
    // changes under the lock because another thread may hold the Reply.
    state->dispatching = false;
    dropped = state->dropped;
  }
  // The two cases have different texts: a known command that dropped its reply, and a command
  // nobody handles.
  if (dropped) target->answer(false, known ? no_reply_text(command) : not_found_text(command));
}

void GtkPlatform::Impl::on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [label, w] : self->windows) {
    if (w.window == widget) {
      // The label and the listeners are copied because window_gone erases the entry they live in.
      // The loop must not go on after that, hence the return.
      std::string gone = label;
      auto listeners = w.event_listeners;
      self->window_gone(gone);
      // Told after the window and its views are out of the maps: a listener that asks
      // window_exists hears false and can make a window of the same label.
      for (auto& handler : listeners) (*handler)(WindowEvent::destroyed);
      return;
    }
  }
}

// A view laid over the window at a place of its own (start-aligned, with a
// size asked for) gets exactly that rectangle. The overlay would otherwise
// give it up to the view's natural size, which the engine may put at anything
// up to the window's far edges, so a booth card would grow past its block.
static gboolean place_overlay_child(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  int width = -1, height = -1;
  gtk_widget_get_size_request(child, &width, &height);
  // FALSE leaves the child to the overlay's own rule. That is right for a view that fills the
  // window and for one that has no size of its own yet.
  if (width <= 0 || height <= 0 || gtk_widget_get_halign(child) != GTK_ALIGN_START ||
      gtk_widget_get_valign(child) != GTK_ALIGN_START)
    return FALSE;
  // The margins are the view's position; GTK takes them off this rectangle.
  allocation->x = 0;
  allocation->y = 0;
  // A view 300 wide at x = 100 gets a rectangle 400 wide from 0; GTK takes the margin of 100 off
  // and leaves 300 at 100. Without the margins in the sum the view would come out too small.
  allocation->width = gtk_widget_get_margin_start(child) + width + gtk_widget_get_margin_end(child);
  allocation->height = gtk_widget_get_margin_top(child) + height + gtk_widget_get_margin_bottom(child);
  return TRUE;
}

// The overlay's allocation is the window's inner size as the views see it: a
// change of it is told once GTK has finished allocating (views placed from the
// listeners then read the new size).
void GtkPlatform::Impl::on_overlay_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [label, w] : self->windows) {
    if (w.overlay != widget) continue;
    // GTK also allocates when nothing has changed its size; such a pass is not told.
    if (w.allocated_width == allocation->width && w.allocated_height == allocation->height) return;
    bool first = w.allocated_width < 0;
    w.allocated_width = allocation->width;
    w.allocated_height = allocation->height;
    // The first allocation, recognised by the -1 it replaces, is the window's starting size and
    // not a change. It is recorded and not told.
    if (first || w.event_listeners.empty()) return;
    auto listeners = w.event_listeners;
    // The posted task has its own copy of the handlers, so the window may go before it runs.
    self->post([listeners] {
      for (auto& handler : listeners) (*handler)(WindowEvent::resized);
    });
    return;
  }
}

namespace {
// The property whose change asks the display server for a round trip.
GdkAtom round_trip_atom() { return gdk_atom_intern_static_string("_BX_DRAWN"); }

// Whether the display is an X server's, told by the display's type: the X
// headers' macros would clash with this file's names.
bool x11_display(GdkDisplay* display) { return std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display"; }
}  // namespace

gboolean GtkPlatform::Impl::on_view_drawn(GtkWidget* widget, cairo_t*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  auto* v = self->view_by_ptr(WEBKIT_WEB_VIEW(widget));
  // The signal stays connected after the first request, so most frames find nobody waiting and end
  // here. FALSE lets the drawing go on as usual.
  if (v == nullptr || v->display_waiters.empty()) return FALSE;
  auto w = self->windows.find(v->window_label);
  if (w == self->windows.end()) return FALSE;
  // The waiters move from the view to its window, with the view's label instead of a pointer: the
  // view may be closed before the display answers.
  for (auto& waiter : v->display_waiters) w->second.drawn.emplace_back(v->label, std::move(waiter));
  v->display_waiters.clear();
  GdkFrameClock* clock = gtk_widget_get_frame_clock(w->second.window);
  // With no frame clock there is no after-paint to wait for, so the round trip is asked at once.
  if (clock == nullptr) {
    self->ask_round_trip(w->second);
  } else if (clock != w->second.painted_clock) {
    w->second.painted_clock = clock;
    g_signal_connect(clock, "after-paint", G_CALLBACK(&Impl::on_after_paint), self);
  }
  return FALSE;
}

// One clock's signal is matched to the windows that noted it, and those in which no waiting view
// drew are passed over.
void GtkPlatform::Impl::on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [label, w] : self->windows)
    if (w.painted_clock == clock && !w.drawn.empty()) self->ask_round_trip(w);
}

void GtkPlatform::Impl::ask_round_trip(WindowEntry& w) {
  // Taken out of the window first: what is drawn from now on belongs to the next batch. The
  // clear() gives the moved-from list a definite state.
  DrawnBatch batch = std::move(w.drawn);
  w.drawn.clear();
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  GdkDisplay* display = gdk != nullptr ? gdk_window_get_display(gdk) : nullptr;
  if (display == nullptr) return;  // the window is going: nothing it drew is shown
  if (!x11_display(display)) {
    // On other displays one blocking sync stands in for the round trip, and the waiters are told
    // before this function returns.
    gdk_display_sync(display);
    tell_drawn(std::move(batch));
    return;
  }
  // The server carries out a client's requests in order: the change of a
  // property of the window comes back as an event once the frame's drawing,
  // asked before it, is done. Nothing here waits for it.
  if (!w.round_trips_listened) {
    w.round_trips_listened = true;
    // Connected to the widget, once per window. The event mask below belongs to the GDK window
    // instead, which is a new one after the widget is realized again, so the two are tracked
    // apart.
    g_signal_connect(w.window, "property-notify-event", G_CALLBACK(&Impl::on_round_trip), this);
  }
  if (w.round_trip_window != gdk) {
    w.round_trip_window = gdk;
    // Adds the property events to the mask and keeps what GTK had already asked for.
    gdk_window_set_events(gdk, static_cast<GdkEventMask>(gdk_window_get_events(gdk) | GDK_PROPERTY_CHANGE_MASK));
  }
  // Queued before the request goes out, so the answer finds its batch. Each property change must
  // have exactly one entry here, or later answers would be matched to the wrong frame.
  w.round_trips.push_back(std::move(batch));
  const guchar mark = 1;
  // The value does not matter and is the same each time: replacing a property reports a change
  // even when its content stays the same.
  gdk_property_change(gdk, round_trip_atom(), gdk_atom_intern_static_string("STRING"), 8, GDK_PROP_MODE_REPLACE, &mark,
                      1);
  // Sends what is buffered without waiting for the server.
  gdk_display_flush(display);
}

gboolean GtkPlatform::Impl::on_round_trip(GtkWidget* widget, GdkEventProperty* event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Changes of other properties, which window managers make too, pass on to GTK.
  if (event->atom != round_trip_atom() || event->state != GDK_PROPERTY_NEW_VALUE) return FALSE;
  DrawnBatch batch;
  for (auto& [label, w] : self->windows) {
    if (w.window != widget || w.round_trips.empty()) continue;
    batch = std::move(w.round_trips.front());
    // The oldest batch is the one this event answers, since the server works through the requests
    // in order.
    w.round_trips.pop_front();
    break;
  }
  self->tell_drawn(std::move(batch));
  return TRUE;
}

void GtkPlatform::Impl::tell_drawn(DrawnBatch batch) {
  // A waiter whose view has closed in the meantime is dropped without a call. The batch is this
  // function's own, so a waiter may ask for the next frame from inside its call.
  for (auto& [label, shown] : batch)
    if (views.count(label) != 0) shown();
}

// Forgets a destroyed window and its views. `label` must not refer to the window's key in the map,
// because the first step erases that. The contexts follow in a second pass, as release_context
// keeps a context while a view of its label is listed.
void GtkPlatform::Impl::window_gone(const std::string& label) {
  windows.erase(label);
  std::vector<std::string> gone;
  for (auto it = views.begin(); it != views.end();) {
    if (it->second.window_label == label) {
      gone.push_back(it->first);
      it = views.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& view : gone) release_context(view);
  if (windows.empty()) request_exit_after_last_window();
}

gboolean GtkPlatform::Impl::poll_end(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The deadline is set by quit() before the timer starts, so it has a value here. Whichever comes
  // first ends the loop: the work reported as ended, or the limit passed.
  if (!impl->end_ended() && std::chrono::steady_clock::now() < *impl->end_deadline) return G_SOURCE_CONTINUE;
  if (impl->loop != nullptr && g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
  return G_SOURCE_REMOVE;
}

void GtkPlatform::Impl::request_exit_after_last_window() {
  // Windows closed before the loop runs, or after it has stopped, end nothing.
  if (loop == nullptr || !g_main_loop_is_running(loop)) return;
  std::shared_ptr<ExitRequestHandler> handler;
  {
    std::lock_guard lock(mutex);
    handler = exit_handler;
  }
  // An empty code says that no one asked for an exit and the last window just closed. A handler
  // that answers true keeps the program running without windows.
  bool hold = handler && *handler && (*handler)(std::nullopt);
  if (!hold) quit(0);
}

// Each way of ending meets here on the main thread, and the first one fixes the exit code. With a
// hold in place the loop is not stopped at once: pages and posted tasks are served until the
// hold's work is done or its time is up.
void GtkPlatform::Impl::quit(int code) {
  {
    std::lock_guard lock(mutex);
    if (end_begun) return;
    end_begun = true;
    exit_code = code;
  }
  if (loop != nullptr && g_main_loop_is_running(loop)) {
    if (end_deadline) return;  // the end waits already
    if (end_ended) {
      // The loop serves on until what ends with it has ended.
      end_deadline = std::chrono::steady_clock::now() + end_limit;
      // Told once, when the wait starts; after that the hold is only asked whether it has ended.
      if (end_ending) end_ending();
      // If there was nothing to wait for, the loop stops without the delay of a first timer tick.
      if (!end_ended()) {
        g_timeout_add(20, &Impl::poll_end, this);
        return;
      }
    }
    g_main_loop_quit(loop);
  } else {
    std::lock_guard lock(mutex);
    // Left for run(), which then returns this code without showing anything.
    exit_requested_before_run = true;
  }
}

void GtkPlatform::Impl::on_menu_item(const MenuItem& item, const std::string& window_label) {
  GtkWidget* window = nullptr;
  if (auto it = windows.find(window_label); it != windows.end()) window = it->second.window;
  auto focused_view = [&]() -> WebKitWebView* {
    if (window == nullptr) return nullptr;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    // An editing command goes to the web view that has the keyboard focus in the menu's window.
    // With the focus elsewhere it does nothing.
    return focus != nullptr && WEBKIT_IS_WEB_VIEW(focus) ? WEBKIT_WEB_VIEW(focus) : nullptr;
  };
  auto edit = [&](const char* command) {
    if (WebKitWebView* v = focused_view()) webkit_web_view_execute_editing_command(v, command);
  };
  switch (item.kind) {
    case MenuItem::Kind::item: {
      std::shared_ptr<MenuHandler> handler;
      {
        std::lock_guard lock(mutex);
        handler = menu_handler;
      }
      // The handler was copied under the lock and is called outside it, so it may set a new menu.
      if (handler && *handler) (*handler)(item.id);
      break;
    }
    case MenuItem::Kind::about:
      gtk_show_about_dialog(window != nullptr ? GTK_WINDOW(window) : nullptr, "program-name", paths.app_name.c_str(),
                            "title", item.text.empty() ? "About" : item.text.c_str(), nullptr);
      break;
    case MenuItem::Kind::hide:
      if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
      break;
    case MenuItem::Kind::hide_others:
      for (auto& [label, w] : windows) {
        if (w.window != window) gtk_window_iconify(GTK_WINDOW(w.window));
      }
      break;
    case MenuItem::Kind::show_all:
      for (auto& [label, w] : windows) gtk_window_present(GTK_WINDOW(w.window));
      break;
    case MenuItem::Kind::quit: {
      std::shared_ptr<ExitRequestHandler> handler;
      {
        std::lock_guard lock(mutex);
        handler = exit_handler;
      }
      // The handler is told of the code 0, but its answer is not asked for: unlike closing the
      // last window, the Quit item cannot be held back by it.
      if (handler && *handler) (*handler)(0);
      quit(0);
      break;
    }
    case MenuItem::Kind::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuItem::Kind::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuItem::Kind::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuItem::Kind::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuItem::Kind::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuItem::Kind::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuItem::Kind::separator:
    case MenuItem::Kind::submenu:
      break;
  }
}

// Builds the menu bar of one window from the menu as it stands now. A later set_menu does not
// reach windows that already have theirs. Without a menu no bar is added and the overlay takes the
// whole window.
void GtkPlatform::Impl::build_menu_bar(WindowEntry& entry, GtkWidget* box) {
  std::vector<MenuItem> items;
  {
    std::lock_guard lock(mutex);
    items = menu;
  }
  if (items.empty()) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(entry.window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  // What an item needs when it is chosen. It owns a copy of the item because `items` is gone by
  // then, and the signal connection deletes it.
  struct Activation {
    Impl* self;
    MenuItem item;
    std::string window;
  };
  // A std::function and not a plain lambda, since it calls itself for submenus, to whatever depth
  // they go.
  std::function<void(GtkWidget*, const std::vector<MenuItem>&)> fill = [&](GtkWidget* shell,
                                                                           const std::vector<MenuItem>& list) {
    for (const auto& item : list) {
      if (item.kind == MenuItem::Kind::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
        continue;
      }
      std::string text = item.text;
      std::string accelerator = item.accelerator;
      // The standard items have names of their own for when the menu gives none. A plain item
      // without a text stays blank.
      if (text.empty()) {
        switch (item.kind) {
          case MenuItem::Kind::about: text = "About " + paths.app_name; break;
          case MenuItem::Kind::hide: text = "Hide"; accelerator = "CmdOrCtrl+H"; break;
          case MenuItem::Kind::hide_others: text = "Hide Others"; break;
          case MenuItem::Kind::show_all: text = "Show All"; break;
          case MenuItem::Kind::quit: text = "Quit"; break;
          case MenuItem::Kind::undo: text = "Undo"; break;
          case MenuItem::Kind::redo: text = "Redo"; break;
          case MenuItem::Kind::cut: text = "Cut"; break;
          case MenuItem::Kind::copy: text = "Copy"; break;
          case MenuItem::Kind::paste: text = "Paste"; break;
          case MenuItem::Kind::select_all: text = "Select All"; break;
          default: break;
        }
      }
      // Quit gets its key whether or not the menu names the item, unless the menu gives a key of
      // its own.
      if (item.kind == MenuItem::Kind::quit && accelerator.empty()) accelerator = "CmdOrCtrl+Q";
      GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
      if (item.kind == MenuItem::Kind::submenu) {
        GtkWidget* sub = gtk_menu_new();
        fill(sub, item.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      } else {
        // Only plain items are recorded, for activate_menu_item to find by id. With an id used
        // twice in a window the later item is the one found.
        if (item.kind == MenuItem::Kind::item) entry.menu_items[item.id] = widget;
        auto* activation = new Activation{this, item, entry.label};
        g_signal_connect_data(
            widget, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* a = static_cast<Activation*>(data);
              a->self->on_menu_item(a->item, a->window);
            }),
            activation, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
            static_cast<GConnectFlags>(0));
        // The edit keys stay with the page's own text fields.
        bool edit_item = item.kind >= MenuItem::Kind::undo;
        // The test for edit items rests on the order of MenuItem::Kind: undo and the kinds after
        // it count as such. A kind added at the end of the enum would lose its shortcut here.
        if (!accelerator.empty() && !edit_item) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(accelerator_for_gtk(accelerator).c_str(), &key, &mods);
          // A key of 0 means that GTK did not understand the text; the item then works without a
          // shortcut.
          if (key != 0) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
  };
  fill(bar, items);
  // The window took its own reference when the group was added.
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

// ---------------------------------------------------------------- GtkPlatform

std::optional<std::string> GtkPlatform::display_problem() {
  // GTK is started at most once per process and the outcome is kept, so later calls are cheap and
  // do not see a display that appears afterwards. The lock covers calls from several threads.
  static std::mutex once_mutex;
  static std::optional<bool> ready;
  std::lock_guard lock(once_mutex);
  if (!ready) ready = gtk_init_check(nullptr, nullptr) != FALSE;
  if (*ready) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset. The text tells a missing setting from a display that is
  // named but cannot be opened.
  if ((display == nullptr || display[0] == '\0') && (wayland == nullptr || wayland[0] == '\0')) {
    return std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  return std::string("cannot open the display ") + (display != nullptr ? display : wayland);
}

// Marks the calling thread as the main one, so construct the object on the thread that will call
// run(). A missing display is only logged here; create_window and run() then fail.
GtkPlatform::GtkPlatform(PlatformPaths paths) : impl_(std::make_shared<Impl>()) {
  impl_->paths = std::move(paths);
  impl_->main_id = std::this_thread::get_id();
  if (auto problem = display_problem()) bx_player::log::error(log_target, "gtk: " + *problem);
}

GtkPlatform::~GtkPlatform() {
  // Keeps the state alive through the teardown, whatever the tasks that run in it let go of.
  auto impl = impl_;
  // The content proxy's workers end before the views and handlers go.
  std::shared_ptr<ContentProxy> content;
  {
    std::lock_guard lock(impl->mutex);
    content = impl->proxy;
  }
  if (content) content->stop();
  auto teardown = [impl] {
    impl->instance.reset();
    if (impl->windows.empty() && impl->contexts.empty()) return;
    std::vector<GtkWidget*> windows;
    for (auto& [label, w] : impl->windows) windows.push_back(w.window);
    // The pointers were gathered first and the handlers are disconnected before each window is
    // destroyed. on_window_destroy would otherwise change the map, tell listeners and ask for an
    // exit in the middle of the teardown.
    for (GtkWidget* w : windows) {
      g_signal_handlers_disconnect_by_data(w, impl.get());
      gtk_widget_destroy(w);
    }
    impl->windows.clear();
    impl->views.clear();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // After the pending events have run, because a destroyed view holds its context until the
    // engine has let go of it.
    for (auto& [label, context] : impl->contexts) g_object_unref(context);
    impl->contexts.clear();
  };
  if (impl->on_main()) {
    teardown();
  } else {
    // Off the main thread GTK must not be touched, so only the claim to be the first copy is given
    // up.
    impl->instance.reset();
  }
}

void GtkPlatform::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->command_handler = std::move(handler);
}

void GtkPlatform::set_grants(std::vector<Grant> grants) {
  std::lock_guard lock(impl_->mutex);
  impl_->grants = std::move(grants);
}

// The engine's proxy exception of an origin: host and port ("127.0.0.1:8080", "[::1]:8080").
static std::optional<std::string> proxy_exception(const std::string& origin) {
  auto url = bx_player::api::parse_web_url(origin);
  if (!url || url->host.empty()) return std::nullopt;
  std::string host = url->host;
  // An origin that names no port gives the host alone.
  if (url->port) host += ":" + std::to_string(*url->port);
  return host;
}

void GtkPlatform::set_local_service(std::optional<std::string> origin) {
  std::optional<std::string> host = origin ? proxy_exception(*origin) : std::nullopt;
  {
    std::lock_guard lock(impl_->mutex);
    // An unchanged address ends here, which spares each running session a new set of proxies.
    if (impl_->direct_host == host) return;
    impl_->direct_host = host;
  }
  std::weak_ptr<Impl> weak = impl_;
  // Contexts that exist are brought up to date on the main thread; those made later read
  // direct_host in apply_proxies. The task holds the platform weakly, so waiting in the queue does
  // not prolong its life.
  run_on_main([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    std::shared_ptr<ContentProxy> content;
    {
      std::lock_guard lock(impl->mutex);
      content = impl->proxy;
    }
    if (!content) return;
    for (const auto& [label, context] : impl->contexts) {
      impl->apply_proxies(webkit_web_context_get_website_data_manager(context), *content, label);
    }
  });
}

void GtkPlatform::set_command_origins(std::vector<std::string> origins) {
  std::lock_guard lock(impl_->mutex);
  impl_->command_origins = std::move(origins);
}

Result<void> GtkPlatform::register_scheme(const std::string& name, SchemeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // The engine's proxies are set when a web context is made, and the content proxy must exist by
  // then. So schemes come first and windows after them.
  if (impl_->context_made) return Result<void>::failure("schemes are registered before the first web view");
  if (name.empty() || name == kAppScheme || impl_->proxied.count(name) != 0) {
    return Result<void>::failure("scheme not registrable: " + name);
  }
  // Started with the first scheme and shared by those that follow. If it fails to start, the name
  // is not taken and may be tried again.
  if (!impl_->proxy) {
    auto started = ContentProxy::start();
    if (!started) return Result<void>::failure(started.error());
    impl_->proxy = *started;
  }
  impl_->proxy->add_host(name, std::move(handler));
  impl_->proxied.insert(name);
  return {};
}

void GtkPlatform::set_app_assets(AppAssetSource source) {
  std::lock_guard lock(impl_->mutex);
  impl_->app_assets = std::move(source);
}

void GtkPlatform::set_menu(std::vector<MenuItem> menu, MenuHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->menu = std::move(menu);
  impl_->menu_handler = std::make_shared<MenuHandler>(std::move(handler));
}

void GtkPlatform::set_exit_request_handler(ExitRequestHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->exit_handler = std::make_shared<ExitRequestHandler>(std::move(handler));
}

int GtkPlatform::run() {
  if (!impl_->on_main()) {
    bx_player::log::error(log_target, "gtk: run() called off the main thread");
    return 1;
  }
  if (display_problem()) return 1;
  {
    std::lock_guard lock(impl_->mutex);
    // Checked before the loop is made: the program may have decided to end during its set-up.
    if (impl_->exit_requested_before_run) {
      impl_->ended = true;
      return impl_->exit_code;
    }
  }
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock post() takes, so after this block no new task can get in.
    impl_->ended = true;
  }
  // Tasks posted before the end still run, so that nobody waits for them in
  // vain. Only those: a window that keeps drawing keeps the context busy forever.
  while (impl_->queued->load() > 0 && g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_code;
}

void GtkPlatform::exit(int code) {
  auto impl = impl_;
  // Set at once, on the calling thread, before the rest may be queued. A second copy of the
  // program that asks in the meantime is told that this one is ending.
  impl->ending = true;
  auto act = [impl, code] {
    std::shared_ptr<ExitRequestHandler> handler;
    {
      std::lock_guard lock(impl->mutex);
      handler = impl->exit_handler;
    }
    if (handler && *handler) (*handler)(code);  // told; a program's exit always proceeds
    impl->quit(code);
  };
  if (impl->on_main()) {
    act();
  } else if (!impl->post(act)) {
    // The loop has already ended and took no task. The code is kept only if no earlier end has
    // fixed one.
    std::lock_guard lock(impl->mutex);
    if (!impl->end_begun) {
      impl->end_begun = true;
      impl->exit_code = code;
    }
  }
}

void GtkPlatform::hold_end(std::function<void()> ending, std::function<bool()> ended,
                           std::chrono::milliseconds limit) {
  // Has to be in place before the end begins, because quit() looks at it once. `ending` runs when
  // the end is asked, `ended` is then asked until it says yes, and `limit` bounds the wait. Off
  // the main thread the change is queued.
  auto impl = impl_;
  auto set = [impl, ending = std::move(ending), ended = std::move(ended), limit]() mutable {
    impl->end_ending = std::move(ending);
    impl->end_ended = std::move(ended);
    impl->end_limit = limit;
  };
  if (impl->on_main())
    set();
  else
    (void)impl->post(std::move(set));
}

// Queues the task on the main thread as well, so it runs in a later turn of the loop and not
// inside this call. False means that the loop has ended and the task will not run.
bool GtkPlatform::run_on_main(std::function<void()> task) { return impl_->post(std::move(task)); }

bool GtkPlatform::on_main_thread() const { return impl_->on_main(); }

std::uint64_t GtkPlatform::listen_app_event(const std::string& event, AppEventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Ids start at 1 and are not used again.
  std::uint64_t id = impl_->next_listener++;
  impl_->app_listeners[id] = {event, std::make_shared<AppEventHandler>(std::move(handler))};
  return id;
}

// Stops further events from reaching the handler. One that handle_message has already collected
// for the current event can still be called.
void GtkPlatform::unlisten_app_event(std::uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->app_listeners.erase(id);
}

// A blank pointer over the whole window as soon as it has a surface: the web
// views' own surfaces inherit it until the page sets a pointer of its own,
// which it does only once the mouse moves.
namespace {
void hide_pointer_when_realized(GtkWidget* widget, gpointer) {
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface == nullptr) return;
  GdkCursor* blank = gdk_cursor_new_for_display(gtk_widget_get_display(widget), GDK_BLANK_CURSOR);
  gdk_window_set_cursor(surface, blank);
  // The surface has its own reference to the cursor.
  if (blank != nullptr) g_object_unref(blank);
}
}  // namespace

Result<void> GtkPlatform::create_window(const WindowOptions& o) {
  auto impl = impl_;
  return impl->sync<void>([impl, o]() -> Result<void> {
    if (display_problem()) return Result<void>::failure(*display_problem());
    if (o.label.empty()) return Result<void>::failure("a window needs a label");
    // The views are checked too, because the window's own view takes the window's label.
    if (impl->windows.count(o.label) != 0 || impl->views.count(o.label) != 0) {
      return Result<void>::failure("a window labelled " + o.label + " already exists");
    }
    Impl::WindowEntry entry;
    entry.label = o.label;
    entry.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(entry.window);
    gtk_window_set_title(window, o.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(o.width), static_cast<int>(o.height));
    // With one limit given, the other becomes 0, which is no limit.
    if (o.min_width || o.min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(o.min_width.value_or(0));
      hints.min_height = static_cast<int>(o.min_height.value_or(0));
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, o.decorations);
    gtk_window_set_resizable(window, o.resizable);
    if (o.background) {
      GtkCssProvider* css = gtk_css_provider_new();
      std::string rule = "window { background-color: rgba(" + std::to_string(o.background->r) + "," +
                         std::to_string(o.background->g) + "," + std::to_string(o.background->b) + "," +
                         std::to_string(o.background->a / 255.0) + "); }";
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(entry.window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // A window without a frame or over the whole screen has no menu bar, and so none of the menu's
    // shortcuts either.
    if (o.decorations && !o.fullscreen) impl->build_menu_bar(entry, box);
    // Packed to expand, so it takes what the menu bar leaves.
    entry.overlay = gtk_overlay_new();
    gtk_box_pack_start(GTK_BOX(box), entry.overlay, TRUE, TRUE, 0);
    // Without a page the window stays an empty overlay for views that add_webview puts in later.
    if (o.page) {
      WebKitWebView* view =
          impl->make_view(o.label, o.label, *o.page, o.init_scripts, o.navigation_guard, o.background);
      gtk_container_add(GTK_CONTAINER(entry.overlay), GTK_WIDGET(view));
      entry.has_own_view = true;
    }
    // Connected before the window is shown, as showing it is what realizes it.
    if (o.pointer_hidden) g_signal_connect(entry.window, "realize", G_CALLBACK(&hide_pointer_when_realized), nullptr);
    g_signal_connect(entry.window, "destroy", G_CALLBACK(&Impl::on_window_destroy), impl.get());
    g_signal_connect(entry.overlay, "size-allocate", G_CALLBACK(&Impl::on_overlay_allocate), impl.get());
    g_signal_connect(entry.overlay, "get-child-position", G_CALLBACK(&place_overlay_child), nullptr);
    // Stored before anything is shown: on_overlay_allocate looks the window up here to record its
    // first size.
    impl->windows[o.label] = entry;
    if (o.fullscreen) {
      // Without a window manager the full-screen request does nothing: the
      // window then covers the monitor by its own position and size.
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
      // Some set-ups name no primary monitor; the first one then serves.
      if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
      }
      if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(window, area.x, area.y);
        gtk_window_set_default_size(window, area.width, area.height);
      }
      gtk_window_fullscreen(window);
    }
    // Shows the content and not the window, which stays hidden if `visible` is off until
    // show_window is called.
    gtk_widget_show_all(box);
    if (o.visible) {
      gtk_widget_show(entry.window);
      if (o.focused) gtk_window_present(window);
    }
    return {};
  });
}

bool GtkPlatform::window_exists(const std::string& label) {
  auto impl = impl_;
  return impl->sync_flag([impl, label] { return impl->windows.count(label) != 0; });
}

bool GtkPlatform::webview_window_exists(const std::string& label) {
  auto impl = impl_;
  return impl->sync_flag([impl, label] {
    auto it = impl->windows.find(label);
    return it != impl->windows.end() && it->second.has_own_view;
  });
}

namespace {
template <class F>
Result<void> with_window(const std::shared_ptr<GtkPlatform::Impl>& impl, const std::string& label, F f) {
  // The label and `f` are captured by value, since the closure may run on the main thread. `f`
  // gets a window that exists, and its caller waits until it is done.
  return impl->sync<void>([impl, label, f]() -> Result<void> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return Result<void>::failure("window not found: " + label);
    f(GTK_WINDOW(it->second.window));
    return {};
  });
}
}  // namespace

Result<void> GtkPlatform::show_window(const std::string& label) {
  return with_window(impl_, label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Result<void> GtkPlatform::hide_window(const std::string& label) {
  return with_window(impl_, label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Result<void> GtkPlatform::focus_window(const std::string& label) {
  return with_window(impl_, label, [](GtkWindow* w) { gtk_window_present(w); });
}

Result<void> GtkPlatform::close_window(const std::string& label) {
  auto impl = impl_;
  // Queued even on the main thread, so a window can be closed from its own callbacks without being
  // destroyed under them. Success means that the request was taken: the window may still be there,
  // and an unknown label is not reported.
  if (!impl->post([impl, label] {
        auto it = impl->windows.find(label);
        if (it != impl->windows.end()) gtk_widget_destroy(it->second.window);
      })) {
    return Result<void>::failure("the event loop has ended");
  }
  return {};
}

Result<void> GtkPlatform::set_fullscreen(const std::string& label, bool fullscreen) {
  return with_window(impl_, label, [fullscreen](GtkWindow* w) {
    if (fullscreen) {
      gtk_window_fullscreen(w);
    } else {
      gtk_window_unfullscreen(w);
    }
  });
}

Result<double> GtkPlatform::scale_factor(const std::string& label) {
  auto impl = impl_;
  return impl->sync<double>([impl, label]() -> Result<double> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return Result<double>::failure("window not found: " + label);
    return static_cast<double>(gtk_widget_get_scale_factor(it->second.window));
  });
}

Result<PhysicalSize> GtkPlatform::inner_size(const std::string& label) {
  auto impl = impl_;
  return impl->sync<PhysicalSize>([impl, label]() -> Result<PhysicalSize> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return Result<PhysicalSize>::failure("window not found: " + label);
    int scale = gtk_widget_get_scale_factor(it->second.window);
    int width = gtk_widget_get_allocated_width(it->second.overlay);
    int height = gtk_widget_get_allocated_height(it->second.overlay);
    // Before its first layout a widget reports a size of 1, so the window's own size is used
    // instead. The result is in device pixels: 1280 by 720 at a scale of 2 gives 2560 by 1440.
    if (width <= 1 || height <= 1) gtk_window_get_size(GTK_WINDOW(it->second.window), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

std::vector<std::string> GtkPlatform::window_labels() {
  auto impl = impl_;
  std::vector<std::string> out;
  auto r = impl->sync<std::vector<std::string>>([impl]() -> Result<std::vector<std::string>> {
    std::vector<std::string> labels;
    for (const auto& [label, w] : impl->windows) labels.push_back(label);
    return labels;
  });
  // Once the loop has ended the list is empty, as it is with no windows open.
  if (r) out = *r;
  return out;
}

Result<void> GtkPlatform::add_webview(const std::string& window_label, const WebViewOptions& o) {
  auto impl = impl_;
  return impl->sync<void>([impl, window_label, o]() -> Result<void> {
    auto it = impl->windows.find(window_label);
    if (it == impl->windows.end()) return Result<void>::failure("window not found: " + window_label);
    if (o.label.empty()) return Result<void>::failure("a web view needs a label");
    if (impl->views.count(o.label) != 0) return Result<void>::failure("a web view labelled " + o.label + " already exists");
    GtkWidget* overlay = it->second.overlay;
    int width = gtk_widget_get_allocated_width(overlay);
    int height = gtk_widget_get_allocated_height(overlay);
    // The overlay may not be laid out yet, in which case the window's size decides whether the
    // view covers it.
    if (width <= 1 || height <= 1) gtk_window_get_size(GTK_WINDOW(it->second.window), &width, &height);
    // Stored before the view is made, because context_for sets the proxies from this list. The
    // list is emptied first, so links of an earlier view of the same label do not carry over.
    auto& links = impl->view_links[o.label];
    links.clear();
    for (const auto& link : o.local_links) {
      if (auto host = proxy_exception(link)) links.push_back(*host);
    }
    // A context already kept under this label has its proxies from an earlier call, and
    // context_for would return it unchanged. They are set again with the new links.
    if (auto c = impl->contexts.find(o.label); c != impl->contexts.end()) {
      std::shared_ptr<ContentProxy> content;
      {
        std::lock_guard lock(impl->mutex);
        content = impl->proxy;
      }
      if (content) impl->apply_proxies(webkit_web_context_get_website_data_manager(c->second), *content, o.label);
    }
    WebKitWebView* view =
        impl->make_view(o.label, window_label, o.page, o.init_scripts, o.navigation_guard, o.background, o.bridge);
    if (auto* entry = impl->view_by_label(o.label)) entry->hide_in_sight = o.hide_in_sight;
    GtkWidget* widget = GTK_WIDGET(view);
    // A view over the whole client area follows the window's size.
    bool covers = o.x == 0 && o.y == 0 && static_cast<int>(o.width) >= width && static_cast<int>(o.height) >= height;
    // In a window of 1280 by 720 a view at 0, 0 of that size or more is set to fill and follows
    // the window. One that is a pixel short keeps its fixed rectangle.
    if (covers) {
      gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
      gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
    } else {
      gtk_widget_set_halign(widget, GTK_ALIGN_START);
      gtk_widget_set_valign(widget, GTK_ALIGN_START);
      // The margins carry the position. Together with the start alignment and the size request
      // they are what place_overlay_child works from.
      gtk_widget_set_margin_start(widget, static_cast<int>(o.x));
      gtk_widget_set_margin_top(widget, static_cast<int>(o.y));
      gtk_widget_set_size_request(widget, static_cast<int>(o.width), static_cast<int>(o.height));
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    gtk_widget_show(widget);
    return {};
  });
}

bool GtkPlatform::webview_exists(const std::string& label) {
  auto impl = impl_;
  return impl->sync_flag([impl, label] { return impl->views.count(label) != 0; });
}

namespace {
template <class F>
Result<void> with_view(const std::shared_ptr<GtkPlatform::Impl>& impl, const std::string& label, F f) {
  return impl->sync<void>([impl, label, f]() -> Result<void> {
    // The entry handed to `f` is the live one, valid for the length of the call; `f` must not keep
    // the reference.
    auto* v = impl->view_by_label(label);
    if (v == nullptr) return Result<void>::failure("web view not found: " + label);
    return f(*v);
  });
}
}  // namespace

Result<void> GtkPlatform::navigate(const std::string& label, const std::string& address) {
  auto impl = impl_;
  return with_view(impl, label, [impl, address](Impl::ViewEntry& v) -> Result<void> {
    webkit_web_view_load_uri(v.view, engine_address(address, impl->scheme_names()).c_str());
    return {};
  });
}

Result<std::string> GtkPlatform::current_address(const std::string& label) {
  auto impl = impl_;
  return impl->sync<std::string>([impl, label]() -> Result<std::string> {
    auto* v = impl->view_by_label(label);
    if (v == nullptr) return Result<std::string>::failure("web view not found: " + label);
    const char* uri = webkit_web_view_get_uri(v->view);
    // A view whose load has not begun has no address, which is a failure and not an empty text.
    if (uri == nullptr) return Result<std::string>::failure("the web view has no address yet");
    return shell_address(uri, impl->scheme_names());
  });
}

Result<void> GtkPlatform::eval(const std::string& label, const std::string& script) {
  return with_view(impl_, label, [script](Impl::ViewEntry& v) -> Result<void> {
    // Sent off without waiting for a result: success says that the view exists, not that the
    // script ran or found what it needed. evaluate() is the one that reports back.
    webkit_web_view_evaluate_javascript(v.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

namespace {
// A view's new place or size is laid out now. A size asked for while the view
// was hidden can leave it marked as laid out pending, and GTK then stops the
// request at the view: the overlay kept it at its old size once shown.
void relayout(GtkWidget* view) {
  gtk_widget_queue_resize(view);
  if (GtkWidget* parent = gtk_widget_get_parent(view)) gtk_widget_queue_resize(parent);
}

// A view hidden in the engine's sight stays mapped: only its opacity, and
// whether the pointer stops at it, change. The pointer passes through the
// overlay's window of the view, and the view's own window takes no input (its
// input shape is empty; a window realized later gets it then).
constexpr const char* in_sight_hidden_key = "bx-in-sight-hidden";

void shape_in_sight_input(GtkWidget* view) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (window == nullptr) return;
  if (g_object_get_data(G_OBJECT(view), in_sight_hidden_key) != nullptr) {
    // An empty region takes no input at all; passing no region further down gives the window its
    // full area back.
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(window, none, 0, 0);
    cairo_region_destroy(none);
  } else {
    gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
  }
}

void set_in_sight_shown(GtkWidget* view, bool shown) {
  // The mark on the widget keeps the handler from being connected again at each call. It is needed
  // because a widget realized anew has a new window, which knows nothing of the shape set before.
  if (g_object_get_data(G_OBJECT(view), "bx-in-sight-realize") == nullptr) {
    g_object_set_data(G_OBJECT(view), "bx-in-sight-realize", GINT_TO_POINTER(1));
    g_signal_connect_after(view, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { shape_in_sight_input(w); }),
                           nullptr);
  }
  // Stored before the shape is set, as shape_in_sight_input reads it, both below and when the
  // widget is realized later.
  g_object_set_data(G_OBJECT(view), in_sight_hidden_key, shown ? nullptr : GINT_TO_POINTER(1));
  gtk_widget_set_opacity(view, shown ? 1.0 : 0.0);
  if (GtkWidget* parent = gtk_widget_get_parent(view); parent != nullptr && GTK_IS_OVERLAY(parent))
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(parent), view, shown ? FALSE : TRUE);
  if (gtk_widget_get_realized(view)) shape_in_sight_input(view);
}
}  // namespace

Result<void> GtkPlatform::show_webview(const std::string& label) {
  return with_view(impl_, label, [](Impl::ViewEntry& v) -> Result<void> {
    // Opacity and input come back before the widget is shown and laid out. For a view hidden this
    // way gtk_widget_show changes nothing, as it stayed mapped.
    if (v.hide_in_sight) set_in_sight_shown(GTK_WIDGET(v.view), true);
    gtk_widget_show(GTK_WIDGET(v.view));
    relayout(GTK_WIDGET(v.view));
    return {};
  });
}

Result<void> GtkPlatform::hide_webview(const std::string& label) {
  return with_view(impl_, label, [](Impl::ViewEntry& v) -> Result<void> {
    if (v.hide_in_sight) {
      // The page goes on as a visible one, since the engine still sees its widget mapped. The
      // other branch unmaps it.
      set_in_sight_shown(GTK_WIDGET(v.view), false);
    } else {
      gtk_widget_hide(GTK_WIDGET(v.view));
    }
    return {};
  });
}

Result<void> GtkPlatform::set_webview_position(const std::string& label, double x, double y) {
  return with_view(impl_, label, [x, y](Impl::ViewEntry& v) -> Result<void> {
    GtkWidget* widget = GTK_WIDGET(v.view);
    // A view that filled the window stops following it here. If it has no size request yet,
    // place_overlay_child leaves it to the overlay until set_webview_size gives it one.
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    // Rounded to the nearest whole unit: 10.6 becomes 11.
    gtk_widget_set_margin_start(widget, static_cast<int>(std::lround(x)));
    gtk_widget_set_margin_top(widget, static_cast<int>(std::lround(y)));
    relayout(widget);
    return {};
  });
}

Result<void> GtkPlatform::set_webview_size(const std::string& label, double width, double height) {
  return with_view(impl_, label, [width, height](Impl::ViewEntry& v) -> Result<void> {
    GtkWidget* widget = GTK_WIDGET(v.view);
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    // At least 1 each way: place_overlay_child takes a size of 0 or less for no size at all and
    // would let the view grow.
    gtk_widget_set_size_request(widget, std::max(1, static_cast<int>(std::lround(width))),
                                std::max(1, static_cast<int>(std::lround(height))));
    relayout(widget);
    return {};
  });
}

Result<void> GtkPlatform::close_webview(const std::string& label) {
  auto impl = impl_;
  return impl->sync<void>([impl, label]() -> Result<void> {
    auto* v = impl->view_by_label(label);
    if (v == nullptr) return Result<void>::failure("web view not found: " + label);
    auto w = impl->windows.find(v->window_label);
    // Closing it here would leave a window that still counts as having a view of its own.
    if (w != impl->windows.end() && w->second.has_own_view && label == w->first) {
      return Result<void>::failure("the window's own web view closes with its window: " + label);
    }
    GtkWidget* widget = GTK_WIDGET(v->view);
    // The entry goes first, with the widget's pointer saved above, so that signals sent during the
    // destruction find no view. release_context comes last because it checks that the entry is
    // gone.
    impl->views.erase(label);
    gtk_widget_destroy(widget);
    impl->release_context(label);
    return {};
  });
}

Result<void> GtkPlatform::when_drawn_on_display(const std::string& label, std::function<void()> shown) {
  auto impl = impl_;
  // with_view copies its closure, so the callback sits behind a shared pointer and is moved out
  // once, when the closure runs.
  auto waiter = std::make_shared<std::function<void()>>(std::move(shown));
  return with_view(impl, label, [impl, waiter](Impl::ViewEntry& v) -> Result<void> {
    v.display_waiters.push_back(std::move(*waiter));
    if (!v.draws_watched) {
      v.draws_watched = true;
      // Connected after the default handler, so the view has drawn its content when on_view_drawn
      // runs.
      g_signal_connect_after(v.view, "draw", G_CALLBACK(&Impl::on_view_drawn), impl.get());
    }
    // A page at rest draws nothing new: the view is asked for its next frame.
    gtk_widget_queue_draw(GTK_WIDGET(v.view));
    return {};
  });
}

Result<void> GtkPlatform::listen_window_events(const std::string& label, WindowEventHandler handler) {
  auto impl = impl_;
  auto shared = std::make_shared<WindowEventHandler>(std::move(handler));
  return impl->sync<void>([impl, label, shared]() -> Result<void> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return Result<void>::failure("window not found: " + label);
    // Added behind the listeners already there; they are told in that order and stay for the life
    // of the window.
    it->second.event_listeners.push_back(shared);
    return {};
  });
}

Result<void> GtkPlatform::set_media_permission_handler(const std::string& label, MediaPermissionHandler handler) {
  // Without the page module the requesting frame stays unknown: nothing could be granted.
  const auto module = std::filesystem::path(impl_->frames_dir()) / std::string(frame_media::module_file);
  // With an error code, a file that cannot be looked at counts as missing and does not throw.
  std::error_code ec;
  if (impl_->frames_dir().empty() || !std::filesystem::is_regular_file(module, ec))
    return Result<void>::failure("the page module " + module.string() + " is missing");
  return with_view(impl_, label, [handler](Impl::ViewEntry& v) -> Result<void> {
    // Replaces the handler for questions still to come. Tickets already granted stay valid.
    v.media = handler;
    return {};
  });
}

std::string GtkPlatform::page_address(const std::string& address) {
  return engine_address(address, impl_->scheme_names());
}

Result<void> GtkPlatform::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  // A page without the bridge evaluates this to nothing instead of raising an error. Name and
  // payload go in as literals, so text within them cannot break out of the script. Success does
  // not mean that the page had a listener.
  std::string script = "window.__bxBridge && window.__bxBridge.__deliver(" + js_literal(Json(event)) + ", " +
                       js_literal(payload) + ");";
  return eval(label, script);
}

Result<void> GtkPlatform::send_channel(const PageChannel& channel, std::string_view bytes) {
  // Base64 text holds neither quotes nor backslashes and can stand between the quotes as it is.
  // The script turns it back into an ArrayBuffer for the channel's callback.
  std::string script = "window.__bxBridge && window.__bxBridge.__channel(" + std::to_string(channel.id) + ", \"" +
                       bx_player::base64_encode(bytes) + "\");";
  return eval(channel.webview_label, script);
}

Result<InstanceClaim> GtkPlatform::acquire_single_instance(const std::string& app_id,
                                                           const std::vector<std::string>& args,
                                                           SecondInstanceHandler on_second) {
  std::string folder = impl_->paths.runtime_dir.empty() ? default_runtime_dir() : impl_->paths.runtime_dir;
  std::weak_ptr<Impl> weak = impl_;
  auto handler = std::make_shared<SecondInstanceHandler>(std::move(on_second));
  // Asked when another copy of the program starts; its answer says whether this copy took the
  // other's arguments. The work goes to the main thread, and the platform is held weakly because
  // the guard may ask while it is being torn down.
  auto guard = SingleInstanceGuard::acquire(folder, app_id, args, [weak, handler](std::vector<std::string> a, std::string cwd) {
    auto impl = weak.lock();
    if (!impl || impl->ending) return false;
    // Taken once the main loop has run the handler: a copy asked to end
    // meanwhile (its loop ends, or runs only what was posted before its end)
    // answers that it is ending. A loop busy for longer still runs it later.
    auto taken = std::make_shared<std::promise<bool>>();
    auto answer = taken->get_future();
    if (!impl->post([impl, taken, handler, a = std::move(a), cwd = std::move(cwd)] {
          // Looked at again on the main thread: an exit may have been asked between the posting
          // and now, and then the handler is not run.
          const bool running = !impl->ending;
          if (running && *handler) (*handler)(a, cwd);
          taken->set_value(running);
        }))
      return false;
    // After three seconds without an answer the loop is taken to be busy, and the request counts
    // as taken unless the program has begun to end.
    if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return !impl->ending.load();
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return false;  // dropped unrun: the loop has ended
    }
  }, SingleInstanceGuard::default_ending_wait, [] { return stop_signals::received() != 0; });
  if (!guard) return Result<InstanceClaim>::failure(guard.error());
  // Only the first copy keeps the guard, for as long as the platform lives or until its destructor
  // runs.
  if (guard->claim == InstanceClaim::first) impl_->instance = std::move(guard->guard);
  return guard->claim;
}

Result<void> GtkPlatform::set_autostart(bool enabled, const std::vector<std::string>& args) {
  const auto& p = impl_->paths;
  std::string folder = p.autostart_dir.empty() ? default_autostart_dir() : p.autostart_dir;
  std::string exe = p.executable.empty() ? running_executable() : p.executable;
  // The path is needed to write the entry, not to remove it.
  if (enabled && exe.empty()) return Result<void>::failure("the program's path cannot be read");
  return write_autostart(folder, p.app_id, p.app_name, exe, args, enabled);
}

Result<bool> GtkPlatform::autostart_enabled() {
  const auto& p = impl_->paths;
  std::string folder = p.autostart_dir.empty() ? default_autostart_dir() : p.autostart_dir;
  return autostart_present(folder, p.app_id);
}

Result<Json> GtkPlatform::evaluate(const std::string& label, const std::string& script, int timeout_ms) {
  // The script's result arrives through the main loop, which a wait on that thread would block.
  if (impl_->on_main()) return Result<Json>::failure("evaluate waits for the main thread: call it from another");
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  auto impl = impl_;
  struct Pending {
    std::shared_ptr<std::promise<Result<Json>>> promise;
  };
  bool posted = impl->post([impl, label, script, promise] {
    auto* v = impl->view_by_label(label);
    if (v == nullptr) {
      promise->set_value(Result<Json>::failure("web view not found: " + label));
      return;
    }
    webkit_web_view_evaluate_javascript(
        v->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes over the Pending made below, so it is freed on each way out of the callback.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string text = error != nullptr ? error->message : "the script failed";
            if (error != nullptr) g_error_free(error);
            pending->promise->set_value(Result<Json>::failure(text));
            return;
          }
          // An undefined result, and one that has no JSON form, both come back as null.
          Json out = nullptr;
          if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            if (json != nullptr) {
              auto parsed = core_wasm::parse_json(json);
              if (parsed) out = *parsed;
              g_free(json);
            }
          }
          g_object_unref(value);
          pending->promise->set_value(out);
        },
        new Pending{promise});
  });
  if (!posted) return Result<Json>::failure("the event loop has ended");
  // The script is not stopped when the time is up. The promise is shared with the callback, so a
  // late result still has a place to go and is simply not read.
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    return Result<Json>::failure("the script gave no result in time");
  }
  return future.get();
}

std::shared_ptr<ContentProxy> GtkPlatform::content_proxy() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->proxy;
}

bool GtkPlatform::activate_menu_item(const std::string& window_label, const std::string& id) {
  auto impl = impl_;
  return impl->sync_flag([impl, window_label, id] {
    auto it = impl->windows.find(window_label);
    if (it == impl->windows.end()) return false;
    auto item = it->second.menu_items.find(id);
    if (item == it->second.menu_items.end()) return false;
    // Sends the same signal as a click, so the item goes through on_menu_item like one chosen by
    // hand.
    gtk_menu_item_activate(GTK_MENU_ITEM(item->second));
    return true;
  });
}

Result<void> GtkPlatform::snapshot_png(const std::string& label, const std::string& path, int timeout_ms) {
  if (impl_->on_main()) return Result<void>::failure("snapshot_png waits for the main thread: call it from another");
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  auto impl = impl_;
  struct Pending {
    std::shared_ptr<std::promise<Result<void>>> promise;
    std::string path;
  };
  bool posted = impl->post([impl, label, path, promise] {
    auto* v = impl->view_by_label(label);
    if (v == nullptr) {
      promise->set_value(Result<void>::failure("web view not found: " + label));
      return;
    }
    // Takes the part of the page in view, at the view's present size, not the whole document.
    webkit_web_view_get_snapshot(
        v->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            std::string text = error != nullptr ? error->message : "no snapshot";
            if (error != nullptr) g_error_free(error);
            pending->promise->set_value(Result<void>::failure(text));
            return;
          }
          // The file is written on the main thread, before the waiting caller is told.
          auto status = cairo_surface_write_to_png(surface, pending->path.c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) {
            pending->promise->set_value(Result<void>::failure(cairo_status_to_string(status)));
          } else {
            pending->promise->set_value(Result<void>());
          }
        },
        new Pending{promise, path});
  });
  if (!posted) return Result<void>::failure("the event loop has ended");
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    return Result<void>::failure("no snapshot in time");
  }
  return future.get();
}

}  // namespace brastelline_desktop::platform

// ---------------------------------------------------------------- frame, place, size, displays, pictures

namespace brastelline_desktop::platform {

Result<void> GtkPlatform::set_decorations(const std::string& label, bool decorations) {
  return with_window(impl_, label, [decorations](GtkWindow* w) { gtk_window_set_decorated(w, decorations); });
}

Result<void> GtkPlatform::set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) {
  return with_window(impl_, label, [x, y](GtkWindow* w) {
    // GTK places windows in logical units of the screen.
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    // The caller gives device pixels: 200 at a scale of 2 is asked for as 100. The division drops
    // the remainder, so an odd value loses its half.
    gtk_window_move(w, x / scale, y / scale);
  });
}

Result<void> GtkPlatform::set_min_size(const std::string& label, double width, double height) {
  return with_window(impl_, label, [width, height](GtkWindow* w) {
    GdkGeometry hints{};
    // In logical units, and both limits are replaced together; a limit of 0 means none.
    hints.min_width = static_cast<int>(width);
    hints.min_height = static_cast<int>(height);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  });
}

Result<void> GtkPlatform::set_size(const std::string& label, double width, double height) {
  return with_window(impl_, label, [width, height](GtkWindow* w) {
    // GTK accepts only sizes above zero.
    gtk_window_resize(w, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
  });
}

Result<std::vector<DisplayInfo>> GtkPlatform::displays() {
  auto impl = impl_;
  return impl->sync<std::vector<DisplayInfo>>([]() -> Result<std::vector<DisplayInfo>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return Result<std::vector<DisplayInfo>>::failure("no display");
    std::vector<DisplayInfo> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      // A monitor can be unplugged between the count and this call; it is left out of the list.
      if (monitor == nullptr) continue;
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      const char* model = gdk_monitor_get_model(monitor);
      // GDK describes monitors in logical units, so place and size are multiplied by the monitor's
      // scale: 1920 wide at a scale of 2 is reported as 3840. A monitor without a model name gets
      // an empty one.
      out.push_back(DisplayInfo{model != nullptr ? model : "", area.x * scale, area.y * scale,
                                static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                                static_cast<std::uint32_t>(std::max(0, area.height * scale))});
    }
    return out;
  });
}

Result<Image> GtkPlatform::capture_window(const std::string& label) {
  auto impl = impl_;
  return impl->sync<Image>([impl, label]() -> Result<Image> {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return Result<Image>::failure("window not found: " + label);
    // The GDK window exists only once the widget is realized, and it stays after the window is
    // hidden. So both this and the visibility are tested.
    GdkWindow* gdk = gtk_widget_get_window(it->second.window);
    if (gdk == nullptr || !gtk_widget_get_visible(it->second.window))
      return Result<Image>::failure("the window is not on screen");
    return read_window_pixels(gdk);
  });
}

Result<Image> read_window_pixels(GdkWindow* gdk) {
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  // A window without an area gives an empty image, not a failure.
  if (width <= 0 || height <= 0) return Image{};
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
  if (pixbuf == nullptr) return Result<Image>::failure("the window's pixels could not be read");
  // Either way `rgba` is a reference of its own, so `pixbuf` can be released right after. Pixels
  // that had no alpha become opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // Four bytes per pixel: 100 by 50 takes 20000. The rows are copied one at a time because the
  // pixbuf's stride may be longer than width * 4, and the padding must not end up in the image.
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t row = 0; row < image.height; ++row)
    image.rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(row) * stride),
                      static_cast<std::size_t>(image.width) * 4);
  g_object_unref(rgba);
  return image;
}

}  // namespace brastelline_desktop::platform
