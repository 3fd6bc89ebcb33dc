// The text of the accounts file as a refresh of 30 accounts leaves it, made once per account by
// every refresh: windows with resets and amounts, identities, times.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/quota/accounts_file.hpp"

namespace {

using agent::model::QuotaAccount;
using agent::model::QuotaProvider;
using agent::model::QuotaWindow;

// Builds 30 accounts whose provider cycles on i % 3 (0 codex, 1 claude, 2 cursor), so there are
// ten of each; every account has the same identity, and updated_at_ms grows by i, so account 7
// gets 1'790'000'000'007.
std::vector<QuotaAccount> refreshed_accounts() {
  std::vector<QuotaAccount> accounts;
  for (int i = 0; i < 30; ++i) {
    QuotaAccount account{.instance_id = "account-" + std::to_string(i),
                         .provider = i % 3 == 0 ? QuotaProvider::codex
                                     : i % 3 == 1 ? QuotaProvider::claude
                                                  : QuotaProvider::cursor,
                         .identity = agent::model::QuotaIdentity{.provider_user_id = "u-1",
                                                                 .display_name = "a@x.io",
                                                                 .plan = "Max 5x"},
                         .updated_at_ms = 1'790'000'000'000 + static_cast<std::uint64_t>(i)};
    // Three windows per account: two with a used percentage and a reset time, and one credits
    // window whose 1200 of 2000 USD matches its 60 percent and is marked paid.
    account.windows = {
        QuotaWindow{.key = "five_hour", .label = "Session (5h)", .used_percent = 42.5,
                    .resets_at = "2030-01-01T10:00:00Z"},
        QuotaWindow{.key = "seven_day", .label = "Weekly", .used_percent = 13, .resets_at = "2030-01-05T10:00:00Z"},
        QuotaWindow{.key = "credits",
                    .label = "Credits",
                    .used_percent = 60,
                    .amount = agent::model::QuotaAmount{.used = 1200, .total = 2000, .unit = "USD"},
                    .paid = true},
    };
    accounts.push_back(std::move(account));
  }
  return accounts;
}

void BM_AccountsText(benchmark::State& state) {
  // The accounts are built once, before the loop, so the timing covers only the making of the
  // text.
  const std::vector<QuotaAccount> accounts = refreshed_accounts();
  for (auto _ : state) {
    std::string text = agent::quota::accounts_text(accounts);
    // Keeps the text in use, so its making is not optimized away.
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_AccountsText)->Unit(benchmark::kMicrosecond);

}  // namespace
