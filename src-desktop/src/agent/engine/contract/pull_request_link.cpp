#include "agent/engine/contract/pull_request_link.hpp"

#include "agent/engine/contract/pull_request_link_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers pull_request_link.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::ThreadPullRequestLinkSource);
JSON_CODEC_BUILD(agent::engine::contract::ThreadPullRequestKey);
JSON_CODEC_BUILD(agent::engine::contract::ThreadPullRequestSnapshot);
JSON_CODEC_BUILD(agent::engine::contract::ThreadPullRequestStackLayer);
JSON_CODEC_BUILD(agent::engine::contract::ThreadPullRequestStack);
JSON_CODEC_BUILD(agent::engine::contract::ThreadPullRequestLink);

namespace agent::engine::contract {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Forges treat host and owner names without regard to ASCII case, so a link typed by the user and one
// reported by an agent still name the same pull request. Nothing beyond A-Z is folded: no trimming,
// no Unicode folding, no ".git" stripping.
bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool ThreadPullRequestKey::same(std::string_view other_host, std::string_view other_repository,
                                std::uint64_t other_number) const {
  return number == other_number && same_folded(host, other_host) && same_folded(repository, other_repository);
}

std::string to_json(const ThreadPullRequestLink& link) { return json::write(link); }
boost::json::value to_json_value(const ThreadPullRequestLink& link) { return json::to_value(link); }
boost::json::value to_json_value(const ThreadPullRequestSnapshot& snapshot) { return json::to_value(snapshot); }
boost::json::value to_json_value(const ThreadPullRequestStack& stack) { return json::to_value(stack); }

std::expected<ThreadPullRequestLink, json::Error> read_pull_request_link(std::string_view text) {
  return json::read<ThreadPullRequestLink>(text);
}

std::expected<ThreadPullRequestLink, json::Error> read_pull_request_link_value(const boost::json::value& value) {
  return json::read_value<ThreadPullRequestLink>(value);
}

std::expected<std::optional<std::vector<ThreadPullRequestLink>>, json::Error> read_pull_request_links(
    std::string_view text) {
  return json::read<std::optional<std::vector<ThreadPullRequestLink>>>(text);
}

std::expected<std::optional<std::vector<ThreadPullRequestLink>>, json::Error> read_pull_request_links_value(
    const boost::json::value& value) {
  return json::read_value<std::optional<std::vector<ThreadPullRequestLink>>>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

template class std::vector<agent::engine::contract::ThreadPullRequestLink>;
template class std::vector<agent::engine::contract::ThreadPullRequestStackLayer>;
