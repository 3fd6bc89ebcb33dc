// Pull-request links of a thread: their stored JSON form, the reader's refusals, and the
// case-insensitive matching of a link to a pull request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/pull_request_link.hpp"
#include "thread_test_support.hpp"

namespace agent_engine_contract_pull_request_link_test {

namespace {

using namespace agent::engine::contract;
using ::model::PullRequestState;
using thread_test::at;
using thread_test::without_position;

// Sets every optional member, including all four snapshot times and two stack layers. It also uses
// a hyphen-spelled source, so one record exercises every key the writer can emit.
ThreadPullRequestLink full_link() {
  ThreadPullRequestLink link;
  link.key = {"github.com", "Acme/Widgets", 42};
  link.url = "https://github.com/Acme/Widgets/pull/42";
  link.source = ThreadPullRequestLinkSource::stack_dismissed;
  link.linked_at = at("2024-06-30T12:00:00.123Z");
  link.snapshot = ThreadPullRequestSnapshot{
      PullRequestState::merged, "Add widgets", "feature/w", "main", true, "2024-06-29T10:00:00+02:00",
      at("2024-06-30T12:01:00.000Z"), "2024-06-30T11:00:00Z", "2024-06-30T11:00:01Z"};
  link.stack = ThreadPullRequestStack{"graphite", "stk-1", 7, "https://stack/7", "main",
                                      {{41, "feature/a", PullRequestState::open},
                                       {42, "feature/w", PullRequestState::closed}}};
  link.title = "Widgets";
  return link;
}

// Leaves snapshot, stack and title unset and uses number 0, showing that zero is a valid pull
// request number.
ThreadPullRequestLink bare_link() {
  ThreadPullRequestLink link;
  link.key = {"gitlab.example", "team/app", 0};
  link.url = "https://gitlab.example/team/app/-/merge_requests/0";
  link.source = ThreadPullRequestLinkSource::manual;
  link.linked_at = at("2024-01-02T03:04:05.006Z");
  return link;
}

// The exact text full_link() must write. Keys run host, repository, number, url, source, linkedAt,
// snapshot, stack, title, so the key members are written flat at the top level. The source
// stack_dismissed is spelled stack-dismissed.
constexpr std::string_view full_text =
    R"({"host":"github.com","repository":"Acme/Widgets","number":42,)"
    R"("url":"https://github.com/Acme/Widgets/pull/42","source":"stack-dismissed",)"
    R"("linkedAt":"2024-06-30T12:00:00.123Z",)"
    R"("snapshot":{"state":"merged","title":"Add widgets","headBranch":"feature/w","baseBranch":"main",)"
    R"("isDraft":true,"updatedAt":"2024-06-29T10:00:00+02:00","syncedAt":"2024-06-30T12:01:00.000Z",)"
    R"("closedAt":"2024-06-30T11:00:00Z","mergedAt":"2024-06-30T11:00:01Z"},)"
    R"("stack":{"kind":"graphite","id":"stk-1","number":7,"url":"https://stack/7","base":"main",)"
    R"("layers":[{"number":41,"headBranch":"feature/a","state":"open"},)"
    R"({"number":42,"headBranch":"feature/w","state":"closed"}]},)"
    R"("title":"Widgets"})";

// Absent snapshot and stack are written as null, while the absent title is left out entirely.
constexpr std::string_view bare_text =
    R"({"host":"gitlab.example","repository":"team/app","number":0,)"
    R"("url":"https://gitlab.example/team/app/-/merge_requests/0","source":"manual",)"
    R"("linkedAt":"2024-01-02T03:04:05.006Z","snapshot":null,"stack":null})";

// Comparing whole strings checks key order and the null-versus-omitted rule together.
TEST(PullRequestLinkJson, WritesEveryKeyInOrderAndLeavesOutAnAbsentTitle) {
  EXPECT_EQ(to_json(full_link()), full_text);
  EXPECT_EQ(to_json(bare_link()), bare_text);
}

// Both readers, text and parsed value, must rebuild a record equal to the one written.
TEST(PullRequestLinkJson, ReadsBackWhatItWrote) {
  for (const auto& link : {full_link(), bare_link()}) {
    const auto text = to_json(link);
    const auto back = read_pull_request_link(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, link);
    const auto from_value = read_pull_request_link_value(boost::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, link);
  }
}

// Beyond whole links, the snapshot and stack value writers must match the nested objects found in
// the full text.
TEST(PullRequestLinkJson, ValueFormHoldsTheSameMembersAsTheText) {
  for (const auto& link : {full_link(), bare_link()}) {
    EXPECT_EQ(to_json_value(link), boost::json::parse(to_json(link)));
  }
  EXPECT_EQ(to_json_value(*full_link().snapshot), boost::json::parse(full_text).at("snapshot"));
  EXPECT_EQ(to_json_value(*full_link().stack), boost::json::parse(full_text).at("stack"));
}

// Texts that read, and the text the record then writes.
TEST(PullRequestLinkJson, NormalisesWhatItAccepts) {
  // Each case pairs an accepted input with the exact text its record writes back.
  struct Case {
    std::string_view name;
    std::string input;
    std::string written;
  };
  // These fragments assemble the canonical output. head writes linkedAt with three fractional
  // digits, so an input like ...00Z comes back as ...00.000Z.
  const std::string tail = R"("snapshot":null,"stack":null})";
  const std::string stack_null = R"("stack":null})";
  const std::string head = R"({"host":"h","repository":"r","number":1,"url":"u","source":"agent",)"
                           R"("linkedAt":"2024-01-01T00:00:00.000Z",)";
  // Among the accepted variants: key members may come last, missing or null title, snapshot and
  // stack read as absent, and unknown keys are dropped at any depth. Null closing times are
  // dropped, and snapshot, stack and layer may appear as positional arrays. Source and states may
  // appear in a one-key object form with a null value. The largest u64 number is accepted.
  const std::vector<Case> cases = {
      {"key members last are written first",
       R"({"url":"u","linkedAt":"2024-01-01T00:00:00Z","source":"agent","number":1,"repository":"r","host":"h"})",
       head + tail},
      {"missing snapshot, stack and title",
       R"({"host":"h","repository":"r","number":1,"url":"u","source":"agent","linkedAt":"2024-01-01T00:00:00Z"})",
       head + tail},
      {"null title is absent", head + R"("snapshot":null,"stack":null,"title":null})", head + tail},
      {"unknown keys at every level are dropped",
       head + R"("owner":"x","snapshot":{"state":"open","title":"t","headBranch":"a","baseBranch":"b",)"
              R"("isDraft":false,"syncedAt":"2024-01-01T00:00:00Z","extra":[1]},)"
              R"("stack":{"kind":"k","id":"i","number":0,"url":"u","base":"b","layers":[],"more":{}}})",
       head + R"("snapshot":{"state":"open","title":"t","headBranch":"a","baseBranch":"b","isDraft":false,)"
              R"("updatedAt":null,"syncedAt":"2024-01-01T00:00:00.000Z"},)"
              R"("stack":{"kind":"k","id":"i","number":0,"url":"u","base":"b","layers":[]}})"},
      {"null closing times are left out",
       head + R"("snapshot":{"state":"closed","title":"t","headBranch":"a","baseBranch":"b","isDraft":false,)"
              R"("updatedAt":"x","syncedAt":"2024-01-01T00:00:00Z","closedAt":null,"mergedAt":null},"stack":null})",
       head + R"("snapshot":{"state":"closed","title":"t","headBranch":"a","baseBranch":"b","isDraft":false,)"
              R"("updatedAt":"x","syncedAt":"2024-01-01T00:00:00.000Z"},)" + stack_null},
      {"snapshot as an array of its first seven values",
       head + R"("snapshot":["open","t","a","b",false,null,"2024-01-01T00:00:00Z"],"stack":null})",
       head + R"("snapshot":{"state":"open","title":"t","headBranch":"a","baseBranch":"b","isDraft":false,)"
              R"("updatedAt":null,"syncedAt":"2024-01-01T00:00:00.000Z"},)" + stack_null},
      {"stack and layer as arrays",
       head + R"("snapshot":null,"stack":["k","i",3,"u","b",[[4,"hb","merged"]]]})",
       head + R"("snapshot":null,"stack":{"kind":"k","id":"i","number":3,"url":"u","base":"b",)"
              R"("layers":[{"number":4,"headBranch":"hb","state":"merged"}]}})"},
      {"source in its one-key object form",
       R"({"source":{"agent":null},"host":"h","repository":"r","number":1,"url":"u",)"
       R"("linkedAt":"2024-01-01T00:00:00Z"})",
       head + tail},
      {"states in their one-key object form",
       head + R"("snapshot":{"state":{"merged":null},"title":"t","headBranch":"a","baseBranch":"b","isDraft":false,)"
              R"("syncedAt":"2024-01-01T00:00:00Z"},"stack":["k","i",3,"u","b",[[4,"hb",{"closed":null}]]]})",
       head + R"("snapshot":{"state":"merged","title":"t","headBranch":"a","baseBranch":"b","isDraft":false,)"
              R"("updatedAt":null,"syncedAt":"2024-01-01T00:00:00.000Z"},"stack":{"kind":"k","id":"i","number":3,)"
              R"("url":"u","base":"b","layers":[{"number":4,"headBranch":"hb","state":"closed"}]}})"},
      {"largest number",
       R"({"host":"h","repository":"r","number":18446744073709551615,"url":"u","source":"branch",)"
       R"("linkedAt":"2024-01-01T00:00:00Z"})",
       R"({"host":"h","repository":"r","number":18446744073709551615,"url":"u","source":"branch",)"
       R"("linkedAt":"2024-01-01T00:00:00.000Z",)" + tail},
  };
  // ASSERT stops on the first input that fails to read, and names the case along with the reader's
  // message.
  for (const auto& c : cases) {
    const auto link = read_pull_request_link(c.input);
    ASSERT_TRUE(link) << c.name << ": " << link.error().message;
    EXPECT_EQ(to_json(*link), c.written) << c.name;
  }
}

// Each case expects the read to fail with exactly the given message.
TEST(PullRequestLinkJson, RefusesMalformedLinks) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string message;
  };
  // own and key are spliced into many inputs so that each case differs from a valid link by only
  // one change.
  const std::string own = R"("url":"u","source":"manual","linkedAt":"2024-01-01T00:00:00Z")";
  const std::string key = R"("host":"h","repository":"r","number":1)";
  const std::string snap_head = R"("state":"open","title":"t","headBranch":"a","baseBranch":"b","isDraft":false)";
  // Source words must match their exact spelling; capital letters and underscores are refused, and
  // the message lists all six words. number is u64 and refuses negatives, fractions and strings. A
  // whole link may not be an array, although snapshot and stack may be. The snapshot array needs
  // at least seven values, with six refused. Snapshot title may not be null, and stack layers may
  // be neither missing nor null.
  const std::vector<Case> cases = {
      {"no url", "{" + key + R"(,"source":"manual","linkedAt":"2024-01-01T00:00:00Z"})", "missing field `url`"},
      {"no linked time", "{" + key + R"(,"url":"u","source":"manual"})", "missing field `linkedAt`"},
      {"own keys but no host", R"({"repository":"r","number":1,)" + own + "}", "missing field `host`"},
      {"no number", R"({"host":"h","repository":"r",)" + own + "}", "missing field `number`"},
      {"host twice", "{" + key + R"(,"host":"h",)" + own + "}", "duplicate field `host`"},
      {"url twice", "{" + key + "," + own + R"(,"url":"u"})", "duplicate field `url`"},
      {"capitalised source", "{" + key + R"(,"url":"u","source":"Manual","linkedAt":"2024-01-01T00:00:00Z"})",
       "unknown variant `Manual`, expected one of `manual`, `created`, `agent`, `stack`, `stack-dismissed`, "
       "`branch`"},
      {"underscore source",
       "{" + key + R"(,"url":"u","source":"stack_dismissed","linkedAt":"2024-01-01T00:00:00Z"})",
       "unknown variant `stack_dismissed`, expected one of `manual`, `created`, `agent`, `stack`, "
       "`stack-dismissed`, `branch`"},
      {"negative number", R"({"host":"h","repository":"r","number":-1,)" + own + "}",
       "invalid value: integer `-1`, expected u64"},
      {"fractional number", R"({"host":"h","repository":"r","number":1.5,)" + own + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {"number as text", R"({"host":"h","repository":"r","number":"12",)" + own + "}",
       "invalid type: string \"12\", expected u64"},
      {"bad link time", "{" + key + R"(,"url":"u","source":"manual","linkedAt":"yesterday"})",
       "premature end of input"},
      {"link as an array", R"(["h","r",1,"u","manual","2024-01-01T00:00:00Z",null,null])",
       "invalid type: sequence, expected struct ThreadPullRequestLink"},
      {"snapshot without synced time", "{" + key + "," + own + R"(,"snapshot":{)" + snap_head + "}}",
       "missing field `syncedAt`"},
      {"snapshot array of six", "{" + key + "," + own + R"(,"snapshot":["open","t","a","b",false,null]})",
       "invalid length 6, expected struct ThreadPullRequestSnapshot with 9 elements"},
      {"snapshot state unknown",
       "{" + key + "," + own + R"(,"snapshot":{"state":"draft","title":"t","headBranch":"a","baseBranch":"b",)"
       R"("isDraft":false,"syncedAt":"2024-01-01T00:00:00Z"}})",
       "unknown variant `draft`, expected one of `open`, `closed`, `merged`"},
      {"snapshot null title", "{" + key + "," + own +
       R"(,"snapshot":{"state":"open","title":null,"headBranch":"a","baseBranch":"b","isDraft":false,)"
       R"("syncedAt":"2024-01-01T00:00:00Z"}})",
       "invalid type: null, expected a string"},
      {"snapshot as a string", "{" + key + "," + own + R"(,"snapshot":"open"})",
       "invalid type: string \"open\", expected struct ThreadPullRequestSnapshot"},
      {"stack without layers",
       "{" + key + "," + own + R"(,"stack":{"kind":"k","id":"i","number":0,"url":"u","base":"b"}})",
       "missing field `layers`"},
      {"stack with null layers",
       "{" + key + "," + own + R"(,"stack":{"kind":"k","id":"i","number":0,"url":"u","base":"b","layers":null}})",
       "invalid type: null, expected a sequence"},
      {"stack number negative",
       "{" + key + "," + own + R"(,"stack":{"kind":"k","id":"i","number":-1,"url":"u","base":"b","layers":[]}})",
       "invalid value: integer `-1`, expected u64"},
      {"layer number fractional",
       "{" + key + "," + own +
           R"(,"stack":{"kind":"k","id":"i","number":0,"url":"u","base":"b","layers":[{"number":1.5,)"
           R"("headBranch":"x","state":"open"}]}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"layer array too short",
       "{" + key + "," + own + R"(,"stack":{"kind":"k","id":"i","number":0,"url":"u","base":"b","layers":[[1,"x"]]}})",
       "invalid length 2, expected struct ThreadPullRequestStackLayer with 3 elements"},
      {"stack array too short", "{" + key + "," + own + R"(,"stack":["k","i",0,"u","b"]})",
       "invalid length 5, expected struct ThreadPullRequestStack with 6 elements"},
  };
  // Messages are compared after passing through without_position, not as raw error text.
  for (const auto& c : cases) {
    const auto link = read_pull_request_link(c.input);
    ASSERT_FALSE(link) << c.name;
    EXPECT_EQ(without_position(link.error().message), c.message) << c.name;
  }
}

// The list reader distinguishes a null list, which reads as an absent optional, from an empty
// array, which reads as a present empty vector.
TEST(PullRequestLinkJson, ReadsTheOptionalListOfLinks) {
  const auto absent = read_pull_request_links("null");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  const auto empty = read_pull_request_links("[]");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // Element order is kept as written: bare, then full.
  const auto two = read_pull_request_links("[" + std::string(bare_text) + "," + std::string(full_text) + "]");
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ(**two, (std::vector{bare_link(), full_link()}));

  // A JSON object is refused even when empty; only an array or null is accepted.
  const auto object = read_pull_request_links("{}");
  ASSERT_FALSE(object);
  EXPECT_EQ(without_position(object.error().message), "invalid type: map, expected a sequence");

  // Each element must be a full link object; a bare URL string is refused.
  const auto element = read_pull_request_links(R"(["https://github.com/a/b/pull/1"])");
  ASSERT_FALSE(element);
  EXPECT_EQ(without_position(element.error().message),
            "invalid type: string \"https://github.com/a/b/pull/1\", expected struct ThreadPullRequestLink");

  // The same rules hold for a list inside an already parsed payload.
  const auto value_list = read_pull_request_links_value(boost::json::parse("[" + std::string(full_text) + "]"));
  ASSERT_TRUE(value_list) << value_list.error().message;
  EXPECT_EQ(**value_list, std::vector{full_link()});
  const auto value_object = read_pull_request_links_value(boost::json::parse("{}"));
  ASSERT_FALSE(value_object);
  // The value reader's error message is compared directly, without without_position.
  EXPECT_EQ(value_object.error().message, "invalid type: map, expected a sequence");
}

// Equality compares every field exactly. So a host differing only in letter case makes the links
// unequal, even though key.same() still treats the keys as matching.
TEST(PullRequestLinkEquality, ComparesEveryFieldExactly) {
  auto upper_host = full_link();
  upper_host.key.host = "GitHub.com";
  EXPECT_NE(upper_host, full_link());
  EXPECT_TRUE(upper_host.key.same(full_link().key.host, full_link().key.repository, full_link().key.number));

  auto no_draft = full_link();
  no_draft.snapshot->is_draft = false;
  EXPECT_NE(no_draft, full_link());

  auto reordered = full_link();
  // Layers are an ordered list, so swapping two of them breaks equality.
  std::swap(reordered.stack->layers[0], reordered.stack->layers[1]);
  EXPECT_NE(reordered, full_link());

  // An absent title and an empty title are distinct values, and neither equals the original title.
  auto no_title = full_link();
  no_title.title.reset();
  EXPECT_NE(no_title, full_link());
  auto empty_title = full_link();
  empty_title.title = "";
  EXPECT_NE(no_title, empty_title);

  const auto copy = full_link();
  EXPECT_EQ(copy, full_link());
}

// same() compares host and repository with ASCII letters folded to one case, and compares the
// number exactly.
TEST(PullRequestKeySame, FoldsOnlyAsciiLettersOfHostAndRepository) {
  const ThreadPullRequestKey key{"GitHub.COM", "Acme/Widgets", 42};
  struct Case {
    std::string_view host;
    std::string_view repository;
    std::uint64_t number;
    bool same;
  };
  // Only the letter case may differ. A trailing space, a .git suffix, a changed separator, a
  // shortened host or a different number each fails, and empty strings match nothing.
  const Case cases[] = {
      {"github.com", "acme/widgets", 42, true},
      {"GITHUB.COM", "ACME/WIDGETS", 42, true},
      {"GitHub.COM", "Acme/Widgets", 42, true},
      {"github.com", "acme/widgets", 43, false},
      {"github.com", "acme/widgets", 0, false},
      {"github.com ", "acme/widgets", 42, false},
      {"github.com", "acme/widgets.git", 42, false},
      {"github.com", "acme-widgets", 42, false},
      {"github.co", "acme/widgets", 42, false},
      {"", "", 42, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key.same(c.host, c.repository, c.number), c.same) << c.host << " " << c.repository << " " << c.number;
  }

  // Bytes beyond ASCII are compared as they are: no Unicode folding.
  const ThreadPullRequestKey umlaut{"git.example", "Ärger/repo", 1};
  // Ä and ä are different multi-byte sequences, so they do not match. The plain ASCII letters
  // around them still fold, which is why the upper-case repository below matches.
  EXPECT_FALSE(umlaut.same("git.example", "ärger/repo", 1));
  EXPECT_TRUE(umlaut.same("GIT.example", "ÄRGER/REPO", 1));
  // '@' and '[' sit next to 'A' and 'Z': they must not fold onto letters.
  const ThreadPullRequestKey edges{"a@z[", "r", 1};
  // '@' (0x40) and '[' (0x5B) sit just outside 'A' to 'Z'; adding 0x20 would give '`' and '{'.
  // Folding must be limited to real letters, so those pairs differ while "a@z[" still matches
  // "A@Z[".
  EXPECT_FALSE(edges.same("a`z{", "r", 1));
  EXPECT_TRUE(edges.same("A@Z[", "R", 1));
}

}  // namespace

}  // namespace agent_engine_contract_pull_request_link_test
