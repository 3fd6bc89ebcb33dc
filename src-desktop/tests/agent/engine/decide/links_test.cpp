/*
 * Tests the pull-request link decisions (link, unlink and sync) by running each decide function
 * through decide_and_fold on a projection from empty_projection, so accepted events are applied
 * and later calls see them. Link appends a key and a trimmed title in one metadata event and
 * refuses invalid input, duplicates and links beyond 32. Unlink removes a key and drops the list
 * once it is empty. Sync stores a trimmed snapshot for a linked key and keeps closing times from
 * the first time they are seen.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/decide/links.hpp"
#include "agent/engine/projection/decision_test_support.hpp"

namespace agent_engine_decide_links_test {

namespace {

using namespace projection_test;
using ::model::PullRequestState;
namespace decide = agent::engine::decide;
namespace command = agent::engine::contract::command;

// The decision time for every link, and for sync unless a call passes another.
const DateTimeUtc now = at(100);

// A manual link in one repository; the url follows the number.
command::PullRequestLink link_command(std::uint64_t number = 7) {
  return command::PullRequestLink{
      .command_id = "cmd-1",
      .thread_id = "t1",
      .host = "github.com",
      .repository = "acme/tool",
      .number = number,
      .url = "https://github.com/acme/tool/pull/" + std::to_string(number),
      .source = ThreadPullRequestLinkSource::manual,
      .title = std::nullopt,
  };
}

command::PullRequestLinkSync sync_command(ThreadPullRequestSnapshot snapshot,
                                          std::optional<ThreadPullRequestStack> stack = std::nullopt) {
  return command::PullRequestLinkSync{.command_id = "cmd-1",
                                      .thread_id = "t1",
                                      .host = "github.com",
                                      .repository = "acme/tool",
                                      .number = 7,
                                      .snapshot = std::move(snapshot),
                                      .stack = std::move(stack)};
}

// The padded title shows trimming; no closing times are given.
ThreadPullRequestSnapshot snapshot(PullRequestState state, DateTimeUtc synced_at) {
  return ThreadPullRequestSnapshot{.state = state,
                                   .title = "  Add the tool  ",
                                   .head_branch = "feature",
                                   .base_branch = "main",
                                   .is_draft = false,
                                   .updated_at = std::nullopt,
                                   .synced_at = synced_at,
                                   .closed_at = std::nullopt,
                                   .merged_at = std::nullopt};
}

// decide_and_fold folds accepted events into p, so successive calls accumulate.
auto link = [](ThreadProjection& p, const command::PullRequestLink& c) {
  return decide_and_fold(p, c, decide::decide_pull_request_link, now);
};
auto sync = [](ThreadProjection& p, const command::PullRequestLinkSync& c, DateTimeUtc when = now) {
  return decide_and_fold(p, c, decide::decide_pull_request_sync, when);
};

TEST(PullRequestLink, AppendsTheLinkInOneMetadataEvent) {
  ThreadProjection p = empty_projection();
  auto c = link_command();
  c.title = "  Add the tool ";
  c.source = ThreadPullRequestLinkSource::agent;
  const auto decision = link(p, c);
  ASSERT_TRUE(decision) << decision.error();
  ASSERT_EQ(decision->events.size(), 1u);
  const DomainEvent& e = decision->events[0];
  EXPECT_EQ(e.body.type(), Type::thread_metadata_updated);
  // Event ids follow the command id and the index, as for the thread commands.
  EXPECT_EQ(e.id, "event:command:cmd-1:0");
  EXPECT_FALSE(e.run_id);
  EXPECT_FALSE(e.provider_instance_id);
  EXPECT_TRUE(decision->effects.empty());

  const AppThread& thread = e.body.payload<Type::thread_metadata_updated>();
  EXPECT_EQ(thread.updated_at, now);
  ASSERT_TRUE(thread.pull_requests);
  ASSERT_EQ(thread.pull_requests->size(), 1u);
  const ThreadPullRequestLink& stored = thread.pull_requests->front();
  EXPECT_EQ(stored.key, (ThreadPullRequestKey{.host = "github.com", .repository = "acme/tool", .number = 7}));
  EXPECT_EQ(stored.url, c.url);
  EXPECT_EQ(stored.title, "Add the tool");
  EXPECT_EQ(stored.source, ThreadPullRequestLinkSource::agent);
  EXPECT_EQ(stored.linked_at, now);
  EXPECT_FALSE(stored.snapshot);
  EXPECT_FALSE(stored.stack);

  // A title of spaces only is stored as absent.
  auto blank = link_command(8);
  blank.title = "   ";
  ASSERT_TRUE(link(p, blank));
  EXPECT_FALSE(p.thread.pull_requests->back().title);
}

TEST(PullRequestLink, RefusesInvalidLinks) {
  struct Case {
    const char* name;
    void (*change)(command::PullRequestLink&);
  };
  // Every case gets the same refusal: a zero number, a blank host or repository, a url without an
  // http or https scheme, or a title over 1000 characters.
  const Case cases[] = {
      {"number 0", [](command::PullRequestLink& c) { c.number = 0; }},
      {"blank host", [](command::PullRequestLink& c) { c.host = " \t"; }},
      {"blank repository", [](command::PullRequestLink& c) { c.repository = ""; }},
      {"other scheme", [](command::PullRequestLink& c) { c.url = "ftp://github.com/acme/tool/pull/7"; }},
      {"no scheme", [](command::PullRequestLink& c) { c.url = "github.com/acme/tool/pull/7"; }},
      {"title of 1001 characters", [](command::PullRequestLink& c) { c.title = std::string(1001, 'x'); }},
  };
  for (const auto& tc : cases) {
    ThreadProjection p = empty_projection();
    auto c = link_command();
    tc.change(c);
    const auto decision = link(p, c);
    ASSERT_FALSE(decision) << tc.name;
    EXPECT_EQ(decision.error(), "The pull request link is not valid.") << tc.name;
  }

  // Characters, not bytes: 1000 two-byte characters pass.
  ThreadProjection p = empty_projection();
  auto c = link_command();
  std::string title;
  // 1000 copies of a two-byte sequence are 2000 bytes but 1000 characters, exactly the limit; an
  // http url on another host is also accepted.
  for (int i = 0; i < 1000; ++i) title += "\xC3\xA9";
  c.title = title;
  c.url = "http://forge.example/acme/tool/7";
  EXPECT_TRUE(link(p, c));
}

TEST(PullRequestLink, DuplicatesAndTheLimit) {
  ThreadProjection p = empty_projection();
  ASSERT_TRUE(link(p, link_command(1)));
  auto same = link_command(1);
  // The host differs only in letter case and still counts as the same link.
  same.host = "GitHub.com";
  EXPECT_EQ(link(p, same).error(), "Nothing to change.");

  // Numbers 2 to 32 fill the list to 32 and the 33rd is refused; unlinking number 5 frees a slot,
  // and 33 is then appended at the end.
  for (std::uint64_t n = 2; n <= 32; ++n) ASSERT_TRUE(link(p, link_command(n))) << n;
  EXPECT_EQ(p.thread.pull_requests->size(), 32u);
  EXPECT_EQ(link(p, link_command(33)).error(), "A chat lists at most 32 pull requests.");

  const command::PullRequestUnlink unlink{
      .command_id = "cmd-2", .thread_id = "t1", .host = "github.com", .repository = "acme/tool", .number = 5};
  ASSERT_TRUE(decide_and_fold(p, unlink, decide::decide_pull_request_unlink, now));
  EXPECT_TRUE(link(p, link_command(33)));
  EXPECT_EQ(p.thread.pull_requests->back().key.number, 33u);
}

TEST(PullRequestUnlink, LastLinkLeavesNoList) {
  ThreadProjection p = empty_projection();
  ASSERT_TRUE(link(p, link_command(1)));
  command::PullRequestUnlink unlink{
      .command_id = "cmd-2", .thread_id = "t1", .host = "github.com", .repository = "acme/tool", .number = 2};
  // Unlinking a key that is not listed changes nothing.
  EXPECT_EQ(decide_and_fold(p, unlink, decide::decide_pull_request_unlink, now).error(), "Nothing to change.");

  unlink.number = 1;
  const auto decision = decide_and_fold(p, unlink, decide::decide_pull_request_unlink, now);
  ASSERT_TRUE(decision);
  // Removing the last link leaves pull_requests absent rather than empty.
  EXPECT_FALSE(decision->events[0].body.payload<Type::thread_metadata_updated>().pull_requests);
  EXPECT_FALSE(p.thread.pull_requests);
}

TEST(PullRequestSync, StoresTheSnapshotAndRefusesRepeats) {
  ThreadProjection p = empty_projection();
  // Syncing a pull request that is not linked is refused.
  EXPECT_EQ(sync(p, sync_command(snapshot(PullRequestState::open, at(50)))).error(),
            "This pull request is not linked.");
  ASSERT_TRUE(link(p, link_command(7)));

  // Snapshots are validated like links: a title over 1000 characters or a blank head branch is
  // refused.
  auto bad_title = snapshot(PullRequestState::open, at(50));
  bad_title.title = std::string(1001, 'x');
  EXPECT_EQ(sync(p, sync_command(bad_title)).error(), "The pull request link is not valid.");
  auto bad_branch = snapshot(PullRequestState::open, at(50));
  bad_branch.head_branch = " ";
  EXPECT_EQ(sync(p, sync_command(bad_branch)).error(), "The pull request link is not valid.");

  // An open pull request never keeps closing times given with it.
  auto open = snapshot(PullRequestState::open, at(50));
  open.closed_at = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(sync(p, sync_command(open)));
  const ThreadPullRequestLink& stored = p.thread.pull_requests->front();
  ASSERT_TRUE(stored.snapshot);
  EXPECT_EQ(stored.snapshot->title, "Add the tool");
  EXPECT_FALSE(stored.snapshot->closed_at);
  // An accepted sync moves the thread's updated_at to the decision time.
  EXPECT_EQ(p.thread.updated_at, now);

  // The same snapshot synced later changes nothing; a new stack alone does.
  EXPECT_EQ(sync(p, sync_command(snapshot(PullRequestState::open, at(60)))).error(), "Nothing to change.");
  ThreadPullRequestStack stack{.kind = "graphite", .id = "s1", .number = 7, .url = "https://x", .base = "main",
                               .layers = {}};
  ASSERT_TRUE(sync(p, sync_command(snapshot(PullRequestState::open, at(60)), stack)));
  EXPECT_EQ(p.thread.pull_requests->front().stack, stack);
  EXPECT_EQ(p.thread.pull_requests->front().snapshot->synced_at, at(60));
}

TEST(PullRequestSync, FirstSeenClosingTimesAreKept) {
  ThreadProjection p = empty_projection();
  ASSERT_TRUE(link(p, link_command(7)));

  // Merged with no merged_at given: the decision time at(55) is stored, not synced_at at(50).
  ASSERT_TRUE(sync(p, sync_command(snapshot(PullRequestState::merged, at(50))), at(55)));
  const auto merged_at = [&] { return p.thread.pull_requests->front().snapshot->merged_at; };
  EXPECT_EQ(merged_at(), at(55).format());
  EXPECT_FALSE(p.thread.pull_requests->front().snapshot->closed_at);

  auto later = snapshot(PullRequestState::merged, at(70));
  // A later merged snapshot with its own merged_at and a new title still keeps the first-seen
  // at(55).
  later.merged_at = "2030-05-05T00:00:00Z";
  later.title = "Renamed";
  ASSERT_TRUE(sync(p, sync_command(later), at(75)));
  EXPECT_EQ(merged_at(), at(55).format());

  // Closed for the first time: the forge's time is taken when it gives one.
  auto closed = snapshot(PullRequestState::closed, at(80));
  closed.closed_at = "2030-06-06T00:00:00Z";
  ASSERT_TRUE(sync(p, sync_command(closed)));
  EXPECT_EQ(p.thread.pull_requests->front().snapshot->closed_at, "2030-06-06T00:00:00Z");
  // Once the pull request is closed, merged_at is no longer kept.
  EXPECT_FALSE(merged_at());
}

}  // namespace

}  // namespace agent_engine_decide_links_test
