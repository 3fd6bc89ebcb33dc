#pragma once

// The forge side of the command boundary: which forge a repository's origin belongs to and which
// stored account reaches it, the sign-in state of the GitHub command-line tool, the search for
// hosted repositories, and files read at a commit (on a forge, and in the same form for a local
// repository). No record here carries a token: an account's token lives only in its account file.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

// The forge software of a host: "github", "gitlab".
enum class ForgeKind : std::uint8_t { github, gitlab };

// "Github" or "Gitlab": the kind as it appears inside in-memory keys.
std::string_view diagnostic_name(ForgeKind kind);

// A git remote whose URL could be parsed.
struct RemoteUrl {
  std::string remote;  // the remote's name
  std::string host;
  std::string path;  // the repository path on the host

  bool operator==(const RemoteUrl&) const = default;
};

// The forge repository a remote points to.
struct ForgeRemote {
  std::string remote;
  ForgeKind kind = ForgeKind::github;
  std::string host;
  std::string owner;  // the path up to its last "/"
  std::string name;   // the path after its last "/"
  std::string web_url;
  // The old "owner/name" when the forge reports that the repository has moved; left out when none.
  std::optional<std::string> moved_from;

  bool operator==(const ForgeRemote&) const = default;
};

// A forge account the user added (one per host).
struct ForgeAccount {
  std::string host;
  ForgeKind kind = ForgeKind::github;
  std::string login;
  std::optional<std::string> email;

  bool operator==(const ForgeAccount&) const = default;
};

// On which forge a repository lives and with which account it is reached.
struct ForgeStatus {
  std::optional<RemoteUrl> remote;
  std::optional<ForgeRemote> forge;
  std::optional<ForgeAccount> account;

  bool operator==(const ForgeStatus&) const = default;
};

// The GitHub command-line tool's sign-in state for one host; only written, tagged by "state".
struct GitHubCliMissing {
  bool operator==(const GitHubCliMissing&) const = default;
};
struct GitHubCliSignedOut {
  bool operator==(const GitHubCliSignedOut&) const = default;
};
struct GitHubCliSignedIn {
  std::optional<std::string> login;
  bool operator==(const GitHubCliSignedIn&) const = default;
};
struct GitHubCliStatus : std::variant<GitHubCliMissing, GitHubCliSignedOut, GitHubCliSignedIn> {
  using variant::variant;
};

// What to search for; only read, all four keys required.
struct RepositorySearchInput {
  std::string host;
  std::string query;
  std::string owner;  // may be empty
  std::uint32_t page = 1;

  bool operator==(const RepositorySearchInput&) const = default;
};

// One search result.
struct HostedRepository {
  std::string host;
  std::string owner;
  std::string name;
  bool is_private = false;
  std::string clone_url;
  std::string ssh_url;

  bool operator==(const HostedRepository&) const = default;
};

// One page of results; only written.
struct RepositorySearchPage {
  std::vector<HostedRepository> repositories;
  std::optional<std::uint32_t> next_page;
  bool incomplete = false;
  bool limited = false;

  bool operator==(const RepositorySearchPage&) const = default;
};

enum class RepositorySearchReason : std::uint8_t {
  invalid_input,
  no_account,
  authentication,
  forbidden,
  rate_limited,
  network,
  failed,
};

// Why a search failed; only written, as the failure answer.
struct RepositorySearchError {
  RepositorySearchReason reason = RepositorySearchReason::failed;
  std::optional<std::int64_t> retry_at;  // seconds since 1970, with rateLimited when known

  bool operator==(const RepositorySearchError&) const = default;
};

// The files of a tree at a commit; only written.
struct ForgeFileTree {
  std::string head_oid;  // the commit the tree was read at
  std::vector<std::string> paths;
  bool truncated = false;  // the list is incomplete

  bool operator==(const ForgeFileTree&) const = default;
};

// One file at a commit; only written. At most 1 MiB is read.
struct ForgeFileContent {
  std::string path;
  std::string head_oid;
  std::string content;  // empty when binary or not given
  bool binary = false;
  bool truncated = false;

  bool operator==(const ForgeFileContent&) const = default;
};

std::string to_json(ForgeKind value);
std::string to_json(const RemoteUrl& value);
std::string to_json(const ForgeRemote& value);
std::string to_json(const ForgeAccount& value);
std::string to_json(const ForgeStatus& value);
boost::json::value to_json_value(const ForgeStatus& value);
std::string to_json(const GitHubCliStatus& value);
std::string to_json(const HostedRepository& value);
std::string to_json(const RepositorySearchPage& value);
boost::json::value to_json_value(const RepositorySearchPage& value);
std::string to_json(const RepositorySearchError& value);
boost::json::value to_json_value(const RepositorySearchError& value);
std::string to_json(const ForgeFileTree& value);
boost::json::value to_json_value(const ForgeFileTree& value);
std::string to_json(const ForgeFileContent& value);
boost::json::value to_json_value(const ForgeFileContent& value);

std::expected<ForgeKind, json::Error> read_forge_kind(std::string_view text);
std::expected<RepositorySearchInput, json::Error> read_repository_search_input(std::string_view text);

}  // namespace model

// Read and written out of line: the tables live in forge_codec.hpp, the reader and
// writer are built once, in forge.cpp.
JSON_CODEC(model::ForgeKind, enumeration, "ForgeKind");
JSON_CODEC(model::RemoteUrl, record, "RemoteUrl");
JSON_CODEC(model::ForgeRemote, record, "ForgeRemote");
JSON_CODEC(model::ForgeAccount, record, "ForgeAccount");
JSON_CODEC(model::ForgeStatus, record, "ForgeStatus");
JSON_CODEC(model::GitHubCliMissing, unit_record, "GitHubCliMissing");
JSON_CODEC(model::GitHubCliSignedOut, unit_record, "GitHubCliSignedOut");
JSON_CODEC(model::GitHubCliSignedIn, record, "GitHubCliSignedIn");
JSON_CODEC(model::GitHubCliStatus, internal_union, "GitHubCliStatus");
JSON_CODEC(model::RepositorySearchInput, record, "RepositorySearchInput");
JSON_CODEC(model::HostedRepository, record, "HostedRepository");
JSON_CODEC(model::RepositorySearchPage, record, "RepositorySearchPage");
JSON_CODEC(model::RepositorySearchReason, enumeration, "RepositorySearchReason");
JSON_CODEC(model::RepositorySearchError, record, "RepositorySearchError");
JSON_CODEC(model::ForgeFileTree, record, "ForgeFileTree");
JSON_CODEC(model::ForgeFileContent, record, "ForgeFileContent");

