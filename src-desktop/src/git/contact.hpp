#pragma once

// Contact with a remote that nobody watches as it happens (a preview reading what a remote's HEAD
// names). Such a contact asks no one for anything and starts no program that the repository's own
// configuration names, since whoever can write the repository (an agent among them) could name one:
// - only the transports a remote of the user's is reached by: local folders, git, http(s) and ssh;
//   never "ext::" (a command line given as an address) nor a remote helper named by a config;
// - no prompt: no terminal, no askpass program, ssh in batch mode;
// - ssh as the user's environment or the user's own git configuration (global, system) names it,
//   never as core.sshCommand set in the repository says; git:// without a core.gitProxy program
//   (GIT_PROXY_COMMAND of the user's environment is kept);
// - git-upload-pack as the program run at the other end, whatever remote.<name>.uploadpack says.
// Credential helpers still run: a private https remote cannot be reached without the user's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/command.hpp"
#include "git/runner.hpp"
#include "os/process.hpp"

namespace git::contact {

// GIT_ALLOW_PROTOCOL of an unattended contact.
inline constexpr std::string_view allowed_protocols = "file:git:http:https:ssh";

// The ssh command that replaces git's choice for an unattended contact, absent when git's choice
// stands. `environment_command` and `environment_program` are GIT_SSH_COMMAND and GIT_SSH of the
// environment; `configured` is the output of "config --show-scope --get core.sshCommand" (absent
// when it is not set). The environment's command wins over every config, so it stands; a command
// of the user's own configuration stands; one of the repository's ("local", "worktree") is
// replaced by the environment's program or, without one, by ssh in batch mode, which also replaces
// plain ssh so that it never asks for a password.
std::optional<std::string> ssh_override(const std::optional<std::string>& environment_command,
                                        const std::optional<std::string>& environment_program,
                                        const std::optional<std::string>& configured);

// A read of `args` in `path` set up as an unattended contact (see above): "-c" options before
// `args`, and its environment. The origin of core.sshCommand is read from git first.
boost::asio::awaitable<os::Command> unattended_read(std::filesystem::path path, Args args);

}  // namespace git::contact
