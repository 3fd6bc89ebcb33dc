/*
 * Both commands check that the repository is open, call the matching git::reset step, and turn a
 * git error into its text with err. preview_reset answers the counts as a record; reset_to_commit
 * answers git's text.
 */
#include "commands/changes/reset.hpp"

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/reset.hpp"

namespace commands {

boost::asio::awaitable<std::expected<model::ResetPreview, std::string>> preview_reset(const Core& core,
                                                                                    std::string path,
                                                                                    std::string oid) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The oid is passed on as given; resolving and refusing it are left to the git layer.
  auto preview = co_await git::reset::preview(*open, std::move(oid));
  if (!preview) co_return std::unexpected(err(std::move(preview.error())));
  co_return *preview;
}

boost::asio::awaitable<std::expected<std::string, std::string>> reset_to_commit(const Core& core, std::string path,
                                                                              std::string oid,
                                                                              model::ResetMode mode) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The mode goes to git unchanged, so soft, mixed and hard all travel the same path here.
  auto text = co_await git::reset::reset(*open, std::move(oid), mode);
  if (!text) co_return std::unexpected(err(std::move(text.error())));
  co_return std::move(*text);
}

void register_changes_reset(Router& router) {
  // RecordAnswer sends the preview as a structured record rather than a text.
  declare<&preview_reset, RecordAnswer>(router, "preview_reset", "path", "oid");
  // A text: git's report of the reset.
  declare<&reset_to_commit>(router, "reset_to_commit", "path", "oid", "mode");
}

}  // namespace commands
