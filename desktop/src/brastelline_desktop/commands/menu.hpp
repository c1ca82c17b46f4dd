#pragma once
// The application menu: its tree and the handling of its items. Items that
// need a confirmation or a form (unpairing, the server) leave a pending action
// for the setup page, open the setup window and tell the page ("bx-menu").

#include <memory>
#include <string>
#include <vector>

#include "brastelline_desktop/host/host.hpp"

namespace brastelline_desktop::menu {

// The host name of the production server, as the Production item shows it.
std::string production_host();
std::vector<platform::MenuItem> build_app_menu();
// Handles one chosen item; none: the shared state is not made yet (ignored).
void on_menu_event(const App& app, const std::shared_ptr<Shared>& shared, const std::string& id);

}  // namespace brastelline_desktop::menu
