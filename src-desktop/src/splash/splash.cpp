/*
 * Runs the splash window's launch. build creates the window hidden and starts launch_timer. show
 * places the splash over the main window, or centres it, and records the first showing. reveal
 * schedules a handover coroutine that waits out the minimum showing time and the update check,
 * then brings up the main window and destroys the splash. Shared state lives in the app-managed
 * Launch object, which launch() returns and which guards the first-shown time with its mutex.
 */
#include "splash/splash.hpp"

#include <memory>
#include <string>
#include <utility>

#include "commands/answer.hpp"
#include "commands/router.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"
#include "window/address.hpp"
#include "window/main_window.hpp"

namespace splash {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<shell::Window> main_window(const shell::App& app) { return app.window(window::main_label); }

// Runs on the app's runtime with the wait that reveal computed. The update check races its bound,
// so a check that never completes still lets the main window show.
boost::asio::awaitable<void> handover(shell::App app, Clock::duration wait) {
  const std::shared_ptr<Launch> state = launch(app);
  co_await runtime::sleep(wait);

  if (const auto& settled = state->update_settled()) {
    const auto bound = state->timings().update_settle_bound;
    // runtime::timeout yields false when the bound passes first.
    const bool done = co_await runtime::timeout(settled(app), bound);
    if (!done)
      os::logger("splash")->error("the update check did not settle within {:.1f} s; the main window shows anyway",
                                  std::chrono::duration<double>(bound).count());
  }

  if (auto main = main_window(app)) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  co_await runtime::sleep(state->timings().destroy_delay);
  // The splash is looked up again by label; if an earlier hand-over already destroyed it, nothing
  // happens.
  if (auto splash = app.window(label)) (void)splash->destroy();
}

// Started by build after the window exists. After first_show it asks for a showing. After
// forced_handover more, it hands over, but only if the splash window is still there.
boost::asio::awaitable<void> launch_timer(shell::App app) {
  const Timings timings = launch(app)->timings();
  co_await runtime::sleep(timings.first_show);
  // Shown from the main loop, like the page-load rule, so that two showings never interleave.
  app.post_main([app] {
    if (auto splash = app.window(label)) show(app, *splash);
  });
  co_await runtime::sleep(timings.forced_handover);
  if (app.window(label)) {
    os::logger("splash")->warn("the page did not end its launch; the main window shows");
    reveal(app);
  }
}

}  // namespace

void Launch::mark_shown(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Only the first call stores a time, so minimum_shown counts from the first showing.
  if (!shown_at_) shown_at_ = now;
}

std::optional<Clock::time_point> Launch::shown_at() const {
  std::lock_guard lock(mutex_);
  return shown_at_;
}

Clock::duration handover_wait(std::optional<Clock::time_point> shown_at, Clock::time_point now,
                              Clock::duration minimum) {
  if (!shown_at) return Clock::duration::zero();
  const auto elapsed = now - *shown_at;
  // With a 3800 ms minimum, a splash shown 1000 ms ago gives a 2800 ms wait; one shown 5000 ms ago
  // gives zero.
  return elapsed >= minimum ? Clock::duration::zero() : minimum - elapsed;
}

shell::PhysicalPosition centred_over(shell::PhysicalPosition main_position, shell::PhysicalSize main_size,
                                     shell::PhysicalSize splash_size) {
  // Integer division truncates toward zero, also for a splash larger than the main window.
  const auto half = [](std::uint32_t outer, std::uint32_t inner) {
    // A splash wider than the main window gives a negative offset: for 800 and 1041 wide, (800 -
    // 1041) / 2 is -120.
    return (static_cast<std::int64_t>(outer) - static_cast<std::int64_t>(inner)) / 2;
  };
  return {static_cast<std::int32_t>(main_position.x + half(main_size.width, splash_size.width)),
          static_cast<std::int32_t>(main_position.y + half(main_size.height, splash_size.height))};
}

std::shared_ptr<Launch> launch(const shell::App& app) {
  if (auto found = app.try_state<Launch>()) return found;
  // When two threads get here at once, the first value managed wins for both.
  app.manage(std::make_shared<Launch>());
  return app.try_state<Launch>();
}

void show(const shell::App& app, const shell::Window& splash) {
  const auto main = main_window(app);
  if (main) {
    if (auto visible = main->is_visible(); visible && *visible) return;
  }
  // A failed visibility read counts as visible, so the splash is placed and shown only when it
  // reads as hidden; an already-visible splash is not moved again.
  if (auto visible = splash.is_visible(); !visible || *visible) return;

  bool over_main = false;
  if (main) {
    auto position = main->outer_position();
    auto main_size = main->outer_size();
    auto splash_size = splash.outer_size();
    if (position && main_size && splash_size) {
      over_main = true;
      (void)splash.set_position(centred_over(*position, *main_size, *splash_size));
    }
  }
  if (!over_main) (void)splash.center();

  (void)splash.show();
  launch(app)->mark_shown(Clock::now());
  (void)splash.set_focus();
}

void reveal(const shell::App& app) {
  const auto state = launch(app);
  // shown_at is empty when the splash never showed, so the hand-over then starts without waiting.
  const auto wait = handover_wait(state->shown_at(), Clock::now(), state->timings().minimum_shown);
  app.runtime().spawn(handover(app, wait));
}

void hide_controls(const shell::App& app, const shell::Window& splash) {
  // On the main thread the buttons are hidden at once. Elsewhere the call is posted, with the
  // window handle copied into the task.
  if (app.on_main_thread()) {
    (void)splash.hide_controls();
    return;
  }
  app.post_main([splash] { (void)splash.hide_controls(); });
}

std::expected<shell::Window, shell::ShellError> build(const shell::App& app) {
  // Creates the managed Launch state before the window, so the page-load callback and the timer
  // find it.
  launch(app);
  shell::WindowBuilder builder{std::string(label)};
  builder.page(page)
      .title(window::window_title(app))
      .inner_size(size.width, size.height)
      .resizable(false)
      .maximizable(false)
      .visible(false)
      .title_bar_style(shell::TitleBarStyle::Overlay)
      .hidden_title(true)
      .theme(shell::Theme::Dark)
      .background_color(background)
      // The splash shows only its own page; nothing is opened elsewhere.
      .on_navigation([](const std::string& address) { return window::app_page(address); })
      .on_page_load([app](shell::Window& splash, const std::string&, shell::PageLoadEvent event) {
        if (event == shell::PageLoadEvent::Finished) show(app, splash);
      });
  auto created = app.create_window(std::move(builder));
  if (!created) return created;
  hide_controls(app, *created);
  // A failed creation returns above, so no timer starts without a splash window.
  app.runtime().spawn(launch_timer(app));
  return created;
}

void register_commands(commands::Router& router) {
  // reveal returns at once, so the command answers before the hand-over has run.
  router.add_sync("launch_ready", [](commands::Context& ctx) {
    reveal(ctx.app());
    return commands::ok();
  });
}

}  // namespace splash
