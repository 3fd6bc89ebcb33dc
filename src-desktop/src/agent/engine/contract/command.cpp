/*
 * Builds the readers and writers for every command record and for the AgentCommand union. Adds the
 * hand-written codec that keeps the three states of a limit-recovery change apart, and gives
 * AgentCommand its accessors and its text entry points. The accessors and type_name work through
 * the variant's index and std::visit, so they rely on AgentCommandVariants, CommandType and the
 * union's tag words keeping the same order. The special members are defined here so that the
 * copies of these variant-holding types are compiled once.
 */
#include "agent/engine/contract/command.hpp"

#include "agent/engine/contract/command_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers command.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::command::ThreadCreate);
JSON_CODEC_BUILD(agent::engine::contract::command::ThreadArchive);
JSON_CODEC_BUILD(agent::engine::contract::command::ThreadUnarchive);
JSON_CODEC_BUILD(agent::engine::contract::command::ThreadSettle);
JSON_CODEC_BUILD(agent::engine::contract::command::ThreadAutoSettle);
JSON_CODEC_BUILD(agent::engine::contract::command::ThreadUnsettle);
JSON_CODEC_BUILD(agent::engine::contract::command::PullRequestLink);
JSON_CODEC_BUILD(agent::engine::contract::command::PullRequestUnlink);
JSON_CODEC_BUILD(agent::engine::contract::command::PullRequestLinkSync);
JSON_CODEC_BUILD(agent::engine::contract::command::MetadataUpdate);
JSON_CODEC_BUILD(agent::engine::contract::command::RuntimeModeSet);
JSON_CODEC_BUILD(agent::engine::contract::command::InteractionModeSet);
JSON_CODEC_BUILD(agent::engine::contract::command::ModelSelectionSet);
JSON_CODEC_BUILD(agent::engine::contract::command::ProviderSessionDetach);
JSON_CODEC_BUILD(agent::engine::contract::command::MessageDispatch);
JSON_CODEC_BUILD(agent::engine::contract::command::RunInterrupt);
JSON_CODEC_BUILD(agent::engine::contract::command::PromoteToSteer);
JSON_CODEC_BUILD(agent::engine::contract::command::QueueResume);
JSON_CODEC_BUILD(agent::engine::contract::command::QueuedRunReorder);
JSON_CODEC_BUILD(agent::engine::contract::command::QueuedRunCancel);
JSON_CODEC_BUILD(agent::engine::contract::command::QueuedRunEdit);
JSON_CODEC_BUILD(agent::engine::contract::command::RuntimeRequestRespond);
JSON_CODEC_BUILD(agent::engine::contract::AgentCommand);

using agent::engine::contract::LimitRecoveryChange;
using agent::engine::contract::LimitRecoveryUpdate;

// Checks both layers, and `**v` unwraps the outer optional and then the change to reach the
// LimitRecoveryUpdate. An absent outer value passed here directly is therefore also written as
// null.
void json::Codec<std::optional<LimitRecoveryChange>>::write(json::Writer& w,
                                                            const std::optional<LimitRecoveryChange>& v) {
  // The record leaves the key out when `v` is absent; a present but empty change is written null.
  if (v.has_value() && v->has_value()) {
    json::Codec<LimitRecoveryUpdate>::write(w, **v);
  } else {
    w.null();
  }
}

// Null gives a present but empty change, which means cleared. Any other value emplaces both layers
// and reads the object into the inner LimitRecoveryUpdate. A missing key is handled by the
// record's omit_absent rule, not here.
bool json::Codec<std::optional<LimitRecoveryChange>>::read(json::Reader& r, std::optional<LimitRecoveryChange>& v) {
  if (r.peek() == json::Kind::null) {
    v.emplace(std::nullopt);
    return r.null();
  }
  return json::Codec<LimitRecoveryUpdate>::read(r, v.emplace().emplace());
}

namespace agent::engine::contract {

// Every command struct has a command_id, so the visit compiles for all 22 alternatives. The
// returned reference points into this command, and std::visit throws std::bad_variant_access if
// the command is valueless.
const std::string& AgentCommand::command_id() const {
  return std::visit([](const auto& c) -> const std::string& { return c.command_id; },
                    static_cast<const AgentCommandVariants&>(*this));
}

const std::string& AgentCommand::thread_id() const {
  return std::visit([](const auto& c) -> const std::string& { return c.thread_id; },
                    static_cast<const AgentCommandVariants&>(*this));
}

// Starts from an empty string, so the result is exactly the text that append_json adds.
std::string to_json(const AgentCommand& command) {
  std::string out;
  append_json(out, command);
  return out;
}

void append_json(std::string& out, const AgentCommand& command) { json::write_to(out, command); }

std::expected<AgentCommand, json::Error> read_agent_command(std::string_view text) {
  return json::read<AgentCommand>(text);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

AgentCommand::AgentCommand() = default;
AgentCommand::AgentCommand(const AgentCommand&) = default;
AgentCommand::AgentCommand(AgentCommand&&) noexcept = default;
AgentCommand& AgentCommand::operator=(const AgentCommand&) = default;
AgentCommand& AgentCommand::operator=(AgentCommand&&) noexcept = default;
AgentCommand::~AgentCommand() = default;
bool AgentCommand::operator==(const AgentCommand&) const = default;

// MessageDispatch is the one command record that declares these members out of line; the others
// keep their defaulted members in command.hpp.
command::MessageDispatch::MessageDispatch() = default;
command::MessageDispatch::MessageDispatch(const MessageDispatch&) = default;
command::MessageDispatch::MessageDispatch(MessageDispatch&&) noexcept = default;
command::MessageDispatch& command::MessageDispatch::operator=(const MessageDispatch&) = default;
command::MessageDispatch& command::MessageDispatch::operator=(MessageDispatch&&) noexcept = default;
command::MessageDispatch::~MessageDispatch() = default;
bool command::MessageDispatch::operator==(const MessageDispatch&) const = default;

}  // namespace agent::engine::contract

// index() is the position in AgentCommandVariants, and the tag table lists its words in the same
// order. For example, a MessageDispatch has index 14 and yields "message.dispatch". A valueless
// command's index() is std::variant_npos, which fails the bound.
std::string_view agent::engine::contract::AgentCommand::type_name() const noexcept {
  // A command left valueless by a throwing assignment has no kind.
  return index() < command_type_count ? json::Union<AgentCommand>::words[index()] : std::string_view{};
}
