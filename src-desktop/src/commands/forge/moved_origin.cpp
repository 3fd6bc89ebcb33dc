/*
 * Rewrites the repository's forge remote URL after the forge reports that the repository moved.
 * The command first checks the open repository, its connected forge and that the forge set
 * moved_from. It then reads the remote's current URL and rewrites it with forge::moves::moved_url
 * for the current owner and name. The remote name and the new URL are validated, and only then
 * does git remote set-url run. Every refusal before that single write answers a fixed text, so the
 * configuration is untouched.
 */
#include "commands/forge/moved_origin.hpp"

#include <algorithm>
#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "commands/router.hpp"
#include "forge/moves.hpp"
#include "git/args.hpp"
#include "git/remotes.hpp"
#include "git/runner.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Control characters in UTF-8: U+0000 to U+001F, U+007F, and U+0080 to U+009F (C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  // For example, "a\tb" is refused because the tab byte is below 0x20. A lone 0xC2 as the last
  // byte is not flagged, since there is no following byte to test.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> update_moved_origin(const Core& core, std::string path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto connected = co_await connected_forge(core, *repository);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  const model::ForgeRemote& remote = connected->remote;
  // A forge that reports no earlier place answers not_moved_text before git is run.
  if (!remote.moved_from) co_return std::unexpected(std::string(not_moved_text));

  auto url = co_await git::remotes::remote_url(*repository, remote.remote);
  if (!url) co_return std::unexpected(err(std::move(url.error())));
  // An empty result means git found no URL for that remote, which differs from a failed read just
  // above.
  if (!*url) co_return std::unexpected(std::string(no_origin_text));

  // The new location is owner and name, e.g. owner "team" and name "app" give "team/app".
  const std::string new_path = remote.owner + "/" + remote.name;
  auto rewritten = forge::moves::moved_url(**url, remote.host, *remote.moved_from, new_path);
  if (!rewritten) co_return std::unexpected(std::string(not_updated_text));
  if (auto name = git::args::check_name(remote.remote); !name) co_return std::unexpected(err(std::move(name.error())));
  // A URL starting with '-' could be read by git as an option, so it is refused along with empty
  // URLs and URLs with control characters.
  if (rewritten->empty() || rewritten->starts_with('-') || has_control_character(*rewritten)) {
    co_return std::unexpected(std::string(invalid_url_text));
  }

  // The remote's name and the rewritten URL go as separate arguments; git's output, normally
  // empty, is the answer.
  auto output = co_await git::write_repo(std::move(*repository), {"remote", "set-url", remote.remote, *rewritten});
  if (!output) co_return std::unexpected(err(std::move(output.error())));
  co_return std::move(*output);
}

void register_forge_moved_origin(Router& router) {
  declare<&update_moved_origin>(router, "update_moved_origin", "path");
}

}  // namespace commands
