/*
 * Serves the workspace commands: each handler reads its named arguments and the shared Core from
 * the call's context, then awaits a body. Each body that takes a path confirms that it is an open
 * repository, then does its file-system or process work as one blocking-pool task, turning a pool
 * failure into its text. Run profiles are found through git's common folder before the store is
 * touched. register_workspace binds the four handlers by name as asynchronous commands.
 */
#include "commands/workspace_commands.hpp"

#include <memory>
#include <utility>

#include "commands/answer.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"
#include "git/runner.hpp"
#include "runtime/runtime.hpp"
#include "workspace/editors.hpp"
#include "workspace/run_profiles.hpp"

namespace commands::workspace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace editors = ::workspace::editors;
namespace runs = ::workspace::runs;
using model::ExternalEditor;
using model::RunProfile;

namespace {

// The repository's common git folder, the key of its run profile.
asio::awaitable<std::expected<fs::path, std::string>> profile_key_path(const Core& core, fs::path path) {
  // Only an open repository is queried; git runs on the path that check_open gives back.
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto asking = git::common_dir(std::move(*open));
  auto common = co_await std::move(asking);
  // The git failure becomes text through err; a failed open check is already text and is passed on
  // as it is.
  if (!common) co_return std::unexpected(err(std::move(common.error())));
  co_return fs::path(std::move(*common));
}

// ---- Handlers ----

asio::awaitable<shell::Answer> list_external_editors_handler(Context& ctx) {
  // Needs no Core, only the runtime.
  auto listing = list_external_editors(ctx.app().runtime());
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(listed.error());
  co_return model::to_json_value(*listed);
}

asio::awaitable<shell::Answer> open_in_external_editor_handler(Context& ctx) {
  // Both arguments are read together; either one missing or of the wrong type fails the command
  // with its text.
  auto read = ctx.args().get_all<std::string, ExternalEditor>("path", "editor");
  if (!read) co_return fail(read.error());
  auto& [path, editor] = *read;
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  // The shared_ptr is kept in the frame so that Core outlives the awaited body, which takes it by
  // reference.
  const std::shared_ptr<Core> held = std::move(*core);
  auto opening = open_in_external_editor(*held, ctx.app().runtime(), fs::path(std::move(path)), editor);
  auto opened = co_await std::move(opening);
  co_return reply(opened);
}

asio::awaitable<shell::Answer> get_run_profile_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto reading = get_run_profile(*held, ctx.app().runtime(), fs::path(std::move(*path)));
  auto profile = co_await std::move(reading);
  if (!profile) co_return fail(profile.error());
  co_return model::to_json_value(*profile);
}

asio::awaitable<shell::Answer> set_run_profile_handler(Context& ctx) {
  // run is read as optional text and passed on as it is.
  auto read = ctx.args().get_all<std::string, std::optional<std::string>>("path", "run");
  if (!read) co_return fail(read.error());
  auto& [path, run] = *read;
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto storing = set_run_profile(*held, ctx.app().runtime(), fs::path(std::move(path)), std::move(run));
  auto profile = co_await std::move(storing);
  if (!profile) co_return fail(profile.error());
  co_return model::to_json_value(*profile);
}

}  // namespace

// ---- Bodies ----

asio::awaitable<std::expected<std::vector<ExternalEditor>, std::string>> list_external_editors(
    runtime::Runtime& runtime) {
  auto listing = runtime.spawn_blocking([] { return editors::installed(editors::search_folders()); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(err(std::move(listed.error())));
  co_return std::move(*listed);
}

asio::awaitable<std::expected<void, std::string>> open_in_external_editor(const Core& core, runtime::Runtime& runtime,
                                                                         fs::path path, ExternalEditor editor) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The task holds its own copies of the folder, editor and launcher, so it does not refer to core
  // once it starts.
  auto opening = runtime.spawn_blocking([folder = std::move(*open), editor, launch = core.launcher] {
    return editors::open_folder(editor, folder, editors::search_folders(), launch);
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(err(std::move(opened.error())));
  co_return std::move(*opened);
}

asio::awaitable<std::expected<RunProfile, std::string>> get_run_profile(const Core& core, runtime::Runtime& runtime,
                                                                        fs::path path) {
  auto finding = profile_key_path(core, std::move(path));
  auto key = co_await std::move(finding);
  // The failure from profile_key_path is already text, so it is passed through without err.
  if (!key) co_return std::unexpected(std::move(key.error()));
  // data_dir is copied into the task together with the key, so the store call needs nothing else
  // from core.
  auto reading = runtime.spawn_blocking([data = core.data_dir, key = std::move(*key)] { return runs::get(data, key); });
  auto profile = co_await std::move(reading);
  if (!profile) co_return std::unexpected(err(std::move(profile.error())));
  co_return std::move(*profile);
}

asio::awaitable<std::expected<RunProfile, std::string>> set_run_profile(const Core& core, runtime::Runtime& runtime,
                                                                        fs::path path, std::optional<std::string> run) {
  auto finding = profile_key_path(core, std::move(path));
  auto key = co_await std::move(finding);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // mutable so that run can be moved into the store.
  auto storing = runtime.spawn_blocking([data = core.data_dir, key = std::move(*key), run = std::move(run)]() mutable {
    return runs::set(data, key, std::move(run));
  });
  auto profile = co_await std::move(storing);
  if (!profile) co_return std::unexpected(err(std::move(profile.error())));
  co_return std::move(*profile);
}

// Each lambda only forwards the context to its handler in the unnamed namespace.
void register_workspace(Router& router) {
  router.add_async("list_external_editors", [](Context& ctx) { return list_external_editors_handler(ctx); });
  router.add_async("open_in_external_editor", [](Context& ctx) { return open_in_external_editor_handler(ctx); });
  router.add_async("get_run_profile", [](Context& ctx) { return get_run_profile_handler(ctx); });
  router.add_async("set_run_profile", [](Context& ctx) { return set_run_profile_handler(ctx); });
}

}  // namespace commands::workspace
