/*
 * Builds, in this single unit, the JSON reader and writer of every type repository.hpp declares a
 * codec for, and defines the header's thin wrappers over them. to_json yields JSON text and
 * to_json_value a boost::json::value. The read_ functions turn text or a parsed value into a
 * std::expected holding the record or a json::Error. change_kind_word reads its spelling straight
 * out of the ChangeKind table in repository_codec.hpp.
 */
#include "model/repository.hpp"

#include "model/repository_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers repository.hpp declares.
JSON_CODEC_BUILD(model::ChangeKind);
JSON_CODEC_BUILD(model::WorkingFileError);
JSON_CODEC_BUILD(model::DiffSide);
JSON_CODEC_BUILD(model::HeadState);
// Records that hold other records, such as WorkingCopyStatus with its HeadState and StatusEntry
// list, write their members through those members' codecs, which are also built here.
JSON_CODEC_BUILD(model::StatusEntry);
JSON_CODEC_BUILD(model::WorkingCopyStatus);
JSON_CODEC_BUILD(model::Commit);
JSON_CODEC_BUILD(model::CommitFile);
JSON_CODEC_BUILD(model::CommitFileStat);
JSON_CODEC_BUILD(model::GitIdentity);
JSON_CODEC_BUILD(model::CommitMessage);
JSON_CODEC_BUILD(model::CommitInput);
JSON_CODEC_BUILD(model::FileDiff);
JSON_CODEC_BUILD(model::DiffTargetCommit);
JSON_CODEC_BUILD(model::DiffTargetStaged);
JSON_CODEC_BUILD(model::DiffTargetUnstaged);
JSON_CODEC_BUILD(model::DiffTargetUntracked);
JSON_CODEC_BUILD(model::DiffTargetBase);
// The union's codec picks one of the five alternative records built just above by the word under
// its tag key.
JSON_CODEC_BUILD(model::DiffTarget);
JSON_CODEC_BUILD(model::WorkingFile);

namespace model {

std::string to_json(const WorkingCopyStatus& status) { return json::write(status); }
std::string to_json(const HeadState& head) { return json::write(head); }
std::string to_json(const Commit& commit) { return json::write(commit); }
std::string to_json(const CommitFile& file) { return json::write(file); }
std::string to_json(const CommitFileStat& stat) { return json::write(stat); }
std::string to_json(const GitIdentity& identity) { return json::write(identity); }
std::string to_json(const CommitMessage& message) { return json::write(message); }
std::string to_json(const FileDiff& diff) { return json::write(diff); }
std::string to_json(const WorkingFile& file) { return json::write(file); }
std::string to_json(const WorkingFileError& error) { return json::write(error); }
std::string to_json(const DiffSide& side) { return json::write(side); }
std::string to_json(const ChangeKind& kind) { return json::write(kind); }

// These return a boost::json::value that a caller can place inside a larger value without parsing
// text again; only seven types have this form.
boost::json::value to_json_value(const WorkingCopyStatus& status) { return json::to_value(status); }
boost::json::value to_json_value(const HeadState& head) { return json::to_value(head); }
boost::json::value to_json_value(const Commit& commit) { return json::to_value(commit); }
boost::json::value to_json_value(const CommitFile& file) { return json::to_value(file); }
boost::json::value to_json_value(const FileDiff& diff) { return json::to_value(diff); }
boost::json::value to_json_value(const WorkingFile& file) { return json::to_value(file); }
boost::json::value to_json_value(const WorkingFileError& error) { return json::to_value(error); }

// Readers of already parsed values; a value of the wrong shape comes back as a json::Error in the
// expected rather than as an exception escaping here.
std::expected<CommitInput, json::Error> read_commit_input(const boost::json::value& value) {
  return json::read_value<CommitInput>(value);
}
std::expected<GitIdentity, json::Error> read_git_identity(const boost::json::value& value) {
  return json::read_value<GitIdentity>(value);
}
std::expected<WorkingFile, json::Error> read_working_file(const boost::json::value& value) {
  return json::read_value<WorkingFile>(value);
}
// The "kind" key chooses the alternative, e.g. {"kind":"staged","path":"a.txt"} gives a
// DiffTargetStaged with path "a.txt".
std::expected<DiffTarget, json::Error> read_diff_target(const boost::json::value& value) {
  return json::read_value<DiffTarget>(value);
}
std::expected<DiffSide, json::Error> read_diff_side(const boost::json::value& value) {
  return json::read_value<DiffSide>(value);
}
// The same readers over JSON text; only CommitInput and DiffTarget have this form.
std::expected<CommitInput, json::Error> read_commit_input(std::string_view text) {
  return json::read<CommitInput>(text);
}
std::expected<DiffTarget, json::Error> read_diff_target(std::string_view text) {
  return json::read<DiffTarget>(text);
}

// Indexes the table by the enumerator's underlying value, e.g. type_changed is 5 and yields
// "type_changed". The view points into a static constexpr array, so it stays valid for the whole
// program.
std::string_view change_kind_word(ChangeKind kind) {
  return json::Enum<ChangeKind>::words[static_cast<std::size_t>(kind)];
}

}  // namespace model
