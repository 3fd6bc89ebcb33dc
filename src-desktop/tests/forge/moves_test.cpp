// Moved repositories: the path rule, the moved remote, the rewritten origin URL, the 600-second
// memory on a clock the test moves, and resolution that never fails.

#include "forge/moves.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "forge/print.hpp"
#include "http/client.hpp"
#include "base/clock.hpp"
#include "support/fake_forge.hpp"

namespace forge_moves_test {

namespace {

using model::ForgeKind;
using model::ForgeRemote;

ForgeRemote remote_at(ForgeKind kind, std::string host, std::string owner, std::string name) {
  const std::string web = "https://" + host + "/" + owner + "/" + name;
  return ForgeRemote{"origin", kind, std::move(host), std::move(owner), std::move(name), web, std::nullopt};
}

// GitHub accepts exactly owner/name, while GitLab accepts two or more segments. Both reject "."
// and ".." segments, empty segments, leading or trailing slashes, "+", spaces, high bytes and
// paths over 512 bytes. "o/" plus 510 letters is exactly 512 and passes.
TEST(MovedPaths, PathRulePerForge) {
  struct Case {
    std::string path;
    bool github;
    bool gitlab;
  };
  const Case cases[] = {
      {"octo/hello", true, true},
      {"Octo-1/he_llo.js", true, true},
      {"group/sub/app", false, true},
      {"a/b/c/d", false, true},
      {"single", false, false},
      {"octo/..", false, false},
      {"octo/.", false, false},
      {"./hello", false, false},
      {"octo//hello", false, false},
      {"/octo/hello", false, false},
      {"octo/hello/", false, false},
      {"octo/he+llo", false, false},
      {"octo/h\xc3\xa9llo", false, false},
      {"octo/hel lo", false, false},
      {"", false, false},
      {"o/" + std::string(510, 'a'), true, true},  // 512 bytes
      {"o/" + std::string(511, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::moves::valid_path(model::ForgeKind::github, c.path), c.github) << c.path;
    EXPECT_EQ(forge::moves::valid_path(model::ForgeKind::gitlab, c.path), c.gitlab) << c.path;
  }
}

// moved replaces owner, name and web URL and records the old path in moved_from. A reported path
// that differs only in letter case, or has no slash, returns the remote untouched.
TEST(MovedPaths, RemoteTakesTheReportedPathUnlessOnlyTheCaseDiffers) {
  const ForgeRemote hub = remote_at(ForgeKind::github, "github.com", "octo", "hello");

  ForgeRemote renamed = hub;
  renamed.owner = "new-owner";
  renamed.name = "world";
  renamed.web_url = "https://github.com/new-owner/world";
  renamed.moved_from = "octo/hello";
  EXPECT_EQ(forge::moves::moved(hub, "new-owner/world"), renamed);

  EXPECT_EQ(forge::moves::moved(hub, "Octo/HELLO"), hub);  // a change of letter case is no move
  EXPECT_EQ(forge::moves::moved(hub, "octo-hello"), hub);  // no "/": nothing to place it by

  // An earlier mark stays when the path is unchanged.
  ForgeRemote marked = hub;
  marked.moved_from = "older/place";
  EXPECT_EQ(forge::moves::moved(marked, "octo/hello"), marked);

  // On GitLab the owner is everything before the last "/".
  const ForgeRemote lab = remote_at(ForgeKind::gitlab, "gitlab.corp", "team", "app");
  const ForgeRemote moved = forge::moves::moved(lab, "group/sub/app");
  EXPECT_EQ(moved.owner, "group/sub");
  EXPECT_EQ(moved.name, "app");
  EXPECT_EQ(moved.web_url, "https://gitlab.corp/group/sub/app");
  EXPECT_EQ(moved.moved_from, "team/app");
  EXPECT_EQ(moved.host, "gitlab.corp");
  EXPECT_EQ(moved.kind, ForgeKind::gitlab);
}

// moved_url swaps the old path for the new one inside the origin URL. It keeps the scheme, user,
// port, .git suffix and trailing slashes, and trims surrounding whitespace. A path that differs in
// letter case, another host, a local path or an empty URL gives nullopt.
TEST(MovedPaths, OriginUrlKeepsItsForm) {
  struct Case {
    std::string url;
    std::string host;
    std::optional<std::string> rewritten;
  };
  const Case cases[] = {
      {"git@github.com:octo/hello.git", "github.com", "git@github.com:new/world.git"},
      {"git@github.com:octo/hello", "github.com", "git@github.com:new/world"},
      {"https://github.com/octo/hello/", "github.com", "https://github.com/new/world/"},
      {"https://github.com/octo/hello.git//", "github.com", "https://github.com/new/world.git//"},
      {"ssh://git@github.com:22/octo/hello.git", "github.com", "ssh://git@github.com:22/new/world.git"},
      {"  https://github.com/octo/hello\n", "github.com", "https://github.com/new/world"},
      // The host compares without letter case, the path exactly.
      {"https://GitHub.com/octo/hello", "github.com", "https://GitHub.com/new/world"},
      {"https://github.com/octo/hello", "GITHUB.COM", "https://github.com/new/world"},
      {"https://github.com/Octo/Hello", "github.com", std::nullopt},
      {"https://elsewhere.example/octo/hello", "github.com", std::nullopt},
      {"/srv/octo/hello.git", "github.com", std::nullopt},
      {"", "github.com", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::moves::moved_url(c.url, c.host, "octo/hello", "new/world"), c.rewritten) << c.url;
  }
  // The new path must come out of the rewritten URL as given.
  EXPECT_EQ(forge::moves::moved_url("https://github.com/octo/hello", "github.com", "octo/hello", "new/world.git"),
            std::nullopt);
  // A GitLab path may gain segments: team/app moves to group/sub/app and keeps its .git suffix.
  EXPECT_EQ(forge::moves::moved_url("https://gitlab.corp/team/app.git", "gitlab.corp", "team/app", "group/sub/app"),
            "https://gitlab.corp/group/sub/app.git");
}

// Entries expire at exactly 600 s: found at 599.999 s, gone one millisecond later. A lookup
// matches the whole key, so the same host and path under another kind prefix misses.
TEST(MovedPaths, KnownPathsLastSixHundredWholeSeconds) {
  base::ManualClock clock;
  forge::moves::Known known(clock);
  known.remember("Github github.com octo/hello", "new/world");
  clock.advance(std::chrono::milliseconds(599'999));
  EXPECT_EQ(known.find("Github github.com octo/hello"), "new/world");
  EXPECT_EQ(known.find("Gitlab github.com octo/hello"), std::nullopt);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(known.find("Github github.com octo/hello"), std::nullopt);

  // Storing drops what expired and replaces an older entry of the same key.
  known.remember("Github github.com other/one", "other/one");
  // A size of 1 shows the expired octo/hello entry was dropped when the new key was stored.
  EXPECT_EQ(known.size(), 1u);
  known.remember("Github github.com other/one", "moved/one");
  EXPECT_EQ(known.find("Github github.com other/one"), "moved/one");
  EXPECT_EQ(known.size(), 1u);
}

// The key is the kind, the host and owner/name, separated by single spaces. A GitLab owner keeps
// its inner slashes.
TEST(MovedPaths, KeyNamesKindHostAndPath) {
  EXPECT_EQ(forge::moves::key(remote_at(ForgeKind::gitlab, "gitlab.corp", "group/sub", "app")),
            "Gitlab gitlab.corp group/sub/app");
  EXPECT_EQ(forge::moves::key(remote_at(ForgeKind::github, "github.com", "octo", "hello")),
            "Github github.com octo/hello");
}

TEST(MovedPaths, ResolutionUsesAKnownPathAndNeverFails) {
  base::ManualClock clock;
  forge::moves::Known known(clock);
  // Every host answers at a port nobody listens on: any look-up fails.
  forge::Settings settings;
  settings.origins = {{"github.com", "http://127.0.0.1:1"}, {"api.github.com", "http://127.0.0.1:1"},
                      {"gitlab.corp", "http://127.0.0.1:1"}};
  // The five-second time-out bounds each failing look-up.
  const http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(5)});
  const ForgeRemote hub = remote_at(ForgeKind::github, "github.com", "octo", "hello");
  const ForgeRemote lab = remote_at(ForgeKind::gitlab, "gitlab.corp", "group", "app");

  // A failed look-up returns the remote unchanged rather than an error.
  EXPECT_EQ(forge::moves::resolve(hub, client, settings, "token", known), hub);
  EXPECT_EQ(forge::moves::resolve(lab, client, settings, "token", known), lab);
  EXPECT_EQ(known.size(), 0u);  // nothing learned from a failure

  // A remembered path is used without any request; here a request could only fail.
  known.remember(forge::moves::key(hub), "new/world");
  EXPECT_EQ(forge::moves::resolve(hub, client, settings, "token", known), forge::moves::moved(hub, "new/world"));
  // After valid_for the entry has expired, the look-up fails again, and the plain remote comes
  // back.
  clock.advance(forge::moves::valid_for);
  EXPECT_EQ(forge::moves::resolve(hub, client, settings, "token", known), hub);
}

// ---- Against fake forges over HTTPS ----

class MovesWire : public ::testing::Test {
 protected:
  test_support::FakeForge forge_{test_support::Tls{}};
  // client_ follows forge_ in declaration order, so the CA file and connect_to entries are read
  // from a constructed fake forge.
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(5),
                                           .extra_ca_file = forge_.ca_file(),
                                           .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")}}};
  forge::Settings settings_;
  base::ManualClock clock_;
  // known_ follows clock_, so it is built on a clock that already exists.
  forge::moves::Known known_{clock_};
};

// The route answers 500 first and the move second. The failure is not remembered, so the second
// resolve asks again. The success then serves from memory until 600 s, when a third request is
// made.
TEST_F(MovesWire, GithubAnswerIsRememberedForSixHundredSeconds) {
  const ForgeRemote hub = remote_at(ForgeKind::github, "ghe.test", "octo", "hello");
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "nameWithOwner",
                .answers = {test_support::json_answer(500, R"({"message":"boom"})"),
                            test_support::json_answer(200, R"({"data":{"repository":{"nameWithOwner":"new/world"}}})")}});
  // A failed look-up changes nothing and is asked again by the next resolution.
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_), hub);
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_), forge::moves::moved(hub, "new/world"));
  ASSERT_EQ(forge_.requests().size(), 2u);
  EXPECT_EQ(forge_.requests()[1].graphql_query(), forge::moves::github_query);
  // The variables are the remote's owner and name, not the web URL.
  EXPECT_EQ(boost::json::parse(forge_.requests()[1].body).at("variables"),
            boost::json::parse(R"({"owner":"octo","name":"hello"})"));

  clock_.advance(std::chrono::seconds(599));
  // Still moved at 599 s and answered from memory; the request count stays at 2.
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_).moved_from, "octo/hello");
  EXPECT_EQ(forge_.requests().size(), 2u);
  clock_.advance(std::chrono::seconds(1));
  // At 600 s the entry has expired, so a third request is sent and still yields the move.
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_).moved_from, "octo/hello");
  EXPECT_EQ(forge_.requests().size(), 3u);
}

// resolve ignores a GitHub path outside the rule and remembers nothing. current_path reports such
// a path as an invalid repository path and a null repository as no repository.
TEST_F(MovesWire, PathsOutsideTheRuleAndUnchangedPaths) {
  const auto github_answer = [&](const std::string& path) {
    forge_.answer_next(test_support::json_answer(200, R"({"data":{"repository":{"nameWithOwner":")" + path + R"("}}})"));
  };
  const ForgeRemote hub = remote_at(ForgeKind::github, "ghe.test", "octo", "hello");
  github_answer("a/b/c");  // three parts are no GitHub path
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_), hub);
  EXPECT_EQ(known_.size(), 0u);
  forge_.answer_next(test_support::json_answer(200, R"({"data":{"repository":null}})"));
  EXPECT_EQ(forge::moves::current_path(client_, settings_, hub, "tok").error().message(),
            "Could not read the ghe.test response: no repository");
  github_answer("a/b/c");
  EXPECT_EQ(forge::moves::current_path(client_, settings_, hub, "tok").error().message(),
            "Could not read the ghe.test response: invalid repository path");

  // An unchanged path is remembered too: no second request.
  github_answer("octo/hello");
  // Cleared after routing, so the count covers only the two resolves that follow.
  forge_.clear_requests();
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_), hub);
  EXPECT_EQ(forge::moves::resolve(hub, client_, settings_, "tok", known_), hub);
  EXPECT_EQ(forge_.requests().size(), 1u);

  // The same three parts are a GitLab path: group and subgroup become the owner.
  const ForgeRemote lab = remote_at(ForgeKind::gitlab, "gitlab.test", "team", "app");
  // The GitLab project is looked up by its old path, encoded as one segment, and the three-part
  // answer is a valid GitLab path.
  forge_.route({.path = "/api/v4/projects/team%2Fapp",
                .answers = {test_support::json_answer(200, R"({"path_with_namespace":"a/b/c"})")}});
  const ForgeRemote moved = forge::moves::resolve(lab, client_, settings_, "tok", known_);
  EXPECT_EQ(moved.owner, "a/b");
  EXPECT_EQ(moved.name, "c");
  EXPECT_EQ(moved.moved_from, "team/app");
}

}  // namespace

}  // namespace forge_moves_test
