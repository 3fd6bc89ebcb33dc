/*
 * Tests forge::cli in three layers: pure parsers of what `gh` prints, running `gh` through a Tool,
 * and the Logins registry of browser sign-ins. The Gh fixture owns a temp directory, a runtime
 * with two async and two blocking threads, and a Tool whose timings it sets. Each test installs a
 * fake `gh` script as the only install path, then blocks on a forge::cli coroutine with run(). The
 * fake appends each call's arguments to a log file and writes its pid to a file. Tests read these
 * back to check what was passed and whether the process is gone. GhSignIn adds one shared Logins,
 * so start must come before finish, cancel or clear.
 */
#include "forge/cli.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_gh.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

namespace forge_cli_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using forge::cli::ParsedStatus;
using forge::cli::Unreadable;
using model::GitHubCliSignedIn;
using model::GitHubCliSignedOut;

// ---- What `gh` prints ----

TEST(GhPrompt, FindsTheOneTimeCode) {
  // Each case pairs a line of output with the code parse_code must find, or nullopt; the cases pin
  // a lowercase "code" somewhere on the line and a token of exactly four uppercase letters or
  // digits, a hyphen, and four more, e.g. "AB12-CD3" is skipped while "AB12-CD345" and "ab12-cd34"
  // are refused.
  struct Case {
    std::string line;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"! First copy your one-time code: AB12-CD34", "AB12-CD34"},
      {"code:AB12-CD34.", "AB12-CD34"},
      {"your code is 1234-5678 or ABCD-EFGH", "1234-5678"},
      // The first token that qualifies wins; others are passed over.
      {"code x-y AB12-CD3 AB12-CD34", "AB12-CD34"},
      {"First copy your one-time: AB12-CD34", std::nullopt},  // no "code" on the line
      {"First copy your one-time CODE: AB12-CD34", std::nullopt},
      {"code: ab12-cd34", std::nullopt},
      {"code: ABCDE-1234", std::nullopt},
      {"code: AB12-CD345", std::nullopt},
      {"code: AB12_CD34", std::nullopt},
      {"code: AB12-CD34-EF56", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the line into the failure message names the failing case.
  for (const Case& c : cases) EXPECT_EQ(forge::cli::parse_code(c.line), c.code) << c.line;
}

TEST(GhPrompt, FindsTheFirstAddress) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"Open this URL to continue in your web browser: https://github.com/login/device",
       "https://github.com/login/device"},
      {"- http://a.test/x\thttps://b.test/", "http://a.test/x"},
      {"see (https://a.test)", std::nullopt},
      {"ftp://a.test https:/broken", std::nullopt},
      {"HTTPS://a.test", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::cli::parse_url(c.line), c.url) << c.line;
}

TEST(GhPrompt, DevicePageIsOnlyTakenFromTheSignInsOwnHost) {
  struct Case {
    std::optional<std::string_view> address;
    std::string page;
  };
  const Case cases[] = {
      {"https://ghe.test/login/device", "https://ghe.test/login/device"},
      {"https://GHE.test/login/%7edevice?x=1", "https://ghe.test/login/~device?x=1"},
      {"http://ghe.test/login/device", "https://ghe.test/login/device"},
      {"https://evil.test/login/device", "https://ghe.test/login/device"},
      {"https://ghe.test.evil.test/", "https://ghe.test/login/device"},
      {"https://", "https://ghe.test/login/device"},
      {std::nullopt, "https://ghe.test/login/device"},
  };
  // The failure message shows the expected page, since the address may be nullopt.
  for (const Case& c : cases) EXPECT_EQ(forge::cli::device_page("ghe.test", c.address), c.page) << c.page;
}

// parse_status reads hosts[host]: the entry whose "active" is the boolean true decides, else the
// first one. "success" or "timeout" count as signed in, and an implausible login is dropped. In
// the "active":"true" case the string is not active, so the second, erroring entry decides: signed
// out. Input that is not JSON, or has no "hosts" object, is Unreadable.
TEST(GhStatusAnswer, ReadsTheHostsEntry) {
  struct Case {
    std::string answer;
    ParsedStatus parsed;
  };
  const Case cases[] = {
      {R"({"hosts":{"ghe.test":[{"state":"success","active":true,"login":"octo"}]}})", GitHubCliSignedIn{"octo"}},
      // A token check that timed out still counts; an empty login is none.
      {R"({"hosts":{"ghe.test":[{"state":"timeout","active":true,"login":""}]}})", GitHubCliSignedIn{}},
      // A login no GitHub account could have is shown as none.
      {R"({"hosts":{"ghe.test":[{"state":"success","active":true,"login":"ann\u001b]0;PWNED\u0007"}]}})",
       GitHubCliSignedIn{}},
      {R"({"hosts":{"ghe.test":[{"state":"error","active":true,"login":"octo"}]}})", GitHubCliSignedOut{}},
      // The active entry decides; without one, the first.
      {R"({"hosts":{"ghe.test":[{"state":"error","login":"a"},{"state":"success","active":true,"login":"b"}]}})",
       GitHubCliSignedIn{"b"}},
      {R"({"hosts":{"ghe.test":[{"state":"success","active":false,"login":"a"},{"state":"error"}]}})",
       GitHubCliSignedIn{"a"}},
      {R"({"hosts":{"ghe.test":[{"state":"success","active":"true","login":"a"},{"state":"error","active":true}]}})",
       GitHubCliSignedOut{}},
      {R"({"hosts":{"ghe.test":["x",{"state":"success"}]}})", GitHubCliSignedOut{}},
      {R"({"hosts":{"ghe.test":[]}})", GitHubCliSignedOut{}},
      {R"({"hosts":{"ghe.test":{}}})", GitHubCliSignedOut{}},
      {R"({"hosts":{"other.test":[{"state":"success"}]}})", GitHubCliSignedOut{}},
      {R"({"hosts":{}})", GitHubCliSignedOut{}},
      // Not readable: the token decides.
      {"unknown flag: --json", Unreadable{}},
      {R"({"hosts":{"ghe.test":[{"state":"success")", Unreadable{}},
      {"{}", Unreadable{}},
      {"[]", Unreadable{}},
      {R"({"other":1})", Unreadable{}},
      {R"({"hosts":[]})", Unreadable{}},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::cli::parse_status("ghe.test", c.answer), c.parsed) << c.answer;
}

// ---- Running `gh` ----

class Gh : public testing::Test {
 protected:
  // call bounds one run of `gh`, prompt bounds the wait for the code, and sign_in bounds the wait
  // after start; tests cut one of them to 300ms to reach a timeout.
  Gh() { tool_.timings = {.call = 5s, .prompt = 5s, .sign_in = 30s}; }

  // A fake `gh` as the only install path.
  test_support::FakeGhFiles install(const test_support::FakeGh& gh) {
    // Each install overwrites the script under dir_/bin and replaces install_paths, so a loop can
    // install a new fake per case.
    auto files = test_support::write_fake_gh(dir_ / "bin", gh);
    tool_.install_paths = {files.program};
    return files;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // block_on drives the coroutine on runtime_ and waits for its result; the awaitable is
    // move-only, hence the std::move.
    return runtime_.block_on(std::move(task));
  }

  // The fake appends one line per call, so the vector holds one entry per `gh` run, in order.
  std::vector<std::string> log(const test_support::FakeGhFiles& files) {
    std::vector<std::string> lines;
    std::istringstream in(os_test::read_text(files.log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  os_test::TempDir dir_;
  // Members are destroyed in reverse order, so tool_ and runtime_ go before dir_ removes the temp
  // directory.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};
  forge::cli::Tool tool_;
};

// The missing path and the directory are skipped. The symlink is the first usable entry and is
// returned as the link, not its target. Once resolve answers, its path wins without any existence
// check. With neither, program is nullopt, token fails with github_cli_missing and status is
// GitHubCliMissing.
TEST_F(Gh, ProgramIsTheLoginShellsAnswerThenTheFirstRegularInstallPath) {
  fs::create_directories(dir_ / "folder");
  auto files = install({});
  fs::create_symlink(files.program, dir_ / "link-to-gh");
  tool_.install_paths = {dir_ / "absent", dir_ / "folder", dir_ / "link-to-gh", files.program};
  EXPECT_EQ(run(forge::cli::program(tool_)), std::optional(dir_ / "link-to-gh"));

  std::vector<std::string> asked;
  // resolve is asked for the name "gh" exactly once per lookup, as the asked vector checks.
  tool_.resolve = [&asked](std::string name) -> boost::asio::awaitable<std::optional<std::string>> {
    asked.push_back(name);
    co_return "/from/the/login/shell/gh";
  };
  EXPECT_EQ(run(forge::cli::program(tool_)), std::optional(fs::path("/from/the/login/shell/gh")));
  EXPECT_EQ(asked, std::vector<std::string>{"gh"});

  // A resolve that finds nothing falls back to the install paths, here none usable.
  tool_.resolve = [](std::string) -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
  tool_.install_paths = {dir_ / "absent", dir_ / "folder"};
  EXPECT_EQ(run(forge::cli::program(tool_)), std::nullopt);
  auto token = run(forge::cli::token(tool_, "ghe.test"));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "github_cli_missing");
  EXPECT_EQ(run(forge::cli::status(tool_, "ghe.test")), model::GitHubCliStatus(model::GitHubCliMissing{}));
}

// Surrounding whitespace is trimmed. Empty or whitespace-only output, or a nonzero exit even with
// a token printed, is signed out. Output past max_output_bytes fails as github_cli_failed instead
// of being cut short.
TEST_F(Gh, TokenIsTrimmedAndAnythingElseIsSignedOut) {
  struct Case {
    std::string printed;
    int exit;
    std::string answer;
  };
  const Case cases[] = {
      {"  gho_abc123 \n", 0, "gho_abc123"},
      {"gho_abc123", 0, "gho_abc123"},
      {" \n\t", 0, "github_cli_signed_out"},
      {"", 0, "github_cli_signed_out"},
      {"gho_abc123\n", 1, "github_cli_signed_out"},
      // More than any token: not taken.
      {std::string(forge::cli::max_output_bytes + 10, 'a'), 0, "github_cli_failed"},
  };
  for (const Case& c : cases) {
    auto files = install({.token = c.printed, .token_exit = c.exit});
    auto token = run(forge::cli::token(tool_, "ghe.test"));
    // Success and error fold into one string; the message shows only 20 characters because one
    // case prints max_output_bytes + 10.
    EXPECT_EQ(token ? *token : token.error().message(), c.answer) << c.printed.substr(0, 20);
  }
}

// Each log line is the arguments followed by three environment flags joined by "|"; only the host
// is passed, so nothing else reaches `gh`.
TEST_F(Gh, CallsRunQuietlyWithOnlyTheirArguments) {
  auto files = install({.token = "gho_secret"});
  ASSERT_TRUE(run(forge::cli::token(tool_, "ghe.test")).has_value());
  // The prompts, update checks and colours are off; nothing but the host goes in.
  EXPECT_EQ(log(files), std::vector<std::string>{"auth token --hostname ghe.test|1|1|1"});
}

// The fake sleeps 30s before printing, and the call limit is 300ms. Getting github_cli_timeout in
// under 5s shows token returns at the limit and does not wait out the sleep.
TEST_F(Gh, SlowOrUnstartableGhFails) {
  tool_.timings.call = 300ms;
  auto files = install({.token = "gho_x", .token_before = "exec sleep 30"});
  const auto started = std::chrono::steady_clock::now();
  auto slow = run(forge::cli::token(tool_, "ghe.test"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "github_cli_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The status call itself answers; the token it then falls back on times out: signed out.
  EXPECT_EQ(run(forge::cli::status(tool_, "ghe.test")), model::GitHubCliStatus(GitHubCliSignedOut{}));

  // A regular file that cannot be run.
  fs::permissions(files.program, fs::perms::owner_read | fs::perms::owner_write);
  // With only owner read and write the file cannot be run; the failed start maps to
  // github_cli_failed both here and in Logins::start.
  auto unstartable = run(forge::cli::token(tool_, "ghe.test"));
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_EQ(unstartable.error().message(), "github_cli_failed");
  auto login = run(forge::cli::Logins().start(tool_, "ghe.test"));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(), "github_cli_failed");
}

// status asks for the JSON answer first and trusts it, even when a token exists. With no JSON or
// unreadable JSON it falls back to the token: a token gives signed in with no login, no token
// gives signed out.
TEST_F(Gh, StatusTakesTheJsonAnswerElseTheToken) {
  struct Case {
    test_support::FakeGh gh;
    model::GitHubCliStatus status;
  };
  const Case cases[] = {
      {{.token = "gho_x",
        .status_json = R"({"hosts":{"ghe.test":[{"state":"success","active":true,"login":"octo"}]}})"},
       GitHubCliSignedIn{"octo"}},
      // The JSON answer decides, even against a token.
      {{.token = "gho_x", .status_json = R"({"hosts":{"ghe.test":[{"state":"error","active":true}]}})"},
       GitHubCliSignedOut{}},
      // An older `gh` without the flag, or bad JSON: the token decides.
      {{.token = "gho_x"}, GitHubCliSignedIn{}},
      {{.token = "", .token_exit = 1}, GitHubCliSignedOut{}},
      {{.token = "gho_x", .status_json = R"({"hosts":{"ghe.test":[{"sta)"}, GitHubCliSignedIn{}},
  };
  for (const Case& c : cases) {
    install(c.gh);
    auto status = run(forge::cli::status(tool_, "ghe.test"));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    // Comparing the JSON forms keeps the failure message readable.
    EXPECT_EQ(model::to_json(*status), model::to_json(c.status));
  }
}

// Debian's own `gh`, reading a hosts file of the test's.
TEST_F(Gh, RealGhReadsItsHostsFile) {
  // Skipped unless the packaged gh exists at /usr/bin/gh.
  if (!fs::exists("/usr/bin/gh")) GTEST_SKIP() << "gh is not installed (scripts/install-deps installs it)";
  fs::create_directories(dir_ / "gh-config");
  os_test::write_text(dir_ / "gh-config" / "hosts.yml",
                      "ghe.test:\n    oauth_token: gho_fixture123\n    user: octo\n    git_protocol: https\n");
  // GH_CONFIG_DIR points `gh` at the test's hosts.yml, and the four token variables are unset so
  // the token can only come from that file.
  test_support::ScopedEnv config("GH_CONFIG_DIR", (dir_ / "gh-config").string());
  test_support::ScopedEnv token("GH_TOKEN", std::nullopt);
  test_support::ScopedEnv github_token("GITHUB_TOKEN", std::nullopt);
  test_support::ScopedEnv enterprise("GH_ENTERPRISE_TOKEN", std::nullopt);
  test_support::ScopedEnv enterprise_github("GITHUB_ENTERPRISE_TOKEN", std::nullopt);
  tool_.install_paths = {"/usr/bin/gh"};

  auto found = run(forge::cli::token(tool_, "ghe.test"));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, "gho_fixture123");
  // other.test has no entry in hosts.yml, so `gh` prints no token and the answer is signed out.
  auto other = run(forge::cli::token(tool_, "other.test"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "github_cli_signed_out");

  // This `gh` has no "auth status --json": the token decides.
  EXPECT_EQ(run(forge::cli::status(tool_, "ghe.test")), model::GitHubCliStatus(GitHubCliSignedIn{}));
  // Through the token fallback, a host without a token is signed out.
  EXPECT_EQ(run(forge::cli::status(tool_, "other.test")), model::GitHubCliStatus(GitHubCliSignedOut{}));
}

// ---- Sign-ins ----

constexpr std::string_view prompt_lines =
    "! First copy your one-time code: AB12-CD34\n"
    "Open this URL to continue in your web browser: https://ghe.test/login/device?src=cli\n";

// Checks the lowercase UUID form: 36 characters, hyphens at 8, 13, 18 and 23, lowercase hex
// elsewhere, and '4' at index 14. For example "0a1b2c3d-0000-4000-8000-00000000abcd" passes, and
// the same id with uppercase hex fails.
bool looks_like_session_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4';
}

class GhSignIn : public Gh {
 protected:
  // The host defaults to ghe.test, the host every fake prompt names.
  std::expected<forge::cli::Started, forge::ForgeError> start(std::string host = "ghe.test") {
    return run(logins_.start(tool_, std::move(host)));
  }
  // A host becomes "host <host>" and an error its message, so each outcome is one comparable
  // string.
  std::string finish(const std::string& id) {
    auto host = run(logins_.finish(id));
    return host ? "host " + *host : host.error().message();
  }

  // One Logins per test, so a session made by start is there for the later finish, cancel and
  // clear.
  forge::cli::Logins logins_;
};

// start returns as soon as the code and address are read, while the fake still sleeps 0.3s. finish
// waits for the exit 0, returns the host and drops the session, so a second finish gets
// github_cli_ended.
TEST_F(GhSignIn, StartAnswersTheCodeAndFinishTheHostOnceGhSucceeds) {
  auto files = install({.prompt = std::string(prompt_lines), .after_prompt = "sleep 0.3; exit 0"});
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(looks_like_session_id(started->session_id)) << started->session_id;
  EXPECT_EQ(started->code, "AB12-CD34");
  EXPECT_EQ(started->url, "https://ghe.test/login/device?src=cli");
  EXPECT_EQ(logins_.sessions(), std::vector<std::string>{started->session_id});
  EXPECT_EQ(log(files), std::vector<std::string>{"auth login --web --hostname ghe.test|1|1|1"});

  EXPECT_EQ(finish(started->session_id), "host ghe.test");
  EXPECT_TRUE(logins_.sessions().empty());
  EXPECT_EQ(finish(started->session_id), "github_cli_ended");
}

// The sleep lets `gh` exit before finish is called; the outcome is still kept for that finish.
TEST_F(GhSignIn, OutcomeWaitsForALateFinish) {
  install({.prompt = std::string(prompt_lines), .after_prompt = "exit 0"});
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(finish(started->session_id), "host ghe.test");
}

// The code and page may come in either order and the last line may lack a newline. A foreign host
// or plain http falls back to the host's own page. A stream that ends with no code fails.
TEST_F(GhSignIn, PromptVariants) {
  struct Case {
    std::string name;
    std::string prompt;
    std::string after;
    std::string answer;  // the code and page, or the failure
  };
  const Case cases[] = {
      // An address before the code counts.
      {"address first", "go to https://ghe.test/device\nthen type the code WXYZ-9876\n", "exit 0",
       "WXYZ-9876 https://ghe.test/device"},
      // A code without an address, and the stream closed: the host's own page.
      {"no address", "code: AB12-CD34\n", "exec sleep 30 2>/dev/null", "AB12-CD34 https://ghe.test/login/device"},
      {"other host", "code: AB12-CD34\nhttps://evil.test/login/device\n", "exit 0",
       "AB12-CD34 https://ghe.test/login/device"},
      {"plain http", "code: AB12-CD34\nhttp://ghe.test/login/device\n", "exit 0",
       "AB12-CD34 https://ghe.test/login/device"},
      {"no line end", "code: AB12-CD34", "exit 0", "AB12-CD34 https://ghe.test/login/device"},
      // The stream ends without a code.
      {"no code", "error: not today\n", "exit 1", "github_cli_failed"},
  };
  for (const Case& c : cases) {
    install({.prompt = c.prompt, .after_prompt = c.after});
    auto started = start();
    // A start folds to "code page" or the error message.
    const std::string answer = started ? started->code + " " + started->url : started.error().message();
    EXPECT_EQ(answer, c.answer) << c.name;
    // Cancelling each started session ends its `gh`, such as the "no address" fake sleeping 30s,
    // before the next case.
    if (started) logins_.cancel(started->session_id);
  }
}

// The fake prints only an address, then sleeps past the 300ms prompt limit. start fails with
// github_cli_no_code, registers no session, and the pid the fake wrote is no longer a live
// process.
TEST_F(GhSignIn, NoCodeInTimeKillsGhAndRegistersNothing) {
  tool_.timings.prompt = 300ms;
  auto files = install({.prompt = "https://ghe.test/login/device\n", .after_prompt = "exec sleep 30"});
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "github_cli_no_code");
  EXPECT_TRUE(logins_.sessions().empty());
  EXPECT_TRUE(test_support::process_gone(test_support::read_pid(files.pid.string())));
}

// A nonzero exit after the prompt makes finish report github_cli_failed and still removes the
// session.
TEST_F(GhSignIn, FailedSignInReportsFailed) {
  install({.prompt = std::string(prompt_lines), .after_prompt = "sleep 0.2; exit 1"});
  auto started = start();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(finish(started->session_id), "github_cli_failed");
  EXPECT_TRUE(logins_.sessions().empty());
}

// With sign_in at 300ms and `gh` sleeping 30s, finish reports github_cli_expired, the process is
// gone, and the session no longer exists.
TEST_F(GhSignIn, ExpiredSignInKillsGh) {
  tool_.timings.sign_in = 300ms;
  auto files = install({.prompt = std::string(prompt_lines), .after_prompt = "exec sleep 30"});
  auto started = start();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(finish(started->session_id), "github_cli_expired");
  EXPECT_TRUE(test_support::process_gone(test_support::read_pid(files.pid.string())));
  EXPECT_EQ(finish(started->session_id), "github_cli_ended");
}

// A finish blocks on a second thread until cancel wakes it with github_cli_cancelled. A concurrent
// second finish answers github_cli_waiting at once. Cancelling unknown or ended ids is a no-op.
TEST_F(GhSignIn, CancelEndsTheWaitAndGh) {
  auto files = install({.prompt = std::string(prompt_lines), .after_prompt = "exec sleep 30"});
  auto started = start();
  ASSERT_TRUE(started.has_value());
  const pid_t pid = test_support::read_pid(files.pid.string());
  // The lambda captures by reference; the std::async future's destructor waits for the thread, so
  // it cannot outlive started.
  auto waiting = std::async(std::launch::async, [&] { return finish(started->session_id); });
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // A second finish while the first waits.
  EXPECT_EQ(finish(started->session_id), "github_cli_waiting");

  logins_.cancel(started->session_id);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "github_cli_cancelled");
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_EQ(finish(started->session_id), "github_cli_ended");
  // Unknown and finished ids change nothing.
  logins_.cancel(started->session_id);
  logins_.cancel("not-a-session");
}

// A start that fails, here with only a missing install path, leaves the first session in place. A
// successful second start cancels the first one's waiting finish, ends its `gh` and gets a new id.
// The second sign-in then finishes normally.
TEST_F(GhSignIn, NewSignInReplacesTheEarlierOne) {
  auto first_files = install({.prompt = std::string(prompt_lines), .after_prompt = "exec sleep 30"});
  auto first = start();
  ASSERT_TRUE(first.has_value());
  const pid_t first_pid = test_support::read_pid(first_files.pid.string());
  auto waiting = std::async(std::launch::async, [&] { return finish(first->session_id); });
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  // A start that fails replaces nothing.
  tool_.install_paths = {dir_ / "absent"};
  ASSERT_FALSE(start().has_value());
  EXPECT_EQ(logins_.sessions(), std::vector<std::string>{first->session_id});

  fs::remove(first_files.pid);
  auto second_files = install({.prompt = std::string(prompt_lines), .after_prompt = "sleep 0.3; exit 0"});
  auto second = start();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->session_id, first->session_id);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "github_cli_cancelled");
  EXPECT_TRUE(test_support::process_gone(first_pid));
  EXPECT_EQ(finish(second->session_id), "host ghe.test");
}

// clear empties the registry at once; process_gone is given 1s for the killed `gh` to go, and a
// later finish for the old id gets github_cli_ended.
TEST_F(GhSignIn, ClearKillsEverySignInAtOnce) {
  auto files = install({.prompt = std::string(prompt_lines), .after_prompt = "exec sleep 30"});
  auto started = start();
  ASSERT_TRUE(started.has_value());
  const pid_t pid = test_support::read_pid(files.pid.string());
  logins_.clear();
  EXPECT_TRUE(logins_.sessions().empty());
  EXPECT_TRUE(test_support::process_gone(pid, 1s));
  EXPECT_EQ(finish(started->session_id), "github_cli_ended");
}

}  // namespace

}  // namespace forge_cli_test
