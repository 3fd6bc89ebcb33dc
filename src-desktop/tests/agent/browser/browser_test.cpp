#include "agent/browser/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/browser/browser_fixture.hpp"
#include "support/scoped_env.hpp"

namespace agent_browser_browser_test {
namespace {

namespace fs = std::filesystem;
using agent::browser::find_executable;
using agent::model::AgentBrowserSettings;

class Settings : public browser_test::BrowserFixture {
 protected:
  fs::path file() const { return data / "agent" / "browser.json"; }
  void write(const std::string& text) {
    fs::create_directories(data / "agent");
    os_test::write_text(file(), text);
  }
};

TEST_F(Settings, AnythingButAWellFormedFileReadsAsTheDefaults) {
  const AgentBrowserSettings defaults{.enabled = true, .executable = std::nullopt};
  EXPECT_EQ(open().settings(), defaults) << "no file";
  const std::vector<std::pair<std::string, AgentBrowserSettings>> cases{
      {R"({"enabled":false,"executable":null})", {false, std::nullopt}},
      {R"({"enabled":false,"executable":"/opt/b","other":1})", {false, "/opt/b"}},
      {R"({"executable":"/opt/b"})", defaults},                      // "enabled" missing
      {R"({"enabled":false,"enabled":false})", defaults},            // a key twice
      {R"({"enabled":false} x)", defaults},                          // trailing text
      {R"({"enabled":false,"executable":3})", defaults},             // wrong type
      {R"({"enabled":"no"})", defaults},
      {"{\"enabled\":false,\"executable\":\"/opt/\xff\"}", defaults},  // not UTF-8
      {"", defaults},
  };
  for (const auto& [text, expected] : cases) {
    write(text);
    EXPECT_EQ(open().settings(), expected) << text;
  }
}

TEST_F(Settings, SaveTrimsThePathAndRefusesARelativeOne) {
  auto browser = open();
  auto saved = browser.save({.enabled = false, .executable = "  /opt/chrome \t"});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, (AgentBrowserSettings{false, "/opt/chrome"}));
  EXPECT_EQ(os_test::read_text(file()), R"({"enabled":false,"executable":"/opt/chrome"})");
  EXPECT_EQ(browser.settings(), *saved);

  auto refused = browser.save({.enabled = true, .executable = "bin/chrome"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The browser path must be an absolute path.");
  EXPECT_EQ(os_test::read_text(file()), R"({"enabled":false,"executable":"/opt/chrome"})") << "left as it was";

  auto blank = browser.save({.enabled = true, .executable = "   "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (AgentBrowserSettings{true, std::nullopt}));
  EXPECT_EQ(os_test::read_text(file()), R"({"enabled":true})");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(Settings, SaveFailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
  os_test::write_text(data / "agent", "a file where the folder belongs");
  auto saved = open().save({.enabled = true, .executable = std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().text.empty());
}

class Discovery : public ::testing::Test {
 protected:
  fs::path place(const fs::path& root, const std::string& name) {
    fs::create_directories(root);
    os_test::write_text(root / name, "");  // the execute permission plays no part
    return root / name;
  }
  os_test::TempDir dir;
};

TEST_F(Discovery, TheFirstRootIsSearchedWholeBeforeTheSecond) {
  const fs::path first = dir / "usr-bin", second = dir / "home-bin";
  place(second, "google-chrome-stable");
  EXPECT_EQ(find_executable({}, {first, second}), second / "google-chrome-stable");
  place(first, "microsoft-edge");
  place(first, "chromium");
  EXPECT_EQ(find_executable({}, {first, second}), first / "chromium") << "chromium comes before edge";
  place(first, "google-chrome");
  EXPECT_EQ(find_executable({}, {first, second}), first / "google-chrome");
  fs::create_directories(first / "google-chrome-stable");  // a folder is no program
  EXPECT_EQ(find_executable({}, {first, second}), first / "google-chrome");
  EXPECT_EQ(find_executable({}, {dir / "none"}), std::nullopt);
}

TEST_F(Discovery, AConfiguredPathIsUsedAloneAndMustBeAnAbsoluteRegularFile) {
  const fs::path root = dir / "usr-bin";
  place(root, "chromium");
  const fs::path own = place(dir / "opt", "my-browser");
  EXPECT_EQ(find_executable({true, own.string()}, {root}), own);
  EXPECT_EQ(find_executable({true, (dir / "missing").string()}, {root}), std::nullopt) << "no fall back";
  EXPECT_EQ(find_executable({true, (dir / "opt").string()}, {root}), std::nullopt) << "a folder";
  const fs::path link = dir / "link";
  fs::create_symlink(own, link);
  EXPECT_EQ(find_executable({true, link.string()}, {root}), link) << "links are followed";
  const auto cwd = fs::current_path();
  fs::current_path(dir / "opt");
  EXPECT_EQ(find_executable({true, "my-browser"}, {root}), std::nullopt) << "relative";
  fs::current_path(cwd);
}

TEST(ApplicationRoots, HomeAddsItsLocalBinAfterUsrBin) {
  {
    test_support::ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(agent::browser::application_roots(), (std::vector<fs::path>{"/usr/bin", "/home/ada/.local/bin"}));
  }
  test_support::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(agent::browser::application_roots(), std::vector<fs::path>{"/usr/bin"});
}

TEST(PortFile, TheFirstLineHoldsThePort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
      {"9222\n/devtools/browser/abc\n", 9222},
      {"  9222 \r\n/x", 9222},
      {"+9222", 9222},
      {"65535", 65535},
      {"0\n", std::nullopt},
      {"-9222", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"port", std::nullopt},
      {"92 22", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"\n9222", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(agent::browser::parse_port_file(text), port) << text;
}

TEST(LaunchArgs, FixedArgumentsWithTheProfileAndNoSandboxOnlyForRoot) {
  std::vector<std::string> expected{"--remote-debugging-port=0",
                                    "--user-data-dir=/data/profile",
                                    "--no-first-run",
                                    "--no-default-browser-check",
                                    "--disable-search-engine-choice-screen",
                                    "--headless=new",
                                    "--window-size=1280,900"};
  if (::geteuid() == 0) expected.emplace_back("--no-sandbox");
  expected.emplace_back("about:blank");
  EXPECT_EQ(agent::browser::launch_args("/data/profile"), expected);
}

class Resources : public browser_test::BrowserFixture {
 protected:
  agent::browser::Browser with_tools(const std::string& package, const std::string& script = "bin/main.js") {
    const fs::path tools = bin / "tools";
    fs::create_directories((tools / script).parent_path());
    os_test::write_text(tools / script, "");
    os_test::write_text(tools / "package.json", package);
    auto made = options();
    made.resources = agent::browser::Resources{
        .tool_runtime = bin / "node", .tool_runtime_version = "20.20.2", .tools_dir = tools};
    return agent::browser::Browser::open(data.path(), runtime, made);
  }
};

TEST_F(Resources, TheToolsEntryComesFromTheExpectedVersionsBin) {
  const fs::path tools = bin / "tools";
  EXPECT_EQ(with_tools(R"({"version":"1.9.0","bin":"bin/main.js"})").tools_entry(), tools / "bin/main.js");
  EXPECT_EQ(with_tools(R"({"version":"1.9.0","bin":{"other":"x.js","chrome-devtools-mcp":"./bin/main.js"}})")
                .tools_entry(),
            tools / "bin/main.js");
  EXPECT_EQ(with_tools(R"({"version":"1.9.0","bin":{"zed":"x.js","alpha":"bin/main.js"}})").tools_entry(),
            tools / "bin/main.js")
      << "without its own member, the member whose key sorts first";
  const std::vector<std::string> refused{
      R"({"version":"1.9.1","bin":"bin/main.js"})",  R"({"version":"1.9.0"})",
      R"({"version":"1.9.0","bin":"bin/none.js"})",  R"({"version":"1.9.0","bin":{"chrome-devtools-mcp":7}})",
      R"({"version":"1.9.0","bin":{}})",            R"(not json)",
  };
  for (const auto& package : refused) EXPECT_EQ(with_tools(package).tools_entry(), std::nullopt) << package;
}

TEST_F(Resources, TheToolRuntimeMustBeARegularFile) {
  auto browser = with_tools(R"({"version":"1.9.0","bin":"bin/main.js"})");
  auto missing = browser.tool_runtime();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "The browser tools are missing from this copy of Vantrel. Reinstall Vantrel.");
  os_test::write_text(bin / "node", "");
  EXPECT_EQ(browser.tool_runtime(), bin / "node");
}

TEST_F(Resources, AThreadKeepsOneProfileNamedByTheDigestOfItsId) {
  auto app = open();
  EXPECT_EQ(app.profile_dir(), data / "agent/browser/profile");
  // SHA-256 of "abc".
  EXPECT_EQ(app.for_thread("abc").profile_dir(),
            data / "agent/browser/threads/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(app.for_thread("abc").profile_dir(), app.for_thread("abc").for_thread("abc").profile_dir());
  EXPECT_NE(app.for_thread("abc").profile_dir(), app.for_thread("abd").profile_dir());
}

}  // namespace
}  // namespace agent_browser_browser_test
