// Costs of the async primitives on a real runtime: the uncontended paths that every git command
// and engine dispatch pays, and a contended hand-off between tasks.

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int batch = 1000;

runtime::Runtime& shared_runtime() {
  static runtime::Runtime rt({.async_threads = 4, .blocking_threads = 2});
  return rt;
}

void BM_MutexLockUncontended(benchmark::State& state) {
  auto& rt = shared_runtime();
  runtime::AsyncMutex mutex;
  for (auto _ : state) {
    rt.block_on([](runtime::AsyncMutex& m) -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) {
        auto guard = co_await m.lock();
        benchmark::DoNotOptimize(guard);
      }
    }(mutex));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MutexLockUncontended)->UseRealTime();

void BM_SemaphoreTryAcquire(benchmark::State& state) {
  runtime::Semaphore semaphore(16);
  for (auto _ : state) {
    auto permit = semaphore.try_acquire();
    benchmark::DoNotOptimize(permit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreTryAcquire);

// Tasks that each take the lock in turn: every acquisition after the first is a queued wait and a
// hand-off to another task's executor.
void BM_MutexHandoff(benchmark::State& state) {
  auto& rt = shared_runtime();
  const int tasks = static_cast<int>(state.range(0));
  runtime::AsyncMutex mutex;
  for (auto _ : state) {
    std::vector<std::future<void>> running;
    for (int t = 0; t < tasks; ++t) {
      running.push_back(asio::co_spawn(rt.executor(), [](runtime::AsyncMutex& m) -> asio::awaitable<void> {
        for (int i = 0; i < batch / 10; ++i) {
          auto guard = co_await m.lock();
          benchmark::DoNotOptimize(guard);
        }
      }(mutex), asio::use_future));
    }
    for (auto& r : running) r.get();
  }
  state.SetItemsProcessed(state.iterations() * tasks * (batch / 10));
}
BENCHMARK(BM_MutexHandoff)->Arg(2)->Arg(8)->UseRealTime();

// The overhead of bounding a wait that finishes at once.
void BM_TimeoutOfReadyWait(benchmark::State& state) {
  auto& rt = shared_runtime();
  runtime::Semaphore semaphore(1);
  for (auto _ : state) {
    rt.block_on([](runtime::Semaphore& s) -> asio::awaitable<void> {
      for (int i = 0; i < batch / 10; ++i) {
        auto permit = co_await runtime::timeout(s.acquire(), 1s);
        benchmark::DoNotOptimize(permit);
      }
    }(semaphore));
  }
  state.SetItemsProcessed(state.iterations() * (batch / 10));
}
BENCHMARK(BM_TimeoutOfReadyWait)->UseRealTime();

void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state) {
    rt.block_on([](runtime::Runtime& r) -> asio::awaitable<void> {
      for (int i = 0; i < batch / 10; ++i) {
        auto value = co_await r.spawn_blocking([i] { return i; });
        benchmark::DoNotOptimize(value);
      }
    }(rt));
  }
  state.SetItemsProcessed(state.iterations() * (batch / 10));
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

}  // namespace
