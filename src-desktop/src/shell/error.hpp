#pragma once

// The error of the window shell: a kind with the detail that the display text needs.

#include <string>

namespace shell {

struct ShellError {
  enum class Kind {
    WindowNotFound,    // no window has the label in `detail`
    WindowClosed,      // the window labelled `detail` has been destroyed
    LabelTaken,        // a window with the label in `detail` exists already
    InvalidLabel,      // `detail` is not a valid window label
    InvalidUrl,        // `detail` is not an address a window can load
    InvalidEventName,  // `detail` is not a valid event name
    Menu,              // a menu operation failed; `detail` says which
    Folder,            // a per-user folder could not be resolved; `detail` is the reason
    Io,                // a file or descriptor operation failed; `detail` is the reason
    Stopped,           // the event loop has ended
  };

  Kind kind = Kind::Io;
  std::string detail;

  // The text the user sees.
  std::string message() const;
};

}  // namespace shell
