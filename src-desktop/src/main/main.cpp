#include <cstdio>

#include "main/build_config.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/log.hpp"

// Until the window shell and the launch sequence are assembled, the program only prepares its
// folders, so that the packaging, the folder layout and logging can be checked on a real machine.
int main() {
  auto folders = os::Folders::for_identifier(build_config::identifier);
  if (!folders) {
    std::fprintf(stderr, "vantrel: %s\n", folders.error().message().c_str());
    return 1;
  }
  if (auto made = os::create_private_dir(folders->data); !made) {
    std::fprintf(stderr, "vantrel: %s\n", made.error().message().c_str());
    return 1;
  }
  if (auto logging = os::init_logging(folders->logs); !logging) {
    std::fprintf(stderr, "vantrel: logging to standard error only: %s\n", logging.error().message().c_str());
  }
  os::logger("main")->info("{} {} data folder {}", build_config::product_name, build_config::version,
                           folders->data.string());
  std::fprintf(stderr,
               "vantrel: the data folder %s is ready; the application itself is not assembled yet, so the "
               "program stops here.\n",
               folders->data.c_str());
  return 0;
}
