/*
 * Holds the platform's parts that need no window system: address helpers, one-shot answer handles,
 * menu item builders, the grant check and the error texts for pages. A handle's only state is its
 * sink, which the first answer, a move or destruction takes away; an empty sink means there is
 * nothing left to answer. The remaining functions keep no state and work from their arguments
 * alone. Nothing here locks, so a handle may pass between threads but must not be used by two at
 * once.
 */
#include "brastelline_desktop/platform/platform.hpp"
#include "core_wasm/base/lookup.hpp"

#include <algorithm>

namespace brastelline_desktop::platform {

// Leading slashes are dropped because the prefix already ends in one: "index.html" and
// "/index.html" give the same address, and an empty path gives the bare root.
std::string app_asset_address(std::string_view path) {
  std::string out = "http://bx-app.localhost/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out.append(path);
  return out;
}

std::string origin_of(std::string_view address) {
  auto colon = address.find("://");
  // Position 0 means that no scheme name precedes the "://", so there is no origin.
  if (colon == std::string_view::npos || colon == 0) return {};
  auto rest = address.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto host = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
  if (host.empty()) return {};
  std::string out(address.substr(0, colon + 3));
  out.append(host);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---------------------------------------------------------------- Reply

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}
// A moved-from std::function is left in an unspecified state, so the source is cleared by hand;
// otherwise its destructor could answer the call a second time.
Reply::Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call held until now is told as dropped before its sink is overwritten, or it would never
    // hear anything.
    if (sink_) sink_(false, nullptr);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}
Reply::~Reply() {
  if (sink_) sink_(false, nullptr);
}

void Reply::ok(Json value) {
  if (!sink_) return;
  // The sink leaves the handle before it runs, so a further answer, even one made from inside the
  // sink, finds nothing to call.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(true, std::move(value));
}

void Reply::error(std::string text) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  // The text travels as a JSON string, which sets it apart from the null of a dropped handle.
  sink(false, Json(std::move(text)));
}

// ---------------------------------------------------------------- SchemeResponder

SchemeResponder::SchemeResponder(Sink sink) : sink_(std::move(sink)) {}
SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept : sink_(std::move(other.sink_)) {
  other.sink_ = nullptr;
}
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    // Settles the old request first; respond also empties the sink.
    if (sink_) respond(SchemeResponse{500, {}, {}});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}
SchemeResponder::~SchemeResponder() {
  if (sink_) respond(SchemeResponse{500, {}, {}});
}

void SchemeResponder::respond(SchemeResponse response) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(response));
}

// ---------------------------------------------------------------- menu

MenuItem MenuItem::item(std::string id, std::string text, std::string accelerator) {
  MenuItem m;
  m.kind = Kind::item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::separator;
  return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::submenu;
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::platform_item(Kind kind, std::string text) {
  MenuItem m;
  m.kind = kind;
  m.text = std::move(text);
  return m;
}

// ---------------------------------------------------------------- grants and texts

bool granted(const std::vector<Grant>& grants, std::string_view command, std::string_view window,
             std::string_view webview) {
  // Grants add up: one that misses the label or the command never denies, and a later one may
  // still allow. Label and command must match within the same grant, and an empty list allows
  // nothing.
  for (const auto& grant : grants) {
    bool holds = std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end() ||
                 std::find(grant.webviews.begin(), grant.webviews.end(), webview) != grant.webviews.end();
    if (!holds) continue;
    if (std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end()) return true;
  }
  return false;
}

std::string refused_text(std::string_view command, std::string_view window, std::string_view webview) {
  std::string out = "command ";
  out.append(command);
  out += " not allowed on window \"";
  out.append(window);
  out += "\", webview \"";
  out.append(webview);
  out += "\"";
  return out;
}

std::string not_found_text(std::string_view command) {
  std::string out = "command ";
  out.append(command);
  out += " not found";
  return out;
}

std::string foreign_frame_text(std::string_view command) {
  std::string out = "command ";
  out.append(command);
  out += " refused: only the top frame of the player's own pages may call it";
  return out;
}

std::string no_reply_text(std::string_view command) {
  std::string out = "command ";
  out.append(command);
  out += " gave no reply";
  return out;
}

std::optional<PageChannel> read_channel(const Json& argument, const std::string& webview_label) {
  if (!argument.is_object()) return std::nullopt;
  // Only the id is read from the page's argument; the label comes from the caller, so the argument
  // cannot name another web view's channel.
  const auto channel = core_wasm::count_number(core_wasm::member(argument, "__bxChannel"));
  if (!channel) return std::nullopt;
  return PageChannel{webview_label, *channel};
}

}  // namespace brastelline_desktop::platform
