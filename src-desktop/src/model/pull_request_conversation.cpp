/*
 * Builds the JSON readers and writers of the conversation records in one unit, and defines the
 * out-of-line special members of PullRequestThread and PullRequestConversation. The conversation
 * itself gets a hand-written writer that emits its fields from the record table as one object.
 * to_json and to_json_value wrap the built codecs for use by other units.
 */
#include "model/pull_request_conversation.hpp"

#include "model/pull_request_conversation_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers pull_request_conversation.hpp declares.
JSON_CODEC_BUILD(model::ReviewState);
JSON_CODEC_BUILD(model::PullRequestComment);
JSON_CODEC_BUILD(model::PullRequestReview);
JSON_CODEC_BUILD(model::PullRequestThread);

// Opens the object, writes each field of the conversation's table inside it, then closes it. The
// begin and end calls must stay paired for the output to be one object.
void json::Codec<model::PullRequestConversation>::write(json::Writer& w, const model::PullRequestConversation& value) {
  w.begin_object();
  json::detail::write_fields(w, value);
  w.end_object();
}

namespace model {

// These members are defaulted here rather than in the header, so their bodies are compiled in this
// unit; each one copies, moves or compares member by member.
PullRequestThread::PullRequestThread() = default;
PullRequestThread::PullRequestThread(const PullRequestThread&) = default;
PullRequestThread::PullRequestThread(PullRequestThread&&) noexcept = default;
PullRequestThread& PullRequestThread::operator=(const PullRequestThread&) = default;
PullRequestThread& PullRequestThread::operator=(PullRequestThread&&) noexcept = default;
PullRequestThread::~PullRequestThread() = default;
bool PullRequestThread::operator==(const PullRequestThread&) const = default;

PullRequestConversation::PullRequestConversation() = default;
PullRequestConversation::PullRequestConversation(const PullRequestConversation&) = default;
PullRequestConversation::PullRequestConversation(PullRequestConversation&&) noexcept = default;
PullRequestConversation& PullRequestConversation::operator=(const PullRequestConversation&) = default;
PullRequestConversation& PullRequestConversation::operator=(PullRequestConversation&&) noexcept = default;
PullRequestConversation::~PullRequestConversation() = default;
bool PullRequestConversation::operator==(const PullRequestConversation&) const = default;

// Only unavailable is set; every other member keeps its default. The result therefore differs from
// a default-constructed conversation only in that flag.
PullRequestConversation PullRequestConversation::unreadable() {
  PullRequestConversation conversation;
  conversation.unavailable = true;
  return conversation;
}

std::string to_json(ReviewState value) { return json::write(value); }
std::string to_json(const PullRequestComment& value) { return json::write(value); }
std::string to_json(const PullRequestReview& value) { return json::write(value); }
std::string to_json(const PullRequestThread& value) { return json::write(value); }
std::string to_json(const PullRequestConversation& value) { return json::write(value); }
boost::json::value to_json_value(const PullRequestConversation& value) { return json::to_value(value); }

}  // namespace model
