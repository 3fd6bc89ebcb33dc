#include "agent/acp/permissions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent/acp/tool_calls.hpp"
#include "base/lenient_json.hpp"

namespace agent::acp {

namespace lenient = base::lenient;

namespace fs = std::filesystem;

namespace {

using model::RequestDecision;

std::optional<model::RequestOptionKind> option_kind(std::string_view kind) {
  if (kind == "allow_once") return model::RequestOptionKind::allow_once;
  if (kind == "allow_always") return model::RequestOptionKind::allow_always;
  if (kind == "reject_once") return model::RequestOptionKind::reject_once;
  if (kind == "reject_always") return model::RequestOptionKind::reject_always;
  return std::nullopt;
}

std::vector<model::RequestOption> user_options(const boost::json::value& options) {
  std::vector<model::RequestOption> out;
  const auto* list = options.if_array();
  if (!list) return out;
  for (const auto& option : *list) {
    const auto* id = lenient::text_of(option, "optionId");
    if (!id) continue;
    const auto* name = lenient::text_of(option, "name");
    const auto* kind = lenient::text_of(option, "kind");
    out.push_back({
        .id = std::string(*id),
        .label = std::string(name ? std::string_view(*name) : kind ? std::string_view(*kind) : ""),
        .kind = kind ? option_kind(*kind) : std::nullopt,
    });
  }
  return out;
}

const PermissionOption* first_of_kind(const std::vector<PermissionOption>& options, std::string_view kind) {
  for (const auto& option : options) {
    if (option.kind == kind) return &option;
  }
  return nullptr;
}

std::optional<std::string> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A key of a tool's input as compared here: ASCII lower case, without "_" and "-", so that
// "file_path", "filePath" and "FILE-PATH" read alike.
std::string key_form(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return out;
}

// A key whose value is a folder the tool works in or from ("cwd", "dir", "working_directory",
// "root", "output_dir", ...).
bool names_folder(std::string_view key) {
  return key == "cwd" || key == "root" || key.ends_with("dir") || key.ends_with("dirs") || key.ends_with("directory") ||
         key.ends_with("directories") || key.ends_with("folder") || key.ends_with("folders");
}

// A key whose value is a file or folder the tool acts on ("path", "file_path", "paths",
// "destination", "source", "target", ...).
bool names_place(std::string_view key) {
  static constexpr std::string_view places[] = {"file",   "files",  "filename", "filenames", "destination",
                                                "dest",   "source", "sources",  "src",       "target",
                                                "targets", "from",  "to"};
  for (const auto place : places) {
    if (key == place) return true;
  }
  return key.ends_with("path") || key.ends_with("paths");
}

// Every path a tool call names, as the agent wrote it. An agent's tool may read any member of its
// input, and at any depth, so every member whose key names a place counts, not only the first
// one found.
struct NamedPaths {
  std::vector<std::string> places;   // what the tool acts on: diff and location paths, path-like members
  std::vector<std::string> folders;  // folders it works in or from; relative places may count from them
};

NamedPaths named_paths(const boost::json::value& call) {
  NamedPaths out;
  if (const auto* content = lenient::array_of(call, "content")) {
    for (const auto& entry : *content) {
      if (lenient::string_of(entry, "type") != "diff") continue;
      if (const auto* path = lenient::text_of(entry, "path")) out.places.emplace_back(*path);
    }
  }
  if (const auto* locations = lenient::array_of(call, "locations")) {
    for (const auto& location : *locations) {
      if (const auto* path = lenient::text_of(location, "path")) out.places.emplace_back(*path);
    }
  }
  const auto* raw_input = lenient::member(call, "rawInput");
  if (!raw_input) return out;

  // Values still to look through; `into` is where the texts met there go (none: not a path).
  struct Pending {
    const boost::json::value* value;
    std::vector<std::string>* into;
  };
  std::vector<Pending> pending{{raw_input, nullptr}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (const auto* text = next.value->if_string()) {
      if (next.into) next.into->emplace_back(*text);
    } else if (const auto* list = next.value->if_array()) {
      for (const auto& element : *list) pending.push_back({&element, next.into});
    } else if (const auto* object = next.value->if_object()) {
      for (const auto& member : *object) {
        const std::string key = key_form(member.key());
        std::vector<std::string>* into = names_folder(key) ? &out.folders : names_place(key) ? &out.places : nullptr;
        pending.push_back({&member.value(), into});
      }
    }
  }
  return out;
}

// More paths than this in one call are not checked one by one (each relative place is resolved
// from every named folder): such a call goes to the user.
constexpr std::size_t max_judged_paths = 256;

// Whether every path of the call lies where the tool may act without asking: each place within
// `reach` of the session folder, each folder the session folder or inside it, and each relative
// place also inside when counted from any of the folders.
bool every_path_inside(const NamedPaths& paths, Reach reach, const AcpState& state) {
  if (paths.places.size() + paths.folders.size() > max_judged_paths) return false;
  for (const auto& folder : paths.folders) {
    if (!resolves_inside(folder, state, Reach::folder_or_beneath)) return false;
  }
  for (const auto& place : paths.places) {
    if (!resolves_inside(place, state, reach)) return false;
    if (fs::path(place).is_absolute()) continue;
    for (const auto& folder : paths.folders) {
      if (!resolves_inside((fs::path(folder) / place).native(), state, reach)) return false;
    }
  }
  return true;
}

bool decides_automatically(model::RuntimeMode mode, std::string_view kind, const boost::json::value& call,
                           const AcpState& state) {
  switch (mode) {
    case model::RuntimeMode::approval_required: return false;
    case model::RuntimeMode::full_access: return true;
    case model::RuntimeMode::auto_accept_edits:
    case model::RuntimeMode::auto_: break;
  }
  const NamedPaths paths = named_paths(call);
  // A change or a read needs a named target. A search or a thought that names no place looks in
  // the session's own folder; one that names any place is held to every place it names.
  if (kind == "edit" || kind == "move" || kind == "delete") {
    return !paths.places.empty() && every_path_inside(paths, Reach::beneath, state);
  }
  if (kind == "read") return !paths.places.empty() && every_path_inside(paths, Reach::folder_or_beneath, state);
  if (kind == "search" || kind == "think") return every_path_inside(paths, Reach::folder_or_beneath, state);
  return false;
}

model::RequestBody request_body(const std::optional<model::Item>& item, const boost::json::value& call,
                                std::string_view kind, const std::vector<std::string>& paths, const std::string& label,
                                const AcpState& state) {
  if (item) {
    if (const auto* command = std::get_if<model::ItemBody::CommandExecution>(&item->body)) {
      return model::CommandExecutionApproval{.command = command->command, .cwd = command->cwd.value_or(state.cwd)};
    }
    if (const auto* changes = std::get_if<model::ItemBody::FileChange>(&item->body)) {
      return model::FileChangeApproval{.changes = changes->changes};
    }
  }
  if (kind == "read") return model::FileReadApproval{.path = paths.empty() ? label : paths.front()};
  model::ToolUseApproval body{.tool = label};
  const auto* raw_input = lenient::member(call, "rawInput");
  if (raw_input && !raw_input->is_null()) body.arguments = *raw_input;
  return body;
}

}  // namespace

PermissionStep::PermissionStep() = default;
PermissionStep::PermissionStep(const PermissionStep&) = default;
PermissionStep::PermissionStep(PermissionStep&&) noexcept = default;
PermissionStep& PermissionStep::operator=(const PermissionStep&) = default;
PermissionStep& PermissionStep::operator=(PermissionStep&&) noexcept = default;
PermissionStep::~PermissionStep() = default;

PermissionStep translate_permission(const boost::json::value& rpc_id, const boost::json::value& params,
                                    AcpState& state) {
  PermissionStep step;
  const std::string session = state.session_id();
  if (!session.empty()) {
    const auto* id = lenient::text_of(params, "sessionId");
    if (!id || *id != session) {
      step.answer = cancelled_result();
      return step;
    }
  }

  std::optional<model::Item> item;
  boost::json::value call = nullptr;
  const auto* given = lenient::object_of(params, "toolCall");
  const auto* given_id = given ? lenient::text_of(*given, "toolCallId") : nullptr;
  if (given && given_id && !given_id->empty()) {
    auto merged = merge_tool_call(*given, state);
    item = std::move(merged.item);
    step.tool_event = std::move(merged.event);
    call = state.tool_calls.with([&](const std::map<std::string, ToolCall>& calls) -> boost::json::value {
      const auto kept = calls.find(std::string(*given_id));
      if (kept != calls.end()) return kept->second.merged;
      return *given;
    });
  } else if (const auto* raw = lenient::member(params, "toolCall")) {
    call = *raw;
  }

  const auto* kind_text = lenient::text_of(call, "kind");
  const std::string_view kind = kind_text ? std::string_view(*kind_text) : "other";
  const auto* offered = lenient::member(params, "options");
  auto options = offered ? pending_options(*offered) : std::vector<PermissionOption>{};
  const auto mode = state.runtime_mode.get();

  if (decides_automatically(mode, kind, call, state)) {
    auto outcome = encode_outcome(options, {.decision = RequestDecision::allow});
    if (outcome.at("outcome").as_string() == "selected") {
      step.answer = boost::json::object{{"outcome", std::move(outcome)}};
      return step;
    }
  }

  const auto* title = lenient::text_of(call, "title");
  const std::string label = title                    ? std::string(*title)
                            : item && item->title    ? *item->title
                                                     : std::string("Tool");
  const auto paths = call_paths(call, state);
  adapter::IncomingRequest request{
      .id = "acp-" + std::to_string(state.created_at) + "-req-" + std::to_string(state.request_sequence.fetch_add(1)),
      .options = offered ? user_options(*offered) : std::vector<model::RequestOption>{},
      .item_id = item ? std::optional<std::string>(item->id) : std::nullopt,
      .body = request_body(item, call, kind, paths, label, state),
      .blocking = true,
  };
  state.permissions.with([&](std::map<std::string, PendingPermission>& pending) {
    pending.insert_or_assign(request.id, PendingPermission{rpc_id, std::move(options)});
  });
  step.request = std::move(request);
  return step;
}

std::vector<PermissionOption> pending_options(const boost::json::value& options) {
  std::vector<PermissionOption> out;
  const auto* list = options.if_array();
  if (!list) return out;
  for (const auto& option : *list) {
    const auto* id = lenient::text_of(option, "optionId");
    if (!id) continue;
    const auto* kind = lenient::text_of(option, "kind");
    out.push_back({std::string(*id), kind ? std::string(*kind) : std::string("other")});
  }
  return out;
}

boost::json::object encode_outcome(const std::vector<PermissionOption>& options, const model::RequestResponse& answer) {
  const PermissionOption* chosen = nullptr;
  switch (answer.decision) {
    case RequestDecision::allow:
    case RequestDecision::answer: chosen = first_of_kind(options, "allow_once"); break;
    case RequestDecision::allow_for_session: chosen = first_of_kind(options, "allow_always"); break;
    case RequestDecision::deny:
      chosen = first_of_kind(options, "reject_once");
      if (!chosen) chosen = first_of_kind(options, "reject_always");
      break;
    case RequestDecision::option:
      if (answer.option_id) {
        for (const auto& option : options) {
          if (option.id == *answer.option_id) {
            chosen = &option;
            break;
          }
        }
      }
      break;
    case RequestDecision::cancel:
    case RequestDecision::cleared: break;
  }
  if (!chosen) return {{"outcome", "cancelled"}};
  return {{"outcome", "selected"}, {"optionId", chosen->id}};
}

boost::json::value cancelled_result() {
  return boost::json::object{{"outcome", boost::json::object{{"outcome", "cancelled"}}}};
}

bool resolves_inside(std::string_view path, const AcpState& state, Reach reach) {
  if (!state.canonical_cwd) return false;
  if (path.starts_with('~') || path.find('\0') != std::string_view::npos) return false;
  fs::path full(path);
  if (full.is_relative()) full = fs::path(state.cwd) / full;
  const std::vector<fs::path> parts(full.begin(), full.end());
  for (std::size_t existing = parts.size(); existing > 0; --existing) {
    fs::path prefix;
    for (std::size_t i = 0; i < existing; ++i) prefix /= parts[i];
    auto resolved = real_path(prefix);
    if (!resolved) {
      // Only a name that is not there at all may stay unresolved: a dangling link or an entry
      // that cannot be resolved could lead anywhere once written to.
      struct stat entry {};
      if (::lstat(prefix.c_str(), &entry) == 0 || errno != ENOENT) return false;
      continue;
    }
    fs::path where(*resolved);
    // What does not exist yet cannot be a link; only ".." could still lead out of the folder.
    for (std::size_t i = existing; i < parts.size(); ++i) {
      if (parts[i] == "..") return false;
      if (parts[i].empty() || parts[i] == ".") continue;
      where /= parts[i];
    }
    if (reach == Reach::folder_or_beneath && where.lexically_normal() == fs::path(*state.canonical_cwd)) return true;
    return path_inside(where.native(), *state.canonical_cwd).has_value();
  }
  return false;
}

}  // namespace agent::acp
