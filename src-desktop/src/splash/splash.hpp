#pragma once

// The splash window and its hand-over to the main window.
//
// While the core opens its services and the front end loads, a small splash window shows instead
// of an empty main window. It shows when its page has loaded, or at the latest `first_show` after
// it was built. It hands over to the main window when the front end ends its launch
// (`launch_ready`), when a deep link arrives, or `first_show + forced_handover` after it was built.
// A hand-over keeps the splash up until `minimum_shown` after it first showed, waits for the update
// service's launch check, shows and focuses the main window, and destroys the splash
// `destroy_delay` later, without the close request that would end the application.
//
// Every trigger starts its own hand-over; a repeated one shows the main window again and finds no
// splash to remove.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace commands {
class Router;
}

namespace splash {

inline constexpr std::string_view label = "splash";
inline constexpr std::string_view page = "splash";
inline constexpr shell::LogicalSize size{520, 320};
inline constexpr shell::Color background{19, 19, 22, 255};

// Every delay of the launch, with the real values as defaults; tests shrink them.
struct Timings {
  // From building the splash to its first show at the latest.
  std::chrono::milliseconds first_show = std::chrono::seconds(1);
  // From that first show to the forced hand-over when the front end never ends its launch.
  std::chrono::milliseconds forced_handover = std::chrono::seconds(29);
  // How long the splash stays up at least once shown.
  std::chrono::milliseconds minimum_shown = std::chrono::milliseconds(3800);
  // From showing the main window to removing the splash.
  std::chrono::milliseconds destroy_delay = std::chrono::milliseconds(200);
  // The longest a hand-over waits for the update service's launch check; past it the main window
  // shows anyway and the fault is logged, so that a check that never settles cannot keep the
  // application hidden.
  std::chrono::milliseconds update_settle_bound = std::chrono::minutes(1);
};

// Completes once the update service's launch check has settled.
using LaunchCheck = std::function<boost::asio::awaitable<void>(shell::App app)>;

// The launch state of the application, a managed state: the timings, the moment the splash first
// showed (set once, from any thread), and the update service's launch check.
class Launch {
 public:
  explicit Launch(Timings timings = {}, LaunchCheck update_settled = {})
      : timings_(timings), update_settled_(std::move(update_settled)) {}

  const Timings& timings() const { return timings_; }

  // The update service's launch check. Empty while the application has no update service: the
  // check then counts as settled at once.
  const LaunchCheck& update_settled() const { return update_settled_; }

  // Records `now` as the first showing; later calls change nothing.
  void mark_shown(std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> shown_at() const;

 private:
  Timings timings_;
  LaunchCheck update_settled_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> shown_at_;
};

// The wait before a hand-over shows the main window: what is left of `minimum` since the splash
// first showed, zero when that has passed or it never showed.
std::chrono::steady_clock::duration handover_wait(std::optional<std::chrono::steady_clock::time_point> shown_at,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::steady_clock::duration minimum);

// Where the splash stands over the main window, in physical pixels: centred on it, each half
// rounded toward zero.
shell::PhysicalPosition centred_over(shell::PhysicalPosition main_position, shell::PhysicalSize main_size,
                                     shell::PhysicalSize splash_size);

// The application's launch state; a default one is managed on first use.
std::shared_ptr<Launch> launch(const shell::App& app);

// Shows the splash unless the main window is already visible: over the main window when its place
// can be read, else centred on the screen; records the first showing and focuses the splash.
// Failures of window operations are ignored.
void show(const shell::App& app, const shell::Window& splash);

// Schedules a hand-over and returns at once.
void reveal(const shell::App& app);

// Hides the splash's standard window buttons, on the main thread.
void hide_controls(const shell::App& app, const shell::Window& splash);

// Builds the splash window, hidden, with its page-load and navigation rules, hides its buttons and
// starts the launch timer.
std::expected<shell::Window, shell::ShellError> build(const shell::App& app);

// Registers `launch_ready`: the front end has ended its launch; starts a hand-over and answers null.
void register_commands(commands::Router& router);

}  // namespace splash
