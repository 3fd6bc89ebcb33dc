#pragma once

// From an open repository to its forge: what the "origin" remote is (`forge_status`), and the
// origin's forge remote with the stored account of its host and that account's token
// (`connected_forge`), the one way every forge command reaches a forge. Only the remote named
// "origin" is ever considered. Nothing is kept between calls: every resolution reads the origin
// URL, the account folder and the account file again, so a changed origin, an added or removed
// account, or a moved repository counts at the next command. Failures are the texts the front end
// shows.
//
// Each body takes the application state and plain values, so the desktop router and the remote
// routing call the same code; `core` must outlive the awaited call.

#include <expected>
#include <filesystem>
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

// The chat row with that id among the open project's chats; none without an id. Fails with "The
// chat does not belong to this open project." or the listing's failure.
boost::asio::awaitable<std::expected<std::optional<agent::engine::contract::ThreadShell>, std::string>> project_thread(
    const Core& core, std::string project, std::optional<std::string> thread_id);

// The command: the forge status of an open repository ("This repository is not open." otherwise).
boost::asio::awaitable<std::expected<model::ForgeStatus, std::string>> get_forge(const Core& core, std::string path);

// get_forge ("path").
void register_forge_resolve(Router& router);

}  // namespace commands
