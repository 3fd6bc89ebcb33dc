// Linking pull requests to a thread and removing them, through the router.

#include "commands/chat/pull_requests.hpp"

#include "agent/model/uploads.hpp"
#include "commands/chat/extras_fixture.hpp"

namespace commands {
namespace commands_chat_pull_requests_test {
namespace {

// ---- Pull-request links --------------------------------------------------------------------------

object pull_request(std::uint64_t number, std::string url, std::string title, std::string head = "feature") {
  // Builds the JSON form of one open pull request on base "main". Passing "" as head lets a case
  // leave the head branch empty.
  return {{"number", number}, {"title", std::move(title)}, {"url", std::move(url)},   {"state", "open"},
          {"headBranch", std::move(head)}, {"baseBranch", "main"}};
}

// Before each test the repository is open and thread t1 exists, so add and remove aim at t1 by
// default.
class ChatPullRequests : public ChatExtras {
 protected:
  void SetUp() override {
    open_repository(repo());
    create_thread(repo(), "t1");
  }
  // The whole list goes in one call, and the answer is the thread's row.
  shell::Answer add(array pull_requests, const std::string& thread = "t1") {
    return call("add_agent_thread_pull_requests",
                {{"path", repo().string()}, {"threadId", thread}, {"pullRequests", std::move(pull_requests)}});
  }
  // A link is named by both its url and its number.
  shell::Answer remove(std::string url, std::uint64_t number, const std::string& thread = "t1") {
    return call("remove_agent_thread_pull_request",
                {{"path", repo().string()}, {"threadId", thread}, {"url", std::move(url)}, {"number", number}});
  }
  // The links of an answered row as (url, snapshot title) pairs.
  static std::vector<std::pair<std::string, std::string>> links(const shell::Answer& answer) {
    std::vector<std::pair<std::string, std::string>> out;
    const object row = object_of(answer);
    // A row with no "pullRequests" key gives an empty list rather than a lookup failure.
    if (!row.contains("pullRequests")) return out;
    for (const auto& link : row.at("pullRequests").as_array()) {
      const auto& snapshot = link.at("snapshot");
      // A null snapshot gives an empty title.
      out.emplace_back(link.at("url").as_string(), snapshot.is_null() ? "" : snapshot.at("title").as_string());
    }
    return out;
  }
};

TEST_F(ChatPullRequests, LinksAreAddedInOrderOnceEachAndRefreshed) {
  auto both = add({pull_request(7, "https://github.com/acme/app/pull/7", "Fix the build"),
                   pull_request(12, "https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs")});
  ASSERT_TRUE(both) << error_of(both);
  using Links = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(links(both), (Links{{"https://github.com/acme/app/pull/7", "Fix the build"},
                                {"https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs"}}));
  // The answer is the thread's stored row as it is after the change.
  EXPECT_EQ(object_of(both), row("t1"));

  // The same request in other letter case adds no second link; its snapshot is refreshed.
  auto again = add({pull_request(7, "https://GitHub.com/Acme/App/pull/7", "Fix the build for good")});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(links(again), (Links{{"https://github.com/acme/app/pull/7", "Fix the build for good"},
                                 {"https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs"}}));

  // Removing needs the url exactly as linked and the number.
  for (const auto& [url, number] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"https://GitHub.com/Acme/App/pull/7", 7}, {"https://github.com/acme/app/pull/7", 8}, {"https://github.com/acme/app/pull/99", 99}}) {
    SCOPED_TRACE(url);
    auto unchanged = remove(url, number);
    ASSERT_TRUE(unchanged) << error_of(unchanged);
    EXPECT_EQ(links(unchanged).size(), 2u);
  }
  auto removed = remove("https://github.com/acme/app/pull/7", 7);
  ASSERT_TRUE(removed) << error_of(removed);
  EXPECT_EQ(links(removed), (Links{{"https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs"}}));
}

// Each case pairs a valid request with an invalid one, or has one invalid alone. The whole call is
// refused with the given text, and the thread keeps no links.
TEST_F(ChatPullRequests, OneInvalidElementLinksNothing) {
  const object valid = pull_request(7, "https://github.com/acme/app/pull/7", "Fix");
  object agent_without_head = pull_request(8, "https://github.com/acme/app/pull/8", "By the agent", "");
  // A request marked with source "agent" is checked without needing a head branch, as shown at the
  // end of this test.
  agent_without_head["source"] = "agent";
  struct Case {
    std::string name;
    array list;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "No pull request to link."},
      {"number differs from the url", {valid, pull_request(13, "https://github.com/acme/app/pull/12", "Off by one")},
       "The pull request link is not valid."},
      {"empty title", {valid, pull_request(9, "https://github.com/acme/app/pull/9", "")},
       "The pull request link is not valid."},
      {"no head branch", {valid, pull_request(9, "https://github.com/acme/app/pull/9", "Headless", "")},
       "The pull request link is not valid."},
      {"an issue", {valid, pull_request(9, "https://github.com/acme/app/issues/9", "Issue")},
       "The pull request link is not valid."},
      {"a script", {pull_request(9, "javascript:alert('/pull/9')", "Script")}, "The pull request link is not valid."},
      {"a file", {pull_request(9, "file:///acme/app/pull/9", "File")}, "The pull request link is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(add(c.list)), c.error);
    // Either no "pullRequests" key or an empty array counts as nothing linked.
    EXPECT_FALSE(row("t1").contains("pullRequests") && !row("t1").at("pullRequests").as_array().empty())
        << "nothing was linked: " << boost::json::serialize(row("t1"));
  }
  // The agent's own links need no head branch.
  auto agents = add({agent_without_head});
  ASSERT_TRUE(agents) << error_of(agents);
  EXPECT_EQ(links(agents).size(), 1u);
}

TEST_F(ChatPullRequests, OnlyThreadsOfThisOpenProject) {
  const fs::path other = git_test::repo_with_commit(folder() / "other");
  open_repository(other);
  create_thread(other, "elsewhere");
  // The thread belongs to the other repository while the path names repo(), so adding and removing
  // are both refused.
  EXPECT_EQ(error_of(add({pull_request(7, "https://github.com/acme/app/pull/7", "Fix")}, "elsewhere")),
            "The chat does not belong to this open project.");
  EXPECT_EQ(error_of(remove("https://github.com/acme/app/pull/7", 7, "elsewhere")),
            "The chat does not belong to this open project.");
  EXPECT_FALSE(row("elsewhere").contains("pullRequests") && !row("elsewhere").at("pullRequests").as_array().empty());

  // The remote routing's caller reaches the same body.
  agent::model::ThreadPullRequest fix;
  fix.number = 7;
  fix.title = "Fix";
  fix.url = "https://github.com/acme/app/pull/7";
  fix.head_branch = "feature";
  fix.base_branch = "main";
  // The command's function is called directly with Caller::Remote. It returns the thread with its
  // optional pull_requests list holding the one link.
  auto remote = run(add_agent_thread_pull_requests(core(), repo().string(), "t1", {fix}, Caller::Remote));
  ASSERT_TRUE(remote) << remote.error();
  ASSERT_TRUE(remote->pull_requests);
  EXPECT_EQ(remote->pull_requests->size(), 1u);
}

// Each entry names a command, its arguments and the argument expected to be refused: a request
// without title or branches, a state of "reopened", and a negative number.
TEST_F(ChatExtras, MalformedArgumentsAreRefusedBeforeAnythingIsDone) {
  open_repository(repo());
  create_thread(repo(), "t1");
  const std::string path = repo().string();
  expect_refused({
      {"add_agent_thread_pull_requests",
       {{"path", path}, {"threadId", "t1"}, {"pullRequests", array{object{{"number", 7}, {"url", "https://github.com/a/b/pull/7"}}}}},
       "pullRequests"},
      {"add_agent_thread_pull_requests",
       {{"path", path}, {"threadId", "t1"}, {"pullRequests", array{[] {
          auto pr = pull_request(7, "https://github.com/a/b/pull/7", "x");
          pr["state"] = "reopened";
          return pr;
        }()}}},
       "pullRequests"},
      {"remove_agent_thread_pull_request",
       {{"path", path}, {"threadId", "t1"}, {"url", "https://github.com/a/b/pull/7"}, {"number", -1}}, "number"},
  });
}

}  // namespace
}  // namespace commands_chat_pull_requests_test
}  // namespace commands
