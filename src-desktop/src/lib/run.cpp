#include "lib/run.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "forge/settings.hpp"
#include "git/projects.hpp"
#include "host/shell_env.hpp"
#include "lib/context/context.hpp"
#include "lib/events.hpp"
#include "lib/menu.hpp"
#include "lib/open_files.hpp"
#include "lib/render_scheme.hpp"
#include "os/fd.hpp"
#include "os/log.hpp"
#include "remote/commands/route.hpp"
#include "remote/mod/controller.hpp"
#include "remote/mod/pages.hpp"
#include "splash/splash.hpp"
#include "window/app_pages_only.hpp"

namespace run {

namespace {

// Start-up stops: the text goes to standard error, and the bridge's reader learns the exit code.
int stop(const std::string& message, int code) {
  std::fprintf(stderr, "vantrel: %s\n", message.c_str());
  std::fprintf(stdout, "{\"exit\":%d}\n", code);
  std::fflush(stdout);
  return code;
}

// The status of a start-up that cannot go on.
constexpr int fatal_status = 101;

struct ContextJob {
  const std::function<std::expected<shell::Context, std::string>()>* make;
  std::optional<std::expected<shell::Context, std::string>> result;
};

void* build_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->result.emplace((*job->make)());
  } catch (const std::exception& e) {
    job->result.emplace(std::unexpected(std::string(e.what())));
  } catch (...) {
    job->result.emplace(std::unexpected(std::string("unknown failure")));
  }
  return nullptr;
}

}  // namespace

shell::Builder assemble(Options options) {
  auto shared = std::make_shared<const Options>(std::move(options));

  auto router = std::make_shared<commands::Router>();
  commands::register_all(*router);
  splash::register_commands(*router);

  shell::Builder builder;
  builder.menu(build_menu).on_menu_event(on_menu_event);

  shell::LogFeature log;
  for (auto module : websocket_log_modules) log.modules.emplace_back(std::string(module), shell::LogLevel::Warn);
  builder.plugin(std::move(log))
      .plugin(shell::WindowStateFeature{})
      .plugin(shell::DialogFeature{})
      .plugin(shell::DeepLinkFeature{});
  // The registry of running clones, its own managed state so that cancel_clone reaches a clone
  // without Core; and the remote-access controller, stopped until the desktop starts it.
  builder.manage(std::make_shared<git::projects::CloneJobs>());
  builder.manage(std::make_shared<remote::RemoteAccess>(remote::RemoteOptions{
      .route = remote::commands::dispatch,
      .release = remote::commands::release_subscription,
      .render_pages = [shared](const shell::App& app) {
        return shared->render_pages ? shared->render_pages(app) : RenderPageLookup{};
      },
      .avatar_origins = [](const shell::App& app) {
        // The picture hosts as network.json names them, read by the start-up before any start.
        const auto core = app.try_state<commands::Core>();
        return remote::avatar_origins(core ? core->forges : forge::Settings{});
      }}));
  builder.plugin(shell::ProcessFeature{}).plugin(shell::UpdaterFeature{});

  builder.register_async_scheme(
      std::string(render_scheme_name),
      shell::AppSchemeHandler([shared](shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
        auto lookup = shared->render_pages ? shared->render_pages(app) : RenderPageLookup{};
        render_scheme(app.runtime(), std::move(lookup))(std::move(request), std::move(responder));
      }));
  builder.setup([shared](shell::App& app) { return setup(app, *shared); });
  builder.on_window_event(on_window_event);
  builder.invoke_handler(shell::AppInvokeHandler(window::app_pages_only(commands::handler(router))));
  builder.quit_on_input_end(std::string(quit_item));
  return builder;
}

std::expected<std::expected<shell::Context, std::string>, std::string> build_on_context_thread(
    const std::function<std::expected<shell::Context, std::string>()>& make_context) {
  ContextJob job{&make_context, std::nullopt};
  pthread_attr_t attributes;
  if (int failed = ::pthread_attr_init(&attributes); failed != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(failed)));
  pthread_t thread;
  int failed = ::pthread_attr_setstacksize(&attributes, context_stack_bytes);
  if (failed == 0) failed = ::pthread_create(&thread, &attributes, build_context_job, &job);
  ::pthread_attr_destroy(&attributes);
  if (failed != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(failed)));
  ::pthread_join(thread, nullptr);
  return std::move(*job.result);
}

int run(std::vector<std::string> arguments) {
  // Before anything opens a file: a closed standard stream would hand its number to the log file,
  // and the bridge would write its lines into the log or read the log as its input.
  if (!os::open_closed_standard_descriptors()) {
    const int error = errno;
    return stop(std::string("the standard streams cannot be opened: ") + std::strerror(error), fatal_status);
  }
  // Before any thread starts, so that every thread inherits the block.
  std::vector<int> quit_signals = shell::take_quit_signals();
  raise_open_file_limit();
  // The login shell's variables, before any thread exists (setting the environment races with
  // nobody) and before anything starts a child process that should inherit them.
  host::shell_env::install();

  Options options;
  options.arguments = std::move(arguments);
  const auto values = context::build_values();
  options.updates.official_identifier = values.official_identifier;
  options.updates.feed = values.update_feed;
  shell::Builder builder = assemble(std::move(options));
  builder.quit_on_signals(std::move(quit_signals));

  auto context = build_on_context_thread([]() -> std::expected<shell::Context, std::string> {
    auto built = context::build_context();
    if (!built) return std::unexpected(built.error().message);
    return std::move(*built);
  });
  if (!context) return stop(context.error(), fatal_status);
  if (!*context) return stop("the generated context failed during its creation: " + context->error(), fatal_status);

  auto app = builder.build(std::move(**context));
  if (!app) return stop("error while building the Vantrel: " + app.error().message(), fatal_status);
  return app->run(on_run_event);
}

}  // namespace run
