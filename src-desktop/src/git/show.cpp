/*
 * Gathers one commit's detail. `detail` checks the id, reads the commit's log record in
 * `detail_format` and parses it. It then runs `files_output` twice at the same time, once for
 * change kinds and once for line counts, and joins the two listings by path with `with_counts`.
 * Each step returns the first error it meets.
 */
#include "git/show.hpp"

#include "git/args.hpp"
#include "git/commit.hpp"
#include "git/concurrent.hpp"

namespace git::show {

Task<std::string> files_output(std::filesystem::path path, std::string commit, std::string listing,
                               std::optional<std::string> parent) {
  // Ids from callers never reach git unchecked: one that began with "-" would be an option.
  if (auto valid = args::check_oid(commit); !valid) co_return std::unexpected(std::move(valid.error()));
  if (parent)
    if (auto valid = args::check_oid(*parent); !valid) co_return std::unexpected(std::move(valid.error()));
  // "-z" separates fields with NUL so paths holding spaces or line breaks parse intact; "-M"
  // reports renames.
  Args args{"diff-tree", "-r", "--no-commit-id", "-M", std::move(listing), "-z"};
  // With a parent, the commit is compared with that parent's tree; "--root" compares a root commit
  // with the empty tree.
  if (parent)
    args.push_back(std::move(*parent));
  else
    args.emplace_back("--root");
  args.push_back(std::move(commit));
  // Ends the revisions, so no argument is taken as a path.
  args.emplace_back("--");
  co_return co_await read(std::move(path), std::move(args));
}

Task<model::CommitDetail> detail(std::filesystem::path path, std::string oid) {
  if (auto valid = args::check_oid(oid); !valid) co_return std::unexpected(std::move(valid.error()));

  // "-1" gives one record; "--no-show-signature" keeps signature output out of the NUL-separated
  // fields.
  auto record = co_await read(
      path, {"log", "-1", "-z", "--no-show-signature", "--decorate=full", std::string(detail_format), oid, "--"});
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto parsed = parse_commit(*record);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto& [commit, body] = *parsed;

  // A merge is compared with its first parent only; a root commit with the empty tree.
  std::optional<std::string> parent;
  // The parent id is checked again inside `files_output` before it reaches git.
  if (!commit.parents.empty()) parent = commit.parents.front();

  // Both listings run at once, and both finish before either result is checked.
  auto [names, counts] = co_await concurrent::both(files_output(path, oid, "--name-status", parent),
                                                   files_output(path, oid, "--numstat", parent));
  if (!names) co_return std::unexpected(std::move(names.error()));
  if (!counts) co_return std::unexpected(std::move(counts.error()));

  auto files = parse_name_status(*names);
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto stats = commit::parse_numstat(*counts);
  if (!stats) co_return std::unexpected(std::move(stats.error()));

  // The files keep the name-status order, and counts are attached by path.
  co_return model::CommitDetail{std::move(commit), std::move(body), with_counts(std::move(*files), std::move(*stats))};
}

}  // namespace git::show
