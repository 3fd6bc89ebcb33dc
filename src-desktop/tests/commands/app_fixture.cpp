/*
 * Builds a real application for the fixture and reads what it writes on its bridge. The
 * constructor gives the application its own runtime and temporary folder and keeps both pipe ends.
 * event_payloads pulls newline-delimited JSON from the output pipe and keeps part-lines buffered
 * between calls. Call wraps one invocation whose resolver fulfils a shared promise, so a test can
 * wait for the answer and see which thread gave it.
 */
#include "commands/app_fixture.hpp"
#include "support/piped_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

namespace commands_test {

std::vector<boost::json::value> AppFixture::event_payloads(std::string_view name, std::chrono::milliseconds window) {
  std::vector<boost::json::value> out;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Lines already buffered, including those left over from an earlier call, are drained before
    // any new read. Each line must parse as a JSON object, or parse or as_object throws.
    for (auto nl = output_buffer_.find('\n'); nl != std::string::npos; nl = output_buffer_.find('\n')) {
      const auto line = boost::json::parse(std::string_view(output_buffer_).substr(0, nl));
      output_buffer_.erase(0, nl + 1);
      const auto* event = line.as_object().if_contains("event");
      if (event && event->is_string() && event->get_string() == name) out.push_back(line.at("payload"));
    }
    // The wait left is measured again on each pass, so several short reads cannot stretch the
    // window past its end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return out;
    pollfd p{output(), POLLIN, 0};
    // A timeout or a failed poll goes back to the top, where the deadline check ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output(), chunk, sizeof chunk);
    // End of file or a read error ends the collection early, returning what was gathered so far.
    if (n <= 0) return out;
    output_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

AppFixture::AppFixture(shell::AssetResolver assets)
    : runtime_(std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.async_threads = 3, .blocking_threads = 2})),
      pool_(*runtime_) {
  auto piped = test_support::piped_app(runtime_, dir_.path(), "dev.vantrel.commands-test", std::move(assets));
  input_writer_ = std::move(piped.input_writer);
  output_reader_ = std::move(piped.output_reader);
  app_.emplace(std::move(piped.app));
}

AppFixture::~AppFixture() {
  // Tasks still running end with the runtime, before the application goes.
  runtime_->shutdown();
}

Call::Call(std::string command, std::string_view body, std::optional<std::string> url) {
  invocation.command = std::move(command);
  invocation.body = boost::json::parse(body);
  invocation.url = std::move(url);
  // The shared promise is captured by copy, so it stays alive even if the resolver runs after the
  // Call is gone. The answering thread's id is recorded, so tests can check which thread answered.
  invocation.resolver = shell::Resolver([promise = promise](shell::Answer answer) {
    promise->set_value(Outcome{std::move(answer), std::this_thread::get_id()});
  });
}

}  // namespace commands_test
