/*
 * Builds the JSON codecs for the pull-request enumerations and records whose tables are in
 * pull_request_codec.hpp, and defines the to_json and to_json_value functions declared in
 * pull_request.hpp. The enumerations and smaller records get their readers and writers from
 * JSON_CODEC_BUILD. PullRequest, PullRequestList, PullRequestDetail and CommitRequests are not in
 * that list; they get hand-written write members that open an object, write the declared fields
 * and close it. The copy, move, destroy and compare members of the list, detail and commit-request
 * types are defaulted out of line here.
 */
#include "model/pull_request.hpp"

#include "model/pull_request_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers pull_request.hpp declares.
JSON_CODEC_BUILD(model::ChecksState);
JSON_CODEC_BUILD(model::ReviewDecision);
JSON_CODEC_BUILD(model::Mergeability);
JSON_CODEC_BUILD(model::FileViewedState);
JSON_CODEC_BUILD(model::CheckState);
JSON_CODEC_BUILD(model::MergeBlockReason);
JSON_CODEC_BUILD(model::PullRequestText);
JSON_CODEC_BUILD(model::PullRequestCommit);
JSON_CODEC_BUILD(model::PullRequestFile);
JSON_CODEC_BUILD(model::PullRequestCheck);
JSON_CODEC_BUILD(model::PullRequestReviewer);
JSON_CODEC_BUILD(model::PullRequestApprovals);
JSON_CODEC_BUILD(model::PullRequestMergeInfo);

// An explicit instantiation definition: every member of std::vector<model::PullRequest> is
// compiled in this unit.
template class std::vector<model::PullRequest>;

namespace {

// The braces are written here and the fields by write_fields in between. The Writer places the
// comma before the object when one is due.
template <class T>
void write_record(json::Writer& w, const T& value) {
  w.begin_object();
  json::detail::write_fields(w, value);
  w.end_object();
}

}  // namespace

// Only write is defined in this file for these four types, all through write_record.
void json::Codec<model::PullRequest>::write(json::Writer& w, const model::PullRequest& value) { write_record(w, value); }
void json::Codec<model::PullRequestList>::write(json::Writer& w, const model::PullRequestList& value) {
  write_record(w, value);
}
void json::Codec<model::PullRequestDetail>::write(json::Writer& w, const model::PullRequestDetail& value) {
  write_record(w, value);
}
void json::Codec<model::CommitRequests>::write(json::Writer& w, const model::CommitRequests& value) {
  write_record(w, value);
}

namespace model {

// The class declares these members, and this unit supplies the memberwise versions. Marking the
// moves noexcept lets containers such as std::vector move, rather than copy, elements when they
// reallocate.
PullRequestList::PullRequestList() = default;
PullRequestList::PullRequestList(const PullRequestList&) = default;
PullRequestList::PullRequestList(PullRequestList&&) noexcept = default;
PullRequestList& PullRequestList::operator=(const PullRequestList&) = default;
PullRequestList& PullRequestList::operator=(PullRequestList&&) noexcept = default;
PullRequestList::~PullRequestList() = default;
// The defaulted equality compares members one by one in declaration order and stops at the first
// that differs.
bool PullRequestList::operator==(const PullRequestList&) const = default;

PullRequestDetail::PullRequestDetail() = default;
PullRequestDetail::PullRequestDetail(const PullRequestDetail&) = default;
PullRequestDetail::PullRequestDetail(PullRequestDetail&&) noexcept = default;
PullRequestDetail& PullRequestDetail::operator=(const PullRequestDetail&) = default;
PullRequestDetail& PullRequestDetail::operator=(PullRequestDetail&&) noexcept = default;
PullRequestDetail::~PullRequestDetail() = default;
bool PullRequestDetail::operator==(const PullRequestDetail&) const = default;

CommitRequests::CommitRequests() = default;
CommitRequests::CommitRequests(const CommitRequests&) = default;
CommitRequests::CommitRequests(CommitRequests&&) noexcept = default;
CommitRequests& CommitRequests::operator=(const CommitRequests&) = default;
CommitRequests& CommitRequests::operator=(CommitRequests&&) noexcept = default;
CommitRequests::~CommitRequests() = default;
bool CommitRequests::operator==(const CommitRequests&) const = default;

// Each to_json returns the text json::write makes through the codec built or defined above.
std::string to_json(ChecksState value) { return json::write(value); }
std::string to_json(ReviewDecision value) { return json::write(value); }
std::string to_json(Mergeability value) { return json::write(value); }
std::string to_json(FileViewedState value) { return json::write(value); }
std::string to_json(CheckState value) { return json::write(value); }
std::string to_json(MergeBlockReason value) { return json::write(value); }
std::string to_json(const PullRequest& value) { return json::write(value); }
std::string to_json(const PullRequestList& value) { return json::write(value); }
std::string to_json(const PullRequestText& value) { return json::write(value); }
std::string to_json(const PullRequestCommit& value) { return json::write(value); }
std::string to_json(const PullRequestFile& value) { return json::write(value); }
std::string to_json(const PullRequestCheck& value) { return json::write(value); }
std::string to_json(const PullRequestReviewer& value) { return json::write(value); }
std::string to_json(const PullRequestApprovals& value) { return json::write(value); }
std::string to_json(const PullRequestMergeInfo& value) { return json::write(value); }
std::string to_json(const PullRequestDetail& value) { return json::write(value); }
std::string to_json(const CommitRequests& value) { return json::write(value); }
// The same values as a boost::json::value, made through json::to_value rather than by parsing the
// text.
boost::json::value to_json_value(const PullRequest& value) { return json::to_value(value); }
boost::json::value to_json_value(const PullRequestList& value) { return json::to_value(value); }
boost::json::value to_json_value(const PullRequestText& value) { return json::to_value(value); }
boost::json::value to_json_value(const PullRequestDetail& value) { return json::to_value(value); }
boost::json::value to_json_value(const CommitRequests& value) { return json::to_value(value); }

}  // namespace model
