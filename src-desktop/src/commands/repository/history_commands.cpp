/*
 * Binds the history and source-browser read commands to their router names. Each entry lists the
 * argument names in the order of the function's parameters, gives their types as async_command's
 * template arguments and answers the function's record through RecordAnswer.
 */
#include "commands/repository/history_commands.hpp"

#include <cstdint>
#include <string>

#include "commands/bind.hpp"
#include "commands/files/source.hpp"
#include "commands/repository/branch_list.hpp"
#include "commands/repository/history.hpp"
#include "model/branches.hpp"
#include "model/forge.hpp"
#include "model/history.hpp"

namespace commands::repository {

// Every answer is a record, written by the record's own unit.
void register_history(Router& router) {
  using std::string;
  // "skip" and "limit" are read as unsigned 64-bit numbers. get_commits itself caps the limit at
  // page_limit and answers an empty page once skip passes the int range.
  router.add_async("get_commits", async_command<string, std::uint64_t, std::uint64_t>({"path", "skip", "limit"},
                                                                                     get_commits, RecordAnswer{}));
  router.add_async("get_commit_detail",
                   async_command<string, string>({"path", "oid"}, get_commit_detail, RecordAnswer{}));
  router.add_async("get_commit_context", async_command<string>({"path"}, get_commit_context, RecordAnswer{}));
  router.add_async("get_branches", async_command<string>({"path"}, get_branches, RecordAnswer{}));
  router.add_async("get_repository_tree",
                   async_command<string, string>({"path", "oid"}, files::get_repository_tree, RecordAnswer{}));
  // The third argument is read under the name "filePath" and passed as the function's file path
  // parameter.
  router.add_async("get_repository_file", async_command<string, string, string>(
                                              {"path", "oid", "filePath"}, files::get_repository_file, RecordAnswer{}));
}

}  // namespace commands::repository
