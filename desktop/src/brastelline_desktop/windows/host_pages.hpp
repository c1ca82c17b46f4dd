#pragma once
// The web content the shell carries inside the program (web/host/): the host
// pages its views load and the init scripts it puts into them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brastelline_desktop::host_pages {

// Every carried file by route ("/host/waiting.html"); generated at build time.
const std::map<std::string_view, std::string_view>& embedded_content();
// One of them; none when the program was built without it.
std::optional<std::string_view> embedded(std::string_view route);

// The render-protocol shim for the player window's top frame.
std::string render_shim_script();
// The mouse-pointer script for every frame of the player window and the zones view.
std::string mouse_pointer_script();

}  // namespace brastelline_desktop::host_pages
