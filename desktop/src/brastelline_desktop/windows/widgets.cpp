#include "brastelline_desktop/windows/widgets.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <atomic>
#include <mutex>

#include "bx_player/base/log.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/render/url_policy.hpp"
#include "core_wasm/base/text.hpp"

namespace brastelline_desktop::widgets {

namespace {

constexpr std::string_view kWidgetsTarget = "brastelline_desktop::widgets";
constexpr std::string_view kBase = "http://bx-asset.localhost";
// The video service's web host and its no-cookie embed host.
constexpr std::string_view kVideoHosts[] = {"www.youtube.com", "www.youtube-nocookie.com"};

std::mutex host_mutex;
std::optional<std::string> host_value;

std::mutex decider_mutex;
MediaDecider decider_value;

std::atomic<bool> handled{false};

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The address has the origin of the shell's own content: "http", host
// "bx-asset.localhost", no port.
bool own_origin(std::string_view address) {
  if (!address.starts_with(kBase)) return false;
  if (address.size() == kBase.size()) return true;
  char next = address[kBase.size()];
  return next == '/' || next == '?' || next == '#';
}

bool guard(const std::string& address) {
  if (own_origin(address)) return true;
  if (address.starts_with("blob:") && own_origin(std::string_view(address).substr(5))) return true;
  if (address == "about:srcdoc" || address == "about:blank") return true;
  if (is_extension_page(address)) return true;
  if (is_allowed_embed_host(address)) return true;
  bx_player::log::warn(log_target, "zones: navigation refused: " +
                                       bx_player::runtime::log_safe(bx_player::runtime::clip_chars(address, 120)));
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> https_authority(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return std::nullopt;
  auto rest = address.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  for (auto& c : authority) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string tail(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  return std::pair{authority, tail};
}

void set_widget_host(std::optional<std::string> address) {
  std::optional<std::string> next;
  if (address) {
    auto split = https_authority(core_wasm::text::trim_white_space(*address));
    if (split) next = split->first;
  }
  std::lock_guard lock(host_mutex);
  host_value = std::move(next);
}

std::optional<std::string> local_service_origin(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  auto url = bx_player::api::parse_web_url(core_wasm::text::trim_white_space(*address));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (bx_player::render::classify_host(*url) != bx_player::render::AddressClass::loopback) return std::nullopt;
  return url->origin();
}

std::optional<std::string> widget_host() {
  std::lock_guard lock(host_mutex);
  return host_value;
}

bool is_extension_page(std::string_view address) {
  constexpr std::string_view prefix = "http://bx-ext.localhost/x/";
  constexpr std::string_view suffix = "/index.html";
  if (address.size() != prefix.size() + 64 + suffix.size()) return false;
  if (!address.starts_with(prefix) || !address.ends_with(suffix)) return false;
  return lower_hex(address.substr(prefix.size(), 64));
}

bool is_allowed_embed_host(std::string_view address) {
  auto split = https_authority(address);
  if (!split) return false;
  const auto& [authority, rest] = *split;
  std::string_view path = rest;
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/embed/youtube") {
    auto host = widget_host();
    return host && *host == authority;
  }
  for (auto video : kVideoHosts) {
    if (authority == video && std::string_view(rest).starts_with("/embed/")) return true;
  }
  return false;
}

void set_media_decider(MediaDecider decider) {
  std::lock_guard lock(decider_mutex);
  decider_value = std::move(decider);
}

bool decide_media_permission(const std::string& origin, bool camera, bool microphone) {
  bool granted = false;
  {
    std::lock_guard lock(decider_mutex);
    if (decider_value) granted = decider_value(origin, camera, microphone);
  }
  if (bx_player::log::enabled(bx_player::log::Level::info)) {
    bx_player::log::info(kWidgetsTarget, "media request from " +
                                             bx_player::runtime::log_safe(bx_player::runtime::clip_chars(origin, 80)) +
                                             " (camera " + (camera ? "true" : "false") + ", microphone " +
                                             (microphone ? "true" : "false") + "): " +
                                             (granted ? "granted" : "denied"));
  }
  return granted;
}

bx_player::runtime::WidgetMediaState widget_grants_from(const core_wasm::Json& grants) {
  bx_player::runtime::WidgetMediaState state;
  if (!grants.is_object()) return state;
  if (auto origin = grants.find("origin"); origin != grants.end() && origin->is_string()) {
    state.origin = origin->get<std::string>();
  }
  auto widgets = grants.find("widgets");
  if (widgets == grants.end() || !widgets->is_array()) return state;
  for (const auto& widget : *widgets) {
    bx_player::runtime::WidgetMediaState::Widget entry;
    if (widget.is_object()) {
      if (auto names = widget.find("permissions"); names != widget.end() && names->is_array()) {
        for (const auto& name : *names) {
          if (name.is_string()) entry.permissions.push_back(name.get<std::string>());
        }
      }
    }
    state.widgets.push_back(std::move(entry));
  }
  return state;
}

MediaDecider grants_decider(std::function<bx_player::runtime::WidgetMediaState()> read_grants) {
  return [read = std::move(read_grants)](const std::string& origin, bool camera, bool microphone) {
    if (!read) return false;
    return bx_player::runtime::decide_media_permission(read(), origin, camera, microphone, true, true);
  };
}

bool media_handled() { return handled.load(); }

platform::Result<void> install_media_permission_handler(platform::Platform& app, const std::string& webview_label,
                                                        const std::function<void()>& notify) {
  auto installed = app.set_media_permission_handler(webview_label, decide_media_permission);
  if (!installed) return installed;
  handled.store(true);
  bx_player::log::info(kWidgetsTarget, "media requests are decided per widget (WebKitGTK)");
  if (notify) notify();
  return {};
}

}  // namespace brastelline_desktop::widgets

namespace brastelline_desktop {

bool on_player_navigation(const std::string& address) { return widgets::guard(address); }
bool on_zones_navigation(const std::string& address) { return widgets::guard(address); }

}  // namespace brastelline_desktop
