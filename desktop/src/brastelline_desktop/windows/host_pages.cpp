#include "brastelline_desktop/windows/host_pages.hpp"

namespace brastelline_desktop::host_pages {

std::optional<std::string_view> embedded(std::string_view route) {
  const auto& content = embedded_content();
  auto it = content.find(route);
  if (it == content.end()) return std::nullopt;
  return it->second;
}

std::string render_shim_script() { return std::string(embedded("/host/render-shim.js").value_or("")); }

std::string mouse_pointer_script() { return std::string(embedded("/host/pointer.js").value_or("")); }

}  // namespace brastelline_desktop::host_pages
