#pragma once

// The application context: everything fixed when the application is built that the shell needs
// to build the application object. The build fills it once (on its own thread) and hands it to
// `Builder::build`; nothing changes it afterwards. Read it back through `App::context()`.
//
// A minimal context for tests:
//
//   shell::Context context;
//   context.identifier = "dev.vantrel.test";
//   context.folders = os::Folders{data, config, logs};   // or leave empty for the XDG folders
//   context.assets = [](std::string_view path) -> std::optional<shell::Asset> { ... };
//   context.capabilities = shell::default_capabilities();

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/folders.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace shell {

// The package information of the application.
struct PackageInfo {
  std::string name = "Vantrel";
  std::string version = "0.1.3";  // semantic version text
  std::string authors;
  std::string description;
  std::string crate_name = "vantrel";
};

// A picture as RGBA bytes, 4 a pixel, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  // The reverse-domain identifier; the per-user folders are named after it.
  std::string identifier;
  // Window titles and the application menu use it.
  std::string product_name = "Vantrel";
  PackageInfo package;
  // The per-user folders. Empty: derived at build from the identifier by the XDG rules
  // (os::Folders::for_identifier); a failure to derive them fails the build.
  std::optional<os::Folders> folders;
  // The embedded front end: resolves the path of an app page (see assets.hpp). The shell loads
  // every "app://localhost/<path>" address through it.
  AssetResolver assets;
  // The grants of the shell's own calls (see acl.hpp); resolved into a PermissionTable at build.
  std::vector<Capability> capabilities;
  // The desktop link schemes of the deep-link feature, such as "vantrel".
  std::vector<std::string> deep_link_schemes;
  // The updater feature's signature public key (Base64 text of a minisign public-key file).
  std::string updater_public_key;
  // The window-state feature's file in the configuration folder.
  std::string window_state_file = ".window-state.json";
  // The default icon of windows; may be empty.
  Icon default_window_icon;
};

}  // namespace shell
