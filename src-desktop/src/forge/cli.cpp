// Running `gh`: its short calls, and the web sign-in with its background watch.

#include "forge/cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "runtime/runtime.hpp"

namespace forge::cli {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view missing = "github_cli_missing";
constexpr std::string_view failed = "github_cli_failed";
constexpr std::string_view timed_out = "github_cli_timeout";
constexpr std::string_view signed_out = "github_cli_signed_out";
constexpr std::string_view no_code = "github_cli_no_code";
constexpr std::string_view expired = "github_cli_expired";
constexpr std::string_view cancelled = "github_cli_cancelled";
constexpr std::string_view ended = "github_cli_ended";
constexpr std::string_view waiting = "github_cli_waiting";

std::unexpected<ForgeError> code(std::string_view text) {
  return std::unexpected(ForgeError::invalid(std::string(text)));
}

// The lines of a child's error stream, read as they come; it keeps its place, so that the watch
// of a sign-in goes on where the prompt reading stopped. At most `limit` bytes are kept for lines;
// past that the stream counts as ended for them. A read cancelled by a race throws, so that the
// race sees the cancellation.
class LineReader {
 public:
  LineReader(asio::posix::stream_descriptor stream, std::size_t limit) : stream_(std::move(stream)), limit_(limit) {}

  // The next line without its line end (a last line may have none); nothing at the end.
  awaitable<std::optional<std::string>> next() {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (ended_ || read_ >= limit_) {
        ended_ = true;
        if (buffer_.empty()) co_return std::nullopt;
        co_return std::exchange(buffer_, std::string());
      }
      std::array<char, 4096> chunk;
      const std::size_t want = std::min(chunk.size(), limit_ - read_);
      auto [error, n] = co_await stream_.async_read_some(asio::buffer(chunk.data(), want), use_tuple);
      buffer_.append(chunk.data(), n);
      read_ += n;
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) ended_ = true;
    }
  }

  // Reads the rest of the stream and drops it, so that the child never blocks on a full pipe.
  awaitable<void> drain() {
    buffer_.clear();
    std::array<char, 4096> chunk;
    for (;;) {
      auto [error, n] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) co_return;
    }
  }

 private:
  asio::posix::stream_descriptor stream_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t read_ = 0;
  bool ended_ = false;
};

struct Prompt {
  std::optional<std::string> code;
  std::optional<std::string> url;
};

// Reads lines until both the code and an address were seen, or the stream ends.
awaitable<Prompt> read_prompt(LineReader& reader) {
  Prompt prompt;
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return prompt;
    if (!prompt.code) prompt.code = parse_code(*line);
    if (!prompt.url) prompt.url = parse_url(*line);
    if (prompt.code && prompt.url) co_return prompt;
  }
}

std::optional<std::string> new_session_id() { return base::kernel_uuid(); }

awaitable<void> until_cancelled(runtime::Oneshot<std::monostate>::Receiver cancel) {
  // A value sent and a sender dropped both mean stop.
  auto received = co_await cancel.receive();
  (void)received;
}

// The rest of the error stream, then the exit: 0 is success.
awaitable<Outcome> until_exit(std::shared_ptr<os::Child> child, std::shared_ptr<LineReader> reader) {
  co_await reader->drain();
  auto status = co_await child->wait();
  if (status && status->success()) co_return Outcome{};
  co_return std::unexpected(std::string(failed));
}

// The background task of one sign-in: the first of its exit, its cancellation and the sign-in
// limit decides the outcome; `gh` is killed if it still runs, then the outcome is sent (dropped
// when nobody waits for it any more).
awaitable<void> watch(std::shared_ptr<os::Child> child, std::shared_ptr<LineReader> reader,
                      runtime::Oneshot<std::monostate>::Receiver cancel, runtime::Oneshot<Outcome>::Sender done,
                      std::chrono::milliseconds limit) {
  Outcome outcome = std::unexpected(std::string(failed));
  try {
    auto strand = co_await asio::this_coro::executor;
    asio::steady_timer timer(strand, limit);
    auto [order, cancel_error, exit_error, exit_outcome, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, until_cancelled(std::move(cancel)), asio::deferred),
            asio::co_spawn(strand, until_exit(child, reader), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)cancel_error;
    (void)timer_error;
    switch (order[0]) {
      case 0:
        outcome = std::unexpected(std::string(cancelled));
        break;
      case 1:
        if (!exit_error) outcome = std::move(exit_outcome);
        break;
      default:
        outcome = std::unexpected(std::string(expired));
        break;
    }
  } catch (const std::exception&) {
    // The outcome stays "failed".
  }
  (void)child->kill(SIGKILL);
  child.reset();
  reader.reset();
  done.send(std::move(outcome));
}

}  // namespace

awaitable<std::optional<std::filesystem::path>> program(const Tool& tool) {
  if (tool.resolve) {
    auto resolved = co_await tool.resolve(std::string(program_name));
    if (resolved) co_return std::filesystem::path(*resolved);
  }
  for (const std::filesystem::path& path : tool.install_paths) {
    struct ::stat entry {};
    if (::stat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) co_return path;
  }
  co_return std::nullopt;
}

os::Command command(const std::filesystem::path& program) {
  os::Command command(program.string());
  command.env("GH_PROMPT_DISABLED", "1").env("GH_NO_UPDATE_NOTIFIER", "1").env("NO_COLOR", "1");
  command.std_in(os::Stdio::Null).kill_on_drop(true);
  return command;
}

awaitable<std::expected<Finished, ForgeError>> output(const Tool& tool, std::filesystem::path program,
                                                      std::vector<std::string> arguments) {
  os::Command call = command(program);
  call.args(arguments);
  auto ran = co_await os::run(std::move(call),
                              os::RunLimits{.max_output_bytes = max_output_bytes, .timeout = tool.timings.call});
  if (!ran) co_return code(ran.error().kind == os::ProcessError::Kind::TimedOut ? timed_out : failed);
  co_return Finished{ran->status, std::move(ran->out), std::move(ran->err), ran->out_truncated || ran->err_truncated};
}

awaitable<std::expected<std::string, ForgeError>> token_with(const Tool& tool, std::filesystem::path program,
                                                             std::string host) {
  std::vector<std::string> arguments{"auth", "token", "--hostname", host};
  auto ran = co_await output(tool, std::move(program), std::move(arguments));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // Cut output is no token.
  if (ran->truncated) co_return code(failed);
  const std::string text = base::lossy_utf8(ran->out);
  const std::string_view token = base::trim_ascii(text);
  if (!ran->status.success() || token.empty()) co_return code(signed_out);
  co_return std::string(token);
}

awaitable<std::expected<std::string, ForgeError>> token(const Tool& tool, std::string host) {
  auto found = co_await program(tool);
  if (!found) co_return code(missing);
  co_return co_await token_with(tool, std::move(*found), std::move(host));
}

awaitable<std::expected<model::GitHubCliStatus, ForgeError>> status(const Tool& tool, std::string host) {
  auto found = co_await program(tool);
  if (!found) co_return model::GitHubCliStatus(model::GitHubCliMissing{});
  std::vector<std::string> arguments{"auth", "status", "--json", "hosts", "--active", "--hostname", host};
  auto ran = co_await output(tool, *found, std::move(arguments));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  ParsedStatus parsed = parse_status(host, ran->out);
  if (auto* in = std::get_if<model::GitHubCliSignedIn>(&parsed)) co_return model::GitHubCliStatus(std::move(*in));
  if (std::holds_alternative<model::GitHubCliSignedOut>(parsed))
    co_return model::GitHubCliStatus(model::GitHubCliSignedOut{});
  // An answer that cannot be read (an older `gh`): whether it has a token decides.
  auto has_token = co_await token_with(tool, std::move(*found), std::move(host));
  if (has_token) co_return model::GitHubCliStatus(model::GitHubCliSignedIn{});
  co_return model::GitHubCliStatus(model::GitHubCliSignedOut{});
}

Logins::~Logins() { clear(); }

awaitable<std::expected<Started, ForgeError>> Logins::start(const Tool& tool, std::string host) {
  auto found = co_await program(tool);
  if (!found) co_return code(missing);
  os::Command login = command(*found);
  const std::vector<std::string> arguments{"auth", "login", "--web", "--hostname", host};
  login.args(arguments);
  login.std_out(os::Stdio::Null).std_err(os::Stdio::Piped);
  auto spawned = login.spawn();
  if (!spawned) co_return code(failed);
  // Every failure below drops the child, which kills it.
  auto child = std::make_shared<os::Child>(std::move(*spawned));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto reader = std::make_shared<LineReader>(asio::posix::stream_descriptor(strand, child->std_err().release()),
                                             max_output_bytes);
  auto prompt = co_await runtime::timeout(read_prompt(*reader), tool.timings.prompt);
  if (!prompt) co_return code(no_code);
  if (!prompt->code) co_return code(failed);
  auto session_id = new_session_id();
  if (!session_id) co_return code(failed);

  auto [cancel_sender, cancel_receiver] = runtime::make_oneshot<std::monostate>();
  auto [done_sender, done_receiver] = runtime::make_oneshot<Outcome>();
  std::weak_ptr<os::Child> process = child;
  asio::co_spawn(strand,
                 watch(std::move(child), std::move(reader), std::move(cancel_receiver), std::move(done_sender),
                       tool.timings.sign_in),
                 asio::detached);

  // The earlier sign-ins leave the registry here and are dropped after the lock: dropping their
  // cancel senders stops them.
  std::map<std::string, Pending, std::less<>> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced.swap(sessions_);
    sessions_.emplace(*session_id,
                      Pending{std::move(cancel_sender), std::move(done_receiver), host, std::move(process)});
  }
  co_return Started{std::move(*session_id), std::move(*prompt->code), device_page(host, prompt->url)};
}

awaitable<std::expected<std::string, ForgeError>> Logins::finish(std::string session_id) {
  std::optional<runtime::Oneshot<Outcome>::Receiver> done;
  std::string host;
  {
    std::lock_guard lock(mutex_);
    const auto entry = sessions_.find(session_id);
    if (entry == sessions_.end()) co_return code(ended);
    if (!entry->second.done) co_return code(waiting);
    // The cancel sender stays, so that a cancel still reaches the sign-in during the wait.
    done = std::move(entry->second.done);
    entry->second.done.reset();
    host = entry->second.host;
  }
  auto outcome = co_await done->receive();
  std::optional<Pending> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto node = sessions_.extract(session_id)) removed.emplace(std::move(node.mapped()));
  }
  removed.reset();
  if (!outcome) co_return code(cancelled);
  if (!*outcome) co_return code(outcome->error());
  co_return host;
}

void Logins::cancel(std::string_view session_id) {
  std::optional<Pending> removed;
  {
    std::lock_guard lock(mutex_);
    const auto entry = sessions_.find(session_id);
    if (entry == sessions_.end()) return;
    removed.emplace(std::move(entry->second));
    sessions_.erase(entry);
  }
  if (removed->cancel) removed->cancel->send(std::monostate{});
}

void Logins::clear() {
  std::map<std::string, Pending, std::less<>> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(sessions_);
  }
  for (auto& [id, pending] : removed) {
    if (auto process = pending.process.lock()) (void)process->kill(SIGKILL);
    if (pending.cancel) pending.cancel->send(std::monostate{});
  }
}

std::vector<std::string> Logins::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, pending] : sessions_) ids.push_back(id);
  return ids;
}

}  // namespace forge::cli
