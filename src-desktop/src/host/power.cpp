#include "host/power.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "os/fd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace host::power {

namespace {

// A supply file is a few bytes; anything longer is not one of the values looked for anyway. Read
// as the kernel's attribute files are: an open and a read that may block in a driver, which is
// what the bound of on_battery is for.
std::string read_value(const std::filesystem::path& file) {
  const os::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buffer[256];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  return std::string(base::trim_ascii(std::string_view(buffer, static_cast<std::size_t>(n))));
}

bool on_mains(const Supply& supply) {
  return (supply.type == "Mains" || supply.type == "USB") && supply.online == "1";
}

bool battery_discharging(const Supply& supply) {
  return supply.type == "Battery" && supply.scope != "Device" && supply.status == "Discharging";
}

// Reads the supplies on the blocking pool and hands the decision over; a sender dropped unsent (the
// pool stopped) tells the waiter nothing was read.
boost::asio::awaitable<void> read_and_send(runtime::Runtime& runtime, std::filesystem::path root,
                                           runtime::Oneshot<std::optional<bool>>::Sender sender) {
  auto reading = runtime.spawn_blocking([root] { return decide(read_supplies(root)); });
  auto read = co_await std::move(reading);
  if (read) sender.send(*read);
}

}  // namespace

std::optional<bool> decide(const std::vector<Supply>& supplies) {
  for (const auto& supply : supplies) {
    if (on_mains(supply)) return false;
  }
  for (const auto& supply : supplies) {
    if (battery_discharging(supply)) return true;
  }
  return std::nullopt;
}

std::vector<Supply> read_supplies(const std::filesystem::path& root) {
  std::vector<Supply> supplies;
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return supplies;
  for (const auto& entry : entries) {
    const auto& folder = entry.path();
    supplies.push_back(Supply{.type = read_value(folder / "type"),
                              .online = read_value(folder / "online"),
                              .scope = read_value(folder / "scope"),
                              .status = read_value(folder / "status")});
  }
  return supplies;
}

boost::asio::awaitable<std::optional<bool>> on_battery(runtime::Runtime& runtime, Options options) {
  // The read runs as a task of its own, so that the bound below can give up on it: a blocking
  // call cannot be cancelled, and a hung one must not hold the answer.
  auto [sender, receiver] = runtime::make_oneshot<std::optional<bool>>();
  runtime.spawn(read_and_send(runtime, std::move(options.root), std::move(sender)));
  auto receiving = runtime::timeout(receiver.receive(), options.bound);
  auto answer = co_await std::move(receiving);
  if (!answer || !*answer) co_return std::nullopt;
  co_return **answer;
}

}  // namespace host::power
