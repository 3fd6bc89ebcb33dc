// A forced refresh of 30 quota accounts (10 Codex, 10 Claude, 10 Cursor) against the fake provider
// over HTTPS on 127.0.0.1, side by side with the floor under it: the same GETs sent by plain libcurl
// on one kept connection, each account's followed by one atomic write of the accounts file as the
// refresh leaves it. Both report the wall time of one whole refresh; compare their medians.
//
// What the refresh adds over the floor: loading each account's tokens, the blocking pool's hops,
// the Claude cache's bookkeeping, parsing the answers into windows, and the account list's writes.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/quota/accounts_file.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/settings.hpp"
#include "http/client.hpp"
#include "os/files.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::model::QuotaProvider;

constexpr int per_provider = 10;

// Realistic answers: a few windows each, with resets and amounts where the provider gives them.
constexpr std::string_view codex_usage =
    R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 12, "limit_window_seconds": 18000,
    "reset_after_seconds": 3600}, "secondary_window": {"used_percent": 40, "limit_window_seconds": 604800,
    "reset_after_seconds": 86400}}, "credits": {"has_credits": true, "unlimited": false, "balance": "12.5"}})";
constexpr std::string_view claude_usage =
    R"({"five_hour": {"utilization": 42, "resets_at": "2030-01-01T10:00:00Z"}, "seven_day": {"utilization": 13,
    "resets_at": "2030-01-05T10:00:00Z"}, "seven_day_opus": {"utilization": 3, "resets_at": "2030-01-05T10:00:00Z"}})";
constexpr std::string_view claude_profile =
    R"({"account": {"uuid": "u-1", "email": "a@x.io"}, "organization": {"rate_limit_tier": "default_claude_max_5x"}})";
constexpr std::string_view cursor_usage =
    R"({"billingCycleEnd": "2030-02-01T00:00:00Z", "membershipType": "pro", "individualUsage": {"plan":
    {"enabled": true, "used": 1200, "limit": 2000, "totalPercentUsed": 60}}})";
constexpr std::string_view cursor_me = R"({"email": "c@x.io", "sub": "user_1"})";

struct Provider {
  Provider() {
    forge.route({.path = "/backend-api/wham/usage", .answers = {test_support::json_answer(200, std::string(codex_usage))}});
    forge.route({.path = "/api/oauth/usage", .answers = {test_support::json_answer(200, std::string(claude_usage))}});
    forge.route({.path = "/api/oauth/profile", .answers = {test_support::json_answer(200, std::string(claude_profile))}});
    forge.route({.path = "/api/usage-summary", .answers = {test_support::json_answer(200, std::string(cursor_usage))}});
    forge.route({.path = "/api/auth/me", .answers = {test_support::json_answer(200, std::string(cursor_me))}});
  }
  test_support::FakeForge forge{test_support::Tls{}};
};

std::string id_of(QuotaProvider provider, int i) {
  const char* word = provider == QuotaProvider::codex ? "codex" : provider == QuotaProvider::claude ? "claude" : "cursor";
  return std::string(word) + "-" + std::to_string(i);
}

constexpr QuotaProvider providers[] = {QuotaProvider::codex, QuotaProvider::claude, QuotaProvider::cursor};

// The 30 accounts stored with their tokens in `data`, on a quota service at the fake provider.
agent::quota::Quota open_accounts(const Provider& provider, const os_test::TempDir& data, runtime::Runtime& runtime) {
  agent::quota::ProviderSettings settings;
  settings.chatgpt = provider.forge.origin();
  settings.anthropic_api = provider.forge.origin();
  settings.cursor_web = provider.forge.origin();
  auto client = std::make_shared<const http::Client>(
      http::ClientOptions{.timeout = 20s, .extra_ca_file = provider.forge.ca_file()});
  auto quota = agent::quota::Quota::open(data.path(), client, runtime, {.providers = settings});
  for (QuotaProvider kind : providers) {
    for (int i = 0; i < per_provider; ++i) {
      const std::string id = id_of(kind, i);
      (void)quota.store({.instance_id = id, .provider = kind});
      (void)agent::quota::credentials::save(
          data.path(), id, {.access_token = agent::quota::credentials::Secret("token-" + id), .account_id = "user_1"});
    }
  }
  return quota;
}

void BM_QuotaRefresh(benchmark::State& state) {
  Provider provider;
  os_test::TempDir data;
  runtime::Runtime runtime;
  auto quota = open_accounts(provider, data, runtime);
  const std::size_t connections_before = provider.forge.connections();
  for (auto _ : state) {
    auto accounts = runtime.block_on(quota.refresh(std::nullopt, {}, true));
    if (accounts.size() != 3 * per_provider || accounts.back().status != agent::model::QuotaStatus::ready)
      state.SkipWithError("the refresh did not read every account");
    benchmark::DoNotOptimize(accounts);
  }
  // Connections opened per refresh: 0 when every request finds a kept one.
  state.counters["connections"] = benchmark::Counter(
      static_cast<double>(provider.forge.connections() - connections_before) / static_cast<double>(state.iterations()));
}

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PlainCurlAndWrites(benchmark::State& state) {
  Provider provider;
  // The accounts file exactly as a refresh leaves it (windows and all), taken from one real refresh.
  std::string file_text;
  {
    os_test::TempDir refreshed;
    runtime::Runtime runtime;
    auto quota = open_accounts(provider, refreshed, runtime);
    (void)runtime.block_on(quota.refresh(std::nullopt, {}, true));
    auto text = os::read_file(agent::quota::file_path(refreshed.path()));
    if (!text || !*text) {
      state.SkipWithError("no accounts file after a refresh");
      return;
    }
    file_text = std::move(**text);
  }
  os_test::TempDir data;
  const fs::path file = agent::quota::file_path(data.path());
  fs::create_directories(file.parent_path());

  // Each account's GETs in a steady-state refresh: its usage, and Cursor's account too. The
  // refresh stores an account before it reads the next, so each account's write follows its GETs.
  std::vector<std::vector<std::string>> per_account;
  for (int i = 0; i < per_provider; ++i) per_account.push_back({"/backend-api/wham/usage"});
  for (int i = 0; i < per_provider; ++i) per_account.push_back({"/api/oauth/usage"});
  for (int i = 0; i < per_provider; ++i) per_account.push_back({"/api/usage-summary", "/api/auth/me"});

  CURL* curl = curl_easy_init();
  const std::string ca = provider.forge.ca_file();
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const std::string origin = provider.forge.origin();
  for (auto _ : state) {
    for (const auto& paths : per_account) {
      for (const std::string& path : paths) {
        const std::string url = origin + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("a GET failed");
      }
      if (!os::write_atomic(file, file_text, 0600)) state.SkipWithError("a write failed");
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_QuotaRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainCurlAndWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace
