/*
 * Builds the texts and JSON objects an agent receives when it opens a simulator: shell quoting,
 * the device and install objects, target arguments whose session name is hashed from the chat and
 * device ids, the guidance lines, and a note comparing the install's worktree with the chat's.
 * Every function depends only on its arguments. target_args feeds quick_start, which quotes each
 * argument with shell_word. install_note compares paths component by component rather than as raw
 * strings.
 */
#include "agent/devices/agent_texts.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "agent/model/device.hpp"
#include "base/text.hpp"

namespace agent::devices::agent {

namespace fs = std::filesystem;

namespace {

// The characters a word may hold and still be pasted unquoted; any other character makes
// shell_word quote the whole text.
bool safe_in_shell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == ':' || c == '-';
}

// EVP_Digest sets length to 32 for SHA-256, so the result is 64 lower-case hex digits, two per
// byte.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

// The parts of a path as its components: a leading "/" and the names, without empty parts (repeated
// or trailing separators) and without "." after the first part.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  // Reads each segment between separators. The loop runs while at <= size so the segment after the
  // last '/' is read too, with find's npos clamped to the size. For "/a//b/./" this yields "/",
  // "a", "b". A leading "." as in "./x" is kept, since parts is still empty then.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::string shell_word(std::string_view text) {
  // Empty input gives empty output, not a quoted ''.
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), safe_in_shell)) return std::string(text);
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special, so each one closes the quote, adds a
  // double-quoted quote and reopens: it's becomes 'it'"'"'s'.
  for (char c : text) {
    if (c == '\'')
      quoted += R"('"'"')";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

boost::json::object device_json(const ::agent::model::PreviewDevice& device) {
  boost::json::object out;
  out["booted"] = device.booted;
  out["hostId"] = device.host_id;
  out["id"] = device.id;
  out["name"] = device.name;
  // The platform is always "ios" whatever the device holds.
  out["platform"] = "ios";
  out["runtime"] = device.runtime;
  return out;
}

boost::json::object install_json(const ::agent::model::DeviceInstall& install) {
  boost::json::object out;
  // A missing branch is written as JSON null, so the key is always present.
  if (install.branch)
    out["branch"] = *install.branch;
  else
    out["branch"] = nullptr;
  out["bundleId"] = install.bundle_id;
  out["commit"] = install.commit;
  out["worktree"] = install.worktree;
  return out;
}

std::array<std::string, 6> target_args(std::string_view thread_id, std::string_view device_id) {
  // The ids are joined with a newline before hashing. Only 24 of the 64 hex digits are kept, and
  // they are the same for the same pair on every call.
  const std::string digest = sha256_hex(fmt::format("{}\n{}", thread_id, device_id));
  return {"--platform", "ios", "--udid", std::string(device_id), "--session", "vantrel-" + digest.substr(0, 24)};
}

std::string quick_start(const ::agent::model::PreviewDevice& device, std::string_view command,
                        const std::array<std::string, 6>& target_args) {
  // The command and every target argument are quoted once here and reused in each line, so every
  // line shows text that can be pasted as it stands.
  const std::string cmd = shell_word(command);
  std::string args;
  for (const auto& arg : target_args) {
    if (!args.empty()) args += ' ';
    args += shell_word(arg);
  }
  const std::array<std::string, 13> lines{
      fmt::format("The user can watch {} ({}) in the chat's simulator preview.", device.name, device.runtime),
      fmt::format("Drive it with {}. Use this exact executable path; login shells may reset PATH. Always pass {}.",
                  cmd, args),
      "Typical loop:",
      fmt::format("  {} open <bundle-id> {}     # or: open <bundle-id> <deep-link-url>", cmd, args),
      fmt::format("  {} snapshot -i {}          # accessibility tree with @eN refs", cmd, args),
      fmt::format("  {} press @e3 --settle {}", cmd, args),
      fmt::format("  {} fill @e5 \"text\" --settle {}", cmd, args),
      fmt::format("  {} screenshot /tmp/shot.png {}   # or call device_screenshot", cmd, args),
      fmt::format("  {} install <bundle-id> <path-to-.app> {}", cmd, args),
      fmt::format("Prefer snapshot refs over coordinates. Run {} help for workflow guides and {} help <command> for "
                  "flags.",
                  cmd, cmd),
      "Prefer agent-device for driving this device. xcrun simctl remains available for anything it does not cover, "
      "such as builds, logs, or port forwarding.",
      "Keep the --session flag on every command so this chat's commands stay apart from other chats'.",
      "First use builds an XCTest runner and can take a couple of minutes; later commands are fast.",
  };
  // Lines are joined with '\n' and no trailing newline, so a caller adds its own separator before
  // anything appended.
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::optional<std::string> install_note(const std::optional<::agent::model::DeviceInstall>& install,
                                        const fs::path& worktree) {
  if (!install) return std::nullopt;
  // Only the first seven characters of the commit are shown: with a branch the reference reads
  // like "main (abcdef1)", otherwise it is just the short commit.
  const std::string_view commit = base::first_chars(install->commit, 7);
  const std::string reference =
      install->branch ? fmt::format("{} ({})", *install->branch, commit) : std::string(commit);
  std::string note = fmt::format("The installed app {} was built by Vantrel from the worktree {} at {}.",
                                 install->bundle_id, install->worktree, reference);
  // Worktrees are compared by components, so "/w/x/" and "/w//x" count as the same path, while any
  // differing name adds the advice.
  if (components(install->worktree) != components(worktree.native()))
    note += " That is not this chat's worktree: build and install from this worktree before you verify your changes, "
            "or ask the user to run Build and run here.";
  return note;
}

}  // namespace agent::devices::agent
