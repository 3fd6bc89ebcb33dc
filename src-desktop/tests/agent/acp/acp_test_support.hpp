#pragma once

// Events as one-line texts, so that a test states what it expects in the order it expects it and a
// failure shows what came instead.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/acp/state.hpp"
#include "agent/model/vocabulary.hpp"
#include "base/clock.hpp"

namespace agent::acp::test {

inline std::string opt(const std::optional<std::string>& text) { return text ? *text : "-"; }
inline std::string opt(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }
inline std::string opt(const std::optional<boost::json::value>& v) { return v ? boost::json::serialize(*v) : "-"; }

inline std::string show(const model::ItemBody& body) {
  using B = model::ItemBody;
  if (const auto* b = std::get_if<B::AssistantMessage>(&body)) return "message:" + b->text;
  if (const auto* b = std::get_if<B::Reasoning>(&body)) return "thought:" + opt(b->text);
  if (const auto* b = std::get_if<B::ProposedPlan>(&body)) return "plan:" + opt(b->text);
  if (const auto* b = std::get_if<B::Compaction>(&body)) return "compaction:" + opt(b->summary);
  if (const auto* b = std::get_if<B::CommandExecution>(&body)) {
    return fmt::format("command:{} cwd={} out={} exit={}", b->command, opt(b->cwd), opt(b->output),
                       b->exit_code ? std::to_string(*b->exit_code) : "-");
  }
  if (const auto* b = std::get_if<B::FileChange>(&body)) {
    std::string out = "changes:";
    for (const auto& c : b->changes) {
      static constexpr const char* kinds[] = {"add", "modify", "delete", "rename"};
      out += fmt::format("[{} {} {}]", c.path, kinds[static_cast<int>(c.kind)], opt(c.diff));
    }
    return out;
  }
  if (const auto* b = std::get_if<B::DynamicTool>(&body)) {
    return fmt::format("tool:{} args={} result={}", b->tool, opt(b->arguments), opt(b->result));
  }
  return "other-body";
}

inline std::string show(const model::Item& item) {
  static constexpr const char* statuses[] = {"running", "completed", "failed", "declined", "interrupted"};
  return fmt::format("{} turn={} title={} {} {}", item.id, item.turn_id, opt(item.title),
                     statuses[static_cast<int>(item.status)], show(item.body));
}

inline std::string show(const model::TokenUsage& u) {
  return fmt::format("in={} cached={} out={} reasoning={} total={} window={} used={}", opt(u.input_tokens),
                     opt(u.cached_input_tokens), opt(u.output_tokens), opt(u.reasoning_output_tokens),
                     opt(u.total_tokens), opt(u.context_window), opt(u.tokens_in_use));
}

inline std::string show(const model::AgentEvent& event) {
  using E = model::AgentEvent;
  if (const auto* e = std::get_if<E::ThreadStatus>(&event)) {
    static constexpr const char* codes[] = {"idle", "active", "waiting", "interrupted", "error"};
    return std::string("status ") + codes[static_cast<int>(e->status)];
  }
  if (const auto* e = std::get_if<E::TitleChanged>(&event)) return "title " + e->title;
  if (const auto* e = std::get_if<E::TokenUsageUpdated>(&event)) return "usage " + show(e->usage);
  if (const auto* e = std::get_if<E::ModelSelected>(&event)) return "model " + e->selection.model;
  if (const auto* e = std::get_if<E::TurnStarted>(&event)) return "turn-started " + e->turn.id;
  if (const auto* e = std::get_if<E::TurnEnded>(&event)) {
    static constexpr const char* statuses[] = {"running", "completed", "failed", "interrupted"};
    return fmt::format("turn-ended {} {} error={} stop={} usage={}", e->turn.id,
                       statuses[static_cast<int>(e->turn.status)], opt(e->turn.error), opt(e->turn.stop_reason),
                       e->turn.usage ? show(*e->turn.usage) : "-");
  }
  if (const auto* e = std::get_if<E::PlanUpdated>(&event)) {
    std::string out = "plan turn=" + e->turn_id;
    static constexpr const char* statuses[] = {"pending", "in_progress", "completed"};
    for (const auto& s : e->steps) out += fmt::format(" [{}:{}]", s.text, statuses[static_cast<int>(s.status)]);
    return out;
  }
  if (const auto* e = std::get_if<E::ItemStarted>(&event)) return "item-started " + show(e->item);
  if (const auto* e = std::get_if<E::ItemUpdated>(&event)) return "item-updated " + show(e->item);
  if (const auto* e = std::get_if<E::ItemCompleted>(&event)) return "item-completed " + show(e->item);
  if (const auto* e = std::get_if<E::TextDelta>(&event)) {
    return fmt::format("delta {} {} {}", e->kind == E::TextDelta::Kind::message ? "message" : "thought", e->item_id,
                       e->delta);
  }
  if (const auto* e = std::get_if<E::Notice>(&event)) {
    static constexpr const char* levels[] = {"info", "warning", "error"};
    return fmt::format("notice {} {} {}", levels[static_cast<int>(e->level)], opt(e->code), e->text);
  }
  if (const auto* e = std::get_if<E::SignInRequired>(&event)) return "sign-in " + e->text;
  return "other-event";
}

inline std::vector<std::string> show(const std::vector<model::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }
inline boost::json::object object(std::string_view text) { return boost::json::parse(text).as_object(); }

// A state on a clock that stands still, so ids and times are known: created_at is `start_ms`.
struct StateFixture {
  static constexpr std::uint64_t start_ms = 1'704'067'200'000;
  base::ManualClock clock;
  std::unique_ptr<AcpState> state;

  explicit StateFixture(std::string cwd = "/work/tree", model::RuntimeMode mode = model::RuntimeMode::approval_required,
                        std::string agent_name = "Cursor")
      : state(std::make_unique<AcpState>(std::move(cwd), std::move(agent_name), mode, model::ModelSelection{"m1", {}},
                                         std::vector<boost::json::value>{}, clock)) {}

  void start_turn(std::string id, std::vector<std::uint64_t> prompt_ids) {
    state->turn.with([&](TurnTracker& t) {
      t.active_turn = std::move(id);
      t.prompt_ids = std::move(prompt_ids);
      t.started_at = start_ms;
    });
  }
};

}  // namespace agent::acp::test
