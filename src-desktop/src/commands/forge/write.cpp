/*
 * Resolves a write's target, dropping every failure text, and runs blocking work while recording
 * whether it began.
 */
#include "commands/forge/write.hpp"

#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"

namespace commands {

boost::asio::awaitable<std::optional<WriteTarget>> write_target(const Core& core, std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::nullopt;
  auto resolving = connected_forge(core, *open);
  auto connected = co_await std::move(resolving);
  if (!connected) co_return std::nullopt;
  co_return WriteTarget{std::move(*open), std::move(connected->remote), std::move(connected->account),
                        std::move(connected->token)};
}

boost::asio::awaitable<Ran> run_operation(std::function<void()> work) {
  bool started = false;
  // Set on the pool before the work runs, so a failure with it still false means the job never
  // began; the reference captures hold because this coroutine awaits the job.
  auto guarded = [&started, &work] {
    started = true;
    work();
  };
  auto running = git::blocking::run(std::move(guarded));
  auto done = co_await std::move(running);
  if (done) co_return Ran::done;
  co_return started ? Ran::broke : Ran::not_started;
}

}  // namespace commands
