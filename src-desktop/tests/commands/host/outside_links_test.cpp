// open_external_url and the trusted-host commands through the router, over a fresh data folder:
// which links open at once, which ask, what "once" and "always" leave behind, and the stores read
// on the way (forge accounts, trusted hosts, a real repository's origin).

#include "commands/host/outside_links.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "forge/accounts.hpp"
#include "host/links/trusted_links.hpp"
#include "os/process.hpp"

namespace commands_host_outside_links_test {

namespace {

namespace json = boost::json;
using commands_test::Call;

// Each test gets a fresh router with every command registered, a Core whose data folder lives
// under the fixture's own folder, and an opener that records addresses instead of starting a
// browser.
class OutsideLinks : public testing::Test {
 protected:
  OutsideLinks() {
    commands::register_all(router_);
    // The opener is swapped in before the Core is managed, so every open the command attempts
    // lands in opened_. The address is recorded even when opener_fails_ makes the call fail. The
    // mutex guards the list because the command may run on another thread than the test.
    core_->opener = [this](const std::string& address) -> std::expected<void, std::string> {
      const std::lock_guard hold(mutex_);
      opened_.push_back(address);
      if (opener_fails_) return std::unexpected(std::string("no browser"));
      return {};
    };
    fixture_.app().manage(core_);
  }

  // Serializes the arguments, expects the router to accept the command name, then waits for its
  // answer.
  shell::Answer call(const std::string& command, const json::object& args = {}) {
    Call c(command, json::serialize(args));
    EXPECT_TRUE(router_.dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }
  // `more` is taken by value, so adding "url" never changes the caller's object.
  shell::Answer open(const std::string& url, json::object more = {}) {
    more["url"] = url;
    return call("open_external_url", more);
  }
  std::vector<std::string> opened() {
    const std::lock_guard hold(mutex_);
    return opened_;
  }
  // Renders an answer for comparison with an error message. A success becomes "succeeded: " plus
  // its JSON, so a wrong pass prints what came back instead of matching nothing.
  static std::string failure(const shell::Answer& answer) {
    if (answer) return "succeeded: " + json::serialize(*answer);
    return std::string(answer.error().as_string());
  }
  // Throws with the serialized error, so a failed answer stops the test with its reason instead of
  // yielding a value.
  static json::value value(const shell::Answer& answer) {
    if (!answer) throw std::runtime_error("failed: " + json::serialize(answer.error()));
    return *answer;
  }

  // A repository whose origin is `origin`, opened in the application.
  std::filesystem::path repository(const std::string& origin) {
    // Always the same "repo" folder, so one repository per test: git init, then an origin remote,
    // then the path is registered with an empty OpenRepository so the command treats it as open.
    const auto path = fixture_.folder() / "repo";
    for (const auto& args : std::vector<std::vector<std::string>>{{"init", "-q", path.string()},
                                                                   {"-C", path.string(), "remote", "add", "origin", origin}}) {
      auto ran = os::run_blocking(os::Command("git").args(args));
      EXPECT_TRUE(ran && ran->status.success());
    }
    (**core_->repositories->lock())[path] = commands::OpenRepository{};
    return path;
  }

  commands_test::AppFixture fixture_;
  // Declared after fixture_ because it is initialised from fixture_.folder(); member order decides
  // that the fixture exists first.
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(fixture_.folder() / "data", std::vector<std::string>{});
  commands::Router router_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool opener_fails_ = false;
};

const json::value opened_answer = json::parse(R"({"kind":"opened"})");

// The confirm answer carries the host lowercased. "once" opens without storing anything, "always"
// opens and stores the host, and later links to that host open at once whatever their case or
// path.
TEST_F(OutsideLinks, AnUnknownHostAsksThenOpensOnceOrAlways) {
  EXPECT_EQ(value(open("https://Docs.Example.test/a")), json::parse(R"({"kind":"confirm","host":"docs.example.test"})"));
  EXPECT_TRUE(opened().empty());

  EXPECT_EQ(value(open("https://docs.example.test/a", {{"trust", "once"}})), opened_answer);
  EXPECT_EQ(value(call("list_trusted_link_hosts")), json::array{});

  EXPECT_EQ(value(open("https://docs.example.test/b", {{"trust", "always"}})), opened_answer);
  EXPECT_EQ(value(call("list_trusted_link_hosts")), json::array{"docs.example.test"});
  // Trusted now: another path opens without asking.
  EXPECT_EQ(value(open("https://DOCS.example.test/other?x=1")), opened_answer);
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://docs.example.test/a", "https://docs.example.test/b",
                                                "https://docs.example.test/other?x=1"}));

  // Removal matches the host in any case and answers the list that remains, here empty, so the
  // host asks again.
  EXPECT_EQ(value(call("remove_trusted_link_host", {{"host", "Docs.Example.TEST"}})), json::array{});
  EXPECT_EQ(value(open("https://docs.example.test/a")), json::parse(R"({"kind":"confirm","host":"docs.example.test"})"));
}

// Refused links reach neither the opener nor the trusted-host store, whatever trust is given.
TEST_F(OutsideLinks, RefusalsOpenNothing) {
  EXPECT_EQ(failure(open("no link at all")), "The link is not valid.");
  EXPECT_EQ(failure(open("http://example.test/", {{"trust", "always"}})), "The link cannot open from the app.");
  EXPECT_EQ(failure(open("https://me:pw@example.test/", {{"trust", "once"}})), "The link cannot open from the app.");
  // A "trust" other than the two answers is refused by the argument reader.
  EXPECT_FALSE(call("open_external_url", {{"url", "https://a.test/"}, {"trust", "never"}}).has_value());
  EXPECT_TRUE(opened().empty());
  // A refusal must not create the trusted-host file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(core_->data_dir / "trusted-link-hosts.json"));
}

// A saved forge account makes its host open without asking, matched in any case.
TEST_F(OutsideLinks, AStoredForgeAccountOpensItsHostInAnyCase) {
  ASSERT_TRUE(forge::accounts::save(core_->data_dir, {.host = "ghe.test", .kind = model::ForgeKind::github, .login = "me"},
                                    "token123"));
  EXPECT_EQ(value(open("https://GHE.test/o/r/pull/7")), opened_answer);
  EXPECT_EQ(opened(), std::vector<std::string>{"https://ghe.test/o/r/pull/7"});
}

// A repository argument that is not registered as open fails before any host check. Once it is
// open, its origin's host opens directly, and any other host still asks.
TEST_F(OutsideLinks, TheRepositoryMustBeOpenAndItsForgeHostOpens) {
  EXPECT_EQ(failure(open("https://gitlab.example.test/o/r", {{"repository", (fixture_.folder() / "nowhere").string()}})),
            "This repository is not open.");
  const auto repo = repository("https://gitlab.example.test/o/r.git");
  EXPECT_EQ(value(open("https://gitlab.example.test/o/r/-/issues/1", {{"repository", repo.string()}})), opened_answer);
  // Another host of the same repository's page still asks.
  EXPECT_EQ(value(open("https://other.example.test/", {{"repository", repo.string()}})),
            json::parse(R"({"kind":"confirm","host":"other.example.test"})"));
}

TEST_F(OutsideLinks, AJiraAccountOrSiteOpensItsPages) {
  // Calls open_external_url_with directly, bypassing the router, so the Jira sources can be
  // stubbed. The call runs on the fixture's runtime through block_on.
  commands::LinkSources sources;
  sources.jira_hosts = [](const std::filesystem::path&) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"team.jira.test"};
  };
  // The stub maps only this exact site to its base without the trailing slash; every other site
  // has no base.
  sources.site_base = [](std::string_view site) -> std::optional<std::string> {
    if (site == "https://jira.test/prefix/") return std::string("https://jira.test/prefix");
    return std::nullopt;
  };
  auto decide = [&](commands::LinkRequest request) {
    return fixture_.runtime().block_on(commands::open_external_url_with(*core_, std::move(request), sources));
  };
  // A host from the Jira accounts opens at once, matched in any case.
  EXPECT_TRUE(std::holds_alternative<host::links::Opened>(decide({.url = "https://TEAM.jira.test/browse/K-1"}).value()));
  EXPECT_TRUE(std::holds_alternative<host::links::Opened>(
      decide({.url = "https://jira.test/prefix/browse/K-1", .site = "https://jira.test/prefix/"}).value()));
  // "/prefixed" starts with the characters of the base "/prefix" but is not under it as a path,
  // and the test expects it to ask.
  EXPECT_TRUE(std::holds_alternative<host::links::Confirm>(
      decide({.url = "https://jira.test/prefixed/browse/K-1", .site = "https://jira.test/prefix/"}).value()));

  sources.jira_hosts = [](const std::filesystem::path&) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(std::string("The Jira accounts could not be read."));
  };
  // When the Jira accounts cannot be read, a host trusted by no other source gets that read error
  // as the whole answer.
  EXPECT_EQ(decide({.url = "https://elsewhere.test/"}).error(), "The Jira accounts could not be read.");
}

// An opener failure becomes "The browser could not open.". Since "always" stores the host before
// the open fails, the host stays trusted.
TEST_F(OutsideLinks, ABrowserThatFailsIsReportedAndAnAlwaysStaysTrusted) {
  opener_fails_ = true;
  EXPECT_EQ(failure(open("http://localhost:3000/")), "The browser could not open.");
  EXPECT_EQ(failure(open("https://kept.test/", {{"trust", "always"}})), "The browser could not open.");
  // Reads the store directly from the data folder instead of through the list command.
  EXPECT_EQ(host::trusted_links::list(core_->data_dir), std::vector<std::string>{"kept.test"});
}

// A folder in place of the store reads as no hosts, and the save fails. The save's error is the
// answer, and nothing is opened, so saving comes before opening.
TEST_F(OutsideLinks, ASiteThatCannotBeSavedIsTheAnswer) {
  // A folder where the file should be: it reads as no host, and nothing can be renamed over it.
  std::filesystem::create_directories(core_->data_dir / "trusted-link-hosts.json" / "inside");
  EXPECT_EQ(failure(open("https://new.test/", {{"trust", "always"}})), "The site could not be saved.");
  EXPECT_TRUE(opened().empty());
}

}  // namespace

}  // namespace commands_host_outside_links_test
