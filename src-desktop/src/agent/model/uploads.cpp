/*
 * Builds the codecs for uploads, receipts and turn changes from uploads_codec.hpp, and gives
 * ThreadPullRequest a hand-written codec. That codec goes through PullRequestForm, a private copy
 * of the record whose source is optional. Writing turns the branch source into absent so that its
 * key is dropped, and reading turns an absent source back into branch. The public functions wrap
 * the generic json calls for lists of uploads and pull requests, and for single receipts and turn
 * changes.
 */
#include "agent/model/uploads.hpp"

#include "agent/model/uploads_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers uploads.hpp declares.
JSON_CODEC_BUILD(agent::model::ImageUpload);
JSON_CODEC_BUILD(agent::model::FileUpload);
JSON_CODEC_BUILD(agent::model::ThreadPullRequestSource);
JSON_CODEC_BUILD(agent::model::MessageReceipt);
JSON_CODEC_BUILD(agent::model::TurnChanges);

namespace agent::model {

namespace {

// The text form of a thread pull request: the default source is absent, so that it is left out.
struct PullRequestForm {
  // These fields follow ThreadPullRequest's fields in the same order, because both types are
  // filled by aggregate initialization in that order; reordering one of them without the other
  // would move values into the wrong fields.
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  ::model::PullRequestState state = ::model::PullRequestState::open;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
  // The only field whose type differs from ThreadPullRequest, where source is a plain enum; here
  // omit_absent can drop it.
  std::optional<ThreadPullRequestSource> source;
  std::optional<std::uint64_t> linked_at_ms;
};

}  // namespace

}  // namespace agent::model

template <>
struct json::Record<agent::model::PullRequestForm> {
  using T = agent::model::PullRequestForm;
  // The table carries the public type's name rather than the form's.
  static constexpr std::string_view name = "ThreadPullRequest";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("title", &T::title),
      json::field("url", &T::url),
      json::field("state", &T::state),
      json::field("draft", &T::draft, json::omit_false),
      json::field("headBranch", &T::head_branch),
      json::field("baseBranch", &T::base_branch),
      json::field("source", &T::source, json::omit_absent),
      json::field("linkedAtMs", &T::linked_at_ms, json::omit_absent),
  };
};

void json::Codec<agent::model::ThreadPullRequest>::write(json::Writer& w,
                                                         const agent::model::ThreadPullRequest& pull_request) {
  using agent::model::ThreadPullRequestSource;
  // For example, a source of agent is written as "source":"agent", while a source of branch
  // becomes nullopt and its key is omitted.
  const agent::model::PullRequestForm form{
      pull_request.number,
      pull_request.title,
      pull_request.url,
      pull_request.state,
      pull_request.draft,
      pull_request.head_branch,
      pull_request.base_branch,
      pull_request.source == ThreadPullRequestSource::branch ? std::nullopt
                                                             : std::optional<ThreadPullRequestSource>(pull_request.source),
      pull_request.linked_at_ms,
  };
  // Key order and presence rules come from the form's Record above.
  json::Codec<agent::model::PullRequestForm>::write(w, form);
}

// Returns false without touching pull_request when the form fails to read, since the record is
// only assigned after a successful read.
bool json::Codec<agent::model::ThreadPullRequest>::read(json::Reader& r, agent::model::ThreadPullRequest& pull_request) {
  agent::model::PullRequestForm form;
  if (!json::Codec<agent::model::PullRequestForm>::read(r, form)) return false;
  // value_or maps a missing source to branch, so a text that spells "branch" out and one that
  // leaves it out both read as the same record.
  pull_request = agent::model::ThreadPullRequest{
      form.number,
      std::move(form.title),
      std::move(form.url),
      form.state,
      form.draft,
      std::move(form.head_branch),
      std::move(form.base_branch),
      form.source.value_or(agent::model::ThreadPullRequestSource::branch),
      form.linked_at_ms,
  };
  return true;
}

namespace agent::model {

// Goes through the hand-written codec, so the branch source is left out here too.
boost::json::value ThreadPullRequest::serialize() const { return json::to_value(*this); }

std::expected<std::vector<ImageUpload>, json::Error> read_image_uploads(std::string_view text) {
  return json::read<std::vector<ImageUpload>>(text);
}

std::expected<std::vector<ImageUpload>, json::Error> read_image_uploads_value(const boost::json::value& argument) {
  return json::read_value<std::vector<ImageUpload>>(argument);
}

std::expected<std::vector<FileUpload>, json::Error> read_file_uploads(std::string_view text) {
  return json::read<std::vector<FileUpload>>(text);
}

std::expected<std::vector<FileUpload>, json::Error> read_file_uploads_value(const boost::json::value& argument) {
  return json::read_value<std::vector<FileUpload>>(argument);
}

std::expected<std::vector<ThreadPullRequest>, json::Error> read_thread_pull_requests(std::string_view text) {
  return json::read<std::vector<ThreadPullRequest>>(text);
}

std::expected<std::vector<ThreadPullRequest>, json::Error> read_thread_pull_requests_value(
    const boost::json::value& argument) {
  return json::read_value<std::vector<ThreadPullRequest>>(argument);
}

// Writes each element through the hand-written codec.
std::string write(const std::vector<ThreadPullRequest>& pull_requests) { return json::write(pull_requests); }

std::string write(const MessageReceipt& receipt) { return json::write(receipt); }

std::string write(const TurnChanges& changes) { return json::write(changes); }

}  // namespace agent::model
