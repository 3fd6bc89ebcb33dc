// One-shot requests: choosing the helper instance and its models, running a call, and trying the
// candidates in turn.

#include "agent/services/drafts.hpp"

#include "agent/names/run.hpp"

namespace agent::services {

namespace asio = boost::asio;
using asio::awaitable;
using model::AgentHarness;
using model::AgentInstance;

namespace {

// The models a one-shot request prefers with Codex, best first.
constexpr std::string_view codex_helper_models[] = {"gpt-6-luna", "gpt-5.6-luna"};

}  // namespace

// Picks the helper instance. A named instance is used if it exists and is not an ACP instance; an
// unknown id yields nothing at all. Otherwise the first enabled Claude instance is chosen, then
// the first enabled Codex one, and nothing when neither exists.
awaitable<std::optional<Drafts::Namer>> Drafts::namer(std::optional<std::string> instance_id,
                                                     std::optional<std::string> model) const {
  std::optional<AgentInstance> helper;
  if (instance_id) {
    auto named = registry_.instance(*instance_id);
    if (!named) co_return std::nullopt;
    if (named->harness != AgentHarness::acp) helper = std::move(*named);
  }
  if (!helper) {
    const auto list = registry_.instances();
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
  // The caller's model is kept only when the caller named this very helper and gave a non-empty
  // model, so a fallback helper is never handed the caller's model.
  if (instance_id && helper->id == *instance_id && model && !model->empty()) caller_model = std::move(model);

  std::optional<std::string> helper_model;
  // Claude always gets "haiku". Codex gets the first preferred model listed in its last catalogue
  // read, or the first preferred one when no catalogue was read yet. It gets none when a read
  // catalogue lists neither.
  if (helper->harness == AgentHarness::claude) {
    helper_model = "haiku";
  } else {
    const auto cached = launcher_.last_models(helper->id);
    if (!cached) {
      helper_model = std::string(codex_helper_models[0]);
    } else {
      for (std::string_view wanted : codex_helper_models) {
        for (const auto& descriptor : *cached)
          if (descriptor.id == wanted) {
            helper_model = std::string(wanted);
            break;
          }
        if (helper_model) break;
      }
    }
  }

  Namer namer;
  if (helper_model) namer.candidates.push_back(helper_model);
  // Candidates in order: the helper's model, then the caller's model unless it is the same.
  // Example: helper model X and no caller model gives [X, default]. X and caller X gives [X]. No
  // helper model gives [caller's model or default].
  if (!helper_model || helper_model != caller_model) namer.candidates.push_back(caller_model);

  // Each look-up process group is registered as a helper, so an exit stop kills it.
  SpawnCallback on_spawn = [helpers = helpers_](std::uint32_t group) { helpers.register_helper(group); };
  auto resolved = co_await launcher_.resolved_instance(std::move(*helper), std::move(on_spawn));
  namer.instance = std::move(resolved);
  co_return namer;
}

awaitable<std::optional<boost::json::object>> Drafts::run_call(AgentInstance helper, std::optional<std::string> model,
                                                               names::Call call) const {
  // HelperRun records the spawned group and drops its registration when this call returns; a run
  // that never spawned leaves group 0, which matches nothing.
  HelperRun group(helpers_);
  SpawnCallback on_spawn = group.recorder([helpers = helpers_](std::uint32_t id) { helpers.register_helper(id); });
  auto answer = co_await names::run(std::move(model), std::move(call), std::move(helper), std::move(on_spawn));
  co_return answer;
}

awaitable<void> Drafts::draft_with(names::Call call, std::optional<std::string> instance_id,
                                   std::optional<std::string> model,
                                   std::function<bool(const boost::json::object&)> accept) const {
  auto chosen = co_await namer(std::move(instance_id), std::move(model));
  if (!chosen) co_return;
  for (const auto& candidate : chosen->candidates) {
    // Checked before each candidate, so no new run starts once the application is closing.
    if (helpers_.closing()) co_return;
    auto answer = co_await run_call(chosen->instance, candidate, call);
    // A missing answer or one that accept turns down moves on to the next candidate. When every
    // candidate fails, the draft ends with nothing.
    if (answer && accept(*answer)) co_return;
  }
}

}  // namespace agent::services
