#pragma once

// The repository view's read commands against real repositories: an in-process application with
// every command registered, an application state whose data folder is the test's own, repositories
// opened through open_repository, and the bodies also called directly on the same runtime.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/history_support.hpp"
#include "git/repo_fixture.hpp"

namespace commands_test {

namespace fs = std::filesystem;

inline std::string text_of(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// The keys of a JSON object in their written order.
inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& field : v.as_object()) keys.emplace_back(field.key());
  return keys;
}

class RepositoryView : public ::testing::Test {
 protected:
  RepositoryView() {
    commands::register_all(*router_);
    fixture_.app().manage(core_);
  }
  ~RepositoryView() override {
    core_->chat = std::unexpected(std::string(commands::chat_not_started));
    core_->agents.reset();
  }

  const fs::path& folder() const { return fixture_.folder(); }
  const fs::path& data_dir() const { return core_->data_dir; }
  commands::Core& core() { return *core_; }

  // One call through the router, as the front end makes it.
  shell::Answer call(const std::string& command, const boost::json::value& body) {
    auto made = std::make_unique<Call>(command, boost::json::serialize(body));
    if (!router_->dispatch(fixture_.app(), made->invocation)) throw std::runtime_error("not registered: " + command);
    return made->get().answer;
  }
  // A call that must succeed.
  boost::json::value ok(const std::string& command, const boost::json::value& body) {
    auto answer = call(command, body);
    if (!answer) throw std::runtime_error(command + " failed: " + text_of(answer.error()));
    return *answer;
  }
  // The message of a call that must fail.
  std::string failure(const std::string& command, const boost::json::value& body) {
    auto answer = call(command, body);
    if (answer) throw std::runtime_error(command + " succeeded: " + text_of(*answer));
    return text_of(answer.error());
  }

  // Opens the working tree at `path` and answers the path the application keeps for it.
  fs::path open(const fs::path& path) {
    const auto info = ok("open_repository", {{"path", path.string()}, {"restore", true}});
    return fs::path(text_of(info.at("path")));
  }

  // A body run to its end on the application's runtime.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fixture_.runtime().block_on(std::move(task));
  }

  AppFixture fixture_;
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
};

}  // namespace commands_test
