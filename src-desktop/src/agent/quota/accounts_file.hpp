#pragma once

// The quota accounts file, "agent/quota/accounts.json" in the application data folder:
// {"accounts": [<QuotaAccount>...]} in stored order, indented. The folder is 0700 and the file 0600
// (written whole to "accounts.json.tmp" and renamed over it).
//
// Reading is strict: a known key twice, a wrong type, a provider or status word outside its set, or
// a missing required key makes the whole file unreadable. An entry may carry "accountMatch", which
// is never written; an entry marked "mismatched" by it is dropped when the service opens.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/quota.hpp"

namespace agent::quota {

std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The writer form's text.
std::string accounts_text(const std::vector<model::QuotaAccount>& accounts);

// Writes the file; the failing step's text on failure (the previous file then stays as it was).
std::expected<void, std::string> save(const std::filesystem::path& data_dir,
                                      const std::vector<model::QuotaAccount>& accounts);

struct StoredAccounts {
  std::vector<model::QuotaAccount> kept;  // in file order, without their "accountMatch"
  std::vector<std::string> mismatched;    // instance ids of the entries dropped
};

// The file's text split into the accounts to keep and those marked "mismatched"; why it is
// unreadable otherwise.
std::expected<StoredAccounts, std::string> parse_accounts(std::string_view text);

}  // namespace agent::quota
