// The fake forge's answers and the calls a test makes on it: the queued answers, the routes, and
// its GitHub and GitLab emulation. Its connections are in fake_forge_server.cpp.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/fake_forge_parts.hpp"

namespace test_support {

// The answer to a request, which is recorded first (called under the mutex).
ForgeAnswer FakeForge::State::choose(const ForgeRequest& request) {
  // Recorded before answering, so every request counts, including those served from the queue.
  // Precedence is queued answers first-in first-out, then routes with the newest first, then the
  // forge's own answer.
  requests.push_back(request);
  if (!queued.empty()) {
    ForgeAnswer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }
  // Reverse order lets a later route override an earlier one that matches the same request.
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    if (!fake_forge_detail::route_matches(it->route, request)) continue;
    // A handler takes precedence over the route's fixed answers.
    if (it->route.handler) return it->route.handler(request);
    // route() ensures answers is not empty when there is no handler, so size minus 1 is valid.
    // Example: three answers serve indices 0, 1, 2, then 2 for every later request.
    const std::size_t index = std::min(it->used, it->route.answers.size() - 1);
    ++it->used;
    return it->route.answers[index];
  }
  return answer(request);
}

// used is requests.size(), which already includes the current request. Example: the first core
// request gives Remaining 4999 and Used 1. Reset is the current epoch second plus 3600.
HeaderList FakeForge::State::github_rate_headers(bool search, std::size_t used) {
  const long reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const int limit = search ? 30 : 5000;
  return {{"X-RateLimit-Limit", std::to_string(limit)},
          {"X-RateLimit-Remaining", std::to_string(limit - static_cast<int>(used))},
          {"X-RateLimit-Reset", std::to_string(reset)},
          {"X-RateLimit-Used", std::to_string(used)},
          {"X-RateLimit-Resource", search ? "search" : "core"}};
}

// URLs are built from host_origin and owner/name. Example: owner "a", name "b" gives full_name
// "a/b" and clone_url origin + "/a/b.git". The id is passed by the caller.
boost::json::object FakeForge::State::github_item(const std::string& host_origin, const GithubRepo& repo,
                                                  std::size_t id) {
  const std::string full = repo.owner + "/" + repo.name;
  return boost::json::object{
      {"id", id},
      {"node_id", "R_kgDO" + std::to_string(id)},
      {"name", repo.name},
      {"full_name", full},
      {"private", repo.is_private},
      {"owner", boost::json::object{{"login", repo.owner}, {"id", id * 7}, {"type", "User"}, {"site_admin", false}}},
      {"html_url", host_origin + "/" + full},
      {"description", nullptr},
      {"fork", false},
      {"url", host_origin + "/api/v3/repos/" + full},
      {"clone_url", host_origin + "/" + full + ".git"},
      {"default_branch", "main"},
      {"visibility", repo.is_private ? "private" : "public"},
      {"updated_at", "2024-05-01T10:00:00Z"},
  };
}

// The forge's own answer to a request (called under the mutex).
ForgeAnswer FakeForge::State::answer(const ForgeRequest& request) const {
  namespace d = fake_forge_detail;
  // The projects path is handled as GitLab before any prefix handling.
  if (request.path == "/api/v4/projects") return gitlab_projects_answer(request);
  std::string path = request.path;
  std::string prefix;
  // Example: "/api/v3/user/repos" becomes "/user/repos" with prefix "/api/v3"; substr(7) keeps the
  // leading slash.
  if (path.starts_with("/api/v3/")) {
    prefix = "/api/v3";
    path = path.substr(7);
  }
  if (path == "/user/repos" || path == "/search/repositories") {
    // The header must equal "Bearer " plus the token exactly. With no token configured, every
    // request gets 401.
    if (request.header("authorization") != "Bearer " + github_token || github_token.empty())
      return {401, {{"Content-Type", "application/json"}},
              R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})"};
    // Only the list needs the prefix, for its Link URLs.
    return path == "/user/repos" ? github_list(request, prefix) : github_search(request);
  }
  return {404, {{"Content-Type", "application/json"}}, R"({"message":"Not Found"})"};
}

ForgeAnswer FakeForge::State::github_list(const ForgeRequest& request, const std::string& prefix) const {
  namespace d = fake_forge_detail;
  // Defaults are 30 per page and page 1; stoul throws on a non-numeric value.
  const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "30"));
  const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
  // Ceiling division with at least one page. Example: 45 repositories at 20 per page gives 3
  // pages.
  const std::size_t pages = std::max<std::size_t>(1, (github_repositories.size() + per_page - 1) / per_page);
  boost::json::array items;
  // Example: page 2 at 20 per page serves indices 20 to 39. Ids are the 1-based index, so they
  // stay stable across pages and in search.
  for (std::size_t i = (page - 1) * per_page; i < std::min(github_repositories.size(), page * per_page); ++i)
    items.push_back(github_item(origin(), github_repositories[i], i + 1));
  HeaderList headers = github_rate_headers(false, requests.size());
  headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  const auto link = [&](std::size_t to, std::string_view rel) {
    return fmt::format(R"(<{}{}/user/repos?per_page={}&page={}&sort=updated&direction=desc>; rel="{}")", origin(),
                       prefix, per_page, to, rel);
  };
  std::vector<std::string> links;
  // Order is prev, next, last, first. Example: page 2 of 3 links prev to 1, next to 3, last to 3
  // and first to 1. A single page gets no Link header.
  if (page > 1) links.push_back(link(page - 1, "prev"));
  if (page < pages) links.push_back(link(page + 1, "next"));
  if (page < pages) links.push_back(link(pages, "last"));
  if (page > 1) links.push_back(link(1, "first"));
  if (!links.empty()) {
    std::string all;
    for (const auto& l : links) all += (all.empty() ? "" : ", ") + l;
    headers.emplace_back("Link", all);
  }
  return {200, std::move(headers), boost::json::serialize(items)};
}

ForgeAnswer FakeForge::State::github_search(const ForgeRequest& request) const {
  namespace d = fake_forge_detail;
  const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "30"));
  const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
  // Example: 100 per page and page 11 gives an offset of 1000, which gets the 422.
  if ((page - 1) * per_page >= 1000)
    return {422, {{"Content-Type", "application/json"}},
            R"({"message":"Only the first 1000 search results are available","documentation_url":"https://docs.github.com/v3/search/"})"};
  std::vector<std::size_t> matches;
  // All terms must hold. "word:" is a case-insensitive substring of the name, "user:" equals the
  // owner, and "repo:" equals owner/name, both ignoring case. Other terms are ignored, so a query
  // without known terms matches every repository.
  const auto terms = d::search_terms(d::parameter(request, "q", ""));
  for (std::size_t i = 0; i < github_repositories.size(); ++i) {
    const GithubRepo& repo = github_repositories[i];
    bool match = true;
    for (const std::string& term : terms) {
      if (term.starts_with("word:")) {
        match = match && d::contains_nocase(repo.name, term.substr(5));
      } else if (term.starts_with("user:")) {
        match = match && d::lower(repo.owner) == d::lower(term.substr(5));
      } else if (term.starts_with("repo:")) {
        match = match && d::lower(repo.owner + "/" + repo.name) == d::lower(term.substr(5));
      }
    }
    if (match) matches.push_back(i);
  }
  boost::json::array items;
  // Pages are sliced over the matches, while the ids come from the repositories' original
  // positions.
  for (std::size_t k = (page - 1) * per_page; k < std::min(matches.size(), page * per_page); ++k) {
    boost::json::object item = github_item(origin(), github_repositories[matches[k]], matches[k] + 1);
    item["score"] = 1.0;
    items.push_back(std::move(item));
  }
  // A total set by github_reported_total replaces the match count, so the reported total can
  // differ from the items that can be fetched.
  boost::json::object body{{"total_count", github_total.value_or(matches.size())},
                           {"incomplete_results", false},
                           {"items", std::move(items)}};
  HeaderList headers = github_rate_headers(true, requests.size());
  headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return {200, std::move(headers), boost::json::serialize(body)};
}

ForgeAnswer FakeForge::State::gitlab_projects_answer(const ForgeRequest& request) const {
  namespace d = fake_forge_detail;
  // An empty configured token rejects every request, as on the GitHub side.
  if (request.header("private-token") != gitlab_token || gitlab_token.empty())
    return {401, {{"Content-Type", "application/json"}}, R"({"message":"401 Unauthorized"})"};
  // Default is 20 per page. An empty search matches every project; otherwise it is a
  // case-insensitive substring of path_with_namespace.
  const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "20"));
  const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
  const std::string search = d::parameter(request, "search", "");
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < gitlab_projects.size(); ++i)
    if (search.empty() || d::contains_nocase(gitlab_projects[i].path_with_namespace, search)) matches.push_back(i);
  const std::size_t pages = std::max<std::size_t>(1, (matches.size() + per_page - 1) / per_page);
  boost::json::array items;
  for (std::size_t k = (page - 1) * per_page; k < std::min(matches.size(), page * per_page); ++k) {
    const GitlabProject& project = gitlab_projects[matches[k]];
    const std::string& full = project.path_with_namespace;
    // Splits at the last slash. Example: "group/sub/proj" gives name "proj" and namespace
    // "group/sub"; with no slash the namespace is empty.
    const auto slash = full.rfind('/');
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    const std::string space = slash == std::string::npos ? "" : full.substr(0, slash);
    boost::json::object item{
        {"id", matches[k] + 100},
        {"name", name},
        {"path", name},
        {"path_with_namespace", full},
        {"name_with_namespace", full},
        {"namespace", boost::json::object{{"id", 9}, {"path", space}, {"kind", "group"}, {"full_path", space}}},
        {"http_url_to_repo", origin() + "/" + full + ".git"},
        {"web_url", origin() + "/" + full},
        {"last_activity_at", "2024-05-01T10:00:00.000Z"},
    };
    // visibility is included only when the project sets it.
    if (project.visibility) item["visibility"] = *project.visibility;
    items.push_back(std::move(item));
  }
  // On the last page X-Next-Page is sent empty, and on the first page X-Prev-Page is, rather than
  // being left out.
  const std::string next = page < pages ? std::to_string(page + 1) : "";
  HeaderList headers{
      {"Content-Type", "application/json"},
      {"X-Page", std::to_string(page)},
      {"X-Per-Page", std::to_string(per_page)},
      {"X-Total", std::to_string(matches.size())},
      {"X-Total-Pages", std::to_string(pages)},
      {"X-Next-Page", next},
      {"X-Prev-Page", page > 1 ? std::to_string(page - 1) : ""},
      {"RateLimit-Limit", "2000"},
      {"RateLimit-Remaining", "1999"},
  };
  return {200, std::move(headers), boost::json::serialize(items)};
}


// No TLS context is set here, unlike the Tls constructor.
FakeForge::FakeForge() : state_(std::make_shared<State>()) { state_->start(); }

// Writes the generated CA to ca.pem in a scratch directory for clients to trust, and loads the
// server chain and key from memory. All of this happens before start.
FakeForge::FakeForge(Tls tls) : state_(std::make_shared<State>()) {
  namespace d = fake_forge_detail;
  const d::TestPki pki = d::make_pki(tls.names);
  state_->scratch.emplace();
  state_->ca_file = (state_->scratch->path() / "ca.pem").string();
  std::ofstream(state_->ca_file, std::ios::binary) << pki.ca_pem;
  state_->tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  state_->tls->use_certificate_chain(boost::asio::buffer(pki.server_cert_pem));
  state_->tls->use_private_key(boost::asio::buffer(pki.server_key_pem), boost::asio::ssl::context::pem);
  state_->start();
}

// Stops the context and joins its thread before State's members go away.
FakeForge::~FakeForge() {
  state_->io.stop();
  state_->thread.join();
}

std::string FakeForge::origin() const { return state_->origin(); }

unsigned short FakeForge::port() const { return state_->port; }

std::string FakeForge::ca_file() const { return state_->ca_file; }

std::string FakeForge::connect_to(std::string_view name) const {
  return fmt::format("{}:443:127.0.0.1:{}", name, state_->port);
}

// Replaces both token and repositories under the mutex; requests after this see the new account.
void FakeForge::github_account(std::string token, std::vector<GithubRepo> repositories) {
  std::lock_guard lock(state_->mutex);
  state_->github_token = std::move(token);
  state_->github_repositories = std::move(repositories);
}

void FakeForge::github_reported_total(std::uint64_t total) {
  std::lock_guard lock(state_->mutex);
  state_->github_total = total;
}

void FakeForge::gitlab_account(std::string token, std::vector<GitlabProject> projects) {
  std::lock_guard lock(state_->mutex);
  state_->gitlab_token = std::move(token);
  state_->gitlab_projects = std::move(projects);
}

// Queued answers are used in order, one per request, ahead of routes and the built-in answers.
void FakeForge::answer_next(ForgeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

// A route needs a handler or at least one answer; its use counter starts at 0.
void FakeForge::route(ForgeRoute route) {
  if (!route.handler && route.answers.empty()) throw std::invalid_argument("a fake forge route needs an answer");
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back({std::move(route), 0});
}

void FakeForge::clear_routes() {
  std::lock_guard lock(state_->mutex);
  state_->routes.clear();
}

// Each route passes through route(), so an invalid one throws after the routes before it were
// added.
void FakeForge::scenario(std::string_view json_text) {
  for (auto& route : fake_forge_detail::read_scenario(json_text)) this->route(std::move(route));
}

std::vector<ForgeRequest> FakeForge::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// This also resets the count that the GitHub rate headers report as used.
void FakeForge::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

std::size_t FakeForge::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Only one observer is kept; a new one replaces the last.
void FakeForge::on_request(std::function<void(const ForgeRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

// Binds a raw socket to loopback port 0, reads the assigned port with getsockname, then closes it,
// so nothing listens there. The port comes back from network byte order.
unsigned short FakeForge::closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(s);
  return ntohs(address.sin_port);
}

}  // namespace test_support
