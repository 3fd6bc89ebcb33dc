// The JSON forms of the forge records: accounts, remotes, the forge status, the command-line
// tool's sign-in state, the hosted-repository search and files read at a commit.

#include "model/forge.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"

namespace model_forge_test {

namespace {

using namespace model;

// Each row compares writer output with exact text, so key order, null versus left-out keys and
// word casing are all fixed.
TEST(ForgeRecords, GoldenTexts) {
  const RemoteUrl remote{"origin", "gl.example", "group/sub/app"};
  // The last field is the earlier owner/name path of a moved repository.
  const ForgeRemote moved{"origin", ForgeKind::github, "gh.example", "new-owner", "app", "https://gh.example/new-owner/app",
                          "old-owner/app"};
  ForgeRemote unmoved = moved;
  unmoved.moved_from.reset();
  // An absent email is written as null, while an absent movedFrom leaves no key.
  const ForgeAccount with_email{"gh.example", ForgeKind::github, "octo", "octo@example.com"};
  const ForgeAccount without_email{"gl.example", ForgeKind::gitlab, "dev", std::nullopt};
  // The owner may be a nested group path such as "group/sub".
  const HostedRepository repository{"gl.example", "group/sub", "app", true, "https://gl.example/group/sub/app.git",
                                    "git@gl.example:group/sub/app.git"};

  struct Case {
    std::string text;
    std::string golden;
  };
  // The sign-in state words use snake_case while record keys use camelCase; only the signed-in
  // state carries a login, null when unknown, and the last search page has nextPage null.
  const Case cases[] = {
      {to_json(ForgeKind::github), R"("github")"},
      {to_json(ForgeKind::gitlab), R"("gitlab")"},
      {to_json(remote), R"({"remote":"origin","host":"gl.example","path":"group/sub/app"})"},
      {to_json(moved),
       R"({"remote":"origin","kind":"github","host":"gh.example","owner":"new-owner","name":"app",)"
       R"("webUrl":"https://gh.example/new-owner/app","movedFrom":"old-owner/app"})"},
      // Without a move the key is left out, not null.
      {to_json(unmoved),
       R"({"remote":"origin","kind":"github","host":"gh.example","owner":"new-owner","name":"app",)"
       R"("webUrl":"https://gh.example/new-owner/app"})"},
      {to_json(with_email), R"({"host":"gh.example","kind":"github","login":"octo","email":"octo@example.com"})"},
      {to_json(without_email), R"({"host":"gl.example","kind":"gitlab","login":"dev","email":null})"},
      {to_json(ForgeStatus{}), R"({"remote":null,"forge":null,"account":null})"},
      {to_json(ForgeStatus{remote, std::nullopt, std::nullopt}),
       R"({"remote":{"remote":"origin","host":"gl.example","path":"group/sub/app"},"forge":null,"account":null})"},
      {to_json(ForgeStatus{remote, unmoved, without_email}),
       R"({"remote":{"remote":"origin","host":"gl.example","path":"group/sub/app"},)"
       R"("forge":{"remote":"origin","kind":"github","host":"gh.example","owner":"new-owner","name":"app",)"
       R"("webUrl":"https://gh.example/new-owner/app"},)"
       R"("account":{"host":"gl.example","kind":"gitlab","login":"dev","email":null}})"},
      {to_json(GitHubCliStatus{GitHubCliMissing{}}), R"({"state":"missing"})"},
      {to_json(GitHubCliStatus{GitHubCliSignedOut{}}), R"({"state":"signed_out"})"},
      {to_json(GitHubCliStatus{GitHubCliSignedIn{}}), R"({"state":"signed_in","login":null})"},
      {to_json(GitHubCliStatus{GitHubCliSignedIn{"octo"}}), R"({"state":"signed_in","login":"octo"})"},
      {to_json(repository),
       R"({"host":"gl.example","owner":"group/sub","name":"app","private":true,)"
       R"("cloneUrl":"https://gl.example/group/sub/app.git","sshUrl":"git@gl.example:group/sub/app.git"})"},
      {to_json(RepositorySearchPage{{repository}, 3, true, false}),
       R"({"repositories":[{"host":"gl.example","owner":"group/sub","name":"app","private":true,)"
       R"("cloneUrl":"https://gl.example/group/sub/app.git","sshUrl":"git@gl.example:group/sub/app.git"}],)"
       R"("nextPage":3,"incomplete":true,"limited":false})"},
      // The last page.
      {to_json(RepositorySearchPage{{}, std::nullopt, false, true}),
       R"({"repositories":[],"nextPage":null,"incomplete":false,"limited":true})"},
      {to_json(RepositorySearchError{RepositorySearchReason::rate_limited, 1700000000}),
       R"({"reason":"rateLimited","retryAt":1700000000})"},
      {to_json(RepositorySearchError{RepositorySearchReason::rate_limited, std::nullopt}),
       R"({"reason":"rateLimited","retryAt":null})"},
      {to_json(ForgeFileTree{"abc123", {"a.txt", "dir/b.rs"}, true}),
       R"({"headOid":"abc123","paths":["a.txt","dir/b.rs"],"truncated":true})"},
      {to_json(ForgeFileContent{"dir/b.rs", "abc123", "fn main() {}\n", false, false}),
       R"({"path":"dir/b.rs","headOid":"abc123","content":"fn main() {}\n","binary":false,"truncated":false})"},
      {to_json(ForgeFileContent{"img.png", "abc123", "", true, true}),
       R"({"path":"img.png","headOid":"abc123","content":"","binary":true,"truncated":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(ForgeRecords, SearchErrorReasonsAreCamelCaseWords) {
  // Each of the seven reasons has its own camelCase word; with no retry time retryAt is null.
  const std::pair<RepositorySearchReason, std::string_view> reasons[] = {
      {RepositorySearchReason::invalid_input, "invalidInput"}, {RepositorySearchReason::no_account, "noAccount"},
      {RepositorySearchReason::authentication, "authentication"}, {RepositorySearchReason::forbidden, "forbidden"},
      {RepositorySearchReason::rate_limited, "rateLimited"},    {RepositorySearchReason::network, "network"},
      {RepositorySearchReason::failed, "failed"},
  };
  for (const auto& [reason, word] : reasons) {
    // A failure answer is a value tree: its keys come out sorted.
    EXPECT_EQ(json::write_sorted(to_json_value(RepositorySearchError{reason, std::nullopt})),
              R"({"reason":")" + std::string(word) + R"(","retryAt":null})");
  }
}

// Reading is case-sensitive: "GitLab" is refused just like an unknown forge.
TEST(ForgeRecords, ForgeKindReadsOnlyItsTwoWords) {
  EXPECT_EQ(read_forge_kind(R"("gitlab")"), ForgeKind::gitlab);
  EXPECT_EQ(read_forge_kind(R"("github")"), ForgeKind::github);
  for (const std::string_view text : {R"("GitLab")", R"("bitbucket")"}) {
    auto refused = read_forge_kind(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_NE(refused.error().message.find("expected `github` or `gitlab`"), std::string::npos)
        << refused.error().message;
  }
  // The value reader fails with the same message minus a position, and names the refused word.
  auto argument = json::read_value<ForgeKind>(boost::json::parse(R"("GitLab")"));
  ASSERT_FALSE(argument.has_value());
  EXPECT_EQ(argument.error().message, "unknown variant `GitLab`, expected `github` or `gitlab`");
  // diagnostic_name capitalises only the first letter, unlike the lowercase JSON words.
  EXPECT_EQ(diagnostic_name(ForgeKind::github), "Github");
  EXPECT_EQ(diagnostic_name(ForgeKind::gitlab), "Gitlab");
}

TEST(ForgeRecords, SearchInputNeedsAllFourKeys) {
  // Key order and unknown keys do not matter, and an empty owner counts as present.
  auto read = read_repository_search_input(R"({"page":2,"owner":"","query":"app","host":"gl.example","extra":[1]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The input's fields in order: host, query, owner and page.
  EXPECT_EQ(*read, (RepositorySearchInput{"gl.example", "app", "", 2}));
  // The largest u32 page is accepted; one more is refused below.
  auto max = read_repository_search_input(R"({"host":"h","query":"","owner":"","page":4294967295})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->page, 4294967295u);

  struct Case {
    std::string text;
    std::string error;
  };
  // Text errors give the line and column where reading stopped: the first text is 33 characters
  // long, so the missing owner is reported at its closing brace, column 33. An array is read by
  // position and needs four elements.
  const Case refused[] = {
      {R"({"host":"h","query":"q","page":1})", "missing field `owner` at line 1 column 33"},
      {R"({"page":1})", "missing field `host` at line 1 column 10"},
      {R"({"host":"h","query":"q","owner":"","page":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {R"({"host":"h","query":"q","owner":"","page":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"host":"h","query":"q","owner":"","page":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 45"},
      {R"({"host":"h","query":"q","owner":null,"page":1})", "invalid type: null, expected a string at line 1 column 36"},
      {"[]", "invalid length 0, expected struct RepositorySearchInput with 4 elements at line 1 column 2"},
      {R"("h")", R"(invalid type: string "h", expected struct RepositorySearchInput at line 1 column 3)"},
  };
  // Each refused text must fail with exactly its message.
  for (const Case& c : refused) {
    auto got = read_repository_search_input(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error);
  }
  // A command argument arrives as a parsed value.
  auto argument = json::read_value<RepositorySearchInput>(boost::json::parse(R"({"host":"h","query":"q","page":1})"));
  ASSERT_FALSE(argument.has_value());
  // A parsed value carries no position, so the message has no line or column.
  EXPECT_EQ(argument.error().message, "missing field `owner`");
}

}  // namespace

}  // namespace model_forge_test
