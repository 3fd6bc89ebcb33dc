// The cost of reading 1,000 pull requests in 20 pages through `list_pull_requests`, following each
// page's "nextCursor", against the same requests sent with plain libcurl on one reused TLS
// connection, each answer parsed with Boost.JSON (libcurl + parse: what any reader of the page must
// at least do); per forge, side by side with the same fake forge (HTTPS, in this process):
//   GitHub: 20 GraphQL list queries;
//   GitLab: 20 merge-request list pages and 20 GraphQL line-count queries.
// Every author's picture is on a host the front end loads directly, so none is downloaded.
//
// The direct form replays exactly the requests the command sent (method, address, header fields,
// body), recorded by the fake forge during a first run, and parses each answer into a
// boost::json::value; the look-up of where the repository lives, which the command makes once and
// then remembers, is left out of both. The command's side includes everything a page costs it:
// the check of the remembered origin URL (a stat of the git configuration files), the account
// file's stamp, the request, the parse into records and the pictures' pass.
//
//   bench_commands --benchmark_filter=ListPullRequests   (medians and the median ratio command/direct)

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "../../support/git_repos.hpp"
#include "commands/core.hpp"
#include "commands/forge/pull_requests.hpp"
#include "git/blocking.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using bench_support::paired;
using bench_support::run_git;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;

constexpr int page_count = 20;
constexpr int page_size = 50;
constexpr int request_count = page_count * page_size;
constexpr std::string_view token = "bench-token-0123456789";

std::string oid(int n) {
  std::string hex = std::to_string(n);
  return std::string(40 - hex.size(), 'a') + hex;
}

std::string updated_at(int minutes) {
  return "2024-05-" + std::to_string(10 + minutes / 1440) + "T" + std::to_string(10 + minutes / 60 % 10) + ":" +
         std::to_string(10 + minutes % 50) + ":00Z";
}

// Pull request n as GitHub's list query selects it.
json::object github_node(int n) {
  static const char* const checks[] = {"SUCCESS", "FAILURE", "PENDING"};
  return {{"number", n},
          {"title", "Make change number " + std::to_string(n) + " to the parser and its tests"},
          {"url", "https://ghe.test/o/r/pull/" + std::to_string(n)},
          {"state", n % 3 == 0 ? "MERGED" : n % 3 == 1 ? "OPEN" : "CLOSED"},
          {"isDraft", n % 5 == 0},
          {"headRefName", "topic/change-" + std::to_string(n)},
          {"headRefOid", oid(n)},
          {"mergeCommit", n % 3 == 0 ? json::value(json::object{{"oid", oid(n + 5000)}}) : json::value(nullptr)},
          {"isCrossRepository", n % 7 == 0},
          {"baseRefName", "main"},
          {"reviewDecision", n % 2 == 0 ? "APPROVED" : "REVIEW_REQUIRED"},
          {"updatedAt", updated_at(n)},
          {"mergeable", n % 4 == 0 ? "CONFLICTING" : "MERGEABLE"},
          {"additions", 17 * n % 400},
          {"deletions", 5 * n % 90},
          {"changedFiles", n % 12 + 1},
          {"author", {{"login", "dev" + std::to_string(n % 25)},
                      {"avatarUrl", "https://avatars.githubusercontent.com/u/" + std::to_string(1000 + n % 25) + "?v=4"}}},
          {"lastCommit", {{"nodes", json::array{json::object{
                              {"commit", {{"statusCheckRollup", {{"state", checks[n % 3]}}}}}}}}}}};
}

// Merge request n as GitLab's list gives it (a shortened but typical object).
json::object gitlab_item(int n) {
  static const char* const states[] = {"merged", "opened", "closed"};
  static const char* const pipelines[] = {"success", "failed", "running"};
  const std::string who = "dev" + std::to_string(n % 25);
  return {{"id", 90000 + n},
          {"iid", n},
          {"project_id", 7},
          {"title", "Make change number " + std::to_string(n) + " to the parser and its tests"},
          {"description", "This change reworks part " + std::to_string(n) +
                              " of the parser so that its errors carry their position, and adds tests for the "
                              "cases that used to fail silently."},
          {"state", states[n % 3]},
          {"created_at", updated_at(n / 2)},
          {"updated_at", updated_at(n)},
          {"target_branch", "main"},
          {"source_branch", "topic/change-" + std::to_string(n)},
          {"author", {{"id", 300 + n % 25},
                      {"username", who},
                      {"name", "Developer " + std::to_string(n % 25)},
                      {"state", "active"},
                      {"avatar_url", "https://secure.gravatar.com/avatar/" + oid(n % 25).substr(8) + "?s=80&d=identicon"},
                      {"web_url", "https://gitlab.test/" + who}}},
          {"source_project_id", n % 7 == 0 ? 8 : 7},
          {"target_project_id", 7},
          {"draft", n % 5 == 0},
          {"work_in_progress", n % 5 == 0},
          {"merge_status", "can_be_merged"},
          {"detailed_merge_status", n % 4 == 0 ? "conflict" : "mergeable"},
          {"sha", oid(n)},
          {"merge_commit_sha", n % 3 == 0 ? json::value(oid(n + 5000)) : json::value(nullptr)},
          {"squash_commit_sha", nullptr},
          {"user_notes_count", n % 6},
          {"head_pipeline", {{"id", 50000 + n}, {"status", pipelines[n % 3]}}},
          {"web_url", "https://gitlab.test/o/r/-/merge_requests/" + std::to_string(n)}};
}

// The newest first: page p (from 0) holds 1000 - 50p down to 951 - 50p.
int first_of_page(int page) { return request_count - page * page_size; }

std::string text(const json::value& value) { return json::serialize(value); }

// The forge's answers, made once; the fake only picks one per request.
struct Answers {
  std::vector<std::string> github_pages;
  std::vector<std::string> gitlab_pages;
  std::vector<std::string> gitlab_counts;

  Answers() {
    for (int page = 0; page < page_count; ++page) {
      json::array nodes;
      json::array items;
      json::array counts;
      for (int n = first_of_page(page); n > first_of_page(page) - page_size; --n) {
        nodes.push_back(github_node(n));
        items.push_back(gitlab_item(n));
        counts.push_back(json::object{
            {"iid", std::to_string(n)},
            {"diffStatsSummary", {{"additions", 17 * n % 400}, {"deletions", 5 * n % 90}, {"fileCount", n % 12 + 1}}}});
      }
      const bool more = page + 1 < page_count;
      github_pages.push_back(text(json::object{{"data", {{"repository", {{"pullRequests", {
          {"pageInfo", {{"hasNextPage", more}, {"endCursor", "Y3Vyc29yOnYyOpK" + std::to_string(page + 1)}}},
          {"nodes", std::move(nodes)}}}}}}}}));
      gitlab_pages.push_back(text(items));
      gitlab_counts.push_back(text(json::object{{"data", {{"project", {{"mergeRequests", {{"nodes", std::move(counts)}}}}}}}}));
    }
  }
};

ForgeAnswer json_ok(std::string body, test_support::HeaderList headers = {}) {
  return test_support::json_answer(200, std::move(body), std::move(headers));
}

struct Fixture {
  fs::path root = bench_support::make_temp_root("vantrel-forge-list-bench");
  fs::path data = root / "data";
  fs::path github_repo = root / "github";
  fs::path gitlab_repo = root / "gitlab";
  Answers answers;
  test_support::FakeForge forge{test_support::Tls{}};

  Fixture() {
    bench_support::use_git_environment();
    for (const auto& [repo, url] : {std::pair{github_repo, "https://ghe.test/o/r.git"},
                                    std::pair{gitlab_repo, "https://gitlab.test/o/r.git"}}) {
      fs::create_directories(repo);
      run_git(repo, {"init", "-q", "-b", "main"});
      run_git(repo, {"remote", "add", "origin", url});
    }
    fs::create_directories(data / "forge");
    for (const auto& [host, kind] : {std::pair{"ghe.test", "github"}, std::pair{"gitlab.test", "gitlab"}}) {
      std::ofstream(data / "forge" / (std::string(host) + ".json"))
          << R"({"kind":")" << kind << R"(","login":"me","email":null,"token":")" << token << R"("})";
    }
    route_github();
    route_gitlab();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void route_github() {
    forge.route({.method = "POST", .path = "/api/graphql", .graphql = "{ nameWithOwner } }",
                 .answers = {json_ok(R"({"data":{"repository":{"nameWithOwner":"o/r"}}})")}});
    forge.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first",
                 .handler = [this](const ForgeRequest& request) {
                   const json::value body = json::parse(request.body);
                   const json::value& after = body.at("variables").at("after");
                   const std::size_t page =
                       after.is_null() ? 0 : std::stoul(std::string(after.as_string()).substr(15));
                   return json_ok(answers.github_pages.at(page));
                 }});
  }

  void route_gitlab() {
    const std::string project = "/api/v4/projects/o%2Fr";
    forge.route({.path = project, .answers = {json_ok(R"({"id":7,"path_with_namespace":"o/r"})")}});
    forge.route({.path = project + "/merge_requests", .handler = [this, project](const ForgeRequest& request) {
                   std::size_t page = 1;
                   for (const auto& [name, value] : request.query_parameters) {
                     if (name == "page") page = std::stoul(value);
                   }
                   test_support::HeaderList headers{{"x-page", std::to_string(page)}, {"x-per-page", "50"}};
                   if (page < page_count) {
                     const std::string next = std::to_string(page + 1);
                     headers.emplace_back("x-next-page", next);
                     headers.emplace_back("link", "<https://gitlab.test" + project +
                                                      "/merge_requests?order_by=updated_at&page=" + next +
                                                      "&per_page=50&sort=desc&state=all>; rel=\"next\"");
                   } else {
                     headers.emplace_back("x-next-page", "");
                   }
                   return json_ok(answers.gitlab_pages.at(page - 1), std::move(headers));
                 }});
    forge.route({.method = "POST", .path = "/api/graphql", .graphql = "diffStatsSummary",
                 .handler = [this](const ForgeRequest& request) {
                   const json::value body = json::parse(request.body);
                   const int first = std::stoi(std::string(body.at("variables").at("iids").at(0).as_string()));
                   return json_ok(answers.gitlab_counts.at(static_cast<std::size_t>((request_count - first) / page_size)));
                 }});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

runtime::Runtime& rt() {
  static runtime::Runtime r;
  // Forge and file work runs on this runtime's blocking pool, as the application's start-up arranges.
  static git::blocking::Lease pool(r);
  return r;
}

commands::Core& core() {
  static commands::Core c(fixture().data, {});
  static const bool ready = [] {
    c.http = std::make_shared<const http::Client>(http::ClientOptions{
        .timeout = std::chrono::seconds(20),
        .extra_ca_file = fixture().forge.ca_file(),
        .connect_to = {fixture().forge.connect_to("ghe.test"), fixture().forge.connect_to("gitlab.test")}});
    auto repositories = c.repositories->lock();
    (*repositories)->try_emplace(fixture().github_repo, commands::OpenRepository{});
    (*repositories)->try_emplace(fixture().gitlab_repo, commands::OpenRepository{});
    return true;
  }();
  (void)ready;
  return c;
}

// Every page through the command, each "nextCursor" handed back; false when it did not read all.
bool list_all(benchmark::State& state, const fs::path& repo) {
  std::optional<std::string> cursor;
  std::size_t read = 0;
  for (int page = 0; page < page_count; ++page) {
    auto list = rt().block_on(commands::list_pull_requests(core(), repo.string(), std::nullopt, cursor));
    if (!list) {
      state.SkipWithError(list.error().c_str());
      return false;
    }
    read += list->pull_requests.size();
    cursor = list->next_cursor;
    benchmark::DoNotOptimize(list);
  }
  if (read != std::size_t(request_count) || cursor) {
    state.SkipWithError("the pages did not hold every pull request");
    return false;
  }
  return true;
}

// The requests of one whole listing as the command sent them, without the look-up of where the
// repository lives.
std::vector<ForgeRequest> recorded_listing(benchmark::State& state, const fs::path& repo) {
  auto& forge = fixture().forge;
  forge.clear_requests();
  if (!list_all(state, repo)) return {};
  std::vector<ForgeRequest> out;
  for (auto& request : forge.requests()) {
    if (request.body.find("nameWithOwner") != std::string::npos) continue;
    if (request.method == "GET" && request.path == "/api/v4/projects/o%2Fr") continue;
    out.push_back(std::move(request));
  }
  return out;
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Plain libcurl: one handle, so one TLS connection for every request of every run; every answer
// parsed with Boost.JSON.
class Direct {
 public:
  Direct(std::vector<ForgeRequest> requests, std::string host)
      : requests_(std::move(requests)), handle_(curl_easy_init()) {
    if (handle_ == nullptr) throw std::runtime_error("curl_easy_init");
    route_ = curl_slist_append(nullptr, fixture().forge.connect_to(host).c_str());
    curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, route_);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, fixture().forge.ca_file().c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    for (const auto& request : requests_) {
      curl_slist* fields = nullptr;
      for (const auto& [name, value] : request.headers) {
        if (name == "host" || name == "content-length") continue;
        fields = curl_slist_append(fields, (name + ": " + value).c_str());
      }
      // libcurl adds its own "Expect" to large POSTs unless told not to; the recorded fields hold
      // whatever the command's client sent.
      fields = curl_slist_append(fields, "Expect:");
      headers_.push_back(fields);
      urls_.push_back("https://" + host + request.path + (request.query.empty() ? "" : "?" + request.query));
    }
  }
  ~Direct() {
    for (auto* fields : headers_) curl_slist_free_all(fields);
    curl_slist_free_all(route_);
    curl_easy_cleanup(handle_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  std::size_t size() const { return requests_.size(); }

  void run(benchmark::State& state) {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      const auto& request = requests_[i];
      body_.clear();
      curl_easy_setopt(handle_, CURLOPT_URL, urls_[i].c_str());
      curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_[i]);
      if (request.method == "POST") {
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
      } else {
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
      }
      long status = 0;
      if (curl_easy_perform(handle_) != CURLE_OK ||
          curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        state.SkipWithError("a direct request failed");
        return;
      }
      boost::system::error_code error;
      json::value parsed = json::parse(body_, error);
      if (error) {
        state.SkipWithError("a direct answer did not parse");
        return;
      }
      benchmark::DoNotOptimize(parsed);
    }
  }

 private:
  std::vector<ForgeRequest> requests_;
  CURL* handle_;
  curl_slist* route_ = nullptr;
  std::vector<curl_slist*> headers_;
  std::vector<std::string> urls_;
  std::string body_;
};

void listing_paired(benchmark::State& state, const fs::path& repo, const std::string& host,
                    std::size_t requests_per_listing) {
  auto recorded = recorded_listing(state, repo);
  if (recorded.size() != requests_per_listing) {
    state.SkipWithError("the command did not send the expected requests");
    return;
  }
  Direct direct(std::move(recorded), host);
  auto& forge = fixture().forge;
  std::size_t command_connections = 0;
  std::size_t command_runs = 0;
  paired(
      state, [&] { direct.run(state); },
      [&] {
        const std::size_t before = forge.connections();
        list_all(state, repo);
        command_connections += forge.connections() - before;
        ++command_runs;
      },
      "command_ms");
  state.counters["requests"] = static_cast<double>(direct.size());
  state.counters["command_connections"] =
      command_runs == 0 ? 0.0 : static_cast<double>(command_connections) / static_cast<double>(command_runs);
}

void BM_ListPullRequestsGithubPaired(benchmark::State& state) {
  listing_paired(state, fixture().github_repo, "ghe.test", page_count);
}

void BM_ListPullRequestsGitlabPaired(benchmark::State& state) {
  listing_paired(state, fixture().gitlab_repo, "gitlab.test", 2 * page_count);
}

BENCHMARK(BM_ListPullRequestsGithubPaired)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListPullRequestsGitlabPaired)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
