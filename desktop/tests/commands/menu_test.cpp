// The application menu: its tree and what each item does.
#include <gtest/gtest.h>

#include "brastelline_desktop/commands/menu.hpp"
#include "support/command_fixture.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
using Item = bd::platform::MenuItem;
using Kind = Item::Kind;
using bd_test::CommandFixture;

// Flattens one item to a string so that the whole tree can be compared as a list and a mismatch
// prints readably. An item without an accelerator still ends in a bar, as in "server:dev|Dev|".
std::string describe(const Item& item) {
  switch (item.kind) {
    case Kind::separator: return "-";
    case Kind::item: return item.id + "|" + item.text + "|" + item.accelerator;
    case Kind::submenu: return "[" + item.text + "]";
    // The kind's number keeps items with the same text apart, such as undo and redo, which are
    // both given none below.
    default: return "platform:" + std::to_string(static_cast<int>(item.kind)) + "|" + item.text;
  }
}

TEST(Menu, TheTree) {
  auto menu = bd::menu::build_app_menu();
  ASSERT_EQ(menu.size(), 3u);
  std::vector<std::string> got;
  // Walks two levels only: a submenu inside a submenu would show as its bracketed title, without
  // its items.
  for (const auto& sub : menu) {
    got.push_back(describe(sub));
    for (const auto& item : sub.items) got.push_back(describe(item));
  }
  // Expected platform items go through the same factory and describe() as the real ones, so no
  // kind numbers are written out here.
  auto platform = [](Kind k, std::string text = {}) { return describe(Item::platform_item(k, std::move(text))); };
  const std::vector<std::string> want = {
      "[Brastelline Player]",
      platform(Kind::about, "About Brastelline Player"),
      "-",
      "settings|Player Settings…|CmdOrCtrl+,",
      "reconnect|Reconnect|CmdOrCtrl+R",
      "-",
      "unpair|Disconnect this screen…|",
      "-",
      platform(Kind::hide),
      platform(Kind::hide_others),
      platform(Kind::show_all),
      "-",
      platform(Kind::quit, "Quit Brastelline Player"),
      "[Server]",
      "server:production|Production (" + bd::menu::production_host() + ")|",
      "server:dev|Dev|",
      "server:local|Local…|",
      "[Edit]",
      platform(Kind::undo),
      platform(Kind::redo),
      "-",
      platform(Kind::cut),
      platform(Kind::copy),
      platform(Kind::paste),
      platform(Kind::select_all),
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(bd::menu::production_host().empty());
  EXPECT_EQ(bd::menu::production_host().find('/'), std::string::npos);
}

TEST(Menu, ItemsAreHandled) {
  CommandFixture f;
  // The platform keeps the handler that holds this handle; with an empty owner, the handle does
  // not keep the platform alive in turn.
  bd::App unowned(std::shared_ptr<void>(), f.platform.get());
  // Weak for the same reason: once the state is gone, lock() gives null, a case checked at the
  // end.
  std::weak_ptr<bd::Shared> weak = f.shared;
  f.platform->set_menu(bd::menu::build_app_menu(),
                       [unowned, weak](const std::string& id) { bd::menu::on_menu_event(unowned, weak.lock(), id); });
  f.run_player();

  // Reconnect: the player retries, no setup window.
  f.platform->user_chooses_menu("reconnect");
  f.platform->drain();
  auto events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<rt::NetworkChanged>(events[0]).online);
  EXPECT_FALSE(f.platform->window_exists("setup"));

  // Settings: the setup window, no pending action.
  f.platform->user_chooses_menu("settings");
  f.platform->drain();
  EXPECT_TRUE(f.platform->window_exists("setup"));
  EXPECT_FALSE(f.shared->menu_action);
  // Closed again so that the next choice has to bring the window up by itself.
  ASSERT_TRUE(f.platform->close_window("setup"));
  f.platform->drain();
  ASSERT_FALSE(f.platform->window_exists("setup"));

  // Disconnect: the window comes back and the page is told once.
  f.platform->clear_calls();
  f.platform->user_chooses_menu("unpair");
  f.platform->drain();
  EXPECT_TRUE(f.platform->window_exists("setup"));
  std::size_t menus = 0;
  // The comparison adds 0 or 1, so other events to the window are not counted.
  for (const auto& e : f.platform->events_to("setup")) menus += e["event"] == "bx-menu";
  EXPECT_EQ(menus, 1u);
  EXPECT_EQ(f.shared->menu_action, "unpair");

  // A later choice replaces one not taken; the page gets only that one.
  f.platform->user_chooses_menu("server:dev");
  f.platform->user_chooses_menu("server:local");
  f.platform->drain();
  // "unpair" was still pending, "server:dev" replaced it and "server:local" replaced that; taking
  // the action clears it, so the second call gets null.
  EXPECT_EQ(f.call("setup", "setup_menu_action").value, "server:local");
  EXPECT_EQ(f.call("setup", "setup_menu_action").value, nullptr);

  // Unknown ids, and a state not made yet, do nothing.
  f.platform->clear_calls();
  bd::menu::on_menu_event(f.app, f.shared, "something");
  bd::menu::on_menu_event(f.app, nullptr, "unpair");
  EXPECT_TRUE(f.platform->calls().empty());
  EXPECT_TRUE(f.runtime_events().empty());
}

}  // namespace
