#include "commands/forge/write.hpp"

#include <exception>

#include "commands/forge_status.hpp"
#include "commands/helpers.hpp"
#include "forge/accounts.hpp"
#include "git/blocking.hpp"

namespace commands::forge {

boost::asio::awaitable<std::optional<WriteTarget>> write_target(const Core& core, std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::nullopt;
  auto reading = forge_status(core, *open);
  auto status = co_await std::move(reading);
  if (!status || !status->forge) co_return std::nullopt;
  auto lookup = [data_dir = core.data_dir, host = status->forge->host] {
    return ::forge::accounts::token(data_dir, host);
  };
  auto found = co_await git::blocking::run(std::move(lookup));
  if (!found || !*found || !**found) co_return std::nullopt;
  const ::forge::accounts::Stored& stored = (***found).stored;
  model::ForgeAccount account{(***found).host, stored.kind, stored.login, stored.email};
  co_return WriteTarget{std::move(*open), std::move(*status->forge), std::move(account), stored.token};
}

boost::asio::awaitable<Ran> run_blocking(std::function<void()> work) {
  bool started = false;
  auto guarded = [&started, &work] {
    started = true;
    work();
  };
  auto running = git::blocking::run(std::move(guarded));
  auto done = co_await std::move(running);
  if (done) co_return Ran::done;
  co_return started ? Ran::broke : Ran::not_started;
}

}  // namespace commands::forge
