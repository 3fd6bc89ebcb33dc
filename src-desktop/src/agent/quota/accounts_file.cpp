/*
 * Reads and writes the quota accounts file. save renders the accounts as indented JSON and writes
 * them atomically into a private folder. parse_accounts reads the file through the StoredFile and
 * StoredAccount records, then sorts each entry by its accountMatch value into accounts to keep and
 * instance ids to drop.
 */
#include "agent/quota/accounts_file.hpp"

#include <optional>
#include <utility>

#include "agent/model/quota_codec.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"

namespace agent::quota::accounts_detail {

// One entry as the file may hold it.
struct StoredAccount {
  model::QuotaAccount account;
  // Only ever read: accounts_text writes plain QuotaAccount values, so this key never reaches a
  // saved file.
  std::optional<std::string> account_match;
};

struct StoredFile {
  std::vector<StoredAccount> accounts;
};

}  // namespace agent::quota::accounts_detail

template <>
struct json::Record<agent::quota::accounts_detail::StoredAccount> {
  using T = agent::quota::accounts_detail::StoredAccount;
  static constexpr std::string_view name = "StoredAccount";
  // flatten reads the account's own keys at the entry's level, beside accountMatch, not under a
  // nested key; omit_absent lets an entry leave accountMatch out.
  static constexpr auto fields = std::tuple{
      json::flatten(&T::account),
      json::field("accountMatch", &T::account_match, json::omit_absent),
  };
};

template <>
struct json::Record<agent::quota::accounts_detail::StoredFile> {
  using T = agent::quota::accounts_detail::StoredFile;
  static constexpr std::string_view name = "StoredFile";
  static constexpr auto fields = std::tuple{json::field("accounts", &T::accounts)};
};

namespace agent::quota {

namespace fs = std::filesystem;

fs::path file_path(const fs::path& data_dir) { return data_dir / "agent" / "quota" / "accounts.json"; }

std::string accounts_text(const std::vector<model::QuotaAccount>& accounts) {
  // Written once per refreshed account: straight from the records to the text, no value tree.
  return json::indent_compact(R"({"accounts":)" + model::write(accounts) + "}");
}

std::expected<void, std::string> save(const fs::path& data_dir, const std::vector<model::QuotaAccount>& accounts) {
  const fs::path path = file_path(data_dir);
  // The folder has to exist before the file can be written into it; either step's error message
  // comes back as text and the later step is skipped.
  if (auto made = os::create_private_dir(path.parent_path()); !made) return std::unexpected(made.error().message());
  if (auto written = os::write_atomic(path, accounts_text(accounts), 0600); !written)
    return std::unexpected(written.error().message());
  return {};
}

std::expected<StoredAccounts, std::string> parse_accounts(std::string_view text) {
  auto file = json::read<accounts_detail::StoredFile>(text);
  if (!file) return std::unexpected(std::move(file.error().message));
  StoredAccounts split;
  for (auto& entry : file->accounts) {
    // Only the exact value "mismatched" drops an entry: an absent accountMatch compares unequal,
    // and any other value keeps it. For example, entries A, B marked mismatched and C give kept
    // [A, C] and mismatched [B's instance id].
    if (entry.account_match == "mismatched") {
      split.mismatched.push_back(std::move(entry.account.instance_id));
    } else {
      split.kept.push_back(std::move(entry.account));
    }
  }
  return split;
}

}  // namespace agent::quota
