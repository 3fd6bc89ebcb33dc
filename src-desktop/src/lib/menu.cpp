/*
 * Swaps the Close Window and Quit entries of the platform's default menu for plain items with the
 * application's ids. on_menu_event routes these to a close of the main window or an exit.
 * build_menu learns the platform's Close Window text from a predefined item it makes and throws
 * away. replace_menu_items then matches items by that text.
 */
#include "lib/menu.hpp"

#include <variant>

namespace run {

std::expected<shell::Menu, shell::ShellError> replace_menu_items(shell::Menu menu, std::string_view close_text) {
  for (auto& top : menu.items) {
    auto* submenu = std::get_if<shell::Submenu>(&top);
    if (submenu == nullptr) continue;
    for (std::size_t i = 0; i < submenu->items.size(); ++i) {
      const auto* item = std::get_if<shell::PredefinedItem>(&submenu->items[i]);
      if (item == nullptr || item->text != close_text) continue;
      // The replacement keeps the text and takes the old item's place at index i, so the count is
      // unchanged and the loop goes on with the next item.
      shell::MenuItem replacement{std::string(close_window_item), item->text, true, std::nullopt};
      auto removed = submenu->remove_at(i);
      if (!removed) return std::unexpected(removed.error());
      auto inserted = submenu->insert(std::move(replacement), i);
      if (!inserted) return std::unexpected(inserted.error());
    }
  }

  if (menu.items.empty()) return menu;
  auto* app_menu = std::get_if<shell::Submenu>(&menu.items.front());
  if (app_menu == nullptr || app_menu->items.empty()) return menu;
  const auto* last = std::get_if<shell::PredefinedItem>(&app_menu->items.back());
  if (last == nullptr) return menu;
  // The last entry of the first submenu becomes Quit whatever kind of predefined item it is;
  // append puts it back at the end, with its shortcut.
  shell::MenuItem quit{std::string(quit_item), last->text, true, std::string(quit_accelerator)};
  auto removed = app_menu->remove_at(app_menu->items.size() - 1);
  if (!removed) return std::unexpected(removed.error());
  app_menu->append(std::move(quit));
  return menu;
}

std::expected<shell::Menu, shell::ShellError> build_menu(shell::App& app) {
  const std::string& product = app.context().product_name;
  // The platform's Close Window item, made only to read its text.
  const std::string close_text = shell::PredefinedItem::make(shell::Predefined::CloseWindow, product).text;
  return replace_menu_items(shell::Menu::default_menu(product), close_text);
}

void on_menu_event(shell::App& app, const std::string& id) {
  if (id == close_window_item) {
    if (auto main = app.window("main")) (void)main->close();
  } else if (id == quit_item) {
    app.exit(0);
  }
}

}  // namespace run
