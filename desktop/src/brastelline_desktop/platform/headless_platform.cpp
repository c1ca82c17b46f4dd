/*
 * Keeps windows and web views as plain records in maps, with no display or browser engine behind
 * them. Shell-side operations look up a record by label, change it and mostly add an entry to a
 * call log that can be read back later; a failure can be scheduled beforehand for an operation by
 * name. Another group of methods plays the page and the user: page calls, frame calls, events,
 * navigation, menu choices and closing windows. One mutex guards the records, while handlers given
 * by the shell are copied out under it and called without it, so they may call back in. Work for
 * the main thread waits in one queue, emptied by run() until the end is flagged, or by drain() on
 * the calling thread.
 */
#include "brastelline_desktop/platform/headless_platform.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

namespace brastelline_desktop::platform {

namespace {

// Copies of the program that hold the single-instance guard, by application id.
std::mutex instances_mutex;
// Callers must hold instances_mutex for as long as they use the map. The platform pointer is not
// owning, so the destructor takes its entries out; the handler is shared, so a task that is
// already queued can still call it after the entry has gone.
std::map<std::string, std::pair<HeadlessPlatform*, std::shared_ptr<SecondInstanceHandler>>>& instances() {
  static std::map<std::string, std::pair<HeadlessPlatform*, std::shared_ptr<SecondInstanceHandler>>> map;
  return map;
}

// No page becomes null in the log, which sets a window without a web view apart from one whose
// page has an empty value.
Json page_json(const std::optional<Page>& page) {
  if (!page) return nullptr;
  return Json{{"kind", page->kind == Page::Kind::app_asset ? "app_asset" : "external"}, {"value", page->value}};
}

Json scripts_json(const std::vector<InitScript>& scripts) {
  Json out = Json::array();
  for (const auto& s : scripts) {
    out.push_back(Json{{"frames", s.frames == InitScript::Frames::top ? "top" : "all"}, {"source", s.source}});
  }
  return out;
}

// No colour becomes null, while a fully transparent one is still logged as four channels in the
// order r, g, b, a.
Json rgba_json(const std::optional<Rgba>& c) {
  if (!c) return nullptr;
  return Json::array({c->r, c->g, c->b, c->a});
}

// missing("window", "main") fails with "window not found: main". It fits Result<void> only, so
// methods that return a value build the same text themselves.
Result<void> missing(std::string_view what, const std::string& label) {
  return Result<void>::failure(std::string(what) + " not found: " + label);
}

// Only the letters A to Z change, whatever the locale; other bytes, such as those of UTF-8
// sequences, pass through untouched.
std::string policy_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words of a text between blanks.
std::vector<std::string> policy_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Blanks at the end of the text leave an empty run here, which is no word. A text of blanks
    // alone therefore gives an empty list, a case the caller has to check before it reads the
    // first word.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Tells whether a document's policies put it in an opaque origin: some policy must have a sandbox
// directive without allow-same-origin. "default-src 'self'; sandbox allow-scripts" gives true at
// its second directive, "sandbox allow-same-origin" gives false. Header names, directive names and
// their words are compared without regard to case.
bool sandboxed_document(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (policy_lower(name) != "content-security-policy") continue;
    // Policies are separated by commas and their directives by semicolons;
    // every policy is enforced, so one sandbox is enough.
    std::string_view rest = value;
    while (!rest.empty()) {
      // Commas and semicolons are cut alike, since it does not matter which policy a directive
      // belongs to. "sandbox allow-same-origin, sandbox" becomes two directives, and the second
      // one makes the answer true.
      auto end = rest.find_first_of(",;");
      auto directive = policy_words(rest.substr(0, end));
      // Without a further separator the rest becomes empty, which ends the loop after this
      // directive.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // The test for emptiness comes first because ";;" or a trailing blank gives a directive
      // without words, where directive[0] would not exist.
      if (directive.empty() || policy_lower(directive[0]) != "sandbox") continue;
      bool same_origin = false;
      // Word 0 is the directive's name, so its values start at 1.
      for (std::size_t i = 1; i < directive.size(); ++i) {
        if (policy_lower(directive[i]) == "allow-same-origin") same_origin = true;
      }
      // A sandbox that keeps the origin does not settle the answer: the loop goes on, as a later
      // directive or header may be stricter.
      if (!same_origin) return true;
    }
  }
  return false;
}

// Until run() is called, the thread that constructs the platform counts as the main thread.
HeadlessPlatform::HeadlessPlatform() : main_thread_(std::this_thread::get_id()) {}

// Other platforms in the process reach this one through the raw pointer in the shared map, so it
// must be out of the map before its members go. The whole map is searched because one platform may
// hold several application ids, while instance_id_ keeps only the last.
HeadlessPlatform::~HeadlessPlatform() {
  std::lock_guard lock(instances_mutex);
  auto& map = instances();
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.first == this) {
      // erase hands back the next entry, which is why the loop head has no increment.
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller must hold mutex_, as the log is appended to without locking here. Operations record
// before they look for failures, so the log also holds calls that were refused.
void HeadlessPlatform::record(std::string op, std::string label, Json detail) {
  calls_.push_back(Call{std::move(op), std::move(label), std::move(detail)});
}

// Hands out the failure that fail_next scheduled for this operation and forgets it, so that it
// strikes once. The caller must hold mutex_. The text is copied first, because erasing the entry
// destroys it.
std::optional<std::string> HeadlessPlatform::take_failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  std::string text = it->second;
  failures_.erase(it);
  return text;
}

// An app asset is named by its value and gets its address from app_asset_address; an external
// page's value already is the address.
std::string HeadlessPlatform::resolve(const Page& page) const {
  return page.kind == Page::Kind::app_asset ? app_asset_address(page.value) : page.value;
}

// ---------------------------------------------------------------- set-up

void HeadlessPlatform::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
  record("set_command_handler", "");
}

void HeadlessPlatform::set_grants(std::vector<Grant> grants) {
  std::lock_guard lock(mutex_);
  Json detail = Json::array();
  for (const auto& g : grants) {
    detail.push_back(Json{{"name", g.name}, {"windows", g.windows}, {"webviews", g.webviews}, {"commands", g.commands}});
  }
  // Moving the grants empties the parameter, so the log detail has to be built from it before this
  // line.
  grants_ = std::move(grants);
  record("set_grants", "", std::move(detail));
}

Result<void> HeadlessPlatform::register_scheme(const std::string& name, SchemeHandler handler) {
  std::lock_guard lock(mutex_);
  record("register_scheme", name);
  if (auto failure = take_failure("register_scheme")) return Result<void>::failure(*failure);
  // A second registration of a name fails and leaves the first handler in place.
  if (schemes_.count(name) != 0) return Result<void>::failure("scheme already registered: " + name);
  // Held by shared pointer so that scheme_request can keep the handler alive while it runs outside
  // the lock.
  schemes_[name] = std::make_shared<SchemeHandler>(std::move(handler));
  return {};
}

void HeadlessPlatform::set_app_assets(AppAssetSource source) {
  std::lock_guard lock(mutex_);
  app_assets_ = std::move(source);
  record("set_app_assets", "");
}

void HeadlessPlatform::set_menu(std::vector<MenuItem> menu, MenuHandler handler) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  // An empty handler is stored as well, so user_chooses_menu checks both the pointer and the
  // function inside it.
  menu_handler_ = std::make_shared<MenuHandler>(std::move(handler));
  record("set_menu", "");
}

void HeadlessPlatform::set_exit_request_handler(ExitRequestHandler handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::make_shared<ExitRequestHandler>(std::move(handler));
  record("set_exit_request_handler", "");
}

void HeadlessPlatform::set_local_service(std::optional<std::string> origin) {
  std::lock_guard lock(mutex_);
  // The origin only goes into the log, as null when there is none; nothing else is kept of it.
  record("set_local_service", "", origin ? Json(*origin) : Json(nullptr));
}

void HeadlessPlatform::set_command_origins(std::vector<std::string> origins) {
  std::lock_guard lock(mutex_);
  record("set_command_origins", "", origins);
  // page_call compares a caller's origin with these entries as whole strings, so a prefix or
  // another spelling does not match.
  command_origins_ = std::move(origins);
}

// ---------------------------------------------------------------- the loop

int HeadlessPlatform::run() {
  // Runs the queued tasks in order on the calling thread, which becomes the main thread, and
  // returns the exit code once ended_ is set. The lock is held except while a task runs or the
  // loop waits.
  std::unique_lock lock(mutex_);
  record("run", "");
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  while (!ended_) {
    if (queue_.empty()) {
      // The condition is tested under the lock before each wait, so neither a task queued just
      // before nor a wake-up without cause goes wrong. The loop then starts over, because the
      // wake-up may mean the end instead of a task.
      wake_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      continue;
    }
    // The task is taken out of the queue before it runs, as it may add tasks to the queue itself.
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Tasks call methods that lock mutex_, for example the one queued by close_window, so they
    // would block if the lock were still held here.
    lock.unlock();
    task();
    lock.lock();
  }
  running_ = false;
  // Tasks still waiting at the end are dropped without running, so a true from run_on_main
  // promises only that the task was queued.
  queue_.clear();
  return exit_code_.value_or(0);
}

// Ends the loop in steps: the exit handler is told, the ending callback runs, the wait for its
// completion passes, and only then is ended_ set. Handlers and callbacks run on the calling
// thread, without the lock.
void HeadlessPlatform::exit(int code) {
  std::shared_ptr<ExitRequestHandler> handler;
  {
    std::lock_guard lock(mutex_);
    record("exit", "", code);
    handler = exit_handler_;
  }
  if (handler && *handler) (*handler)(code);  // told; a code always proceeds
  std::function<void()> ending;
  std::function<bool()> wait_for;
  std::chrono::milliseconds limit{0};
  {
    std::lock_guard lock(mutex_);
    // Each call tells the exit handler, but only the first goes beyond this point, and its code
    // stands: exit(3) followed by exit(5) ends with 3. The later call returns at once, possibly
    // before the loop has ended.
    if (end_begun_) return;
    end_begun_ = true;
    // The callbacks are moved out of the members under the lock, so they can be used once only and
    // are released with these locals.
    ending = std::exchange(end_ending_, nullptr);
    wait_for = std::exchange(end_ended_, nullptr);
    limit = end_limit_;
  }
  if (ending) ending();
  // What ends with the loop: its tasks run meanwhile when asked from another thread.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asks every 10 ms, counting the limit from the return of the ending callback. The condition is
  // asked before the clock, so even a limit of 0 asks it once, without sleeping. With 25 ms and a
  // condition that stays false, the sleeps begin at about 0, 10 and 20 ms and the wait is over at
  // about 30.
  while (wait_for && !wait_for() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mutex_);
  // From here on run_on_main refuses tasks and run() takes no further one; a task that is already
  // running still finishes.
  ended_ = true;
  exit_code_ = code;
  wake_.notify_all();
}

void HeadlessPlatform::hold_end(std::function<void()> ending, std::function<bool()> ended,
                                std::chrono::milliseconds limit) {
  // Only stores the callbacks and the limit, which exit() takes out later. A further call before
  // that replaces all three.
  std::lock_guard lock(mutex_);
  record("hold_end", "", static_cast<std::int64_t>(limit.count()));
  end_ending_ = std::move(ending);
  end_ended_ = std::move(ended);
  end_limit_ = limit;
}

// Returns false once the loop has ended, and the task is then discarded. Before run() is called
// tasks are accepted too and wait for run() or drain().
bool HeadlessPlatform::run_on_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(task));
  wake_.notify_all();
  return true;
}

bool HeadlessPlatform::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Runs what is queued on the calling thread and returns how many tasks ran. Tasks queued by these
// tasks are included, so it comes back only when the queue is really empty.
std::size_t HeadlessPlatform::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers only the taking of one task, since the task itself may need it.
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

// None until the end has been flagged; ended_ and the code are set under the same lock.
std::optional<int> HeadlessPlatform::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// ---------------------------------------------------------------- app events

std::uint64_t HeadlessPlatform::listen_app_event(const std::string& event, AppEventHandler handler) {
  std::lock_guard lock(mutex_);
  record("listen_app_event", "", event);
  // Ids only count up and are not given out again after an unlisten, so an old id cannot remove a
  // newer listener.
  std::uint64_t id = next_listener_++;
  // The handler is shared because page_emit calls it after releasing the lock, when it may already
  // have been unlistened.
  app_listeners_[id] = {event, std::make_shared<AppEventHandler>(std::move(handler))};
  return id;
}

void HeadlessPlatform::unlisten_app_event(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  record("unlisten_app_event", "", id);
  // An unknown or already removed id changes nothing here.
  app_listeners_.erase(id);
}

// ---------------------------------------------------------------- windows

Result<void> HeadlessPlatform::create_window(const WindowOptions& o) {
  std::lock_guard lock(mutex_);
  // The detail is put together before any check, so that refused windows show up in the log with
  // all their options. A function has no JSON form, so the navigation guard is logged as present
  // or not.
  Json detail{{"page", page_json(o.page)},
              {"title", o.title},
              {"width", o.width},
              {"height", o.height},
              {"min_width", o.min_width ? Json(*o.min_width) : Json(nullptr)},
              {"min_height", o.min_height ? Json(*o.min_height) : Json(nullptr)},
              {"decorations", o.decorations},
              {"fullscreen", o.fullscreen},
              {"pointer_hidden", o.pointer_hidden},
              {"resizable", o.resizable},
              {"visible", o.visible},
              {"focused", o.focused},
              {"background", rgba_json(o.background)},
              {"effects", o.effects},
              {"init_scripts", scripts_json(o.init_scripts)},
              {"navigation_guard", static_cast<bool>(o.navigation_guard)}};
  record("create_window", o.label, std::move(detail));
  // A scheduled failure comes before the method's own checks and before any change, so the records
  // stay as they were.
  if (auto failure = take_failure("create_window")) return Result<void>::failure(*failure);
  if (o.label.empty()) return Result<void>::failure("a window needs a label");
  // Both maps are searched because a window with a page also gets a web view under its own label,
  // which would otherwise overwrite an existing view of that name.
  if (windows_.count(o.label) != 0 || webviews_.count(o.label) != 0) {
    return Result<void>::failure("a window labelled " + o.label + " already exists");
  }
  WindowRecord w;
  w.options = o;
  w.visible = o.visible;
  w.focused = o.focused;
  w.fullscreen = o.fullscreen;
  windows_[o.label] = w;
  // A window without a page gets no web view record, so page calls and navigation under its label
  // find nothing until a view is added.
  if (o.page) {
    WebViewRecord v;
    v.window_label = o.label;
    v.address = resolve(*o.page);
    v.width = o.width;
    v.height = o.height;
    v.init_scripts = o.init_scripts;
    v.guard = o.navigation_guard;
    webviews_[o.label] = std::move(v);
  }
  return {};
}

bool HeadlessPlatform::window_exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.count(label) != 0;
}

// The view must also lie in the window of the same label. With a window "side" made without a page
// and a view "side" added to window "main", both lookups succeed, yet the answer is false.
bool HeadlessPlatform::webview_window_exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto v = webviews_.find(label);
  return windows_.count(label) != 0 && v != webviews_.end() && v->second.window_label == label;
}

Result<void> HeadlessPlatform::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("show_window", label);
  if (auto failure = take_failure("show_window")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing("window", label);
  it->second.visible = true;
  return {};
}

Result<void> HeadlessPlatform::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("hide_window", label);
  if (auto failure = take_failure("hide_window")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing("window", label);
  it->second.visible = false;
  return {};
}

Result<void> HeadlessPlatform::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("focus_window", label);
  if (auto failure = take_failure("focus_window")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing("window", label);
  // The flag is cleared on every window first, so after this call the named one alone has the
  // focus.
  for (auto& [name, w] : windows_) w.focused = false;
  it->second.focused = true;
  return {};
}

// Removes a window with all its web views, their page listeners and their waiting draw callbacks,
// which are then not called. The caller must hold mutex_; that is also why the listeners for the
// destroyed event are queued rather than called here.
void HeadlessPlatform::close_now(const std::string& label) {
  auto listeners = window_listeners_.find(label);
  if (listeners != window_listeners_.end()) {
    for (auto& handler : listeners->second) {
      // The lambda holds its own copy of the handler, since the list it comes from is erased just
      // below.
      queue_.push_back([handler] { handler(WindowEvent::destroyed); });
    }
    window_listeners_.erase(listeners);
    wake_.notify_all();
  }
  windows_.erase(label);
  for (auto it = webviews_.begin(); it != webviews_.end();) {
    // Views are matched by the window they lie in, not by their own label, so added views go as
    // well as the window's own one.
    if (it->second.window_label == label) {
      // These erasures use the view's label as their key, so they must come before the view's
      // entry is removed.
      listeners_.erase(it->first);
      display_waiters_.erase(it->first);
      it = webviews_.erase(it);
    } else {
      ++it;
    }
  }
}

// Success means that the closing was queued: the window still exists until the main thread has run
// the task.
Result<void> HeadlessPlatform::close_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("close_window", label);
  if (auto failure = take_failure("close_window")) return Result<void>::failure(*failure);
  if (windows_.count(label) == 0) return missing("window", label);
  // After the end no loop would run the task, so the call fails instead of reporting success.
  if (ended_) return Result<void>::failure("the event loop has ended");
  queue_.push_back([this, label] {
    std::shared_ptr<ExitRequestHandler> handler;
    {
      std::lock_guard inner(mutex_);
      // The window may have gone since the call. Two close_window calls in a row can both succeed,
      // and the second task then stops here.
      if (windows_.count(label) == 0) return;
      close_now(label);
      // Only the last window leads to an exit request, and only while run() is active. When the
      // task runs through drain() before run(), the window simply goes and nothing ends.
      if (!windows_.empty() || !running_) return;
      handler = exit_handler_;
    }
    // The last window gone: an exit request without a code, as when the user closes it.
    if (handler && *handler && (*handler)(std::nullopt)) return;
    // Reached when there is no exit handler or it answered false; a true keeps the loop going
    // without windows. The lock is taken afresh because the handler had to be called without it.
    std::lock_guard inner(mutex_);
    // An exit() begun while the handler ran has priority, so its code is not overwritten with 0.
    if (end_begun_) return;
    end_begun_ = true;
    ended_ = true;
    exit_code_ = 0;
    wake_.notify_all();
  });
  wake_.notify_all();
  return {};
}

Result<void> HeadlessPlatform::set_fullscreen(const std::string& label, bool fullscreen) {
  std::lock_guard lock(mutex_);
  record("set_fullscreen", label, fullscreen);
  if (auto failure = take_failure("set_fullscreen")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing("window", label);
  it->second.fullscreen = fullscreen;
  return {};
}

Result<double> HeadlessPlatform::scale_factor(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("scale_factor", label);
  if (auto failure = take_failure("scale_factor")) return Result<double>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Result<double>::failure("window not found: " + label);
  return it->second.scale;
}

Result<PhysicalSize> HeadlessPlatform::inner_size(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("inner_size", label);
  if (auto failure = take_failure("inner_size")) return Result<PhysicalSize>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Result<PhysicalSize>::failure("window not found: " + label);
  const auto& w = it->second;
  // The stored size is logical, and the conversion to physical pixels cuts off fractions: 800 by
  // 600 at scale 1.5 gives 1200 by 900, while a width of 801 at 1.25 gives 1001.25 and so 1001.
  return PhysicalSize{static_cast<std::uint32_t>(w.options.width * w.scale),
                      static_cast<std::uint32_t>(w.options.height * w.scale)};
}

std::vector<std::string> HeadlessPlatform::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Takes the inner size in physical pixels and stores it as logical: 1200 by 900 at scale 1.5 is
// kept as 800 by 600, which inner_size turns back. Without an inner size the logical size stays,
// so the physical one changes with the scale. The scale must not be zero, as it is a divisor. No
// resized event is queued, unlike in user_resizes.
void HeadlessPlatform::set_window_metrics(const std::string& label, double scale, std::optional<PhysicalSize> inner) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.scale = scale;
  if (inner) {
    it->second.options.width = inner->width / scale;
    it->second.options.height = inner->height / scale;
  }
}

// ---------------------------------------------------------------- web views

Result<void> HeadlessPlatform::add_webview(const std::string& window_label, const WebViewOptions& o) {
  std::lock_guard lock(mutex_);
  record("add_webview", o.label,
         Json{{"window", window_label},
              {"page", page_json(o.page)},
              {"local_links", o.local_links},
              {"x", o.x},
              {"y", o.y},
              {"width", o.width},
              {"height", o.height},
              {"background", rgba_json(o.background)},
              {"init_scripts", scripts_json(o.init_scripts)},
              {"navigation_guard", static_cast<bool>(o.navigation_guard)},
              {"hide_in_sight", o.hide_in_sight}});
  if (auto failure = take_failure("add_webview")) return Result<void>::failure(*failure);
  if (windows_.count(window_label) == 0) return missing("window", window_label);
  if (o.label.empty()) return Result<void>::failure("a web view needs a label");
  // The window's own view is in the same map, so an added view cannot take the label of a window
  // that has a page.
  if (webviews_.count(o.label) != 0) return Result<void>::failure("a web view labelled " + o.label + " already exists");
  WebViewRecord v;
  v.window_label = window_label;
  v.address = resolve(o.page);
  v.x = o.x;
  v.y = o.y;
  v.width = o.width;
  v.height = o.height;
  v.init_scripts = o.init_scripts;
  v.guard = o.navigation_guard;
  // A view without the bridge cannot call commands: page_call and frame_call answer none for it.
  v.bridge = o.bridge;
  webviews_[o.label] = std::move(v);
  return {};
}

bool HeadlessPlatform::webview_exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return webviews_.count(label) != 0;
}

// A navigation that the guard refuses still counts as success and leaves the address as it was;
// only a scheduled failure or an unknown view gives an error.
Result<void> HeadlessPlatform::navigate(const std::string& label, const std::string& address) {
  NavigationGuard guard;
  {
    std::lock_guard lock(mutex_);
    record("navigate", label, address);
    if (auto failure = take_failure("navigate")) return Result<void>::failure(*failure);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return missing("web view", label);
    guard = it->second.guard;
  }
  // The guard sees the shell's own navigations as well, as the engine asks it for every one.
  if (guard && !guard(address)) return {};
  std::lock_guard lock(mutex_);
  // Looked up again, since the view may have been closed while the guard was asked without the
  // lock. It is then left out silently.
  auto it = webviews_.find(label);
  if (it != webviews_.end()) {
    it->second.address = address;
    listeners_.erase(label);  // a new document listens afresh
  }
  return {};
}

Result<std::string> HeadlessPlatform::current_address(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("current_address", label);
  if (auto failure = take_failure("current_address")) return Result<std::string>::failure(*failure);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return Result<std::string>::failure("web view not found: " + label);
  return it->second.address;
}

// The script is logged, not run. Only the exact text "location.reload()" has an effect: it forgets
// the page's event listeners as a new document would, and keeps the address.
Result<void> HeadlessPlatform::eval(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  record("eval", label, script);
  if (auto failure = take_failure("eval")) return Result<void>::failure(*failure);
  if (webviews_.count(label) == 0) return missing("web view", label);
  if (script == "location.reload()") listeners_.erase(label);
  return {};
}

Result<void> HeadlessPlatform::show_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("show_webview", label);
  if (auto failure = take_failure("show_webview")) return Result<void>::failure(*failure);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("web view", label);
  it->second.visible = true;
  return {};
}

Result<void> HeadlessPlatform::hide_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("hide_webview", label);
  if (auto failure = take_failure("hide_webview")) return Result<void>::failure(*failure);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("web view", label);
  it->second.visible = false;
  return {};
}

Result<void> HeadlessPlatform::set_webview_position(const std::string& label, double x, double y) {
  std::lock_guard lock(mutex_);
  record("set_webview_position", label, Json{{"x", x}, {"y", y}});
  if (auto failure = take_failure("set_webview_position")) return Result<void>::failure(*failure);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("web view", label);
  it->second.x = x;
  it->second.y = y;
  return {};
}

Result<void> HeadlessPlatform::set_webview_size(const std::string& label, double width, double height) {
  std::lock_guard lock(mutex_);
  record("set_webview_size", label, Json{{"width", width}, {"height", height}});
  if (auto failure = take_failure("set_webview_size")) return Result<void>::failure(*failure);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("web view", label);
  it->second.width = width;
  it->second.height = height;
  return {};
}

Result<void> HeadlessPlatform::close_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("close_webview", label);
  if (auto failure = take_failure("close_webview")) return Result<void>::failure(*failure);
  // The count returned by erase serves as the check for existence. The window stays even when its
  // own view is closed; webview_window_exists then answers false while window_exists still answers
  // true.
  if (webviews_.erase(label) == 0) return missing("web view", label);
  listeners_.erase(label);
  display_waiters_.erase(label);
  return {};
}

Result<void> HeadlessPlatform::when_drawn_on_display(const std::string& label, std::function<void()> shown) {
  std::lock_guard lock(mutex_);
  record("when_drawn_on_display", label);
  if (auto failure = take_failure("when_drawn_on_display")) return Result<void>::failure(*failure);
  if (webviews_.count(label) == 0) return missing("web view", label);
  // The callback waits here until view_drawn is called for this view, and is dropped if the view
  // or its window closes first. Several callbacks may wait for one view.
  display_waiters_[label].push_back(std::move(shown));
  return {};
}

// Moves the waiting callbacks of a view into the main thread's queue and forgets them, so each
// runs at most once. A callback registered later waits for the next draw.
void HeadlessPlatform::view_drawn(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("view_drawn", label);
  auto waiting = display_waiters_.find(label);
  if (waiting == display_waiters_.end()) return;
  for (auto& shown : waiting->second) queue_.push_back(std::move(shown));
  display_waiters_.erase(waiting);
  wake_.notify_all();
}

Result<void> HeadlessPlatform::listen_window_events(const std::string& label, WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  record("listen_window_events", label);
  if (auto failure = take_failure("listen_window_events")) return Result<void>::failure(*failure);
  if (windows_.count(label) == 0) return missing("window", label);
  // Handlers add up: each one gets every later event of this window, until the window closes and
  // the whole list goes.
  window_listeners_[label].push_back(std::move(handler));
  return {};
}

// Stores the new size before it queues the events, so a handler that asks inner_size sees the new
// values; the event itself carries no size. It is sent even when the size is the same as before.
void HeadlessPlatform::user_resizes(const std::string& label, PhysicalSize inner) {
  std::lock_guard lock(mutex_);
  record("user_resizes", label, Json{{"width", inner.width}, {"height", inner.height}});
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Physical to logical: 1500 pixels at scale 1.5 are stored as 1000.
  it->second.options.width = inner.width / it->second.scale;
  it->second.options.height = inner.height / it->second.scale;
  auto listeners = window_listeners_.find(label);
  if (listeners == window_listeners_.end()) return;
  for (auto& handler : listeners->second) {
    queue_.push_back([handler] { handler(WindowEvent::resized); });
  }
  wake_.notify_all();
}

Result<void> HeadlessPlatform::set_media_permission_handler(const std::string& label, MediaPermissionHandler handler) {
  std::lock_guard lock(mutex_);
  record("set_media_permission_handler", label);
  if (auto failure = take_failure("set_media_permission_handler")) return Result<void>::failure(*failure);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("web view", label);
  // One handler per view; a later one replaces it, and an empty one brings back the engine's
  // default in page_media_request.
  it->second.media = std::move(handler);
  return {};
}

// There is no engine with an address form of its own here, so pages get the shell's addresses
// unchanged.
std::string HeadlessPlatform::page_address(const std::string& address) { return address; }

Result<void> HeadlessPlatform::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex_);
  // The log entry is the whole delivery: events_to finds the event and its payload there.
  record("emit_to", label, Json{{"event", event}, {"payload", payload}});
  if (auto failure = take_failure("emit_to")) return Result<void>::failure(*failure);
  if (webviews_.count(label) == 0) return missing("web view", label);
  return {};
}

Result<void> HeadlessPlatform::send_channel(const PageChannel& channel, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // The bytes are copied, because the view passed in need not outlive this call.
  record("send_channel", channel.webview_label, Json{{"id", channel.id}, {"bytes", std::string(bytes)}});
  if (auto failure = take_failure("send_channel")) return Result<void>::failure(*failure);
  if (webviews_.count(channel.webview_label) == 0) return missing("web view", channel.webview_label);
  return {};
}

// ---------------------------------------------------------------- instance and autostart

Result<InstanceClaim> HeadlessPlatform::acquire_single_instance(const std::string& app_id, const std::vector<std::string>& args,
                                                                SecondInstanceHandler on_second) {
  {
    // mutex_ is released before instances_mutex is taken. The handover below locks the first
    // platform's mutex_ while it holds instances_mutex, and the first platform may be this very
    // one, which would then block on itself.
    std::lock_guard lock(mutex_);
    record("acquire_single_instance", app_id, args);
    if (auto failure = take_failure("acquire_single_instance")) return Result<InstanceClaim>::failure(*failure);
  }
  std::lock_guard lock(instances_mutex);
  auto& map = instances();
  auto it = map.find(app_id);
  if (it == map.end()) {
    // The first claim of an id stores the platform and its handler; the entry lasts until that
    // platform is destroyed.
    map[app_id] = {this, std::make_shared<SecondInstanceHandler>(std::move(on_second))};
    instance_id_ = app_id;
    return InstanceClaim::first;
  }
  // The pointer stays valid for the handover because instances_mutex is held throughout, and the
  // first platform's destructor needs that mutex before it can go on.
  HeadlessPlatform* first = it->second.first;
  auto handler = it->second.second;
  // The first platform's handler runs as a task of its own main thread, not on the thread of the
  // second claim. The arguments are copied into the task.
  first->run_on_main([handler, args] {
    if (*handler) (*handler)(args, "");
  });
  return InstanceClaim::handed_over;
}

Result<void> HeadlessPlatform::set_autostart(bool enabled, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  record("set_autostart", "", Json{{"enabled", enabled}, {"args", args}});
  if (auto failure = take_failure("set_autostart")) return Result<void>::failure(*failure);
  autostart_ = enabled;
  // Disabling also clears the arguments, so autostart_args returns none while autostart is off.
  autostart_args_ = enabled ? args : std::vector<std::string>{};
  return {};
}

// This query is not logged, though a scheduled failure applies to it too.
Result<bool> HeadlessPlatform::autostart_enabled() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure("autostart_enabled")) return Result<bool>::failure(*failure);
  return autostart_;
}

// ---------------------------------------------------------------- inspection

std::vector<HeadlessPlatform::Call> HeadlessPlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<HeadlessPlatform::Call> HeadlessPlatform::calls(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void HeadlessPlatform::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Answers a copy of the record as it is now; later changes to the window do not show in it.
std::optional<HeadlessPlatform::WindowRecord> HeadlessPlatform::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessPlatform::WebViewRecord> HeadlessPlatform::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second;
}

// Picks the events out of the log, in the order they were sent. Because emit_to logs before it
// checks, events whose sending failed are included, and clear_calls removes them all.
std::vector<Json> HeadlessPlatform::events_to(const std::string& label) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& c : calls_) {
    if (c.op == "emit_to" && c.label == label) out.push_back(c.detail);
  }
  return out;
}

std::vector<MenuItem> HeadlessPlatform::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<std::string> HeadlessPlatform::autostart_args() const {
  std::lock_guard lock(mutex_);
  return autostart_args_;
}

// ---------------------------------------------------------------- acting as pages and user

std::optional<PageReply> HeadlessPlatform::page_call(const std::string& label,
                                                                       const std::string& command, Json args,
                                                                       PageCaller caller) {
  // What the page got; a reply dropped during the dispatch is decided once the
  // dispatcher said whether it knew the command.
  struct State {
    std::mutex mutex;
    std::optional<PageReply> result;
    bool dispatching = true;
    bool dropped = false;
    std::string command;
  };
  // Shared with the reply's callback, since a dispatcher may keep the reply and answer after
  // page_call has returned.
  auto state = std::make_shared<State>();
  state->command = command;
  Reply reply([state](bool ok, Json value) {
    std::lock_guard lock(state->mutex);
    // A failure with a null value is how a dropped reply arrives. During the dispatch it is only
    // noted, because the right text depends on whether the command was known; afterwards the
    // command must have been known, and the text says that no reply came.
    if (!ok && value.is_null()) {
      if (state->dispatching) {
        state->dropped = true;
        return;
      }
      value = no_reply_text(state->command);
    }
    state->result = PageReply{ok, std::move(value)};
  });
  CommandHandler handler;
  std::string window_label;
  {
    std::lock_guard lock(mutex_);
    record("page_call", label, Json{{"command", command}, {"args", args}});
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return std::nullopt;  // no page to call from
    if (!it->second.bridge) return std::nullopt;     // a page without the bridge has nothing to call with
    window_label = it->second.window_label;
    // A caller without an origin of its own is taken to be the page at the view's present address.
    std::string origin = caller.origin.empty() ? origin_of(it->second.address) : caller.origin;
    bool own = origin == kAppOrigin ||
               std::find(command_origins_.begin(), command_origins_.end(), origin) != command_origins_.end();
    // Frame and origin are checked before the grants, so a foreign page learns nothing about what
    // is granted. A refusal goes through the same reply as an ordinary answer; the callback above
    // locks only the call's own state, so it can be used while mutex_ is held.
    if (!caller.top_frame || !own) {
      reply.error(foreign_frame_text(command));
    } else if (!granted(grants_, command, window_label, label)) {
      reply.error(refused_text(command, window_label, label));
    } else {
      handler = command_handler_;
    }
  }
  bool known = false;
  // The handler stays empty after a refusal or when none was set. It runs on the calling thread
  // without mutex_, so a command may use the platform.
  if (!reply.answered() && handler) {
    // Arguments that are not an object, such as null or an array, reach the command as an empty
    // object.
    known = handler(PageCall{command, args.is_object() ? std::move(args) : Json::object(), window_label, label,
                             std::move(reply)});
  }
  { Reply dropped = std::move(reply); }  // no handler: dropped here, answered as not found
  std::lock_guard lock(state->mutex);
  // Set under the state's lock, so a drop on another thread is either already noted and settled
  // below, or finds the dispatch over and writes its own text.
  state->dispatching = false;
  if (!state->result && state->dropped) {
    // With a dropped reply, a handler that returned true gives the no-reply text, and one that
    // returned false, or no handler at all, gives the not-found text.
    state->result = PageReply{false, Json(known ? no_reply_text(command) : not_found_text(command))};
  }
  // None here means that the command kept its reply and has not answered yet.
  return state->result;
}

// Plays a frame inside the page that tries to use the top frame's bridge. The frame needs the top
// page's origin, and its document is fetched from the registered scheme to see whether it is
// sandboxed; only then is the call made as the page's own. Such a call is logged twice, as
// frame_call and as page_call.
std::optional<PageReply> HeadlessPlatform::frame_call(const std::string& label, const std::string& frame_address,
                                                      const std::string& command, Json args) {
  std::string top_origin;
  {
    std::lock_guard lock(mutex_);
    record("frame_call", label, Json{{"address", frame_address}, {"command", command}, {"args", args}});
    auto it = webviews_.find(label);
    if (it == webviews_.end() || !it->second.bridge) return std::nullopt;
    // Copied out so that the lock can go: scheme_request and page_call take it themselves.
    top_origin = origin_of(it->second.address);
  }
  // A frame of another origin has the engine's message handler but not the
  // bridge's secret: the engine hands its message over, and it is refused.
  std::string origin = origin_of(frame_address);
  if (origin.empty() || origin != top_origin) return PageReply{false, Json(foreign_frame_text(command))};

  // The frame's document, from the scheme that serves the address
  // ("http://<scheme>.localhost/...").
  constexpr std::string_view http = "http://", local = ".localhost";
  std::string_view host = std::string_view(origin).substr(http.size());
  if (!std::string_view(origin).starts_with(http) || !host.ends_with(local)) return std::nullopt;
  SchemeRequest request;
  request.method = "GET";
  request.address = frame_address.substr(0, frame_address.find('#'));
  // This is a view into request.address, so path and query must be copied out before the request
  // is moved away below.
  std::string_view rest = std::string_view(request.address).substr(origin.size());
  auto q = rest.find('?');
  request.path = std::string(rest.substr(0, q));
  if (request.path.empty()) request.path = "/";
  if (q != std::string_view::npos) request.query = std::string(rest.substr(q + 1));
  request.webview_label = label;
  // The scheme is the host without ".localhost": "files.localhost" asks the handler registered as
  // "files".
  auto document = scheme_request(std::string(host.substr(0, host.size() - local.size())), std::move(request));
  if (!document) return std::nullopt;
  // A sandboxed document runs in an opaque origin, which reaches no other frame.
  if (sandboxed_document(document->headers)) return PageReply{false, Json(foreign_frame_text(command))};
  return page_call(label, command, std::move(args));
}

Result<void> HeadlessPlatform::page_listen(const std::string& label, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("web view", label);
  // Listening needs a grant for kEventListen that fits both the window and the view, just as a
  // command does.
  if (!granted(grants_, kEventListen, it->second.window_label, label)) {
    return Result<void>::failure(refused_text(kEventListen, it->second.window_label, label));
  }
  // Lasts until the view navigates, reloads or closes.
  listeners_[label].push_back(event);
  return {};
}

Result<void> HeadlessPlatform::page_emit(const std::string& label, const std::string& event, const Json& payload) {
  // The matching handlers are gathered under the lock and called after it, on the calling thread,
  // so a handler may listen or unlisten. One that is unlistened during the round is still called
  // in it.
  std::vector<std::shared_ptr<AppEventHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return missing("web view", label);
    if (!granted(grants_, kEventEmit, it->second.window_label, label)) {
      return Result<void>::failure(refused_text(kEventEmit, it->second.window_label, label));
    }
    for (const auto& [id, entry] : app_listeners_) {
      if (entry.first == event) handlers.push_back(entry.second);
    }
  }
  for (const auto& h : handlers) {
    if (*h) (*h)(payload, label);
  }
  return {};
}

// The page's own navigation. Unlike navigate it is not logged, and a refusal by the guard is
// answered with false. An unknown view gives false too.
bool HeadlessPlatform::page_navigates(const std::string& label, const std::string& address) {
  NavigationGuard guard;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return false;
    guard = it->second.guard;
  }
  if (guard && !guard(address)) return false;
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  if (it != webviews_.end()) {
    it->second.address = address;
    listeners_.erase(label);
  }
  return true;
}

// None stands for the engine's default, which applies to an unknown view or one without a handler;
// otherwise the handler's own answer is passed on.
std::optional<bool> HeadlessPlatform::page_media_request(const std::string& label, const std::string& origin,
                                                         bool camera, bool microphone) {
  MediaPermissionHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end() || !it->second.media) return std::nullopt;  // the engine's default
    handler = it->second.media;
  }
  return handler(origin, camera, microphone);
}

std::optional<SchemeResponse> HeadlessPlatform::scheme_request(const std::string& scheme, SchemeRequest request) {
  std::shared_ptr<SchemeHandler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) return std::nullopt;
    handler = it->second;
  }
  // Shared with the responder, so that an answer arriving after the wait below has run out still
  // finds its promise.
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  (*handler)(std::move(request), SchemeResponder([promise](SchemeResponse r) { promise->set_value(std::move(r)); }));
  // The calling thread is blocked for up to five seconds, so a handler must not depend on a task
  // of this same thread for its answer. No answer in that time gives the same none as an unknown
  // scheme.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Closes the window at once on the calling thread, where close_window queues the work. For the
// last window the exit handler is asked whether or not run() is active, with no code, and a true
// keeps the platform from ending.
void HeadlessPlatform::user_closes(const std::string& label) {
  std::shared_ptr<ExitRequestHandler> handler;
  {
    std::lock_guard lock(mutex_);
    record("user_closes", label);
    if (windows_.count(label) == 0) return;
    close_now(label);
    if (!windows_.empty()) return;
    handler = exit_handler_;
  }
  bool hold = handler && *handler && (*handler)(std::nullopt);
  if (hold) return;
  std::lock_guard lock(mutex_);
  // An end already begun by exit() keeps its own code.
  if (end_begun_) return;
  end_begun_ = true;
  ended_ = true;
  exit_code_ = 0;
  wake_.notify_all();
}

void HeadlessPlatform::user_chooses_menu(const std::string& id) {
  std::shared_ptr<MenuHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // The id is not looked up in the menu, so the handler also receives ids that no item has.
    handler = menu_handler_;
  }
  // Menu events arrive on the main thread.
  if (handler && *handler) run_on_main([handler, id] { (*handler)(id); });
}

// Keeps one text per operation name: a second call before the first was used replaces it. After
// fail_next("navigate", "no network") the next navigate fails with that text and the one after
// works again.
void HeadlessPlatform::fail_next(const std::string& op, const std::string& text) {
  std::lock_guard lock(mutex_);
  failures_[op] = text;
}

}  // namespace brastelline_desktop::platform

namespace brastelline_desktop::platform {

Result<void> HeadlessPlatform::set_decorations(const std::string& label, bool decorations) {
  std::lock_guard lock(mutex_);
  record("set_decorations", label, decorations);
  if (auto failure = take_failure("set_decorations")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Result<void>::failure("window not found: " + label);
  it->second.options.decorations = decorations;
  return {};
}

Result<void> HeadlessPlatform::set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  record("set_outer_position", label, Json{x, y});
  if (auto failure = take_failure("set_outer_position")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Result<void>::failure("window not found: " + label);
  // Only the record changes; the position is kept as given, and negative coordinates are accepted.
  it->second.position = std::pair{x, y};
  return {};
}

Result<void> HeadlessPlatform::set_min_size(const std::string& label, double width, double height) {
  std::lock_guard lock(mutex_);
  record("set_min_size", label, Json{width, height});
  if (auto failure = take_failure("set_min_size")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Result<void>::failure("window not found: " + label);
  it->second.options.min_width = width;
  it->second.options.min_height = height;
  return {};
}

Result<void> HeadlessPlatform::set_size(const std::string& label, double width, double height) {
  std::lock_guard lock(mutex_);
  record("set_size", label, Json{width, height});
  if (auto failure = take_failure("set_size")) return Result<void>::failure(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Result<void>::failure("window not found: " + label);
  // These are logical sizes: 1000 by 700 in a window of scale 2 makes inner_size answer 2000 by
  // 1400. The window's listeners are not told.
  it->second.options.width = width;
  it->second.options.height = height;
  return {};
}

Result<std::vector<DisplayInfo>> HeadlessPlatform::displays() {
  std::lock_guard lock(mutex_);
  record("displays", "");
  if (auto failure = take_failure("displays")) return Result<std::vector<DisplayInfo>>::failure(*failure);
  // The stored value is itself a result, so set_displays can also make this fail, and then for
  // every call and not once as with fail_next.
  return displays_;
}

Result<Image> HeadlessPlatform::capture_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  record("capture_window", label);
  if (auto failure = take_failure("capture_window")) return Result<Image>::failure(*failure);
  if (windows_.find(label) == windows_.end()) return Result<Image>::failure("window not found: " + label);
  // The window must exist and a picture must have been stored for its label; the two cases fail
  // with different texts.
  auto it = captures_.find(label);
  if (it == captures_.end()) return Result<Image>::failure("nothing to capture in " + label);
  return it->second;
}

void HeadlessPlatform::set_displays(Result<std::vector<DisplayInfo>> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void HeadlessPlatform::set_capture(const std::string& label, Image image) {
  std::lock_guard lock(mutex_);
  // The label is not checked, so a picture can be stored before its window is created. It also
  // stays when the window closes and serves a new window of the same label.
  captures_[label] = std::move(image);
}

}  // namespace brastelline_desktop::platform
