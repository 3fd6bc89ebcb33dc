/*
 * Turns a ShellError into the text the user sees: each kind puts a fixed phrase around `detail`,
 * Io passes `detail` through unchanged and Stopped ignores it.
 */
#include "shell/error.hpp"

namespace shell {

std::string ShellError::message() const {
  switch (kind) {
    case Kind::WindowNotFound: return "window not found: " + detail;
    case Kind::WindowClosed: return "the window `" + detail + "` has been closed";
    case Kind::LabelTaken: return "a window with label `" + detail + "` already exists";
    case Kind::InvalidLabel:
      return "window labels must include only alphanumeric characters, `-`, `/`, `:` and `_`: `" + detail + "`";
    case Kind::InvalidUrl: return "invalid url: " + detail;
    case Kind::InvalidEventName:
      return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: `" + detail + "`";
    case Kind::Menu: return "menu error: " + detail;
    case Kind::Folder: return "unable to resolve the application folders: " + detail;
    case Kind::Io: return detail;
    case Kind::Stopped: return "the application has stopped";
  }
  // Reached only for a value outside the listed kinds; the detail is then shown bare.
  return detail;
}

}  // namespace shell
