/*
 * Reads and stores the request targets through projects::request_targets on git's blocking pool,
 * keyed by the data folder and the common git folder that git reports for the open path. Writing
 * checks every given branch name with git first, so a bad name stores nothing, and both commands
 * answer the targets as they stand after the call.
 */
#include "commands/forge/targets.hpp"

#include <array>
#include <utility>

#include "commands/declare.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/request.hpp"
#include "git/runner.hpp"
#include "projects/request_targets.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::RequestTargets;
using std::optional;
using std::string;

namespace {

// The open repository's common git folder, or the text to answer.
asio::awaitable<std::expected<std::pair<fs::path, fs::path>, string>> open_common_dir(const Core& core,
                                                                                     const string& path) {
  // A path that is not open fails here with check_open's text, before git is run.
  auto open = check_open(core, fs::path(path));
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto asking = git::common_dir(*open);
  auto common = co_await std::move(asking);
  if (!common) co_return std::unexpected(err(std::move(common.error())));
  // Returns the open path along with the common folder; get_request_targets uses only the folder.
  co_return std::pair{std::move(*open), fs::path(std::move(*common))};
}

}  // namespace

asio::awaitable<std::expected<RequestTargets, string>> get_request_targets(const Core& core, string path) {
  auto found = co_await open_common_dir(core, path);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The job takes the data folder by copy and the common path by move, so it needs nothing from
  // this frame.
  auto reading = git::blocking::run(
      [data = core.data_dir, common = std::move(found->second)] { return projects::request_targets::get(data, common); });
  auto targets = co_await std::move(reading);
  if (!targets) co_return std::unexpected(err(std::move(targets.error())));
  co_return std::move(*targets);
}

asio::awaitable<std::expected<RequestTargets, string>> set_request_target(const Core& core, string path,
                                                                          optional<string> branch,
                                                                          optional<string> base,
                                                                          optional<string> inherit_branch) {
  auto open = check_open(core, fs::path(path));
  if (!open) co_return std::unexpected(std::move(open.error()));
  // Given names are checked in this order and absent ones are skipped: with no branch, base "main"
  // and inheritBranch "topic", git checks "main" then "topic"; the first refusal ends the command.
  const std::array<const optional<string>*, 3> names = {&branch, &base, &inherit_branch};
  for (const optional<string>* name : names) {
    if (!*name) continue;
    auto checking = git::request::check_branch(*open, **name);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(err(std::move(checked.error())));
  }
  // The common folder is asked for only once every name has passed.
  auto asking = git::common_dir(*open);
  auto common = co_await std::move(asking);
  if (!common) co_return std::unexpected(err(std::move(common.error())));
  auto storing = git::blocking::run([data = core.data_dir, common = fs::path(std::move(*common)),
                                              branch = std::move(branch), base = std::move(base),
                                              inherit = std::move(inherit_branch)] {
    return projects::request_targets::set(data, common, branch, base, inherit);
  });
  auto targets = co_await std::move(storing);
  if (!targets) co_return std::unexpected(err(std::move(targets.error())));
  co_return std::move(*targets);
}

void register_forge_targets(Router& router) {
  declare<&get_request_targets, RecordAnswer>(router, "get_request_targets", "path");
  // The keys bind to the parameters in order, so "inheritBranch" fills inherit_branch.
  declare<&set_request_target, RecordAnswer>(router, "set_request_target", "path", "branch", "base", "inheritBranch");
}

}  // namespace commands
