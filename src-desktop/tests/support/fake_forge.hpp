#pragma once

// A fake forge on 127.0.0.1 that answers the repository searches the way GitHub and GitLab do:
// the GitHub REST answers under "/api/v3" (an Enterprise host) and at the root (the public API
// host), the GitLab projects list under "/api/v4", with their paging headers ("Link",
// "x-next-page", ...) and rate-limit headers, and 401 for a token it does not know. A test can put
// any answer in front of these (a redirect, 403, 422, 429, a body that never ends).
//
// Its Boost.Beast server is compiled once per test binary: exactly one source file of each binary
// includes "support/fake_forge_impl.hpp".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ForgeRequest {
  std::string method;
  std::string path;   // without the query, percent-escapes kept
  std::string query;  // as sent
  HeaderList query_parameters;  // decoded, in order
  HeaderList headers;           // names in lower case, in order

  // The first header of that lower-case name, or "" when none.
  std::string header(std::string_view name) const;
};

struct ForgeAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waits this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Sends the status line, the headers and half the body, then nothing more.
  bool stall_in_body = false;
};

// A repository of the GitHub account, most recently updated first.
struct GithubRepo {
  std::string owner;
  std::string name;
  bool is_private = false;
};

// A project the GitLab account is a member of, most recently active first.
struct GitlabProject {
  std::string path_with_namespace;
  std::optional<std::string> visibility;  // left out of the answer when absent
};

class FakeForge {
 public:
  FakeForge();
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;

  void github_account(std::string token, std::vector<GithubRepo> repositories);
  // The "total_count" of search answers instead of the number of matches (the items stay the
  // matches of the page).
  void github_reported_total(std::uint64_t total);
  void gitlab_account(std::string token, std::vector<GitlabProject> projects);

  // The next request gets this answer instead of the forge's own; queued answers go in order.
  void answer_next(ForgeAnswer answer);

  std::vector<ForgeRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace test_support
