#include "git/switch.hpp"

#include "git/runner.hpp"

namespace git::switch_ {

boost::asio::awaitable<std::optional<std::string>> resolve_commit(std::filesystem::path path, std::string name) {
  auto output =
      co_await read(std::move(path), {"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"});
  if (!output) co_return std::nullopt;
  std::string id = trimmed_text(*output);
  if (id.empty()) co_return std::nullopt;
  co_return id;
}

}  // namespace git::switch_
