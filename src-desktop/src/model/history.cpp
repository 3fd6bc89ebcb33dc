/*
 * Builds, once, the JSON readers and writers for the history records from the tables in
 * history_codec.hpp. It exposes them through to_json, which returns JSON text, and to_json_value,
 * which returns a boost::json::value tree. Each of the eleven answer types gets both forms, so
 * callers include only history.hpp.
 */
#include "model/history.hpp"

#include "model/history_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers history.hpp declares.
JSON_CODEC_BUILD(model::CommitPage);
JSON_CODEC_BUILD(model::CommitDetail);
JSON_CODEC_BUILD(model::CommitContext);
JSON_CODEC_BUILD(model::CommitText);
// BaseChange is built but has no function of its own; it is only written as an element of
// BaseChanges' entries.
JSON_CODEC_BUILD(model::BaseChange);
JSON_CODEC_BUILD(model::BaseChanges);
JSON_CODEC_BUILD(model::FileContents);
JSON_CODEC_BUILD(model::TargetDiffStat);
JSON_CODEC_BUILD(model::WorkingFileTree);
// AuthorAvatar likewise appears only inside the vector that the avatar functions take.
JSON_CODEC_BUILD(model::AuthorAvatar);
JSON_CODEC_BUILD(model::ConflictPreview);
JSON_CODEC_BUILD(model::RepositoryInfo);

namespace model {

std::string to_json(const CommitPage& value) { return json::write(value); }
std::string to_json(const CommitDetail& value) { return json::write(value); }
std::string to_json(const CommitContext& value) { return json::write(value); }
std::string to_json(const CommitText& value) { return json::write(value); }
std::string to_json(const BaseChanges& value) { return json::write(value); }
std::string to_json(const FileContents& value) { return json::write(value); }
std::string to_json(const TargetDiffStat& value) { return json::write(value); }
std::string to_json(const WorkingFileTree& value) { return json::write(value); }
// Avatars are answered as a bare JSON array, not wrapped in a record.
std::string to_json(const std::vector<AuthorAvatar>& value) { return json::write(value); }
// Takes the optional itself, so having no conflict preview is a writable answer as well.
std::string to_json(const std::optional<ConflictPreview>& value) { return json::write(value); }
std::string to_json(const RepositoryInfo& value) { return json::write(value); }

// The value-tree forms mirror the text forms one for one, over the same eleven types and parameter
// shapes.
boost::json::value to_json_value(const CommitPage& value) { return json::to_value(value); }
boost::json::value to_json_value(const CommitDetail& value) { return json::to_value(value); }
boost::json::value to_json_value(const CommitContext& value) { return json::to_value(value); }
boost::json::value to_json_value(const CommitText& value) { return json::to_value(value); }
boost::json::value to_json_value(const BaseChanges& value) { return json::to_value(value); }
boost::json::value to_json_value(const FileContents& value) { return json::to_value(value); }
boost::json::value to_json_value(const TargetDiffStat& value) { return json::to_value(value); }
boost::json::value to_json_value(const WorkingFileTree& value) { return json::to_value(value); }
boost::json::value to_json_value(const std::vector<AuthorAvatar>& value) { return json::to_value(value); }
boost::json::value to_json_value(const std::optional<ConflictPreview>& value) { return json::to_value(value); }
boost::json::value to_json_value(const RepositoryInfo& value) { return json::to_value(value); }

}  // namespace model
