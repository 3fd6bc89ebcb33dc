/*
 * Keeps each window's outer size, position and maximised flag under its label, and moves that map
 * to and from a JSON file. The Record specialisation lists the five fields the codec reads and
 * writes, and `maximized` may be absent. Reading drops anything that does not parse, down to
 * single entries. Saving merges into the file's current content inside os::update_file, so labels
 * missing from the given map keep their old entries.
 */
#include "shell/window_state.hpp"

#include <system_error>

#include "model/json/codec.hpp"

template <>
struct json::Record<shell::SavedWindow> {
  static constexpr std::string_view name = "SavedWindow";
  static constexpr auto fields = std::tuple{
      json::field("width", &shell::SavedWindow::width),
      json::field("height", &shell::SavedWindow::height),
      json::field("x", &shell::SavedWindow::x),
      json::field("y", &shell::SavedWindow::y),
      json::field("maximized", &shell::SavedWindow::maximized, json::defaulted),
  };
};

namespace shell {

std::map<std::string, SavedWindow, std::less<>> read_window_states(const std::filesystem::path& file) {
  std::map<std::string, SavedWindow, std::less<>> out;
  auto text = os::read_file(file);
  // A failed read, or a result with no text, gives an empty map; `**text` is the file's text.
  if (!text || !*text) return out;
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& kv : parsed->get_object()) {
    // An entry that does not read as a SavedWindow is skipped, and the other labels are still
    // kept.
    if (auto entry = json::read_value<SavedWindow>(kv.value())) out.emplace(std::string(kv.key()), *entry);
  }
  return out;
}

std::expected<void, os::FileError> save_window_states(const std::filesystem::path& file,
                                                      const std::map<std::string, SavedWindow, std::less<>>& windows) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The error names the parent folder and the "create" step.
  if (ec) return std::unexpected(os::FileError{os::FileError::Kind::Io, file.parent_path(), ec.value(), "create"});
  return os::update_file(file, [&](const std::optional<std::string>& old) {
    boost::json::object all;
    if (old) {
      // A file that does not read as an object is replaced: it holds nothing we could keep.
      if (auto parsed = json::parse(*old); parsed && parsed->is_object()) all = std::move(parsed->get_object());
    }
    // Each given label replaces its old entry, and every other key of the old object stays.
    for (const auto& [label, saved] : windows) all[label] = json::to_value(saved);
    std::string out;
    {
      json::Writer w(out);
      json::detail::write_any(w, boost::json::value(std::move(all)), false);
    }
    return out;
  });
}

}  // namespace shell
