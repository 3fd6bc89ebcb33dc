#pragma once

// From an open repository to its forge: what the "origin" remote is (`forge_status`), and the
// origin's forge remote with the stored account of its host and that account's token
// (`connected_forge`), the one way every forge command reaches a forge. Only the remote named
// "origin" is ever considered. A changed origin, an added or removed account, or a moved
// repository counts at the next command: the origin's URL is remembered per open repository only
// while its git configuration files are unchanged (git/remembered_url.hpp), and an account file is
// read again once its stamp changed (forge::accounts::Remembered). Everything a resolution reads
// on disk is read in one job on the blocking pool; git is asked only when the remembered URL
// cannot answer. Failures are the texts the front end shows.
//
// Each body takes the application state and plain values, so the desktop router and the remote
// routing call the same code; `core` must outlive the awaited call.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/thread_shell.hpp"
#include "commands/core.hpp"
#include "model/forge.hpp"

namespace commands {

class Router;

inline constexpr std::string_view not_on_forge_text = "The origin remote is not on a known forge.";

// The origin's remote URL, forge remote and account, each optional. Fails with the text of a git
// error other than "no such remote", or of an account folder that cannot be listed.
boost::asio::awaitable<std::expected<model::ForgeStatus, std::string>> forge_status(const Core& core,
                                                                                  std::filesystem::path repository);

// A forge reached with a stored account. Holds the token: never log or answer it.
struct Connected {
  model::ForgeRemote remote;  // as the forge now places it (moved_from set when it moved)
  model::ForgeAccount account;
  std::string token;
};

// The origin's forge, the account stored for its host and its token, with the move check of
// forge::moves. Fails with `not_on_forge_text`, the no-account text of the host, a refused host
// name's text, or forge_status's failure.
boost::asio::awaitable<std::expected<Connected, std::string>> connected_forge(const Core& core,
                                                                            std::filesystem::path repository);

// The open repository's remembered remote addresses; null when it is not open.
std::shared_ptr<git::remotes::RememberedUrls> remembered_urls(const Core& core, const std::filesystem::path& repository);

// What a job on the blocking pool makes of the origin: connected, failed, or in want of git's
// answer for the origin's URL (remembered afterwards under `stamp`).
struct Connecting {
  std::optional<std::expected<Connected, std::string>> done;  // absent: git must be asked
  std::optional<git::remotes::ConfigStamp> stamp;
};

// The blocking part of connected_forge, for a job on the pool: the origin's URL from `urls` (when
// given and able to answer), then connect_to_origin.
Connecting connect_remembered(const Core& core, const git::remotes::RememberedUrls* urls,
                              const std::filesystem::path& repository);

// The blocking rest of connected_forge once the origin's URL is known (nothing: no origin): the
// account of its host read once, the token's check and the move look-up.
std::expected<Connected, std::string> connect_to_origin(const Core& core, const std::optional<std::string>& url);

// The chat row with that id among the open project's chats; none without an id. Fails with "The
// chat does not belong to this open project." or the listing's failure.
boost::asio::awaitable<std::expected<std::optional<agent::engine::contract::ThreadShell>, std::string>> project_thread(
    const Core& core, std::string project, std::optional<std::string> thread_id);

// The command: the forge status of an open repository ("This repository is not open." otherwise).
boost::asio::awaitable<std::expected<model::ForgeStatus, std::string>> get_forge(const Core& core, std::string path);

// get_forge ("path").
void register_forge_resolve(Router& router);

}  // namespace commands
