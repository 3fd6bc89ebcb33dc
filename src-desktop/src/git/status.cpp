#include "git/status.hpp"

#include "git/runner.hpp"

namespace git::status {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// A status asks the repository's file-system monitor, when it names one, as git's own status does.
Task<std::string> status_read(const fs::path& path, const Args& args) {
  return read_with(read_command(path, args, Monitor::as_configured));
}

bool holds_text(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\f\r") != std::string_view::npos;
}

}  // namespace

awaitable<std::expected<model::WorkingCopyStatus, GitError>> working_copy(fs::path path) {
  Args args{"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"};
  auto output = co_await status_read(path, args);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto status = parse(*output);
  if (!status) co_return status;

  model::HeadState& head = status->head;
  const bool live_upstream = head.upstream && !head.upstream_gone;
  if (!live_upstream && head.branch && head.oid) {
    // A commit reachable from HEAD and from no remote-tracking branch has never been pushed. A probe
    // that fails cannot rule that out, so it counts as unpublished.
    Args probe_args{"rev-list", "--max-count=1", "HEAD", "--not", "--remotes", "--"};
    auto probe = co_await read(path, std::move(probe_args));
    head.unpublished = !probe || holds_text(*probe);
  }
  co_return status;
}

awaitable<std::expected<Listing, GitError>> listing(fs::path path) {
  Args args{"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"};
  auto output = co_await status_read(path, args);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse_listing(*output);
}

awaitable<std::expected<std::uint32_t, GitError>> change_count(fs::path path) {
  Args args{"status", "--porcelain=v2", "-z", "--untracked-files=all"};
  auto output = co_await status_read(path, args);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return count_changes(*output);
}

}  // namespace git::status
