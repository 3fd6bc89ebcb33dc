// Folding a thread of 15,000 turn-item events, read back as a whole log and folded one event at a
// time into a held projection: items numbered in arrival order against the same items numbered in
// shuffled order, as a provider's can arrive. Out-of-order numbering should cost about what order
// does, not a sort of the whole list per item.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/projection/projection.hpp"

namespace {

using namespace agent::engine::contract;
using agent::engine::time::DateTimeUtc;
namespace projection = agent::engine::projection;

constexpr std::uint32_t item_count = 15'000;

DomainEvent envelope(std::uint32_t i, DomainEventBody body) {
  DomainEvent e;
  e.id = "event:" + std::to_string(i);
  e.thread_id = "thread-4b1d6c";
  e.occurred_at = DateTimeUtc::from_ms(1'733'000'000'000 + i * 137);
  e.body = std::move(body);
  return e;
}

std::vector<DomainEvent> log_of(bool shuffled) {
  std::vector<std::uint32_t> ordinals(item_count);
  std::iota(ordinals.begin(), ordinals.end(), 1u);
  if (shuffled) {
    std::mt19937 random(42);
    std::shuffle(ordinals.begin(), ordinals.end(), random);
  }
  AppThread thread;
  thread.id = "thread-4b1d6c";
  thread.title = "A long chat";
  std::vector<DomainEvent> log;
  log.push_back(envelope(0, DomainEventBody::make<DomainEventType::thread_created>(thread)));
  for (std::uint32_t i = 0; i < item_count; ++i) {
    TurnItem t;
    t.id = "turn-item:" + std::to_string(ordinals[i]);
    t.thread_id = thread.id;
    t.run_id = "run:thread:thread-4b1d6c:ordinal:" + std::to_string(1 + i / 100);
    t.ordinal = ordinals[i];
    t.status = WorkStatus::completed;
    t.updated_at = DateTimeUtc::from_ms(1'733'000'000'000 + i * 100);
    t.body = AssistantMessageBody{.message_id = "m" + std::to_string(i),
                                  .text = "Line " + std::to_string(i) + " of what the agent said."};
    log.push_back(envelope(i + 1, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(t))));
  }
  return log;
}

const std::vector<DomainEvent>& log_for(bool shuffled) {
  static const std::vector<DomainEvent> in_order = log_of(false);
  static const std::vector<DomainEvent> out_of_order = log_of(true);
  return shuffled ? out_of_order : in_order;
}

// The engine's load: every event read once and folded into a replay.
void Fold_Replay(benchmark::State& state) {
  const std::vector<DomainEvent>& log = log_for(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DomainEvent> events = log;
    state.ResumeTiming();
    projection::Replay replay;
    for (DomainEvent& event : events) replay.apply(std::move(event));
    std::optional<ThreadProjection> folded = std::move(replay).take();
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * item_count);
}
BENCHMARK(Fold_Replay)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A held projection: each event folded on its own, as committed events are. A moved item rebuilds
// the visible list, so this path stays linear per moved item; only the sort is gone from it.
void Fold_OneByOne(benchmark::State& state) {
  const std::vector<DomainEvent>& log = log_for(state.range(0) != 0);
  const std::size_t events = static_cast<std::size_t>(state.range(1)) + 1;
  for (auto _ : state) {
    std::optional<ThreadProjection> folded;
    for (std::size_t i = 0; i < events; ++i) projection::apply(folded, log[i]);
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(Fold_OneByOne)
    ->ArgNames({"shuffled", "items"})
    ->Args({0, 2'000})
    ->Args({1, 2'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
