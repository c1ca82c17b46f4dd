#pragma once
// Where the player's web views may go and which widgets may use the camera
// and the microphone: the shell's own content, extension pages, the server's
// own embed page and video embeds; media by the requesting page's origin.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/stage/media_permission.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop::widgets {

// The lower-cased authority of an "https://" address and the rest from the
// first "/", "?" or "#"; none for another scheme, an empty authority or one
// holding "@".
std::optional<std::pair<std::string, std::string>> https_authority(std::string_view address);

// Records the HTTPS authority of the server address (trimmed) as the widget
// host, or empties it.
void set_widget_host(std::optional<std::string> address);
// The origin of a server address whose host is this computer's loopback
// ("http://127.0.0.1:8080"); none for any other address.
std::optional<std::string> local_service_origin(const std::optional<std::string>& address);
std::optional<std::string> widget_host();

// "http://bx-ext.localhost/x/" + 64 lowercase hex digits + "/index.html", exactly.
bool is_extension_page(std::string_view address);
// The server's own "/embed/youtube" page on the widget host, or a video embed.
bool is_allowed_embed_host(std::string_view address);

// Decides a camera or microphone request from the widgets on screen:
// (origin, camera, microphone) to granted. The player's decision when it runs.
using MediaDecider = std::function<bool(const std::string& origin, bool camera, bool microphone)>;
void set_media_decider(MediaDecider decider);
// Asks the decider (none: denied) and logs the decision.
bool decide_media_permission(const std::string& origin, bool camera, bool microphone);

// The widget media grants the runtime handed over ({"origin": text,
// "widgets": [{"permissions": [texts]}]}); anything unreadable grants nothing.
bx_player::runtime::WidgetMediaState widget_grants_from(const core_wasm::Json& grants);
// The player's decision over the grants a reader gives (read under their lock).
MediaDecider grants_decider(std::function<bx_player::runtime::WidgetMediaState()> read_grants);

// Whether the media handler was installed on the player's web view.
bool media_handled();
// Installs decide_media_permission on a web view; once it is in, the
// notification (when given) tells the running player.
platform::Result<void> install_media_permission_handler(platform::Platform& app, const std::string& webview_label,
                                                        const std::function<void()>& notify);

}  // namespace brastelline_desktop::widgets

namespace brastelline_desktop {

// The navigation guards of the player's web view and of the zones view (one rule).
bool on_player_navigation(const std::string& address);
bool on_zones_navigation(const std::string& address);

}  // namespace brastelline_desktop
