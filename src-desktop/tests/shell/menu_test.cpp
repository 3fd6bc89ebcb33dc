/*
 * Tests shell::Menu: the default menu built from an application name, removing and inserting
 * entries in submenus, lookup by predefined kind or by id, and the errors returned for positions
 * outside a menu.
 */
#include <gtest/gtest.h>

#include "shell/menu.hpp"

namespace shell_menu_test {

namespace {

using shell::Menu;
using shell::MenuItem;
using shell::Predefined;
using shell::PredefinedItem;
using shell::Submenu;

TEST(Menu, DefaultMenuStartsWithTheApplicationSubmenuEndingInQuit) {
  const Menu menu = Menu::default_menu("Vantrel");
  ASSERT_FALSE(menu.items.empty());
  const auto* app_menu = std::get_if<Submenu>(&menu.items[0]);
  ASSERT_NE(app_menu, nullptr);
  EXPECT_EQ(app_menu->text, "Vantrel");
  const auto* quit = std::get_if<PredefinedItem>(&app_menu->items.back());
  ASSERT_NE(quit, nullptr);
  // The last app-menu entry equals the predefined Quit item made with the app name, which gives
  // the text "Quit Vantrel".
  EXPECT_EQ(*quit, PredefinedItem::make(Predefined::Quit, "Vantrel"));
  EXPECT_EQ(quit->text, "Quit Vantrel");
  EXPECT_NE(menu.find(Predefined::CloseWindow), nullptr);
  EXPECT_EQ(menu.find(Predefined::CloseWindow)->text, PredefinedItem::make(Predefined::CloseWindow).text);
}

TEST(Menu, EntriesAreReplacedInPlaceAndFoundById) {
  Menu menu = Menu::default_menu("Vantrel");
  // std::get throws unless index 1 is a submenu, and the removed first entry must be a predefined
  // item for its text to be reused.
  auto& file = std::get<Submenu>(menu.items[1]);
  auto removed = file.remove_at(0);
  ASSERT_TRUE(removed);
  const auto& close = std::get<PredefinedItem>(*removed);
  ASSERT_TRUE(file.insert(MenuItem{"torva-close-window", close.text, true, std::nullopt}, 0));

  auto& app_menu = std::get<Submenu>(menu.items[0]);
  const std::size_t count = app_menu.items.size();
  // Removing the last entry and then appending its replacement keeps the item count unchanged.
  auto quit = app_menu.remove_at(count - 1);
  ASSERT_TRUE(quit);
  app_menu.append(MenuItem{"torva-quit", std::get<PredefinedItem>(*quit).text, true, "CmdOrCtrl+Q"});

  ASSERT_NE(menu.find("torva-quit"), nullptr);
  EXPECT_EQ(menu.find("torva-quit")->accelerator, "CmdOrCtrl+Q");
  EXPECT_EQ(menu.find("torva-quit")->text, "Quit Vantrel");
  EXPECT_EQ(std::get<MenuItem>(file.items[0]).id, "torva-close-window");
  EXPECT_EQ(app_menu.items.size(), count);
  // With the Quit entry replaced, the predefined Quit lookup finds nothing, so the default menu
  // held no other Quit.
  EXPECT_EQ(menu.find(Predefined::Quit), nullptr);
  EXPECT_EQ(menu.find("missing"), nullptr);
  // find returns a mutable pointer into the menu, so an edit made through it stays in the menu.
  menu.find("torva-quit")->enabled = false;
  EXPECT_FALSE(menu.find("torva-quit")->enabled);
}

TEST(Menu, PositionsOutsideTheMenuAreErrors) {
  Menu menu;
  auto removed = menu.remove_at(0);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, shell::ShellError::Kind::Menu);
  // insert accepts positions 0 through size: on an empty menu, 1 is refused and 0 succeeds.
  EXPECT_FALSE(menu.insert(MenuItem{"a", "A"}, 1));
  EXPECT_TRUE(menu.insert(MenuItem{"a", "A"}, 0));
  EXPECT_EQ(menu.items.size(), 1u);
}

}  // namespace

}  // namespace shell_menu_test
