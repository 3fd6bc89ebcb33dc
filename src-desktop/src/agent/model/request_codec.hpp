/*
 * Specializes the json library's Enum, Record and Union traits for the request records. Each Enum
 * gives a name and an array of spellings. Each Record gives a name and a tuple of fields, each
 * pairing a camelCase key with a member pointer and, where one is given, a presence rule. The
 * Union names the key that tags a RequestBody and gives one spelling for each alternative. A
 * change to any key or spelling here changes the text that every reader and writer of these
 * records produces and expects.
 */
#pragma once

// The JSON tables of request.hpp's records: their keys in order, presence rules, spellings and
// tags. Only request.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// request.hpp declares.

#include "agent/model/request.hpp"
#include "model/json/declare.hpp"

// Keep the array's size and order in step with the enumeration's declaration; the response and
// uploads tables list their words in exactly the declared order of their enumerators.
template <>
struct json::Enum<agent::model::FileChangeKind> {
  static constexpr std::string_view name = "FileChangeKind";
  static constexpr std::array<std::string_view, 4> words{"add", "modify", "delete", "rename"};
};

// Each word pairs a verb with its reach, once or always, in the same snake_case style as the
// RequestBody tags below.
template <>
struct json::Enum<agent::model::RequestOptionKind> {
  static constexpr std::string_view name = "RequestOptionKind";
  static constexpr std::array<std::string_view, 4> words{"allow_once", "allow_always", "reject_once",
                                                         "reject_always"};
};

// path and kind carry no presence rule; previousPath and diff are left out when absent, so a plain
// modification is written with only its path and kind.
template <>
struct json::Record<agent::model::FileChange> {
  using T = agent::model::FileChange;
  static constexpr std::string_view name = "FileChange";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("kind", &T::kind),
      json::field("previousPath", &T::previous_path, json::omit_absent),
      json::field("diff", &T::diff, json::omit_absent),
  };
};

// id and label carry no rule, while description and kind are left out when absent, so an option
// may appear in the text with no kind at all.
template <>
struct json::Record<agent::model::RequestOption> {
  using T = agent::model::RequestOption;
  static constexpr std::string_view name = "RequestOption";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("label", &T::label),
      json::field("description", &T::description, json::omit_absent),
      json::field("kind", &T::kind, json::omit_absent),
  };
};

// label is the one field without a rule; description and value are each left out when absent.
template <>
struct json::Record<agent::model::UserInputOption> {
  using T = agent::model::UserInputOption;
  static constexpr std::string_view name = "UserInputOption";
  static constexpr auto fields = std::tuple{
      json::field("label", &T::label),
      json::field("description", &T::description, json::omit_absent),
      json::field("value", &T::value, json::omit_absent),
  };
};

// omit_empty drops options while the list is empty, and omit_false drops each of the three flags
// while it is false. For example, a free-text question with all defaults is written as id, header
// and question alone.
template <>
struct json::Record<agent::model::UserInputQuestion> {
  using T = agent::model::UserInputQuestion;
  static constexpr std::string_view name = "UserInputQuestion";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("header", &T::header),
      json::field("question", &T::question),
      json::field("options", &T::options, json::omit_empty),
      json::field("allowCustomAnswer", &T::allow_custom_answer, json::omit_false),
      json::field("multiSelect", &T::multi_select, json::omit_false),
      json::field("isSecret", &T::is_secret, json::omit_false),
  };
};

// This record and Unknown are the only two whose every field carries omit_absent, so any of the
// four keys may be missing.
template <>
struct json::Record<agent::model::CommandExecutionApproval> {
  using T = agent::model::CommandExecutionApproval;
  static constexpr std::string_view name = "CommandExecutionApproval";
  static constexpr auto fields = std::tuple{
      json::field("command", &T::command, json::omit_absent),
      json::field("cwd", &T::cwd, json::omit_absent),
      json::field("reason", &T::reason, json::omit_absent),
      json::field("context", &T::context, json::omit_absent),
  };
};

// changes has no omit_empty rule, unlike the options of UserInputQuestion, so it is not dropped
// when the list is empty.
template <>
struct json::Record<agent::model::FileChangeApproval> {
  using T = agent::model::FileChangeApproval;
  static constexpr std::string_view name = "FileChangeApproval";
  static constexpr auto fields = std::tuple{
      json::field("changes", &T::changes),
      json::field("reason", &T::reason, json::omit_absent),
      json::field("grantRoot", &T::grant_root, json::omit_absent),
  };
};

// path carries no rule; only reason may be left out.
template <>
struct json::Record<agent::model::FileReadApproval> {
  using T = agent::model::FileReadApproval;
  static constexpr std::string_view name = "FileReadApproval";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

// permissions carries no rule; only reason may be left out.
template <>
struct json::Record<agent::model::PermissionApproval> {
  using T = agent::model::PermissionApproval;
  static constexpr std::string_view name = "PermissionApproval";
  static constexpr auto fields = std::tuple{
      json::field("permissions", &T::permissions),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

// tool carries no rule; arguments and reason are left out when absent.
template <>
struct json::Record<agent::model::ToolUseApproval> {
  using T = agent::model::ToolUseApproval;
  static constexpr std::string_view name = "ToolUseApproval";
  static constexpr auto fields = std::tuple{
      json::field("tool", &T::tool),
      json::field("arguments", &T::arguments, json::omit_absent),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

// server and message carry no rule; schema, mode, url and elicitationId are each left out when
// absent.
template <>
struct json::Record<agent::model::McpElicitation> {
  using T = agent::model::McpElicitation;
  static constexpr std::string_view name = "McpElicitation";
  static constexpr auto fields = std::tuple{
      json::field("server", &T::server),
      json::field("message", &T::message),
      json::field("schema", &T::schema, json::omit_absent),
      json::field("mode", &T::mode, json::omit_absent),
      json::field("url", &T::url, json::omit_absent),
      json::field("elicitationId", &T::elicitation_id, json::omit_absent),
  };
};

// isBlocking is dropped while it is false, so a non-blocking input is written with only its
// questions.
template <>
struct json::Record<agent::model::ToolUserInput> {
  using T = agent::model::ToolUserInput;
  static constexpr std::string_view name = "ToolUserInput";
  static constexpr auto fields = std::tuple{
      json::field("questions", &T::questions),
      json::field("isBlocking", &T::is_blocking, json::omit_false),
  };
};

template <>
struct json::Record<agent::model::UnknownRequest> {
  using T = agent::model::UnknownRequest;
  // This name differs from the type name UnknownRequest; it matches the "unknown" tag below.
  static constexpr std::string_view name = "Unknown";
  static constexpr auto fields = std::tuple{
      json::field("providerType", &T::provider_type, json::omit_absent),
      json::field("data", &T::data, json::omit_absent),
  };
};

template <>
struct json::Union<agent::model::RequestBody> {
  static constexpr std::string_view name = "RequestBody";
  // A body's alternative is chosen by this key, which sits next to the body's own fields.
  static constexpr std::string_view tag = "kind";
  // Each word is the snake_case form of a Record name above, from command_execution_approval for
  // CommandExecutionApproval to unknown for UnknownRequest, listed in the same order as those
  // Records.
  static constexpr std::array<std::string_view, 8> words{
      "command_execution_approval", "file_change_approval", "file_read_approval", "permission_approval",
      "tool_use_approval",          "mcp_elicitation",      "tool_user_input",    "unknown"};
};
