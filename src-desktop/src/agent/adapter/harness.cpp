/*
 * Dispatches each operation of a Harness to the session held by its variant alternative.
 * Operations that every adapter supports go through holding, which visits the variant and awaits
 * the session's own coroutine; operations that only some adapters support (set_model, rename) test
 * the alternative and do nothing for the rest. Each coroutine takes the harness by value, so the
 * shared session stays alive until the operation ends. kind, driver and name rely on the variant
 * order Codex, Claude, Acp.
 */
#include "agent/adapter/harness.hpp"

#include "agent/acp/session.hpp"
#include "agent/claude/session.hpp"
#include "agent/codex/session.hpp"
#include "agent/engine/contract/provider.hpp"

namespace agent::adapter {

namespace {

// Merges several lambdas into one visitor, so models() can treat Codex apart from the other two
// sessions.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Returns the harness as its variant base, which std::visit needs.
const Harness::variant& base(const Harness& harness) { return harness; }

}  // namespace

model::AgentHarness Harness::kind() const noexcept {
  // Index 0 is Codex and 1 is Claude, following the variant's order; any other index is the ACP
  // alternative.
  switch (index()) {
    case 0: return model::AgentHarness::codex;
    case 1: return model::AgentHarness::claude;
    default: return model::AgentHarness::acp;
  }
}

std::string_view Harness::driver() const noexcept {
  switch (index()) {
    case 0: return "codex";
    case 1: return "claude";
    default: return "acp";
  }
}

std::string Harness::name() const {
  if (const auto* acp = std::get_if<Acp>(this)) return acp->display_name;
  return index() == 0 ? "Codex" : "Claude";
}

// Every asynchronous operation runs in a coroutine that holds its own copy of the harness, taken
// when the operation is called: the session stays alive until the operation ends, whatever
// becomes of the caller's harness meanwhile.

namespace {

// `self` and `call` are copied into the coroutine frame, so the captures of `call` stay alive
// until the session's operation is created when the coroutine first runs.
template <class R, class F>
boost::asio::awaitable<R> holding(Harness self, F call) {
  // Named, not awaited as a temporary: g++ 12 mishandles temporaries inside co_await.
  boost::asio::awaitable<R> operation = std::visit(call, base(self));
  co_return co_await std::move(operation);
}

boost::asio::awaitable<std::expected<void, AgentError>> switching_model(Harness self, model::ModelSelection selection) {
  if (const auto* claude = std::get_if<Harness::Claude>(&self)) {
    boost::asio::awaitable<std::expected<void, AgentError>> switching = claude->session->set_model(std::move(selection));
    co_return co_await std::move(switching);
  }
  // ACP returns the selection it applied, which is dropped here; only its failure is passed on.
  // Codex falls through to success without sending anything.
  if (const auto* acp = std::get_if<Harness::Acp>(&self)) {
    boost::asio::awaitable<std::expected<model::ModelSelection, AgentError>> switching =
        acp->session->set_model(std::move(selection));
    std::expected<model::ModelSelection, AgentError> switched = co_await std::move(switching);
    if (!switched) co_return agent::fail(std::move(switched.error()));
  }
  co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<void> renaming(Harness self, std::string title) {
  // Only Codex is renamed; for the other sessions the coroutine ends at once.
  if (const auto* codex = std::get_if<Harness::Codex>(&self)) {
    boost::asio::awaitable<void> naming = codex->session->rename(std::move(title));
    co_await std::move(naming);
  }
}

}  // namespace

// The input is moved into the lambda, and from there into the session's send_turn when the
// coroutine runs.
boost::asio::awaitable<std::expected<std::string, AgentError>> Harness::send_turn(TurnInput input) const {
  return holding<std::expected<std::string, AgentError>>(
      *this, [input = std::move(input)](const auto& h) mutable { return h.session->send_turn(std::move(input)); });
}

boost::asio::awaitable<std::expected<void, AgentError>> Harness::set_mode(model::RuntimeMode mode) const {
  return holding<std::expected<void, AgentError>>(*this, [mode](const auto& h) { return h.session->set_mode(mode); });
}

bool Harness::needs_restart_for(const model::ModelSelection& wanted) const {
  const auto* claude = std::get_if<Claude>(this);
  // Only Claude can need a restart, and only when its session reports changed options.
  return claude != nullptr && claude->session->options_changed(wanted);
}

boost::asio::awaitable<std::expected<void, AgentError>> Harness::set_model(model::ModelSelection selection) const {
  return switching_model(*this, std::move(selection));
}

boost::asio::awaitable<std::expected<void, AgentError>> Harness::interrupt() const {
  return holding<std::expected<void, AgentError>>(*this, [](const auto& h) { return h.session->interrupt(); });
}

boost::asio::awaitable<SteerOutcome> Harness::steer_turn(std::string text,
                                                         std::vector<attachments::TurnImage> images) const {
  return holding<SteerOutcome>(*this, [text = std::move(text), images = std::move(images)](const auto& h) mutable {
    return h.session->steer_turn(std::move(text), std::move(images));
  });
}

boost::asio::awaitable<std::expected<void, AgentError>> Harness::respond(model::RequestResponse answer) const {
  return holding<std::expected<void, AgentError>>(
      *this, [answer = std::move(answer)](const auto& h) mutable { return h.session->respond(std::move(answer)); });
}

boost::asio::awaitable<void> Harness::stop() const {
  return holding<void>(*this, [](const auto& h) { return h.session->stop(); });
}

void Harness::kill_blocking() const {
  // Runs synchronously on the caller's thread through the shared session, without any coroutine.
  std::visit([](const auto& h) { h.session->kill_blocking(); }, base(*this));
}

boost::asio::awaitable<void> Harness::rename(std::string title) const { return renaming(*this, std::move(title)); }

bool Harness::takes_images() const {
  const auto* acp = std::get_if<Acp>(this);
  // Every session that is not ACP takes images.
  return acp == nullptr || acp->session->takes_images();
}

std::vector<model::ModelDescriptor> Harness::models() const {
  return std::visit(Overloaded{[](const Codex&) { return std::vector<model::ModelDescriptor>{}; },
                               [](const auto& h) { return h.session->models(); }},
                    base(*this));
}

std::shared_ptr<jsonrpc::Connection> Harness::connection() const {
  return std::visit([](const auto& h) { return h.session->connection(); }, base(*this));
}

}  // namespace agent::adapter
