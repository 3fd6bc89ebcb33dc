/*
 * Tests how an iOS project is found in a worktree and how the run script is made. detect looks
 * first for an Expo project: a package.json naming expo in dependencies or devDependencies, plus a
 * configuration file. Failing that, it looks for Xcode workspaces or projects at the top and then
 * in ios, and reads the bundle identifier from project.pbxproj. pbxproj_bundle, bundle_word, xcode
 * and derived_data are also checked on their own. build turns Entry lists into real trees with
 * FIFOs and links, so the tests can show that such entries are neither read through nor waited on.
 * The rest runs product_picker under awk and the script from script() under a login bash whose
 * profile puts fake xcodebuild, xcrun and npx first on PATH. The fakes append their name, working
 * folder and arguments to a calls file, which calls() splits back into lists.
 */
#include "workspace/ios_project.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/temp_dir.hpp"

extern char** environ;

namespace workspace::runs {
namespace workspace_ios_project_test {
namespace {

namespace fs = std::filesystem;
using model::IosProject;
using model::IosProjectKind;
using os_test::read_text;
using os_test::TempDir;
using os_test::write_text;

// ---- Fixture trees ----

enum class Kind { file, folder, fifo, link };

// One item of a fixture tree, its path relative to the worktree root.
struct Entry {
  Kind kind;
  std::string path;
  std::string data;  // a file's content or a link's target
};

Entry file(std::string path, std::string content) { return {Kind::file, std::move(path), std::move(content)}; }
Entry folder(std::string path) { return {Kind::folder, std::move(path), {}}; }
Entry fifo(std::string path) { return {Kind::fifo, std::move(path), {}}; }
Entry link(std::string path, std::string target) { return {Kind::link, std::move(path), std::move(target)}; }

// Parent folders are made first, so entries may come in any order; a link's target is stored as
// given and so resolves relative to the link's own folder, as in "../elsewhere.pbxproj".
void build(const fs::path& root, const std::vector<Entry>& entries) {
  for (const auto& entry : entries) {
    const fs::path at = root / entry.path;
    fs::create_directories(at.parent_path());
    switch (entry.kind) {
      case Kind::file:
        write_text(at, entry.data);
        break;
      case Kind::folder:
        fs::create_directories(at);
        break;
      case Kind::fifo:
        // ASSERT in this void function ends only build, and the calling test then goes on with a
        // partial tree.
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        break;
      case Kind::link:
        fs::create_symlink(entry.data, at);
        break;
    }
  }
}

// Maps no project to "null" so that every expectation is one JSON string.
std::string describe(const std::optional<IosProject>& project) { return project ? model::to_json(*project) : "null"; }

// expo_package("devDependencies", "pkg") gives
// {"name":"pkg","devDependencies":{"expo":"~51.0.0","react":"18.2.0"}}; the name member is left
// out when empty.
std::string expo_package(std::string_view section = "dependencies", std::string_view name = "") {
  std::string text = "{";
  if (!name.empty()) text += R"("name":")" + std::string(name) + R"(",)";
  return text + "\"" + std::string(section) + R"(":{"expo":"~51.0.0","react":"18.2.0"}})";
}

// A project file as Xcode writes it: the app's identifier in its Debug and Release settings.
std::string pbxproj(std::string_view bundle) {
  // The same setting line appears twice, as an app's two configurations would hold it.
  const std::string line = "\t\t\t\tPRODUCT_BUNDLE_IDENTIFIER = " + std::string(bundle) + ";\n";
  return "// !$*UTF8*$!\n{\n\tobjects = {\n" + line + line + "\t};\n}\n";
}

struct DetectCase {
  std::string name;
  std::vector<Entry> tree;
  std::string expected;
};

// Shows what detect picks and what it yields. Expo needs expo as a member of dependencies or
// devDependencies and a regular configuration file, tried in its order (app.json, then
// app.config.js before app.config.mjs). The scheme comes from expo.name, then the package name,
// and is "app" otherwise. Xcode then looks at the top before ios, workspaces before projects,
// taking the first name in byte order and passing over Pods.
TEST(IosDetect, FindsTheProjectAWorktreeHolds) {
  const std::string long_name(130, 'n');
  std::string accented;  // 130 two-byte characters; the scheme keeps 120 of them
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
  // 255 bytes is the longest identifier kept; 256 drops bundleId while the project is still found.
  const std::string b255(255, 'b');
  const std::string b256(256, 'b');

  // Expected JSON keeps the member order kind, path, scheme, bundleId, and leaves bundleId out
  // when there is none.
  const std::vector<DetectCase> cases = {
      {"empty worktree", {}, "null"},
      {"expo app.json with name and identifier",
       {file("package.json", expo_package()),
        file("app.json", R"({"expo":{"name":"Shop","ios":{"bundleIdentifier":"com.example.shop"}}})")},
       R"({"kind":"expo","path":"app.json","scheme":"Shop","bundleId":"com.example.shop"})"},
      {"expo listed only in devDependencies, app.config.ts, name from package.json",
       {file("package.json", expo_package("devDependencies", "from-package")),
        file("app.config.ts", "export default { name: 'ignored', ios: { bundleIdentifier: 'x.y' } }")},
       R"({"kind":"expo","path":"app.config.ts","scheme":"from-package"})"},
      {"expo configuration files in their order",
       {file("package.json", expo_package()), file("app.config.mjs", ""), file("app.config.js", "")},
       R"({"kind":"expo","path":"app.config.js","scheme":"app"})"},
      {"expo without a configuration file goes on to Xcode",
       {file("package.json", expo_package("devDependencies")), folder("ios/Shop.xcodeproj")},
       R"({"kind":"project","path":"ios/Shop.xcodeproj","scheme":"Shop"})"},
      {"expo as a listed word, not a member, is no Expo project",
       {file("package.json", R"({"dependencies":["expo"]})"), file("app.json", "{}")}, "null"},
      {"package.json that is not an object", {file("package.json", R"(["expo"])"), file("app.json", "{}")}, "null"},
      {"malformed package.json counts as missing",
       {file("package.json", R"({"dependencies":{"expo":"1")"), file("app.json", "{}"), folder("App.xcodeproj")},
       R"({"kind":"project","path":"App.xcodeproj","scheme":"App"})"},
      {"app.json without expo takes the package name",
       {file("package.json", expo_package("dependencies", "pkg")), file("app.json", R"({"name":"outer"})")},
       R"({"kind":"expo","path":"app.json","scheme":"pkg"})"},
      {"malformed app.json is read as holding nothing",
       {file("package.json", expo_package()), file("app.json", R"({"expo":{"name":"x")")},
       R"({"kind":"expo","path":"app.json","scheme":"app"})"},
      {"names that are not strings are passed over",
       {file("package.json", R"({"name":7,"dependencies":{"expo":null}})"),
        file("app.json", R"({"expo":{"name":["x"],"ios":{"bundleIdentifier":42}}})")},
       R"({"kind":"expo","path":"app.json","scheme":"app"})"},
      {"a long name is cut to 120 characters",
       {file("package.json", expo_package("dependencies", long_name)), file("app.json", "{}")},
       R"({"kind":"expo","path":"app.json","scheme":")" + long_name.substr(0, 120) + "\"}"},
      {"the cut counts characters, not bytes",
       {file("package.json", expo_package()), file("app.json", R"({"expo":{"name":")" + accented + "\"}}")},
       R"({"kind":"expo","path":"app.json","scheme":")" + accented.substr(0, 240) + "\"}"},
      {"an identifier with an underscore is none",
       {file("package.json", expo_package()),
        file("app.json", R"({"expo":{"name":"A","ios":{"bundleIdentifier":"com.example.my_app"}}})")},
       R"({"kind":"expo","path":"app.json","scheme":"A"})"},
      {"an identifier of 255 bytes is kept",
       {file("package.json", expo_package()),
        file("app.json", R"({"expo":{"name":"A","ios":{"bundleIdentifier":")" + b255 + "\"}}}")},
       R"({"kind":"expo","path":"app.json","scheme":"A","bundleId":")" + b255 + "\"}"},
      {"an identifier of 256 bytes is none",
       {file("package.json", expo_package()),
        file("app.json", R"({"expo":{"name":"A","ios":{"bundleIdentifier":")" + b256 + "\"}}}")},
       R"({"kind":"expo","path":"app.json","scheme":"A"})"},
      {"a hostile Expo name is kept as text",
       {file("package.json", expo_package()),
        file("app.json", R"({"expo":{"name":"a\"b $(touch pwned) `id`\nc"}})")},
       R"({"kind":"expo","path":"app.json","scheme":"a\"b $(touch pwned) `id`\nc"})"},

      // Files that are not regular files, or are links, do not count and never hang detection.
      {"a FIFO named package.json", {fifo("package.json"), file("app.json", "{}")}, "null"},
      {"a FIFO named app.json is passed for the next configuration file",
       {file("package.json", expo_package()), fifo("app.json"), file("app.config.js", "")},
       R"({"kind":"expo","path":"app.config.js","scheme":"app"})"},
      {"a folder named app.json is no configuration file",
       {file("package.json", expo_package()), folder("app.json")}, "null"},
      {"a link named package.json is not read through",
       {file("real/package.json", expo_package()), link("package.json", "real/package.json"), file("app.json", "{}")},
       "null"},
      {"a link named app.json is not read through",
       {file("package.json", expo_package()), file("elsewhere.json", R"({"expo":{"name":"Leak"}})"),
        link("app.json", "elsewhere.json")},
       "null"},
      {"a link to a FIFO named app.config.js",
       {file("package.json", expo_package()), fifo("pipe"), link("app.config.js", "pipe")}, "null"},

      // Xcode folders.
      {"a workspace wins over a project beside it",
       {folder("App.xcworkspace"), file("App.xcodeproj/project.pbxproj", pbxproj("com.example.app"))},
       R"({"kind":"workspace","path":"App.xcworkspace","scheme":"App","bundleId":"com.example.app"})"},
      {"a workspace without its project has no identifier",
       {folder("Main.xcworkspace"), file("Other.xcodeproj/project.pbxproj", pbxproj("com.example.other"))},
       R"({"kind":"workspace","path":"Main.xcworkspace","scheme":"Main"})"},
      {"of two workspaces the first in byte order",
       {folder("b.xcworkspace"), folder("B.xcworkspace"), folder("a.xcworkspace")},
       R"({"kind":"workspace","path":"B.xcworkspace","scheme":"B"})"},
      {"Pods.xcodeproj is never chosen", {folder("Pods.xcodeproj")}, "null"},
      {"Pods.xcodeproj beside the app's project",
       {folder("Pods.xcodeproj"), file("ios/App.xcodeproj/project.pbxproj", pbxproj("com.example.app"))},
       R"({"kind":"project","path":"ios/App.xcodeproj","scheme":"App","bundleId":"com.example.app"})"},
      {"a project at the top wins over a workspace in ios",
       {folder("Top.xcodeproj"), folder("ios/Inner.xcworkspace")},
       R"({"kind":"project","path":"Top.xcodeproj","scheme":"Top"})"},
      {"a workspace in ios reads its sibling project",
       {folder("ios/App.xcworkspace"), file("ios/App.xcodeproj/project.pbxproj", pbxproj("\"org.example.App\""))},
       R"({"kind":"workspace","path":"ios/App.xcworkspace","scheme":"App","bundleId":"org.example.App"})"},
      {"a file named like a project is no project", {file("App.xcodeproj", "")}, "null"},
      {"a repeated extension comes off whole",
       {folder("App.xcodeproj.xcodeproj")}, R"({"kind":"project","path":"App.xcodeproj.xcodeproj","scheme":"App"})"},
      {"a name that is not UTF-8 is passed over",
       {folder("\xFF\xFE.xcodeproj"), folder("Z.xcodeproj")}, R"({"kind":"project","path":"Z.xcodeproj","scheme":"Z"})"},
      {"a linked project folder counts",
       {file("shared/Real.xcodeproj/project.pbxproj", pbxproj("com.example.real")),
        link("Linked.xcodeproj", "shared/Real.xcodeproj")},
       R"({"kind":"project","path":"Linked.xcodeproj","scheme":"Linked","bundleId":"com.example.real"})"},
      {"a dangling link named like a project", {link("Gone.xcodeproj", "nowhere")}, "null"},
      {"a linked ios folder is searched",
       {folder("mobile/App.xcodeproj"), link("ios", "mobile")},
       R"({"kind":"project","path":"ios/App.xcodeproj","scheme":"App"})"},
      {"ios as a file", {file("ios", "")}, "null"},
      {"a FIFO named project.pbxproj gives no identifier",
       {fifo("App.xcodeproj/project.pbxproj")}, R"({"kind":"project","path":"App.xcodeproj","scheme":"App"})"},
      {"a link named project.pbxproj is not read through",
       {file("elsewhere.pbxproj", pbxproj("com.example.leak")), folder("App.xcodeproj"),
        link("App.xcodeproj/project.pbxproj", "../elsewhere.pbxproj")},
       R"({"kind":"project","path":"App.xcodeproj","scheme":"App"})"},
      {"hostile folder names are kept as text",
       {folder("a\"b $(touch pwned) `id`\n'c.xcodeproj")},
       R"({"kind":"project","path":"a\"b $(touch pwned) `id`\n'c.xcodeproj","scheme":"a\"b $(touch pwned) `id`\n'c"})"},
  };

  // Each case gets a fresh worktree, so no tree carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir worktree;
    build(worktree.path(), c.tree);
    EXPECT_EQ(describe(detect(worktree.path())), c.expected);
  }
}

TEST(IosDetect, AnUnreadableOrMissingWorktreeHasNoProject) {
  TempDir dir;
  // A worktree that does not exist gives no project.
  EXPECT_EQ(describe(detect(dir / "missing")), "null");

  // A folder that cannot be listed counts as holding nothing. An "app.json" that cannot be read
  // ends the Expo check (the next configuration file is not tried); a project file that cannot be
  // read gives no identifier. (Root reads everything, so the check needs an ordinary user.)
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  build(dir.path(), {folder("locked/App.xcodeproj"), file("open/package.json", expo_package()),
                     file("open/app.json", R"({"expo":{"name":"Locked"}})"), file("open/app.config.js", ""),
                     file("open/Shop.xcodeproj/project.pbxproj", pbxproj("com.example.shop"))});
  // Removing every permission from the folder makes its listing fail, which counts as an empty
  // folder.
  fs::permissions(dir / "locked", fs::perms::none);
  EXPECT_EQ(describe(detect(dir / "locked")), "null");
  fs::permissions(dir / "open/app.json", fs::perms::none);
  fs::permissions(dir / "open/Shop.xcodeproj/project.pbxproj", fs::perms::none);
  // With app.json unreadable, detection falls through to Xcode, and the unreadable project file
  // leaves out bundleId.
  EXPECT_EQ(describe(detect(dir / "open")), R"({"kind":"project","path":"Shop.xcodeproj","scheme":"Shop"})");
}

// xcode looks only in the named subfolder ("" for the top) for folders with the one extension. The
// identifier comes from the project beside it, so the top workspace has none while
// ios/App.xcodeproj yields a.b.
TEST(IosDetect, XcodeLooksInOneFolderForOneExtension) {
  TempDir worktree;
  build(worktree.path(), {folder("App.xcworkspace"), file("ios/App.xcodeproj/project.pbxproj", pbxproj("a.b"))});
  EXPECT_EQ(describe(xcode(worktree.path(), "", "xcodeproj", IosProjectKind::project)), "null");
  EXPECT_EQ(describe(xcode(worktree.path(), "", "xcworkspace", IosProjectKind::workspace)),
            R"({"kind":"workspace","path":"App.xcworkspace","scheme":"App"})");
  EXPECT_EQ(describe(xcode(worktree.path(), "ios", "xcodeproj", IosProjectKind::project)),
            R"({"kind":"project","path":"ios/App.xcodeproj","scheme":"App","bundleId":"a.b"})");
  EXPECT_EQ(describe(xcode(worktree.path(), "nowhere", "xcodeproj", IosProjectKind::project)), "null");
}

// Counts each usable value of the exact key at a line start after blanks. Quoted and unquoted
// forms count together, and the most frequent wins; a tie goes to the first in byte order, so
// "com.Z" beats "com.a" and "com.z". Values holding $(...), test-target identifiers and values
// bundle_word rejects are not counted, so AppTests loses though it appears twice.
TEST(IosDetect, ProjectFileIdentifierIsTheMostCommonPlainValue) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"none", "objects = {};\n", std::nullopt},
      {"quoted counts like unquoted",
       "PRODUCT_BUNDLE_IDENTIFIER = \"com.b\";\nPRODUCT_BUNDLE_IDENTIFIER = com.b;\nPRODUCT_BUNDLE_IDENTIFIER = com.a;\n",
       "com.b"},
      {"ties go to the first in byte order",
       "PRODUCT_BUNDLE_IDENTIFIER = com.z;\nPRODUCT_BUNDLE_IDENTIFIER = com.Z;\nPRODUCT_BUNDLE_IDENTIFIER = com.a;\n",
       "com.Z"},
      {"references and test targets are not counted",
       "PRODUCT_BUNDLE_IDENTIFIER = \"$(PRODUCT_BUNDLE_IDENTIFIER).x\";\n"
       "PRODUCT_BUNDLE_IDENTIFIER = \"$(PRODUCT_BUNDLE_IDENTIFIER)\";\n"
       "PRODUCT_BUNDLE_IDENTIFIER = com.example.AppTests;\nPRODUCT_BUNDLE_IDENTIFIER = com.example.AppUITests;\n"
       "PRODUCT_BUNDLE_IDENTIFIER = com.example.app.tests;\nPRODUCT_BUNDLE_IDENTIFIER = com.example.AppTests;\n"
       "PRODUCT_BUNDLE_IDENTIFIER = com.example.app;\n",
       "com.example.app"},
      {"values that are no identifier are not counted",
       "PRODUCT_BUNDLE_IDENTIFIER = com.example.my_app;\nPRODUCT_BUNDLE_IDENTIFIER = com.example.my_app;\n"
       "PRODUCT_BUNDLE_IDENTIFIER = \"com example\";\nPRODUCT_BUNDLE_IDENTIFIER = com.example.ok;\n",
       "com.example.ok"},
      {"carriage returns, tabs, several semicolons and blanks",
       "\t\tPRODUCT_BUNDLE_IDENTIFIER = com.crlf ;;\r\n  PRODUCT_BUNDLE_IDENTIFIER = \"com.crlf\";\r\n", "com.crlf"},
      {"only the exact key with its blanks",
       "PRODUCT_BUNDLE_IDENTIFIER=com.tight;\nINFOPLIST_KEY_PRODUCT_BUNDLE_IDENTIFIER = com.other;\n"
       "// PRODUCT_BUNDLE_IDENTIFIER = com.comment;\n",
       std::nullopt},
      {"the last line without a line feed", "PRODUCT_BUNDLE_IDENTIFIER = com.last;", "com.last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pbxproj_bundle(c.text), c.expected);
  }
}

// Blanks around the word are trimmed first. What is left must be 1 to 255 bytes from a narrow set
// that takes letters, digits, dots and hyphens but not underscores, spaces, '$', ';', NUL or
// non-ASCII letters.
TEST(IosDetect, BundleWord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"com.example.App-1", "com.example.App-1"},
      {"  com.example.app\t\n", "com.example.app"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"com.example.my_app", std::nullopt},
      {"com.example app", std::nullopt},
      {"$(PRODUCT_NAME)", std::nullopt},
      {"com.exämple", std::nullopt},
      {"com.example;rm", std::nullopt},
      {std::string("com.a\0b", 7), std::nullopt},
      {std::string(255, 'x'), std::string(255, 'x')},
      {" " + std::string(255, 'x') + " ", std::string(255, 'x')},
      {std::string(256, 'x'), std::nullopt},
  };
  // The std::string(..., 7) case keeps its NUL byte, which a literal alone would cut off.
  for (const auto& [text, expected] : cases) EXPECT_EQ(bundle_word(text), expected) << text;
}

// The folder is base/builds/ followed by the lowercase hex SHA-256 of the worktree path, the
// digest the existing command shows.
TEST(IosDetect, DerivedDataIsOneFolderPerWorktree) {
  // echo -n /w/app | sha256sum
  EXPECT_EQ(derived_data("/data", "/w/app"),
            fs::path("/data/builds/ece9371bedcbc1139e32f73cc67f0e41d989923d6c820725b6bc0a499922f610"));
  // Different worktrees give different folders.
  EXPECT_NE(derived_data("/data", "/w/app"), derived_data("/data", "/w/app2"));
  // Bytes that are not UTF-8 are hashed as U+FFFD, as the path is shown.
  EXPECT_EQ(derived_data("/data", "/w/\xFF"), derived_data("/data", "/w/\xEF\xBF\xBD"));
}

// ---- Running things ----

struct Ran {
  // Stays -1 when the program could not be started.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` with exactly `env`, standard input from `input`, and collects its output.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& input = "/dev/null") {
  TempDir outputs;
  const std::string out_path = (outputs / "out").string();
  const std::string err_path = (outputs / "err").string();
  ::posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  ::pid_t pid = 0;
  // The child gets only the variables in env and inherits none from the test process.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return {};
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the status is always read from a finished
  // child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ran ran;
  // Follows the shell's rule, so death by SIGTERM (15) gives 143.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = read_text(out_path);
  ran.err = read_text(err_path);
  return ran;
}

// A build-settings listing as the build tool prints it: one block per target.
struct Target {
  std::string name;  // the target's name
  std::string type;  // PRODUCT_TYPE
  std::string bundle;
  std::string product;  // FULL_PRODUCT_NAME
  // nullopt leaves out the SUPPORTED_PLATFORMS line altogether.
  std::optional<std::string> platforms;
};

// Each block opens with "Build settings for action build and target NAME:", and its settings are
// indented four spaces; TARGET_NAME and a blank line end it.
std::string settings(const std::vector<Target>& targets) {
  std::string text = "Command line invocation:\n    xcodebuild -showBuildSettings\n\n";
  for (const auto& t : targets) {
    text += "Build settings for action build and target " + t.name + ":\n";
    text += "    ACTION = build\n";
    text += "    FULL_PRODUCT_NAME = " + t.product + "\n";
    text += "    PRODUCT_BUNDLE_IDENTIFIER = " + t.bundle + "\n";
    text += "    PRODUCT_NAME = " + t.name + "\n";
    text += "    PRODUCT_TYPE = " + t.type + "\n";
    if (t.platforms) text += "    SUPPORTED_PLATFORMS = " + *t.platforms + "\n";
    text += "    TARGET_NAME = " + t.name + "\n\n";
  }
  return text;
}

constexpr std::string_view app_type = "com.apple.product-type.application";
// Every several-apps message ends with this text.
const std::string several_apps_tail =
    ". Set the iOS run command in Settings > Git to build and install the one you mean.\n";

// The picker counts as apps only application targets for iOS or with no platforms line, and with a
// product name. It prints the only app even when another identifier was wanted. With several, it
// prints the wanted one, a later match replacing an earlier one. Otherwise it exits 1, naming the
// apps in listing order.
TEST(IosRunScript, ProductPickerChoosesTheAppToInstall) {
  const Target framework{"Core", "com.apple.product-type.framework", "com.example.core", "Core.framework", "iphoneos"};
  const Target tests{"AppTests", "com.apple.product-type.bundle.unit-test", "com.example.AppTests", "AppTests.xctest",
                     "iphoneos iphonesimulator"};
  const Target app{"App", std::string(app_type), "com.example.app", "App.app", "iphoneos iphonesimulator"};
  const Target clip{"Clip", std::string(app_type), "com.example.app.Clip", "Clip.app", "iphonesimulator iphoneos"};
  const Target mac{"MacApp", std::string(app_type), "com.example.mac", "MacApp.app", "macosx"};

  struct Case {
    std::string name;
    std::string want;
    std::vector<Target> targets;
    Ran expected;
  };
  const std::vector<Case> cases = {
      {"the one app among other targets", "", {framework, app, tests}, {0, "App.app\n", ""}},
      {"the one app, though another identifier was wanted", "com.other", {app}, {0, "App.app\n", ""}},
      {"the wanted one of two apps", "com.example.app.Clip", {app, clip}, {0, "Clip.app\n", ""}},
      {"the wanted one in the last block", "com.example.app", {clip, app}, {0, "App.app\n", ""}},
      {"a later match replaces an earlier one", "com.example.app",
       {app, Target{"App2", std::string(app_type), "com.example.app", "App Two.app", "iphoneos"}},
       {0, "App Two.app\n", ""}},
      {"an app without platforms counts", "", {Target{"Old", std::string(app_type), "x.y", "Old.app", std::nullopt}},
       {0, "Old.app\n", ""}},
      {"a Mac app is no iPhone app", "", {mac, app}, {0, "App.app\n", ""}},
      {"a block without a product name is no app", "",
       {Target{"Empty", std::string(app_type), "x.y", "", "iphoneos"}, app}, {0, "App.app\n", ""}},
      {"no app", "", {framework, tests, mac}, {1, "", "Vantrel: the scheme builds no iPhone app to install.\n"}},
      {"nothing listed", "", {}, {1, "", "Vantrel: the scheme builds no iPhone app to install.\n"}},
      {"two apps, none wanted", "", {app, clip},
       {1, "", "Vantrel: the scheme builds several apps (App.app, Clip.app) and none has the bundle identifier of the "
               "project" + several_apps_tail}},
      {"two apps, neither the wanted one", "com.example.other", {clip, framework, app},
       {1, "", "Vantrel: the scheme builds several apps (Clip.app, App.app) and none has the bundle identifier "
               "com.example.other" + several_apps_tail}},
      {"identifiers compare as text, not as numbers", "1.0",
       {Target{"A", std::string(app_type), "1", "A.app", "iphoneos"},
        Target{"B", std::string(app_type), "1.00", "B.app", "iphoneos"}},
       {1, "", "Vantrel: the scheme builds several apps (A.app, B.app) and none has the bundle identifier 1.0" +
                   several_apps_tail}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "settings", settings(c.targets));
    // The picker program is passed as awk's program text and the listing as standard input, and
    // PATH names only the system folders so that awk is found.
    const Ran ran = run({"awk", "-v", "want=" + c.want, std::string(product_picker())}, {"PATH=/usr/bin:/bin"},
                        dir / "settings");
    EXPECT_EQ(ran.status, c.expected.status);
    EXPECT_EQ(ran.out, c.expected.out);
    EXPECT_EQ(ran.err, c.expected.err);
  }
  // The program text must hold no single quote, since it is placed inside single quotes.
  EXPECT_EQ(product_picker().find('\''), std::string_view::npos) << "the program sits inside single quotes";
}

// A login shell as the terminal runs the script in, with a home whose profile puts fake xcodebuild,
// xcrun and npx first on PATH (the system profile sets PATH anew). Each fake records its arguments
// and the folder it ran in; xcodebuild prints `settings` for -showBuildSettings.
class RunScriptTest : public ::testing::Test {
 protected:
  // The profile adds $HOME/bin before the PATH that the login shell's system profile sets, so the
  // fakes are found first.
  void SetUp() override {
    fs::create_directories(home_ / "bin");
    write_text(home_ / ".bash_profile", "PATH=\"$HOME/bin:$PATH\"\n");
    // Appends the program's base name, then \037 before the working folder and before each
    // argument, and \036 to close the call.
    const std::string record =
        "{ printf '%s' \"${0##*/}\"; printf '\\037%s' \"$PWD\" \"$@\"; printf '\\036'; } >> \"$HOME/calls\"\n";
    // This fake prints $HOME/settings when -showBuildSettings is among its arguments; otherwise it
    // exits with the number in build-status, or 0 when that file is missing.
    fake("xcodebuild", "for a; do [ \"$a\" = -showBuildSettings ] && { cat \"$HOME/settings\"; exit 0; }; done\n"
                       "exit \"$(cat \"$HOME/build-status\" 2>/dev/null || echo 0)\"\n",
         record);
    fake("xcrun", "exit 0\n", record);
    fake("npx", "exit 0\n", record);
  }

  void fake(const std::string& name, const std::string& body, const std::string& record) {
    const fs::path at = home_ / "bin" / name;
    write_text(at, "#!/bin/sh\n" + record + body);
    // Owner read, write and execute make the fake runnable.
    fs::permissions(at, fs::perms::owner_all);
  }

  // The environment holds HOME, a base PATH, TORVA_WORKTREE and then each of the script's own
  // variables; bash -l reads the login profile before running the text.
  Ran run_script(const RunScript& made, const fs::path& worktree) {
    std::vector<std::string> env = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                    "TORVA_WORKTREE=" + worktree.string()};
    for (const auto& [name, value] : made.env) env.push_back(name + "=" + value);
    return run({"bash", "-l", "-c", made.text}, env);
  }

  // Each call as program, working folder, arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = read_text(home_ / "calls");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\036', start);
      std::vector<std::string> call;
      std::size_t field = start;
      for (;;) {
        const auto sep = text.find('\037', field);
        if (sep == std::string::npos || sep > end) {
          call.push_back(text.substr(field, end - field));
          break;
        }
        call.push_back(text.substr(field, sep - field));
        field = sep + 1;
      }
      out.push_back(std::move(call));
      start = end + 1;
    }
    return out;
  }

  // home_ holds the fakes, the profile, settings, build-status and calls; root_ holds worktrees
  // and derived-data folders.
  TempDir home_;
  TempDir root_;
};

// script() passes the device, the project path joined to the worktree, the scheme, the
// derived-data folder and, if known, the bundle identifier as named variables. The order is the
// same with or without a saved command, and a non-UTF-8 worktree byte appears as U+FFFD.
TEST_F(RunScriptTest, TheEnvironmentCarriesTheValuesInOrder) {
  const RunInputs with{"/w/app", {IosProjectKind::workspace, "ios/App.xcworkspace", "App", "com.example.app"}, "UDID-1",
                       "/data/builds/abc"};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"VANTREL_UDID", "UDID-1"},
      {"VANTREL_PROJECT", "/w/app/ios/App.xcworkspace"},
      {"VANTREL_SCHEME", "App"},
      {"VANTREL_DERIVED_DATA", "/data/builds/abc"},
      {"VANTREL_BUNDLE_ID", "com.example.app"},
  };
  EXPECT_EQ(script(with, std::nullopt).env, expected);
  EXPECT_EQ(script(with, "make run").env, expected) << "a saved command still gets every value";

  RunInputs without = with;
  without.project.bundle_id.reset();
  without.worktree = "/w/\xFF";
  EXPECT_EQ(script(without, std::nullopt).env,
            (std::vector<std::pair<std::string, std::string>>{{"VANTREL_UDID", "UDID-1"},
                                                             {"VANTREL_PROJECT", "/w/\xEF\xBF\xBD/ios/App.xcworkspace"},
                                                             {"VANTREL_SCHEME", "App"},
                                                             {"VANTREL_DERIVED_DATA", "/data/builds/abc"}}));
}

// The expected sequence is a build, a settings listing with the same flags, an install of the
// product the picker chose from Debug-iphonesimulator, and a launch only when the bundle
// identifier is known. Every call runs in the worktree.
TEST_F(RunScriptTest, BuildsInstallsAndLaunchesThroughTheBuildTools) {
  struct Case {
    std::string name;
    IosProjectKind kind;
    std::string path;
    std::optional<std::string> bundle;
    std::string flag;
    bool launches;
  };
  const std::vector<Case> cases = {
      {"project with identifier", IosProjectKind::project, "App.xcodeproj", "com.example.app", "-project", true},
      {"workspace with identifier", IosProjectKind::workspace, "ios/App.xcworkspace", "com.example.app", "-workspace",
       true},
      {"workspace without identifier installs only", IosProjectKind::workspace, "ios/App.xcworkspace", std::nullopt,
       "-workspace", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes append to the calls file, so it is cleared before each case.
    fs::remove(home_ / "calls");
    write_text(home_ / "settings",
               settings({{"Core", "com.apple.product-type.framework", "com.example.core", "Core.framework", "iphoneos"},
                         {"App", std::string(app_type), "com.example.app", "App.app", "iphoneos iphonesimulator"}}));
    const fs::path worktree = root_ / "app";
    fs::create_directories(worktree);
    const fs::path derived = root_ / "builds" / "abc";
    const RunScript made = script({worktree, {c.kind, c.path, "App", c.bundle}, "SIM-1", derived}, std::nullopt);

    const Ran ran = run_script(made, worktree);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::vector<std::string> flags = {c.flag,
                                            (worktree / c.path).string(),
                                            "-scheme",
                                            "App",
                                            "-configuration",
                                            "Debug",
                                            "-destination",
                                            "platform=iOS Simulator,id=SIM-1",
                                            "-derivedDataPath",
                                            derived.string()};
    auto with = [&](std::string program, std::vector<std::string> tail) {
      std::vector<std::string> call = {std::move(program), worktree.string()};
      call.insert(call.end(), tail.begin(), tail.end());
      return call;
    };
    auto build = flags;
    build.push_back("build");
    auto show = flags;
    show.push_back("-showBuildSettings");
    std::vector<std::vector<std::string>> expected = {
        with("xcodebuild", build), with("xcodebuild", show),
        with("xcrun", {"simctl", "install", "SIM-1", (derived / "Build/Products/Debug-iphonesimulator/App.app").string()})};
    if (c.launches) expected.push_back(with("xcrun", {"simctl", "launch", "SIM-1", "com.example.app"}));
    EXPECT_EQ(calls(), expected);
  }
}

// Each step runs only if the one before succeeded, and the script's status is that of the step
// that failed.
TEST_F(RunScriptTest, EachStepRunsOnlyAfterThePreviousSucceeded) {
  const fs::path worktree = root_ / "app";
  fs::create_directories(worktree);
  const RunScript made =
      script({worktree, {IosProjectKind::project, "App.xcodeproj", "App", "com.example.app"}, "SIM", root_ / "dd"},
             std::nullopt);

  // A failed build: no listing asked for, nothing installed; the build's status is the script's.
  write_text(home_ / "build-status", "65");
  Ran ran = run_script(made, worktree);
  EXPECT_EQ(ran.status, 65);
  // Exactly one call, the build, shows the listing and install never ran.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].back(), "build");

  // Several apps, none with the identifier: the picker says so and nothing is installed.
  fs::remove(home_ / "build-status");
  fs::remove(home_ / "calls");
  write_text(home_ / "settings", settings({{"A", std::string(app_type), "com.a", "A.app", "iphoneos"},
                                           {"B", std::string(app_type), "com.b", "B.app", "iphoneos"}}));
  ran = run_script(made, worktree);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Vantrel: the scheme builds several apps (A.app, B.app) and none has the bundle identifier "
                     "com.example.app" + several_apps_tail);
  // The install is skipped when the picker exits 1.
  EXPECT_EQ(calls().size(), 2u) << "build and listing only";

  // Without the build tools, as on this system, the script fails in its terminal.
  fs::remove(home_ / "calls");
  fs::remove(home_ / "bin/xcodebuild");
  ran = run_script(made, worktree);
  // 127 is the shell's status for a command it cannot find; xcodebuild is the first step, so no
  // fake ever writes the calls file.
  EXPECT_EQ(ran.status, 127);
  EXPECT_NE(ran.err.find("xcodebuild"), std::string::npos) << ran.err;
  EXPECT_FALSE(fs::exists(home_ / "calls"));
}

TEST_F(RunScriptTest, OutsideValuesNeverBecomeShellText) {
  // Every value the script takes from the worktree or the device is hostile here; each must reach
  // the tools as one argument, exactly, and run nothing.
  const std::string nasty = "x\"; touch pwned-$RANDOM; echo '$(touch pwned)' `touch pwned` \\\n${IFS}*";
  const fs::path worktree = root_ / ("work " + nasty);
  fs::create_directories(worktree);
  const std::string path = "ios/" + nasty + ".xcworkspace";
  const std::string scheme = "$(touch pwned)\"'`touch pwned`";
  const std::string udid = "\"; touch pwned; \"";
  const fs::path derived = root_ / ("dd " + nasty);
  write_text(home_ / "settings", settings({{"App", std::string(app_type), "com.example.app", "My App $(x).app",
                                            "iphoneos"}}));
  const RunScript made =
      script({worktree, {IosProjectKind::workspace, path, scheme, "com.example.app"}, udid, derived}, std::nullopt);
  // None of the values appears in the script text, so they can reach the tools only through the
  // variables in made.env.
  for (const std::string& value : {nasty, scheme, udid, std::string("pwned")}) {
    EXPECT_EQ(made.text.find(value), std::string::npos) << "the script text holds " << value;
  }

  const Ran ran = run_script(made, worktree);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const auto got = calls();
  // Four calls: build, settings listing, install and launch.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0][1], worktree.string()) << "the script starts in the worktree";
  // In got[0], field 3 is the workspace path, 5 the scheme, 9 the destination and 11 the
  // derived-data path, after the program name and working folder.
  EXPECT_EQ(got[0][3], (worktree / path).string());
  EXPECT_EQ(got[0][5], scheme);
  EXPECT_EQ(got[0][9], "platform=iOS Simulator,id=" + udid);
  EXPECT_EQ(got[0][11], derived.string());
  EXPECT_EQ(got[2], (std::vector<std::string>{"xcrun", worktree.string(), "simctl", "install", udid,
                                              (derived / "Build/Products/Debug-iphonesimulator/My App $(x).app").string()}));
  EXPECT_EQ(got[3], (std::vector<std::string>{"xcrun", worktree.string(), "simctl", "launch", udid, "com.example.app"}));
  // No file whose name starts with "pwned" may appear anywhere, which shows that none of the
  // embedded commands ran.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
  for (const auto& entry : fs::directory_iterator(home_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
}

// An Expo project runs npx expo run:ios --device with the device id, from inside the worktree.
TEST_F(RunScriptTest, ExpoAndSavedCommandsRunInTheWorktree) {
  const fs::path worktree = root_ / "it's $(here)";
  fs::create_directories(worktree);
  const IosProject expo{IosProjectKind::expo, "app.json", "Shop", "com.example.shop"};

  Ran ran = run_script(script({worktree, expo, "SIM-2", root_ / "dd"}, std::nullopt), worktree);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         {"npx", worktree.string(), "expo", "run:ios", "--device", "SIM-2"}}));

  // A saved command replaces the generated one, whatever the kind, and sees every value.
  const IosProject xcode_project{IosProjectKind::project, "App.xcodeproj", "App", std::nullopt};
  const RunScript saved = script({worktree, xcode_project, "SIM-3", root_ / "dd"},
                                 std::string("printf '%s|' \"$PWD\" \"$VANTREL_UDID\" \"$VANTREL_PROJECT\" "
                                             "\"$VANTREL_SCHEME\" \"${VANTREL_BUNDLE_ID-unset}\"; exit 7"));
  // A saved command is run after "cd -- \"$TORVA_WORKTREE\" && ", so it runs only once the working
  // folder is the worktree.
  EXPECT_EQ(saved.text.rfind("cd -- \"$TORVA_WORKTREE\" && ", 0), 0u);
  ran = run_script(saved, worktree);
  EXPECT_EQ(ran.status, 7);
  // The saved command's exit status is the script's, and ${VANTREL_BUNDLE_ID-unset} prints "unset"
  // because no identifier was passed.
  EXPECT_EQ(ran.out, worktree.string() + "|SIM-3|" + (worktree / "App.xcodeproj").string() + "|App|unset|");

  // A worktree that is gone: the script stops at the change of folder.
  fs::remove(home_ / "calls");
  // The cd into a worktree that does not exist fails, so the status is non-zero and npx never
  // runs.
  ran = run_script(script({root_ / "gone", expo, "SIM-2", root_ / "dd"}, std::nullopt), root_ / "gone");
  EXPECT_NE(ran.status, 0);
  EXPECT_FALSE(fs::exists(home_ / "calls"));
}

}  // namespace
}  // namespace workspace_ios_project_test
}  // namespace workspace::runs
