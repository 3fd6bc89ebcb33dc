#include "commands/app_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

namespace commands_test {

AppFixture::AppFixture()
    : runtime_(std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.async_threads = 3, .blocking_threads = 2})),
      pool_(*runtime_) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  input_writer_ = os::Fd(in[1]);
  output_reader_ = os::Fd(out[0]);
  shell::Context context;
  context.identifier = "dev.vantrel.commands-test";
  context.folders = os::Folders{dir_.path() / "data", dir_.path() / "config", dir_.path() / "logs"};
  auto built = shell::Builder()
                   .bridge(os::Fd(in[0]), os::Fd(out[1]))
                   .runtime(runtime_)
                   .build(std::move(context));
  if (!built) throw std::runtime_error("the test application cannot be built: " + built.error().message());
  app_.emplace(std::move(*built));
}

AppFixture::~AppFixture() {
  // Tasks still running end with the runtime, before the application goes.
  runtime_->shutdown();
}

Call::Call(std::string command, std::string_view body, std::optional<std::string> url) {
  invocation.command = std::move(command);
  invocation.body = boost::json::parse(body);
  invocation.url = std::move(url);
  invocation.resolver = shell::Resolver([promise = promise](shell::Answer answer) {
    promise->set_value(Outcome{std::move(answer), std::this_thread::get_id()});
  });
}

}  // namespace commands_test
