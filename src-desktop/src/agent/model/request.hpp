#pragma once

// What an agent asks the user, in one form for every agent program: the body of a runtime
// request, the records it holds, and the choices an agent offers with it. The engine keeps the
// body inside its request detail and writes it into the thread's history, so every type here is
// declared in this header alone (the engine instantiates their JSON forms itself).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::model {

// Not the git layer's change kind: this is what an agent says it will do to a file.
enum class FileChangeKind : std::uint8_t { add, modify, delete_, rename };

enum class RequestOptionKind : std::uint8_t { allow_once, allow_always, reject_once, reject_always };

struct FileChange {
  std::string path;
  FileChangeKind kind = FileChangeKind::modify;
  std::optional<std::string> previous_path;  // the path before a move
  std::optional<std::string> diff;
  bool operator==(const FileChange&) const = default;
};

// One choice an agent offers with a request; an answer names it by id.
struct RequestOption {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::optional<RequestOptionKind> kind;
  bool operator==(const RequestOption&) const = default;
};

struct UserInputOption {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> value;  // passed on unchanged with the answer
  bool operator==(const UserInputOption&) const = default;
};

struct UserInputQuestion {
  std::string id;  // the answer comes back under this key
  std::string header;
  std::string question;
  std::vector<UserInputOption> options;
  bool allow_custom_answer = false;
  bool multi_select = false;
  bool is_secret = false;  // the stored copy of the answer hides it
  bool operator==(const UserInputQuestion&) const = default;
};

struct CommandExecutionApproval {
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> reason;
  std::optional<boost::json::value> context;
  bool operator==(const CommandExecutionApproval&) const = default;
};

struct FileChangeApproval {
  std::vector<FileChange> changes;
  std::optional<std::string> reason;
  std::optional<std::string> grant_root;
  bool operator==(const FileChangeApproval&) const = default;
};

struct FileReadApproval {
  std::string path;
  std::optional<std::string> reason;
  bool operator==(const FileReadApproval&) const = default;
};

struct PermissionApproval {
  boost::json::value permissions;  // the agent's own description; null is a value of its own
  std::optional<std::string> reason;
  bool operator==(const PermissionApproval&) const = default;
};

struct ToolUseApproval {
  std::string tool;
  std::optional<boost::json::value> arguments;
  std::optional<std::string> reason;
  bool operator==(const ToolUseApproval&) const = default;
};

struct McpElicitation {
  std::string server;
  std::string message;
  std::optional<boost::json::value> schema;
  std::optional<std::string> mode;
  std::optional<std::string> url;  // the only link a request offers the user
  std::optional<std::string> elicitation_id;
  bool operator==(const McpElicitation&) const = default;
};

struct ToolUserInput {
  std::vector<UserInputQuestion> questions;
  bool is_blocking = false;
  bool operator==(const ToolUserInput&) const = default;
};

// A request of a type the system does not model, kept as received.
struct UnknownRequest {
  std::optional<std::string> provider_type;
  std::optional<boost::json::value> data;
  bool operator==(const UnknownRequest&) const = default;
};

struct RequestBody : std::variant<CommandExecutionApproval, FileChangeApproval, FileReadApproval,
                                  PermissionApproval, ToolUseApproval, McpElicitation, ToolUserInput,
                                  UnknownRequest> {
  using variant::variant;
  using Unknown = UnknownRequest;
};

// Compact text ("kind" first) and the same keys as a value tree.
std::string write(const RequestBody& body);
boost::json::value to_value(const RequestBody& body);
std::expected<RequestBody, json::Error> read_request_body(std::string_view text);
std::expected<RequestBody, json::Error> read_request_body_value(const boost::json::value& value);

std::string write(const std::vector<RequestOption>& options);
std::expected<std::vector<RequestOption>, json::Error> read_request_options(std::string_view text);

}  // namespace agent::model

template <>
struct json::Enum<agent::model::FileChangeKind> {
  static constexpr std::string_view name = "FileChangeKind";
  static constexpr std::array<std::string_view, 4> words{"add", "modify", "delete", "rename"};
};

template <>
struct json::Enum<agent::model::RequestOptionKind> {
  static constexpr std::string_view name = "RequestOptionKind";
  static constexpr std::array<std::string_view, 4> words{"allow_once", "allow_always", "reject_once",
                                                         "reject_always"};
};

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

template <>
struct json::Record<agent::model::FileReadApproval> {
  using T = agent::model::FileReadApproval;
  static constexpr std::string_view name = "FileReadApproval";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::PermissionApproval> {
  using T = agent::model::PermissionApproval;
  static constexpr std::string_view name = "PermissionApproval";
  static constexpr auto fields = std::tuple{
      json::field("permissions", &T::permissions),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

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
  static constexpr std::string_view name = "Unknown";
  static constexpr auto fields = std::tuple{
      json::field("providerType", &T::provider_type, json::omit_absent),
      json::field("data", &T::data, json::omit_absent),
  };
};

template <>
struct json::Union<agent::model::RequestBody> {
  static constexpr std::string_view name = "RequestBody";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 8> words{
      "command_execution_approval", "file_change_approval", "file_read_approval", "permission_approval",
      "tool_use_approval",          "mcp_elicitation",      "tool_user_input",    "unknown"};
};
