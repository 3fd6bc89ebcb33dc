#include "lib/events.hpp"

#include <variant>

#include <boost/json/value.hpp>

#include "agent/engine/host/provider_sessions.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/core.hpp"
#include "host/telemetry/telemetry.hpp"
#include "projects/recents.hpp"
#include "remote/mod/controller.hpp"
#include "splash/splash.hpp"

namespace run {

namespace {

// Holds a close or exit back and tells the front end to finish its edit session first; an event
// the shell refuses is dropped.
void ask_editor_to_finish(const shell::App& app) { (void)app.emit(editor_close_requested, nullptr); }

// A close or exit waits for the front end's editor while it has a session open and can still
// finish it: once the bridge's input has ended nobody can, and holding back would keep the
// application running for ever.
bool hold_back(const shell::App& app) { return edit_session_open(app) && !app.front_end_gone(); }

}  // namespace

bool edit_session_open(const shell::App& app) {
  const auto core = app.try_state<commands::Core>();
  if (!core) return false;
  auto session = core->edit_session.lock();
  return session && (*session)->has_value();
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  auto* close = std::get_if<shell::CloseRequested>(&event);
  if (close == nullptr) return;
  if (window.label() == splash::label) {
    // Closing the splash while the application launches ends it; the splash closes meanwhile.
    app.exit(0);
    return;
  }
  if (!hold_back(app)) return;
  close->prevent();
  ask_editor_to_finish(app);
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  if (auto* request = std::get_if<shell::ExitRequested>(&event)) {
    if (!hold_back(app)) return;
    request->prevent();
    ask_editor_to_finish(app);
  } else if (std::holds_alternative<shell::Exit>(event)) {
    stop_services(app);
  }
}

void stop_services(shell::App& app) {
  // Each service joins this sequence, in this order, when it exists; each handles its own
  // failures and reports nothing here:
  // 1. telemetry stops sending (host::telemetry::Telemetry::stop);
  if (const auto telemetry = app.try_state<host::telemetry::Telemetry>()) telemetry->stop();
  // 2. the remote-access server stops and ends its sessions (remote::RemoteAccess::stop);
  if (const auto remote = app.try_state<remote::RemoteAccess>()) remote->stop();
  const auto core = app.try_state<commands::Core>();
  if (!core) return;
  // 3. every GitHub command-line sign-in still running ends, its `gh` killed;
  core->cli_logins->clear();
  // 4. every terminal closes, waiting up to 2 s for their children to end;
  core->terminals.close_all();
  // 5. with the engine open, the provider runtime kills every live agent session with its process
  //    group and waits until they are gone;
  if (core->chat) core->chat->sessions().stop_all_blocking();
  // 6. the agent services shut the device previews down, stop tracked agent and auxiliary
  //    processes (and, once they exist, the agent browser, browser views and per-thread browsers),
  //    and wait;
  if (core->agents) core->agents->stop_all_blocking();
  // 7. the recent list's writes still under way reach the file.
  projects::recents::flush();
}

}  // namespace run
