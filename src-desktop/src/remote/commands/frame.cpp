#include "remote/commands/frame.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "base/text.hpp"
#include "commands/declare.hpp"

namespace remote::commands {

namespace {

// A remote browser never closes a repository for the desktop: whatever it names stays open, with
// its watcher and terminals.
boost::asio::awaitable<void> keep_repository_open() { co_return; }

}  // namespace

std::expected<std::vector<std::string>, std::string> open_repository_paths(const ::commands::Core& core) {
  std::vector<std::string> paths;
  auto map = core.repositories->lock();
  if (!map) return std::unexpected(std::string(open_projects_unreadable_text));
  paths.reserve((*map)->size());
  for (const auto& [path, entry] : **map) paths.push_back(base::lossy_utf8(path.native()));
  return paths;
}

void register_frame(::commands::Router& router) {
  router.add_async("remote_probe", [](::commands::Context&) -> boost::asio::awaitable<shell::Answer> {
    boost::json::object probe;
    probe["protocol"] = 1;
    co_return boost::json::value(std::move(probe));
  });
  ::commands::declare<&keep_repository_open>(router, "close_repository");
  ::commands::declare<&open_repository_paths>(router, "take_launch_repositories");
}

}  // namespace remote::commands
