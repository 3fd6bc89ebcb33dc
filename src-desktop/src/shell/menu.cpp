/*
 * Builds and edits the application menu as plain values: the labels of the platform's predefined
 * items, position-checked removal and insertion on an entry list, depth-first lookups by item id
 * or predefined kind, structural equality, and the default menu bar. Submenus inherit the entry
 * list, so every operation works at any level and the lookups recurse through them.
 */
#include "shell/menu.hpp"

#include <string>

namespace shell {


// An empty product name gives the bare label, "Quit" rather than "Quit Vantrel". Maximize is
// labelled "Zoom" and a separator has no text.
PredefinedItem PredefinedItem::make(Predefined kind, std::string_view product_name) {
  const std::string name(product_name);
  switch (kind) {
    case Predefined::About: return {kind, name.empty() ? "About" : "About " + name};
    case Predefined::Services: return {kind, "Services"};
    case Predefined::Hide: return {kind, name.empty() ? "Hide" : "Hide " + name};
    case Predefined::HideOthers: return {kind, "Hide Others"};
    case Predefined::ShowAll: return {kind, "Show All"};
    case Predefined::Quit: return {kind, name.empty() ? "Quit" : "Quit " + name};
    case Predefined::CloseWindow: return {kind, "Close Window"};
    case Predefined::Minimize: return {kind, "Minimize"};
    case Predefined::Maximize: return {kind, "Zoom"};
    case Predefined::Fullscreen: return {kind, "Toggle Full Screen"};
    case Predefined::Undo: return {kind, "Undo"};
    case Predefined::Redo: return {kind, "Redo"};
    case Predefined::Cut: return {kind, "Cut"};
    case Predefined::Copy: return {kind, "Copy"};
    case Predefined::Paste: return {kind, "Paste"};
    case Predefined::SelectAll: return {kind, "Select All"};
    case Predefined::Separator: return {kind, ""};
  }
  // Reached only for a value outside the enumeration.
  return {kind, ""};
}

// The entry is moved out before it is erased. Valid positions run from 0 to size - 1: with three
// entries, 3 fails with a Menu error and 2 removes the last.
std::expected<MenuEntry, ShellError> MenuItems::remove_at(std::size_t position) {
  if (position >= items.size()) {
    return std::unexpected(ShellError{ShellError::Kind::Menu, "no menu entry at position " + std::to_string(position)});
  }
  MenuEntry removed = std::move(items[position]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
  return removed;
}

// The position may equal the size, which appends: with three entries, 3 appends and 4 fails.
std::expected<void, ShellError> MenuItems::insert(MenuEntry entry, std::size_t position) {
  if (position > items.size()) {
    return std::unexpected(
        ShellError{ShellError::Kind::Menu, "cannot insert a menu entry at position " + std::to_string(position)});
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return {};
}

void MenuItems::append(MenuEntry entry) { items.push_back(std::move(entry)); }

// Entries are searched in order, descending into each submenu before going on, so an item inside
// an earlier submenu is found before a later top-level one with the same id; only plain items
// match, never predefined items or submenu titles.
const MenuItem* MenuItems::find(std::string_view id) const {
  for (const auto& entry : items) {
    if (const auto* item = std::get_if<MenuItem>(&entry); item && item->id == id) return item;
    if (const auto* sub = std::get_if<Submenu>(&entry)) {
      if (const auto* hit = sub->find(id)) return hit;
    }
  }
  return nullptr;
}

MenuItem* MenuItems::find(std::string_view id) {
  // Shares the const search and casts the result back; the object itself is not const here, so
  // writing through the pointer is allowed.
  return const_cast<MenuItem*>(static_cast<const MenuItems&>(*this).find(id));
}

const PredefinedItem* MenuItems::find(Predefined kind) const {
  for (const auto& entry : items) {
    if (const auto* item = std::get_if<PredefinedItem>(&entry); item && item->kind == kind) return item;
    if (const auto* sub = std::get_if<Submenu>(&entry)) {
      if (const auto* hit = sub->find(kind)) return hit;
    }
  }
  return nullptr;
}

// Compares entry by entry; entries of different kinds are unequal, and submenus compare through
// Submenu's equality.
bool MenuItems::operator==(const MenuItems& other) const {
  if (items.size() != other.items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::variant<MenuItem, PredefinedItem, Submenu>& a = items[i];
    const std::variant<MenuItem, PredefinedItem, Submenu>& b = other.items[i];
    if (!(a == b)) return false;
  }
  return true;
}

// Submenus are equal when their text, enabled flag and entries all match.
bool Submenu::operator==(const Submenu& other) const {
  return text == other.text && enabled == other.enabled &&
         static_cast<const MenuItems&>(*this) == static_cast<const MenuItems&>(other);
}

// The application submenu is titled with the product name. Close Window appears in both File and
// Window, so find(Predefined::CloseWindow) returns the one in File; Help starts empty.
Menu Menu::default_menu(std::string_view product_name) {
  auto predefined = [&](Predefined kind) { return MenuEntry(PredefinedItem::make(kind, product_name)); };
  auto submenu = [](std::string text, std::vector<MenuEntry> entries) {
    Submenu sub;
    sub.text = std::move(text);
    sub.items = std::move(entries);
    return MenuEntry(std::move(sub));
  };
  const auto sep = [&] { return predefined(Predefined::Separator); };

  Menu menu;
  menu.items.push_back(submenu(std::string(product_name),
                               {predefined(Predefined::About), sep(), predefined(Predefined::Services), sep(),
                                predefined(Predefined::Hide), predefined(Predefined::HideOthers),
                                predefined(Predefined::ShowAll), sep(), predefined(Predefined::Quit)}));
  menu.items.push_back(submenu("File", {predefined(Predefined::CloseWindow)}));
  menu.items.push_back(submenu("Edit", {predefined(Predefined::Undo), predefined(Predefined::Redo), sep(),
                                        predefined(Predefined::Cut), predefined(Predefined::Copy),
                                        predefined(Predefined::Paste), predefined(Predefined::SelectAll)}));
  menu.items.push_back(submenu("View", {predefined(Predefined::Fullscreen)}));
  menu.items.push_back(submenu("Window", {predefined(Predefined::Minimize), predefined(Predefined::Maximize), sep(),
                                          predefined(Predefined::CloseWindow)}));
  menu.items.push_back(submenu("Help", {}));
  return menu;
}

}  // namespace shell
