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

// Read and written out of line: the tables live in request_codec.hpp, the reader and
// writer are built once, in request.cpp.
JSON_CODEC(agent::model::FileChangeKind, enumeration, "FileChangeKind");
JSON_CODEC(agent::model::RequestOptionKind, enumeration, "RequestOptionKind");
JSON_CODEC(agent::model::FileChange, record, "FileChange");
JSON_CODEC(agent::model::RequestOption, record, "RequestOption");
JSON_CODEC(agent::model::UserInputOption, record, "UserInputOption");
JSON_CODEC(agent::model::UserInputQuestion, record, "UserInputQuestion");
JSON_CODEC(agent::model::CommandExecutionApproval, record, "CommandExecutionApproval");
JSON_CODEC(agent::model::FileChangeApproval, record, "FileChangeApproval");
JSON_CODEC(agent::model::FileReadApproval, record, "FileReadApproval");
JSON_CODEC(agent::model::PermissionApproval, record, "PermissionApproval");
JSON_CODEC(agent::model::ToolUseApproval, record, "ToolUseApproval");
JSON_CODEC(agent::model::McpElicitation, record, "McpElicitation");
JSON_CODEC(agent::model::ToolUserInput, record, "ToolUserInput");
JSON_CODEC(agent::model::UnknownRequest, record, "Unknown");
JSON_CODEC(agent::model::RequestBody, internal_union, "RequestBody");

