// A thread's pull-request links through a real engine on a real SQLite file: adding (link, then
// snapshot), listing, removing, and the links server's keeper before and after the engine closes.

#include "agent/engine/links/links.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine_fixture.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "storage/test_support.hpp"

namespace agent_engine_links_links_test {

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace links = agent::engine::links;
using agent::engine::policy::Caller;
using agent::model::ThreadPullRequest;
using agent::model::ThreadPullRequestSource;
using ::model::PullRequestState;
using contract::ThreadPullRequestLinkSource;

// Builds a user-sourced pull request on base branch main; when no url is given it derives one for
// repository o/r on GitHub ending in the number, so pull(7, "Fix") points at request 7. An empty
// head branch is what makes the engine refuse a snapshot, as NeedsAHeadBranch shows.
ThreadPullRequest pull(std::uint64_t number, std::string title, std::string head_branch = "feature",
                       std::string url = {}) {
  ThreadPullRequest pr;
  pr.number = number;
  pr.title = std::move(title);
  // Tests pass their own url only to vary the letter case, add a suffix, or give an address that
  // is not a pull request.
  pr.url = url.empty() ? "https://github.com/o/r/pull/" + std::to_string(number) : std::move(url);
  pr.head_branch = std::move(head_branch);
  pr.base_branch = "main";
  pr.source = ThreadPullRequestSource::user;
  return pr;
}

// Every test starts with thread t1 created through the engine; the thread "nope" is never created,
// so it stays unknown.
class ThreadLinksTest : public engine_test::EngineFixture {
 protected:
  ThreadLinksTest() {
    auto created = send(decide_test::create("t1"));
    EXPECT_TRUE(created.has_value()) << created.error().message();
  }

  // Both wrappers act as the window caller and default to t1, so their errors are the ones a
  // window would see.
  std::expected<void, std::string> add(std::vector<ThreadPullRequest> pulls, std::string thread = "t1") {
    return run(links::add(*engine_, std::move(thread), std::move(pulls), Caller::Window));
  }
  std::expected<void, std::string> remove(std::string url, std::uint64_t number, std::string thread = "t1") {
    return run(links::remove(*engine_, std::move(thread), std::move(url), number, Caller::Window));
  }
  // stored gives the raw links, listed gives the view mapped to ThreadPullRequest; on failure each
  // records the error and returns an empty list, so a later size check fails instead of the test
  // crashing.
  std::vector<contract::ThreadPullRequestLink> stored() {
    auto found = run(links::links_of(*engine_, "t1"));
    EXPECT_TRUE(found.has_value()) << found.error();
    return found.value_or(std::vector<contract::ThreadPullRequestLink>{});
  }
  std::vector<ThreadPullRequest> listed() {
    auto list = run(links::list(*engine_, "t1"));
    EXPECT_TRUE(list.has_value()) << list.error();
    return list.value_or(std::vector<ThreadPullRequest>{});
  }

  // Counting rows in engine_events shows whether an add or remove wrote anything at all.
  std::int64_t events() { return count("SELECT COUNT(*) FROM engine_events"); }
};

// The key keeps host, owner/repo and number in lower case, so a url in other letter case with a
// trailing path names the same link; the first url stored is kept while the snapshot takes the new
// title and state.
TEST_F(ThreadLinksTest, SamePullRequestIsLinkedOnceAndOnlyItsSnapshotRefreshed) {
  ASSERT_TRUE(add({pull(7, "Fix the build", "fix-build")}).has_value());
  auto saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].key, (contract::ThreadPullRequestKey{"github.com", "o/r", 7}));
  EXPECT_EQ(saved[0].url, "https://github.com/o/r/pull/7");
  EXPECT_EQ(saved[0].source, ThreadPullRequestLinkSource::manual);
  // The link's own title stays empty here because the snapshot carries it.
  EXPECT_FALSE(saved[0].title) << "with a head branch the snapshot carries the title";
  ASSERT_TRUE(saved[0].snapshot);
  EXPECT_EQ(saved[0].snapshot->title, "Fix the build");
  EXPECT_EQ(saved[0].snapshot->head_branch, "fix-build");
  // Taken after the first add, so the later checks count only what the refresh and the repeat
  // write.
  const auto after_first = events();

  // The same request written in another letter case and with a suffix: refreshed, not linked again.
  auto merged = pull(7, "Fix the build for good", "fix-build", "https://GitHub.com/O/R/pull/7/files");
  merged.state = PullRequestState::merged;
  ASSERT_TRUE(add({merged}).has_value());
  saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].url, "https://github.com/o/r/pull/7");
  ASSERT_TRUE(saved[0].snapshot);
  EXPECT_EQ(saved[0].snapshot->state, PullRequestState::merged);
  EXPECT_EQ(saved[0].snapshot->title, "Fix the build for good");
  EXPECT_TRUE(saved[0].snapshot->merged_at);
  // A refresh writes exactly one event.
  EXPECT_EQ(events(), after_first + 1);

  // Nothing new: the refused sync is dropped silently.
  ASSERT_TRUE(add({merged}).has_value());
  EXPECT_EQ(events(), after_first + 1);
  EXPECT_EQ(stored().size(), 1u);

  const auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Fix the build for good");
  EXPECT_EQ(list[0].state, PullRequestState::merged);
  EXPECT_EQ(list[0].head_branch, "fix-build");
  EXPECT_EQ(list[0].base_branch, "main");
  EXPECT_EQ(list[0].source, ThreadPullRequestSource::user);
  // The listed time is the stored linked_at in milliseconds.
  EXPECT_EQ(list[0].linked_at_ms, saved[0].linked_at.as_ms());
}

// Without a head branch no snapshot is stored, so the link keeps its own title and the list falls
// back to defaults: open, not draft, empty branches, and "#number" when no title is kept.
TEST_F(ThreadLinksTest, PullRequestsWithoutSnapshotAreListedByTheirTitleOrNumber) {
  auto sketch = pull(12, "Sketch of the API", "");
  sketch.state = PullRequestState::closed;
  sketch.draft = true;
  sketch.source = ThreadPullRequestSource::agent;
  // A title of spaces only counts as no title, so it is stored empty.
  auto untitled = pull(13, "   ", "");
  // A head branch but no title: the link carries no title and the engine refuses the snapshot.
  auto nameless = pull(14, "", "wip");
  ASSERT_TRUE(add({sketch, untitled, nameless}).has_value());

  const auto saved = stored();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].title, std::optional<std::string>("Sketch of the API"));
  EXPECT_EQ(saved[0].source, ThreadPullRequestLinkSource::agent);
  for (const auto& link : saved) EXPECT_FALSE(link.snapshot) << link.key.number;
  EXPECT_FALSE(saved[1].title);
  EXPECT_FALSE(saved[2].title);

  const auto list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "Sketch of the API");
  EXPECT_EQ(list[0].source, ThreadPullRequestSource::agent);
  // No title and no snapshot: the list shows the number after a hash sign, here "#13".
  EXPECT_EQ(list[1].title, "#13");
  EXPECT_EQ(list[2].title, "#14");
  for (const auto& pr : list) {
    EXPECT_EQ(pr.state, PullRequestState::open) << pr.number;
    EXPECT_FALSE(pr.draft) << pr.number;
    EXPECT_EQ(pr.head_branch, "") << pr.number;
    EXPECT_EQ(pr.base_branch, "") << pr.number;
    EXPECT_GT(pr.linked_at_ms.value_or(0), 0u) << pr.number;
  }
}

// The urls are checked before anything is written: one address that is not a pull request refuses
// the whole list, and no event is written for the two good ones.
TEST_F(ThreadLinksTest, AListWithOneBadUrlLinksNone) {
  const auto before = events();
  auto added = add({pull(1, "One"), pull(2, "Two", "feature", "https://example.com/docs/page"), pull(3, "Three")});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "The pull request link is not valid.");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(events(), before);

  // An empty list is refused with its own message.
  auto empty = add({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "No pull request to link.");
}

// The 33 links go in one by one: the first 32 are written, the 33rd is refused by the limit of 32,
// and the add ends with that error without undoing the earlier ones.
TEST_F(ThreadLinksTest, AFailedDispatchEndsTheAddButKeepsWhatWasLinked) {
  std::vector<ThreadPullRequest> many;
  for (std::uint64_t n = 1; n <= 33; ++n) many.push_back(pull(n, "Step " + std::to_string(n), ""));
  auto added = add(many);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "A chat lists at most 32 pull requests.");
  const auto saved = stored();
  ASSERT_EQ(saved.size(), 32u);
  // The last stored link is number 32, so the links keep the order of the list given.
  EXPECT_EQ(saved.back().key.number, 32u);
}

// Unlike add, remove compares the stored url string and the number exactly; a call that matches
// nothing still succeeds and writes no event.
TEST_F(ThreadLinksTest, RemoveTakesOnlyTheExactUrlAndNumber) {
  ASSERT_TRUE(add({pull(7, "Seven"), pull(8, "Eight")}).has_value());
  const auto before = events();

  // Not linked: the wrong number for the url, another letter case, an unknown url.
  EXPECT_TRUE(remove("https://github.com/o/r/pull/7", 8).has_value());
  // Upper-case owner and repo miss here, although add would have taken them as the same request.
  EXPECT_TRUE(remove("https://github.com/O/R/pull/7", 7).has_value());
  EXPECT_TRUE(remove("https://github.com/o/r/pull/9", 9).has_value());
  EXPECT_EQ(events(), before);
  EXPECT_EQ(stored().size(), 2u);

  ASSERT_TRUE(remove("https://github.com/o/r/pull/7", 7).has_value());
  auto saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].key.number, 8u);

  ASSERT_TRUE(remove("https://github.com/o/r/pull/8", 8).has_value());
  EXPECT_TRUE(stored().empty());
}

// List, add and remove all answer the same error for a thread that was never created.
TEST_F(ThreadLinksTest, AThreadWithoutRecordIsUnknown) {
  auto list = run(links::list(*engine_, "nope"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "Unknown thread.");

  auto added = add({pull(1, "One")}, "nope");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "Unknown thread.");

  auto removed = remove("https://github.com/o/r/pull/1", 1, "nope");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Unknown thread.");
}

// The keeper serves the links interface through the engine: add answers the whole list after the
// change, and once the fixture drops its engine handle every call answers that the engine is
// closed.
TEST_F(ThreadLinksTest, KeeperWorksWhileTheEngineLivesAndAnswersClosedAfter) {
  ASSERT_TRUE(add({pull(5, "Five")}).has_value());
  // Held through the agent::links::ThreadLinks interface, so the calls below go through that
  // interface.
  std::shared_ptr<agent::links::ThreadLinks> keeper = std::make_shared<links::Keeper>(*engine_);

  auto added = run(keeper->add("t1", {pull(6, "Six", "six")}));
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(added->size(), 2u) << "the whole list is answered";
  EXPECT_EQ((*added)[0].number, 5u);
  EXPECT_EQ((*added)[1].title, "Six");

  auto list = run(keeper->listed("t1"));
  ASSERT_TRUE(list.has_value()) << list.error();
  // Listing answers the same list that the add returned.
  EXPECT_EQ(*list, *added);

  ASSERT_TRUE(run(keeper->remove("t1", "https://github.com/o/r/pull/5", 5)).has_value());
  EXPECT_EQ(stored().size(), 1u);

  auto refused = run(keeper->add("t1", {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No pull request to link.");

  // Dropping the fixture's handle leaves the keeper without a live engine, which the three calls
  // below then report.
  engine_.reset();
  const std::string closed = "The chat engine is closed.";
  auto late_list = run(keeper->listed("t1"));
  ASSERT_FALSE(late_list.has_value());
  EXPECT_EQ(late_list.error(), closed);
  auto late_add = run(keeper->add("t1", {pull(9, "Nine")}));
  ASSERT_FALSE(late_add.has_value());
  EXPECT_EQ(late_add.error(), closed);
  auto late_remove = run(keeper->remove("t1", "https://github.com/o/r/pull/6", 6));
  ASSERT_FALSE(late_remove.has_value());
  EXPECT_EQ(late_remove.error(), closed);
}

// listed is a plain mapping: manual, stack and stack_dismissed all show as user, the other sources
// keep their own kind.
TEST(ThreadLinksListed, MapsSourcesAndFallsBackWithoutSnapshot) {
  struct Case {
    ThreadPullRequestLinkSource stored;
    ThreadPullRequestSource shown;
  };
  const std::vector<Case> cases = {
      {ThreadPullRequestLinkSource::manual, ThreadPullRequestSource::user},
      {ThreadPullRequestLinkSource::created, ThreadPullRequestSource::created},
      {ThreadPullRequestLinkSource::agent, ThreadPullRequestSource::agent},
      {ThreadPullRequestLinkSource::stack, ThreadPullRequestSource::user},
      {ThreadPullRequestLinkSource::stack_dismissed, ThreadPullRequestSource::user},
      {ThreadPullRequestLinkSource::branch, ThreadPullRequestSource::branch},
  };
  for (const Case& c : cases) {
    contract::ThreadPullRequestLink link;
    link.key = {"github.com", "o/r", 4};
    link.url = "https://github.com/o/r/pull/4";
    link.source = c.stored;
    link.title = "Own title";
    const auto shown = links::listed({link});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].source, c.shown) << static_cast<int>(c.stored);
    EXPECT_EQ(shown[0].title, "Own title");
    // A link whose linked_at was never set lists as 0.
    EXPECT_EQ(shown[0].linked_at_ms, 0u);
  }

  // With a snapshot, the snapshot's title, state, draft flag and branches replace the link's own.
  contract::ThreadPullRequestLink synced;
  synced.key = {"github.com", "o/r", 4};
  synced.title = "Old title";
  synced.snapshot = contract::ThreadPullRequestSnapshot{PullRequestState::closed, "New title", "head", "base", true};
  const auto shown = links::listed({synced});
  EXPECT_EQ(shown[0].title, "New title") << "the snapshot's title wins over the link's own";
  EXPECT_EQ(shown[0].state, PullRequestState::closed);
  EXPECT_TRUE(shown[0].draft);
  EXPECT_EQ(shown[0].head_branch, "head");
  EXPECT_EQ(shown[0].base_branch, "base");
}

// A snapshot is made only when the pull request has a head branch; the time given lands in it and
// the optional fields after the draft flag stay empty.
TEST(ThreadLinksSnapshot, NeedsAHeadBranch) {
  const auto now = decide_test::at(5);
  auto pr = pull(3, "Three", "topic");
  pr.draft = true;
  pr.state = PullRequestState::closed;
  const auto snap = links::snapshot(pr, now);
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (contract::ThreadPullRequestSnapshot{PullRequestState::closed, "Three", "topic", "main", true,
                                                         std::nullopt, now, std::nullopt, std::nullopt}));
  // The same request with an empty head branch yields no snapshot.
  EXPECT_FALSE(links::snapshot(pull(3, "Three", ""), now));
}

}  // namespace

}  // namespace agent_engine_links_links_test
