#pragma once

// What the remote server's tests share: a real application of the headless shell whose embedded
// front end holds "remote.html", and a controller started on a free loopback port (found by binding
// and retrying, as port 0 is refused). The clients are tests/support/raw_web_client.hpp's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/host_service.hpp"
#include "os/fd.hpp"
#include "os/temp_dir.hpp"
#include "support/raw_web_client.hpp"
#include "remote/mod/controller.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace remote_mod_remote_fixture {

using namespace test_support;

using namespace std::chrono_literals;

// A test application; `with_page` false leaves "remote.html" out of its front end.
class TestApp {
 public:
  explicit TestApp(bool with_page = true);
  ~TestApp();
  shell::App& app() { return *app_; }
  runtime::Runtime& runtime() { return *runtime_; }

 private:
  os_test::TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  os::Fd input_writer_;
  os::Fd output_reader_;
  std::optional<shell::App> app_;
};

// Stops `remote` and waits until its tasks and sessions have ended, so that none still holds the
// application when the test's runtime stops.
void wind_down(remote::RemoteAccess& remote);

// Starts `remote` on 127.0.0.1 at a free port with these origins ("http://127.0.0.1:<port>" when
// empty); the started answer and the port.
struct Started {
  model::RemoteStarted answer;
  std::uint16_t port = 0;
  std::string origin;  // the first origin
  std::string host;    // its Host value
};
Started start_on_free_port(remote::RemoteAccess& remote, const shell::App& app,
                           std::vector<std::string> origins = {});

}  // namespace remote_mod_remote_fixture
