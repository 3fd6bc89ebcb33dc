/*
 * Tests run::replace_menu_items, which turns a shell::Menu into one where predefined Close Window
 * and Quit entries become plain MenuItems with fixed ids, while other entries keep their position.
 * The first test builds the default menu and walks each top-level submenu side by side with the
 * result. The second test runs a table of hand-built menus and compares each whole result with ==.
 * The helpers submenu, predefined and plain only shorten building entries and reading the variant.
 */
#include "lib/menu.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace lib_menu_test {

namespace {

using shell::Menu;
using shell::MenuItem;
using shell::Predefined;
using shell::PredefinedItem;
using shell::Submenu;

Submenu submenu(std::string text, std::vector<shell::MenuEntry> items) {
  Submenu s;
  s.text = std::move(text);
  s.items = std::move(items);
  return s;
}

PredefinedItem predefined(Predefined kind, std::string text) { return PredefinedItem{kind, std::move(text)}; }

// Null when the entry holds another alternative, so callers ASSERT_NE before dereferencing.
const MenuItem* plain(const shell::MenuEntry& entry) { return std::get_if<MenuItem>(&entry); }

TEST(Menu, DefaultMenuRoutesCloseWindowAndQuitThroughTheApplication) {
  const Menu original = Menu::default_menu("Vantrel");
  // The close text comes from PredefinedItem::make rather than a literal, so the rule matches
  // whatever text the default menu gives its Close Window items.
  const std::string close_text = PredefinedItem::make(Predefined::CloseWindow, "Vantrel").text;
  auto built = run::replace_menu_items(original, close_text);
  ASSERT_TRUE(built) << built.error().message();

  EXPECT_EQ(built->find(Predefined::CloseWindow), nullptr) << "every top-level Close Window is replaced";
  EXPECT_EQ(built->find(Predefined::Quit), nullptr);

  // Each replacement sits where the predefined item was, with its text and no shortcut.
  int replaced = 0;
  // Indexes of the original and the result line up because replacement keeps every submenu's size,
  // as checked at the next ASSERT_EQ; top-level entries that are not submenus are skipped.
  for (std::size_t top = 0; top < original.items.size(); ++top) {
    const auto* before = std::get_if<Submenu>(&original.items[top]);
    const auto* after = std::get_if<Submenu>(&built->items[top]);
    if (before == nullptr) continue;
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(before->items.size(), after->items.size());
    for (std::size_t i = 0; i < before->items.size(); ++i) {
      const auto* was = std::get_if<PredefinedItem>(&before->items[i]);
      if (was == nullptr || was->kind != Predefined::CloseWindow) continue;
      const auto* now = plain(after->items[i]);
      ASSERT_NE(now, nullptr);
      // The replacement keeps the predefined text, takes the id "torva-close-window", has true as
      // its third field and no accelerator.
      EXPECT_EQ(*now, (MenuItem{"torva-close-window", was->text, true, std::nullopt}));
      ++replaced;
    }
  }
  EXPECT_GE(replaced, 1);

  // Quit is expected as the last item of the first top-level submenu, keeping the Quit text and
  // gaining CmdOrCtrl+Q.
  const auto& app_menu = std::get<Submenu>(built->items.front());
  const auto* quit = plain(app_menu.items.back());
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(*quit, (MenuItem{"torva-quit", PredefinedItem::make(Predefined::Quit, "Vantrel").text, true, "CmdOrCtrl+Q"}));
}

// The cases show the rule's parts: Quit applies only to the last item of a first entry that is a
// submenu, and only when that item is predefined; Close Window matches by text among the direct
// children of top-level submenus, whatever the predefined kind.
TEST(Menu, OnlyWhatThePartsOfTheRuleMatchIsReplaced) {
  struct Case {
    const char* name;
    Menu menu;
    Menu expected;
  };
  const auto close = predefined(Predefined::CloseWindow, "Close Window");
  const auto quit = predefined(Predefined::Quit, "Quit Vantrel");
  const MenuItem close_item{"torva-close-window", "Close Window", true, std::nullopt};
  const MenuItem quit_item{"torva-quit", "Quit Vantrel", true, "CmdOrCtrl+Q"};
  const MenuItem own{"own", "Own", true, std::nullopt};

  auto menu_of = [](std::vector<shell::MenuEntry> entries) {
    Menu m;
    m.items = std::move(entries);
    return m;
  };

  std::vector<Case> cases;
  // The first entry is a plain item, so no submenu counts as the application menu and Quit stays
  // predefined, while Close Window inside File is still replaced.
  cases.push_back({"first entry not a submenu keeps Quit",
                   menu_of({own, submenu("File", {close}), submenu("App", {quit})}),
                   menu_of({own, submenu("File", {close_item}), submenu("App", {quit})})});
  // The application submenu ends with a plain item, so its predefined Quit earlier in the list is
  // left alone.
  cases.push_back({"application submenu not ending in a predefined item",
                   menu_of({submenu("App", {quit, own})}), menu_of({submenu("App", {quit, own})})});
  // A HideOthers item in the last place becomes the Quit item but keeps its own text "Hide
  // Others".
  cases.push_back({"the last predefined item becomes Quit whatever it is",
                   menu_of({submenu("App", {own, predefined(Predefined::HideOthers, "Hide Others")})}),
                   menu_of({submenu("App", {own, MenuItem{"torva-quit", "Hide Others", true, "CmdOrCtrl+Q"}})})});
  // The item texted "Close" differs from the rule's text and stays; the close inside "More" stays
  // because only direct children of top-level submenus are checked.
  cases.push_back({"other texts and deeper submenus stay",
                   menu_of({submenu("App", {quit}),
                            submenu("Window", {predefined(Predefined::CloseWindow, "Close"),
                                               submenu("More", {close}), close})}),
                   menu_of({submenu("App", {quit_item}),
                            submenu("Window", {predefined(Predefined::CloseWindow, "Close"),
                                               submenu("More", {close}), close_item})})});
  // A Minimize item carrying the Close Window text is replaced, showing that matching is by text,
  // not by kind.
  cases.push_back({"a predefined item of another kind with the Close Window text",
                   menu_of({submenu("App", {predefined(Predefined::Minimize, "Close Window"), quit})}),
                   menu_of({submenu("App", {close_item, quit_item})})});
  // An empty menu succeeds and comes back empty.
  cases.push_back({"an empty menu", menu_of({}), menu_of({})});

  for (auto& c : cases) {
    auto built = run::replace_menu_items(c.menu, "Close Window");
    ASSERT_TRUE(built) << c.name;
    EXPECT_TRUE(*built == c.expected) << c.name;
  }
}

}  // namespace

}  // namespace lib_menu_test
