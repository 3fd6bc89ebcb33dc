#pragma once

// The application menu as plain values: a menu bar of entries, each a plain item (with the id that
// menu events carry), a predefined item whose action the platform performs itself (Quit, Close
// Window, Copy, ...), or a submenu of further entries.
//
// The application builds its menu from the shell's default one and may replace entries:
//
//   shell::Menu menu = shell::Menu::default_menu(app.context().product_name);
//   auto& app_menu = std::get<shell::Submenu>(menu.items[0]);
//   auto removed = app_menu.remove_at(app_menu.items.size() - 1);   // the predefined Quit
//   app_menu.append(shell::MenuItem{"torva-quit", text, true, "CmdOrCtrl+Q"});
//   app.set_menu(std::move(menu));
//
// Activating a plain item sends its id to the builder's menu-event handler.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/error.hpp"

namespace shell {

// The platform's predefined items.
enum class Predefined {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Minimize,
  Maximize,
  Fullscreen,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Separator,
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // such as "CmdOrCtrl+Q"
  bool operator==(const MenuItem&) const = default;
};

struct PredefinedItem {
  Predefined kind = Predefined::Separator;
  std::string text;  // as the platform labels it
  bool operator==(const PredefinedItem&) const = default;

  // The platform's item of that kind with its platform text; `product_name` fills the texts of
  // About, Hide and Quit ("Quit Vantrel").
  static PredefinedItem make(Predefined kind, std::string_view product_name = {});
};

struct MenuEntry;

// The entries of a menu bar or submenu, with the operations the application uses on them. Every
// operation that can fail reports ShellError::Kind::Menu.
struct MenuItems {
  std::vector<MenuEntry> items;

  // Removes and returns the entry at `position`.
  std::expected<MenuEntry, ShellError> remove_at(std::size_t position);
  // Inserts at `position` (0..size).
  std::expected<void, ShellError> insert(MenuEntry entry, std::size_t position);
  void append(MenuEntry entry);

  // The plain item with this id, searched at every depth; null when none.
  const MenuItem* find(std::string_view id) const;
  MenuItem* find(std::string_view id);
  // The first predefined item of this kind at every depth; null when none.
  const PredefinedItem* find(Predefined kind) const;

  bool operator==(const MenuItems&) const;
};

struct Submenu : MenuItems {
  std::string text;
  bool enabled = true;

  bool operator==(const Submenu&) const;
};

struct MenuEntry : std::variant<MenuItem, PredefinedItem, Submenu> {
  using variant::variant;
};

// The menu bar.
struct Menu : MenuItems {
  // The shell's default menu for the platform: the application submenu (About, Services, Hide,
  // Hide Others, Show All, Quit), File (Close Window), Edit (Undo, Redo, Cut, Copy, Paste,
  // Select All), View (Full Screen), Window (Minimize, Maximize, Close Window) and Help.
  static Menu default_menu(std::string_view product_name);
};

}  // namespace shell
