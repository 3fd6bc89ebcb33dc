/*
 * Checks how Folders derives the data, config and log paths from the XDG variables and HOME. Most
 * cases go through a lookup function, so they never touch the process environment; one case reads
 * the real environment.
 */
#include "os/folders.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace os_folders_test {

namespace {

using Env = std::map<std::string, std::string>;

// Adapts a map to the lookup that from_environment takes; a name missing from the map reads as
// unset.
std::expected<os::Folders, os::FileError> folders_from(const Env& env) {
  return os::Folders::from_environment("dev.vantrel.app", [&](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
}

TEST(Folders, FollowTheXdgVariablesWithTheirDefaults) {
  struct Case {
    const char* name;
    Env env;
    os::Folders expected;
  };
  // Logs sit in a "logs" folder below the state path. An empty or relative value is treated as
  // unset and falls back to the HOME default, as the third case shows.
  const Case cases[] = {
      {"defaults below HOME",
       {{"HOME", "/home/ada"}},
       {"/home/ada/.local/share/dev.vantrel.app", "/home/ada/.config/dev.vantrel.app",
        "/home/ada/.local/state/dev.vantrel.app/logs"}},
      {"all three set",
       {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       {"/d/dev.vantrel.app", "/c/dev.vantrel.app", "/s/dev.vantrel.app/logs"}},
      {"relative and empty values are ignored",
       {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "/s"}},
       {"/home/ada/.local/share/dev.vantrel.app", "/home/ada/.config/dev.vantrel.app", "/s/dev.vantrel.app/logs"}},
      {"no HOME needed when every variable is set",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       {"/d/dev.vantrel.app", "/c/dev.vantrel.app", "/s/dev.vantrel.app/logs"}},
  };
  for (const auto& c : cases) {
    const auto folders = folders_from(c.env);
    ASSERT_TRUE(folders.has_value()) << c.name << ": " << folders.error().message();
    EXPECT_EQ(folders->data, c.expected.data) << c.name;
    EXPECT_EQ(folders->config, c.expected.config) << c.name;
    EXPECT_EQ(folders->logs, c.expected.logs) << c.name;
  }
}

TEST(Folders, WithoutAUsableHomeAMissingVariableIsAnError) {
  // The second environment has a relative HOME and only one variable set, so the two missing
  // variables have no usable base and NoHome results.
  for (const Env& env : {Env{}, Env{{"HOME", "relative/home"}, {"XDG_DATA_HOME", "/d"}}}) {
    const auto folders = folders_from(env);
    ASSERT_FALSE(folders.has_value());
    EXPECT_EQ(folders.error().kind, os::FileError::Kind::NoHome);
  }
}

TEST(Folders, ProcessEnvironmentIsRead) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/from/the/process", 1);
  const auto folders = os::Folders::for_identifier("dev.vantrel.app");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // variable changed for later tests.
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(folders.has_value()) << folders.error().message();
  EXPECT_EQ(folders->config, "/from/the/process/dev.vantrel.app");
  // data comes from the real environment, so only its absoluteness is checked.
  EXPECT_TRUE(folders->data.is_absolute());
}

}  // namespace

}  // namespace os_folders_test
