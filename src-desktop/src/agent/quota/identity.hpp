#pragma once

// Which agent instance has a quota provider, and how accounts are told apart: e-mail addresses are
// compared normalised, a provider's user id wins over an address, and an account keeps the user id
// and name it was first recorded with while its plan follows the latest reading. Sign-in and refresh
// decide with these whether a reading still belongs to the account and whether the agent program is
// signed in to the same account as the application.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/instance.hpp"
#include "agent/model/quota.hpp"

namespace agent::quota {

// Claude and Codex instances by harness; an ACP instance only when its program's last path
// component (after the last "/") is exactly "cursor-agent".
std::optional<model::QuotaProvider> provider_of(const model::AgentInstance& instance);

// The address trimmed (Unicode white space) and lower-cased (full Unicode mapping); none without an
// "@" or with white space inside.
std::optional<std::string> normalize_email(std::string_view text);

// Field by field the stored user id and name, and the fresh plan, each falling back to the other
// side; one identity alone is the result.
std::optional<model::QuotaIdentity> merge_identity(const std::optional<model::QuotaIdentity>& stored,
                                                   const std::optional<model::QuotaIdentity>& fresh);

// By user id when both have one (an empty one never matches); else by both names as normalised
// e-mail addresses.
bool same_quota_identity(const model::QuotaIdentity& a, const model::QuotaIdentity& b);

// Refuses when the agent program's e-mail and the identity's name are both addresses and differ.
std::expected<void, std::string> require_cli_account(const std::optional<std::string>& cli_email,
                                                     const std::optional<model::QuotaIdentity>& identity);

}  // namespace agent::quota
