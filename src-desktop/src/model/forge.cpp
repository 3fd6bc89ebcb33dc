/*
 * Builds, once, the JSON readers and writers for every forge record from the tables in
 * forge_codec.hpp. It then hands them out through plain functions, so other units need only
 * forge.hpp. Each to_json turns a record into JSON text, and each to_json_value turns one into a
 * boost::json::value tree. The two read_ functions parse text back into a ForgeKind or a
 * RepositorySearchInput.
 */
#include "model/forge.hpp"

#include "model/forge_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers forge.hpp declares.
JSON_CODEC_BUILD(model::ForgeKind);
JSON_CODEC_BUILD(model::RemoteUrl);
JSON_CODEC_BUILD(model::ForgeRemote);
JSON_CODEC_BUILD(model::ForgeAccount);
JSON_CODEC_BUILD(model::ForgeStatus);
JSON_CODEC_BUILD(model::GitHubCliMissing);
JSON_CODEC_BUILD(model::GitHubCliSignedOut);
JSON_CODEC_BUILD(model::GitHubCliSignedIn);
JSON_CODEC_BUILD(model::GitHubCliStatus);
JSON_CODEC_BUILD(model::RepositorySearchInput);
JSON_CODEC_BUILD(model::HostedRepository);
JSON_CODEC_BUILD(model::RepositorySearchPage);
JSON_CODEC_BUILD(model::RepositorySearchReason);
JSON_CODEC_BUILD(model::RepositorySearchError);
JSON_CODEC_BUILD(model::ForgeFileTree);
JSON_CODEC_BUILD(model::ForgeFileContent);

namespace model {

// Any kind other than github yields "Gitlab", which with the enum's two values means gitlab. These
// capitalised names differ from the lower-case words the JSON codec writes.
std::string_view diagnostic_name(ForgeKind kind) { return kind == ForgeKind::github ? "Github" : "Gitlab"; }

std::string to_json(ForgeKind value) { return json::write(value); }
std::string to_json(const RemoteUrl& value) { return json::write(value); }
std::string to_json(const ForgeRemote& value) { return json::write(value); }
std::string to_json(const ForgeAccount& value) { return json::write(value); }
std::string to_json(const ForgeStatus& value) { return json::write(value); }
// Only ForgeStatus, RepositorySearchPage, RepositorySearchError, ForgeFileTree and
// ForgeFileContent also come as a value tree; the other records exist here only as text.
boost::json::value to_json_value(const ForgeStatus& value) { return json::to_value(value); }
std::string to_json(const GitHubCliStatus& value) { return json::write(value); }
std::string to_json(const HostedRepository& value) { return json::write(value); }
std::string to_json(const RepositorySearchPage& value) { return json::write(value); }
boost::json::value to_json_value(const RepositorySearchPage& value) { return json::to_value(value); }
std::string to_json(const RepositorySearchError& value) { return json::write(value); }
boost::json::value to_json_value(const RepositorySearchError& value) { return json::to_value(value); }
std::string to_json(const ForgeFileTree& value) { return json::write(value); }
boost::json::value to_json_value(const ForgeFileTree& value) { return json::to_value(value); }
std::string to_json(const ForgeFileContent& value) { return json::write(value); }
boost::json::value to_json_value(const ForgeFileContent& value) { return json::to_value(value); }

// A parse failure comes back as the json::Error side of the expected, not as a default-built
// value.
std::expected<ForgeKind, json::Error> read_forge_kind(std::string_view text) { return json::read<ForgeKind>(text); }
std::expected<RepositorySearchInput, json::Error> read_repository_search_input(std::string_view text) {
  return json::read<RepositorySearchInput>(text);
}

}  // namespace model
