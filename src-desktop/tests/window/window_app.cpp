#include "window/window_app.hpp"

#include <future>

#include <boost/json/object.hpp>

#include "window/main_window.hpp"

namespace window_test {

window::Opener RecordingOpener::opener() const {
  return [mutex = mutex, opened = opened, fail = fail](const std::string& address) -> std::expected<void, std::string> {
    std::lock_guard lock(*mutex);
    opened->push_back(address);
    if (fail) return std::unexpected(std::string("no browser"));
    return {};
  };
}

std::vector<std::string> RecordingOpener::take() const {
  std::lock_guard lock(*mutex);
  return std::exchange(*opened, {});
}

void WindowApp::TearDown() {
  if (main_thread) {
    app->exit(0);
    bridge.close_input();
    main_thread->join();
  }
}

void WindowApp::start(std::optional<shell::Display> display) {
  shell::Context c;
  c.identifier = "dev.vantrel.window-test";
  c.product_name = "";
  c.folders = os::Folders{dir / "data", dir / "config", dir / "logs"};
  c.assets = [](std::string_view path) -> std::optional<shell::Asset> {
    return shell::Asset{std::string(path), {'<', 'p', '>'}, "text/html", std::nullopt};
  };
  c.capabilities = shell::default_capabilities();
  shell::Builder builder;
  builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
      .display(display)
      .relaunch_on_restart(false)
      .bridge(bridge.app_input(), bridge.app_output())
      .setup([opener = recorder.opener()](shell::App& app) -> std::expected<void, std::string> {
        if (auto main = window::build_window(app, opener); !main) return std::unexpected(main.error().message());
        return {};
      });
  auto built = builder.build(std::move(c));
  ASSERT_TRUE(built) << built.error().message();
  app = *built;
  main_thread = std::make_unique<shell_test::MainThread>(*app);
  bridge.wait_for([](const boost::json::object& line) { return line.contains("window"); });
}

void WindowApp::settle() {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    app->post_main([&] { done.set_value(); });
    done.get_future().wait();
  }
}

}  // namespace window_test
