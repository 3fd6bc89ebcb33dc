/*
 * Maps an instance to its quota provider and compares, merges and checks quota identities. Every
 * comparison of addresses goes through normalize_email, so trimming and lower-casing happen in one
 * place. merge_identity and same_quota_identity work on the optional fields one at a time.
 * require_cli_account normalises both sides and lets anything that is not an address pass.
 */
#include "agent/quota/identity.hpp"

#include <fmt/format.h>

#include "agent/instances/instances.hpp"
#include "agent/quota/case_map.hpp"
#include "base/text.hpp"

namespace agent::quota {

using model::QuotaIdentity;
using model::QuotaProvider;

std::optional<QuotaProvider> provider_of(const model::AgentInstance& instance) {
  switch (instance.harness) {
    case model::AgentHarness::claude:
      return QuotaProvider::claude;
    case model::AgentHarness::codex:
      return QuotaProvider::codex;
    case model::AgentHarness::acp: {
      const std::string program = instances::program(instance);
      // When there is no "/", rfind gives npos and npos + 1 wraps to 0, so the whole program name
      // is compared; "/usr/bin/cursor-agent" gives "cursor-agent".
      const std::string_view last = std::string_view(program).substr(program.rfind('/') + 1);
      if (last == "cursor-agent") return QuotaProvider::cursor;
      return std::nullopt;
    }
  }
  // Reached only for a harness value outside the listed cases, since the switch has no default.
  return std::nullopt;
}

std::optional<std::string> normalize_email(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.find('@') == std::string_view::npos || base::has_white_space(trimmed)) return std::nullopt;
  return text_case::to_lower(trimmed);
}

std::optional<QuotaIdentity> merge_identity(const std::optional<QuotaIdentity>& stored,
                                            const std::optional<QuotaIdentity>& fresh) {
  if (!stored) return fresh;
  if (!fresh) return stored;
  // Example: stored {id "u1", no name, plan "pro"} and fresh {id "u2", name "a@b", no plan} give
  // {id "u1", name "a@b", plan "pro"}.
  return QuotaIdentity{
      .provider_user_id = stored->provider_user_id ? stored->provider_user_id : fresh->provider_user_id,
      .display_name = stored->display_name ? stored->display_name : fresh->display_name,
      .plan = fresh->plan ? fresh->plan : stored->plan,
  };
}

bool same_quota_identity(const QuotaIdentity& a, const QuotaIdentity& b) {
  // When both sides carry an id, the names are never consulted, so different ids mean different
  // accounts even when the addresses match.
  if (a.provider_user_id && b.provider_user_id)
    return !a.provider_user_id->empty() && *a.provider_user_id == *b.provider_user_id;
  if (!a.display_name || !b.display_name) return false;
  const auto first = normalize_email(*a.display_name);
  const auto second = normalize_email(*b.display_name);
  return first && second && *first == *second;
}

std::expected<void, std::string> require_cli_account(const std::optional<std::string>& cli_email,
                                                     const std::optional<QuotaIdentity>& identity) {
  // A missing e-mail, identity or name counts as agreement, not as a refusal.
  if (!cli_email || !identity || !identity->display_name) return {};
  const auto cli = normalize_email(*cli_email);
  const auto signed_in = normalize_email(*identity->display_name);
  // A name or CLI e-mail that is not an address (no "@" or inner white space) also passes.
  if (!cli || !signed_in || *cli == *signed_in) return {};
  return std::unexpected(fmt::format(
      "The CLI is signed in as {}, but you signed in as {}. Quota tracking needs the account the CLI uses.", *cli,
      *signed_in));
}

}  // namespace agent::quota
