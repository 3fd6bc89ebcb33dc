#pragma once

// A router with every command registered over a managed Core, called as the window calls it, and
// fake editors on PATH: the fixture of the editor commands (listing the editors, opening a folder in
// one) and of the run profiles.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "workspace/editors.hpp"
#include "workspace/fake_editors.hpp"

namespace commands_test {

// The router with every command registered over a managed Core.
class WorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_all(*router_);
    fixture_.app().manage(core_);
  }

  void open(const std::filesystem::path& path) { (**core_->repositories->lock())[path] = commands::OpenRepository{}; }
  const std::filesystem::path& folder() const { return fixture_.folder(); }

  // The answer as text: "ok " and the result's JSON, or "error " and the failure's text.
  std::string call(const std::string& command, const boost::json::object& args) {
    Call c(command, boost::json::serialize(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    if (!got)
      return "error " +
             (got.error().is_string() ? std::string(got.error().as_string()) : boost::json::serialize(got.error()));
    return "ok " + boost::json::serialize(*got);
  }

  AppFixture fixture_;
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
};

// PATH set to two folders of fake programs (and a relative entry, never searched) for the life of a
// test. A base of its own, so that it is set before the fixture's threads start and restored after
// they stop.
struct FakePath {
  os_test::TempDir bins;
  test_support::ScopedEnv env{"PATH", (bins / "bin1").string() + ":relative:" + (bins / "bin2").string()};
};

// Fake editors on PATH, an open folder, and the real launcher with a short settle time.
class EditorCommands : protected FakePath, public WorkspaceCommands {
 protected:
  void SetUp() override {
    WorkspaceCommands::SetUp();
    std::filesystem::create_directories(first());
    std::filesystem::create_directories(second());
    std::filesystem::create_directories(records());
    std::filesystem::create_directories(repo_);
    open(repo_);
    core_->launcher = ::workspace::editors::launcher({.settle = std::chrono::milliseconds(300)});
  }

  std::filesystem::path first() const { return bins / "bin1"; }
  std::filesystem::path second() const { return bins / "bin2"; }
  std::filesystem::path records() const { return bins / "records"; }
  std::filesystem::path record(const std::string& name) const { return records() / name; }
  void fake(const std::filesystem::path& program, workspace_test::Ending ending, ::mode_t mode = 0755) {
    workspace_test::write_fake(program, record(program.filename()), ending, mode);
  }
  void clear_programs() {
    for (const std::filesystem::path& bin : {first(), second()}) {
      std::filesystem::remove_all(bin);
      std::filesystem::create_directories(bin);
    }
  }

  // An open folder whose name reads like options.
  std::filesystem::path repo_ = bins / "-rf --version";
};

}  // namespace commands_test
