/*
 * Builds git reads for remote contact that prompt no one and avoid ssh commands set by the
 * repository. unattended_read first asks git where core.sshCommand is set. It then adds "-c"
 * options and environment settings that limit protocols and turn off askpass and interactive
 * credentials. Finally ssh_override decides what GIT_SSH_COMMAND, if anything, to set.
 */
#include "git/contact.hpp"

#include <cstdlib>

#include "os/process.hpp"

namespace git::contact {

namespace {

constexpr std::string_view batch_ssh = "ssh -o BatchMode=yes";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> ssh_override(const std::optional<std::string>& environment_command,
                                        const std::optional<std::string>& environment_program,
                                        const std::optional<std::string>& configured) {
  // GIT_SSH_COMMAND in the environment already outranks every config, so nothing is set.
  if (environment_command) return std::nullopt;
  if (configured) {
    // The scope is the text before the first tab: "local\tssh -i key" gives "local".
    const std::string_view scope = std::string_view(*configured).substr(0, configured->find('\t'));
    if (scope == "global" || scope == "system" || scope == "command") return std::nullopt;
    // The repository's own command: git would prefer it to GIT_SSH, so the program is given as a
    // command line instead.
    if (environment_program) return os::shell_word(*environment_program);
    return std::string(batch_ssh);
  }
  // With no core.sshCommand at all, a GIT_SSH program stands; otherwise plain ssh is replaced by
  // batch mode.
  if (environment_program) return std::nullopt;
  return std::string(batch_ssh);
}

boost::asio::awaitable<os::Command> unattended_read(std::filesystem::path path, Args args) {
  // Status 1: not set. Any other failure reads as the repository's own choice, which is replaced.
  std::optional<std::string> configured = "unknown";
  os::Command question = read_command(path, {"config", "--show-scope", "--get", "core.sshCommand"});
  auto scope = co_await os::run(std::move(question));
  // On status 0, git's output (scope, tab, command) becomes the configured value.
  if (scope && scope->status.code() == 0) configured = std::move(scope->out);
  if (scope && scope->status.code() == 1) configured.reset();

  Args full{"-c", "core.askPass=", "-c", "credential.interactive=false"};
  full.insert(full.end(), args.begin(), args.end());
  os::Command command = read_command(path, full);
  command.env("GIT_ALLOW_PROTOCOL", std::string(allowed_protocols));
  command.env_remove("GIT_ASKPASS").env_remove("SSH_ASKPASS");
  command.env("SSH_ASKPASS_REQUIRE", "never").env("GCM_INTERACTIVE", "never");
  // An empty GIT_PROXY_COMMAND is set only when the user's environment has none, so the user's own
  // one is kept.
  if (!environment("GIT_PROXY_COMMAND")) command.env("GIT_PROXY_COMMAND", "");
  if (auto ssh = ssh_override(environment("GIT_SSH_COMMAND"), environment("GIT_SSH"), configured))
    command.env("GIT_SSH_COMMAND", std::move(*ssh));
  co_return command;
}

}  // namespace git::contact
