/*
 * Builds the application menu and acts on the chosen item. The ids given to the items in
 * build_app_menu are the strings on_menu_event compares, so the two must change together. Settings
 * and reconnecting act directly, while unpairing and the server choices are left in the shared
 * state for the setup page to carry on with.
 */
#include "brastelline_desktop/commands/menu.hpp"

#include <mutex>

#include "brastelline_desktop/host/player.hpp"
#include "bx_player/store/store.hpp"

namespace brastelline_desktop::menu {

using platform::MenuItem;
using Kind = MenuItem::Kind;

// Cuts the URL down in a fixed order: scheme, then path, query and fragment, then user part, then
// port. The path has to go before the search for "@", or an "@" inside it would be taken for the
// end of the user part.
std::string production_host() {
  std::string_view url = bx_player::store::production_base_url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is not cut at the first one.
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  return std::string(url);
}

std::vector<MenuItem> build_app_menu() {
  return {
      MenuItem::submenu("Brastelline Player",
                        {
                            MenuItem::platform_item(Kind::about, "About Brastelline Player"),
                            MenuItem::separator(),
                            MenuItem::item("settings", "Player Settings…", "CmdOrCtrl+,"),
                            MenuItem::item("reconnect", "Reconnect", "CmdOrCtrl+R"),
                            MenuItem::separator(),
                            MenuItem::item("unpair", "Disconnect this screen…"),
                            MenuItem::separator(),
                            MenuItem::platform_item(Kind::hide),
                            MenuItem::platform_item(Kind::hide_others),
                            MenuItem::platform_item(Kind::show_all),
                            MenuItem::separator(),
                            MenuItem::platform_item(Kind::quit, "Quit Brastelline Player"),
                        }),
      MenuItem::submenu("Server",
                        {
                            MenuItem::item("server:production", "Production (" + production_host() + ")"),
                            MenuItem::item("server:dev", "Dev"),
                            MenuItem::item("server:local", "Local…"),
                        }),
      MenuItem::submenu("Edit",
                        {
                            MenuItem::platform_item(Kind::undo),
                            MenuItem::platform_item(Kind::redo),
                            MenuItem::separator(),
                            MenuItem::platform_item(Kind::cut),
                            MenuItem::platform_item(Kind::copy),
                            MenuItem::platform_item(Kind::paste),
                            MenuItem::platform_item(Kind::select_all),
                        }),
  };
}

void on_menu_event(const App& app, const std::shared_ptr<Shared>& shared, const std::string& id) {
  if (!shared) return;
  // A setup window the person opens stays until they close it.
  if (id != "reconnect") shared->setup_opened_by_link.store(false);
  if (id == "settings") {
    show_setup_window(*app, *shared);
  } else if (id == "reconnect") {
    // Leaves setup_opened_by_link as it is, so pairing_phase can still close a setup window it
    // opened once the player runs again.
    reconnect_player(*shared);
  } else if (id == "unpair" || id == "server:production" || id == "server:dev" || id == "server:local") {
    {
      // The id is stored before the window is shown and the event sent, so a page reacting to
      // either finds it. The lock ends with this block and is not held while the window opens; a
      // later choice replaces one still pending.
      std::lock_guard lock(shared->menu_action_mutex);
      shared->menu_action = id;
    }
    show_setup_window(*app, *shared);
    (void)app->emit_to("setup", "bx-menu", nullptr);
  }
}

}  // namespace brastelline_desktop::menu
