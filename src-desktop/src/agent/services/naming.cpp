// One-shot requests: choosing the helper instance and its models, running a call, and trying the
// candidates in turn.

#include <atomic>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/instances/instances.hpp"
#include "agent/instances/shell.hpp"
#include "agent/names/run.hpp"
#include "agent/services/agents.hpp"
#include "agent/services/inner.hpp"

namespace agent::services {

namespace asio = boost::asio;
using asio::awaitable;
using model::AgentHarness;
using model::AgentInstance;

namespace {

// The models a one-shot request prefers with Codex, best first.
constexpr std::string_view codex_helper_models[] = {"gpt-6-luna", "gpt-5.6-luna"};

// The login shell's `command -v`.
awaitable<std::optional<std::string>> login_shell_lookup(std::string program, SpawnCallback on_spawn) {
  // Adapts the instances layer's pid callback to the services' one: a pid of zero or below is
  // passed on as 0, and an empty `on_spawn` is simply skipped.
  instances::SpawnCallback told = [on_spawn = std::move(on_spawn)](pid_t pid) {
    if (on_spawn) on_spawn(pid > 0 ? static_cast<std::uint32_t>(pid) : 0);
  };
  auto found = co_await instances::resolve_executable(std::move(program), std::move(told));
  co_return found;
}

// The process-group cell of one helper run: filled by its spawn callback, and finished with the
// services when the run ends, however it ends (also when its caller abandons it).
class HelperCell {
 public:
  // The counter sits behind a shared pointer so every recorder callback holds its own reference,
  // and a callback that runs after the cell is gone still writes to live memory.
  explicit HelperCell(const Agents& agents) : agents_(agents), group_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}
  HelperCell(const HelperCell&) = delete;
  HelperCell& operator=(const HelperCell&) = delete;
  // Hands over the last id a recorder stored, or 0 when no spawn callback ran before the run
  // ended.
  ~HelperCell() { agents_.finish_helper(group_->load()); }

  // A spawn callback that fills the cell, then calls `next`.
  SpawnCallback recorder(SpawnCallback next) const {
    // Stores the id before forwarding it, so the cell already holds the group when `next` runs;
    // `next` may be empty.
    return [group = group_, next = std::move(next)](std::uint32_t id) {
      group->store(id);
      if (next) next(id);
    };
  }

 private:
  Agents agents_;
  std::shared_ptr<std::atomic<std::uint32_t>> group_;
};

}  // namespace

// Tries, in order: a path already set, an instance with no program name (left as it is), the
// per-id cache, then a lookup. A failed lookup is not cached, so the next call looks again.
awaitable<AgentInstance> resolve_program(const Agents& agents, Agents::Inner& inner, AgentInstance instance,
                                         SpawnCallback on_spawn) {
  if (instance.executable) co_return instance;
  const std::string program = instances::program(instance);
  if (program.empty()) co_return instance;
  {
    // The cache lock is dropped before any co_await, so it is never held across a suspension.
    std::lock_guard lock(inner.executable_cache_mutex);
    if (auto it = inner.executable_cache.find(instance.id); it != inner.executable_cache.end()) {
      instance.executable = it->second;
      co_return instance;
    }
  }
  auto resolve = inner.options.resolve_executable ? inner.options.resolve_executable : login_shell_lookup;
  std::optional<std::string> found;
  {
    // Scoped so the cell's destructor finishes the helper as soon as the lookup returns or is
    // abandoned, before the cache is written.
    HelperCell shell(agents);
    SpawnCallback recorded = shell.recorder(std::move(on_spawn));
    found = co_await resolve(program, std::move(recorded));
  }
  if (!found) co_return instance;
  {
    std::lock_guard lock(inner.executable_cache_mutex);
    // Two lookups for the same id may finish in either order; the later one overwrites the
    // earlier.
    inner.executable_cache.insert_or_assign(instance.id, *found);
  }
  instance.executable = std::move(*found);
  co_return instance;
}

awaitable<AgentInstance> Agents::resolved_instance(AgentInstance instance, SpawnCallback on_spawn) const {
  auto resolved = co_await resolve_program(*this, *inner_, std::move(instance), std::move(on_spawn));
  co_return resolved;
}

awaitable<std::optional<Agents::Namer>> Agents::namer(std::optional<std::string> instance_id,
                                                     std::optional<std::string> model) const {
  std::optional<AgentInstance> helper;
  // A named id that is not found gives no namer, but a named ACP instance falls through to the
  // automatic choice below.
  if (instance_id) {
    auto named = instance(*instance_id);
    if (!named) co_return std::nullopt;
    if (named->harness != AgentHarness::acp) helper = std::move(*named);
  }
  if (!helper) {
    const auto list = instances();
    // Claude is preferred over Codex: the first enabled Claude instance in list order wins, and
    // Codex is looked at only when none exists.
    for (AgentHarness wanted : {AgentHarness::claude, AgentHarness::codex}) {
      for (const auto& candidate : list)
        if (candidate.enabled && candidate.harness == wanted) {
          helper = candidate;
          break;
        }
      if (helper) break;
    }
    if (!helper) co_return std::nullopt;
  }

  std::optional<std::string> caller_model;
  // The caller's model counts only when the helper actually chosen is the instance the caller
  // named; an empty model string is ignored.
  if (instance_id && helper->id == *instance_id && model && !model->empty()) caller_model = std::move(model);

  std::optional<std::string> helper_model;
  if (helper->harness == AgentHarness::claude) {
    helper_model = "haiku";
  } else {
    std::lock_guard lock(inner_->model_cache_mutex);
    auto cached = inner_->model_cache.find(helper->id);
    // Without a cached list the first preferred model is guessed; with a list holding neither
    // preferred model, `helper_model` stays empty.
    if (cached == inner_->model_cache.end()) {
      helper_model = std::string(codex_helper_models[0]);
    } else {
      for (std::string_view wanted : codex_helper_models) {
        for (const auto& descriptor : cached->second)
          if (descriptor.id == wanted) {
            helper_model = std::string(wanted);
            break;
          }
        if (helper_model) break;
      }
    }
  }

  // Each candidate is tried in order, and an empty candidate means no model is passed. For Claude
  // with no caller model this gives {"haiku", empty}; with caller "opus" it gives {"haiku",
  // "opus"}; with caller "haiku" it gives just {"haiku"}.
  Namer namer;
  if (helper_model) namer.candidates.push_back(helper_model);
  if (!helper_model || helper_model != caller_model) namer.candidates.push_back(caller_model);

  const Agents self = *this;
  // The handle is copied into the callback so it keeps the shared state alive for as long as the
  // callback lives.
  SpawnCallback on_spawn = [self](std::uint32_t group) { self.register_helper(group); };
  auto resolved = co_await resolve_program(*this, *inner_, std::move(*helper), std::move(on_spawn));
  namer.instance = std::move(resolved);
  co_return namer;
}

awaitable<std::optional<boost::json::object>> Agents::run_call(AgentInstance helper, std::optional<std::string> model,
                                                               names::Call call) const {
  // The cell both registers the run's group and finishes it when this coroutine's frame is
  // destroyed, including when the caller abandons the run.
  HelperCell group(*this);
  const Agents self = *this;
  SpawnCallback on_spawn = group.recorder([self](std::uint32_t id) { self.register_helper(id); });
  auto answer = co_await names::run(std::move(model), std::move(call), std::move(helper), std::move(on_spawn));
  co_return answer;
}

awaitable<void> Agents::draft_with(names::Call call, std::optional<std::string> instance_id,
                                   std::optional<std::string> model,
                                   std::function<bool(const boost::json::object&)> accept) const {
  auto chosen = co_await namer(std::move(instance_id), std::move(model));
  if (!chosen) co_return;
  // Stops at the first answer `accept` takes, or when the services start closing; a missing or
  // rejected answer moves on to the next candidate. `call` is copied for each attempt.
  for (const auto& candidate : chosen->candidates) {
    if (closing()) co_return;
    auto answer = co_await run_call(chosen->instance, candidate, call);
    if (answer && accept(*answer)) co_return;
  }
}

}  // namespace agent::services
