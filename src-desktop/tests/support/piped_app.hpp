#pragma once

// A real application of the headless shell for tests: its bridge over two pipes (the test holds
// their other ends), the test's runtime, and its data, config and log folders below a test folder.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "os/fd.hpp"
#include "os/folders.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"

namespace test_support {

struct PipedApp {
  os::Fd input_writer;   // what the test writes as the front end's calls
  os::Fd output_reader;  // the bridge's answers and events
  shell::App app;
};

inline PipedApp piped_app(std::shared_ptr<runtime::Runtime> runtime, const std::filesystem::path& folder,
                          std::string identifier, shell::AssetResolver assets = {}) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  os::Fd input_writer(in[1]);
  os::Fd output_reader(out[0]);
  shell::Context context;
  context.identifier = std::move(identifier);
  context.folders = os::Folders{folder / "data", folder / "config", folder / "logs"};
  context.assets = std::move(assets);
  auto built =
      shell::Builder().bridge(os::Fd(in[0]), os::Fd(out[1])).runtime(std::move(runtime)).build(std::move(context));
  if (!built) throw std::runtime_error("the test application cannot be built: " + built.error().message());
  return PipedApp{std::move(input_writer), std::move(output_reader), std::move(*built)};
}

}  // namespace test_support
