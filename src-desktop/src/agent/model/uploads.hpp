#pragma once

// What a user sends with a chat message (uploads, and what they become once stored), the pull
// requests linked to a chat thread, and two small chat answers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"
#include "model/pull_request_state.hpp"
#include "model/repository.hpp"

namespace agent::model {

// The upload ids are the front end's own; nothing keeps them once the uploads are stored.
struct ImageUpload {
  std::optional<std::string> id;
  std::string name;
  std::string data;  // Base64
  bool operator==(const ImageUpload&) const = default;
};

struct FileUpload {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> mime_type;
  std::string data;  // Base64
  bool pasted_text = false;  // text the user pasted into the message
  bool operator==(const FileUpload&) const = default;
};

// A stored upload, as the provider runtime and the adapters use it; it has no JSON form.
struct Attachment {
  enum class Kind : std::uint8_t { file, image };
  std::optional<std::uint64_t> byte_size;  // the decoded size of a file; absent for an image
  std::string stored_path;
  std::optional<std::string> media_type;
  std::optional<std::string> display_name;
  bool pasted_text = false;
  Kind kind = Kind::file;
  bool operator==(const Attachment&) const = default;
};

// How a pull request came to be linked to a thread; "branch" is the default and is never written.
enum class ThreadPullRequestSource : std::uint8_t { branch, created, agent, user };

struct ThreadPullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  ::model::PullRequestState state = ::model::PullRequestState::open;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
  ThreadPullRequestSource source = ThreadPullRequestSource::branch;
  std::optional<std::uint64_t> linked_at_ms;
  bool operator==(const ThreadPullRequest&) const = default;

  boost::json::value serialize() const;
};

// The answer of sending a message: the id of the message the engine accepted.
struct MessageReceipt {
  std::string message_id;
  bool operator==(const MessageReceipt&) const = default;
};

// The files changed between two checkpoints of a turn.
struct TurnChanges {
  std::string from;
  std::string to;
  std::vector<::model::CommitFile> files;
  bool operator==(const TurnChanges&) const = default;
};

// The "images" and "files" arguments of sending a message.
std::expected<std::vector<ImageUpload>, json::Error> read_image_uploads(std::string_view text);
std::expected<std::vector<ImageUpload>, json::Error> read_image_uploads_value(const boost::json::value& argument);
std::expected<std::vector<FileUpload>, json::Error> read_file_uploads(std::string_view text);
std::expected<std::vector<FileUpload>, json::Error> read_file_uploads_value(const boost::json::value& argument);

// The "pullRequests" argument of linking pull requests to a thread, and its answer.
std::expected<std::vector<ThreadPullRequest>, json::Error> read_thread_pull_requests(std::string_view text);
std::expected<std::vector<ThreadPullRequest>, json::Error> read_thread_pull_requests_value(
    const boost::json::value& argument);
std::string write(const std::vector<ThreadPullRequest>& pull_requests);

std::string write(const MessageReceipt& receipt);
std::string write(const TurnChanges& changes);

}  // namespace agent::model

// Read and written out of line: the tables live in uploads_codec.hpp, the reader and
// writer are built once, in uploads.cpp.
JSON_CODEC(agent::model::ImageUpload, record, "ImageUpload");
JSON_CODEC(agent::model::FileUpload, record, "FileUpload");
JSON_CODEC(agent::model::ThreadPullRequestSource, enumeration, "ThreadPullRequestSource");
JSON_CODEC(agent::model::MessageReceipt, record, "MessageReceipt");
JSON_CODEC(agent::model::TurnChanges, record, "TurnChanges");

// The default source is left out of the text, which no presence rule expresses: the record goes
// through a form whose source is optional (see uploads.cpp).
template <>
struct json::Codec<agent::model::ThreadPullRequest> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object) | json::kind_bit(json::Kind::array);
  static std::string expected() { return "struct ThreadPullRequest"; }
  static void write(json::Writer& w, const agent::model::ThreadPullRequest& pull_request);
  static bool read(json::Reader& r, agent::model::ThreadPullRequest& pull_request);
};

