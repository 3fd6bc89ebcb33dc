// A thread's worth of stored events (1,000 mixed domain events with turn items), read and written
// through the engine's records, against Boost.JSON parsing and serialising the same texts.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "agent/engine/contract/event.hpp"

namespace {

using namespace agent::engine::contract;
using agent::engine::time::DateTimeUtc;

// Fills the envelope fields shared by every stored event. The run id moves on every 100 events (i
// = 250 gives ordinal 3), and occurred_at advances 137 ms per event, so the timestamps strictly
// increase along the log.
DomainEvent envelope(int i, DomainEventBody body) {
  DomainEvent e;
  e.id = "event:" + std::to_string(i);
  e.thread_id = "thread-4b1d6c";
  e.run_id = "run:thread:thread-4b1d6c:ordinal:" + std::to_string(1 + i / 100);
  e.node_id = "node:run:run%3Athread%3Athread-4b1d6c%3Aordinal%3A1:root";
  e.driver = "claude";
  e.provider_instance_id = "claude-default";
  e.occurred_at = DateTimeUtc::from_ms(1'733'000'000'000 + i * 137);
  e.body = std::move(body);
  return e;
}

// Each provider turn holds ten items (i = 25 gives "provider-turn:2"), and the ordinal is i
// itself. Items whose index divides by 3 are completed and the rest are running. updated_at always
// lies 500 ms after started_at.
TurnItem item(int i, TurnItemBody body) {
  TurnItem t;
  t.id = "turn-item:" + std::to_string(i);
  t.thread_id = "thread-4b1d6c";
  t.run_id = "run:thread:thread-4b1d6c:ordinal:1";
  t.provider_thread_id = "provider-thread:thread:thread-4b1d6c:ordinal:1";
  t.provider_turn_id = "provider-turn:" + std::to_string(i / 10);
  t.ordinal = static_cast<std::uint32_t>(i);
  t.status = i % 3 == 0 ? WorkStatus::completed : WorkStatus::running;
  t.started_at = DateTimeUtc::from_ms(1'733'000'000'000 + i * 100);
  t.updated_at = DateTimeUtc::from_ms(1'733'000'000'500 + i * 100);
  t.body = std::move(body);
  return t;
}

// Cycles on i % 10, so each block of ten has three assistant messages, two command runs, one
// reasoning item, one conversation message and three bodies with no payload. Each event is
// serialised through to_json, so the read benchmarks parse exactly the text the engine writes.
std::vector<std::string> stored_texts() {
  std::vector<std::string> texts;
  const std::string prose =
      "I looked at the failing test and the fixture: the parser drops the last line when the input does not "
      "end with a newline. Here is the change, with a test that feeds both forms.\n\n```cpp\nwhile (std::getline(in, "
      "line)) lines.push_back(line);\n```\n";
  for (int i = 0; i < 1000; ++i) {
    DomainEventBody body;
    switch (i % 10) {
      case 0:
      case 1:
      case 2: {
        AssistantMessageBody b;
        b.message_id = "message:" + std::to_string(i);
        // The length runs from 80 up to one below the prose size. For example, i = 10 adds 70 when
        // the prose is longer than 150 characters. The prose must stay longer than 80 characters,
        // because the modulus is its size minus 80.
        b.text = prose.substr(0, 80 + (i * 7) % (prose.size() - 80));
        // Alternates with parity inside the block: i = 0 and 2 are streaming and i = 1 is not; the
        // next block starts at i = 10, streaming again.
        b.streaming = i % 2 == 0;
        body = DomainEventBody::make<DomainEventType::turn_item_updated>(item(i, TurnItemBody(b)));
        break;
      }
      case 3:
      case 4: {
        CommandExecutionBody b;
        b.input = "git status --porcelain=v2 -z";
        b.output = "M  src/parser.cpp\n?? tests/parser_test.cpp\n";
        b.exit_code = 0;
        body = DomainEventBody::make<DomainEventType::turn_item_updated>(item(i, TurnItemBody(b)));
        break;
      }
      case 5: {
        ReasoningBody b;
        b.text = prose.substr(0, 120);
        body = DomainEventBody::make<DomainEventType::turn_item_updated>(item(i, TurnItemBody(b)));
        break;
      }
      case 6: {
        ConversationMessage m;
        m.id = "message:" + std::to_string(i);
        m.thread_id = "thread-4b1d6c";
        m.text = "Please fix the parser and add a test.";
        m.created_at = DateTimeUtc::from_ms(1'733'000'000'000 + i);
        m.updated_at = m.created_at;
        body = DomainEventBody::make<DomainEventType::message_updated>(m);
        break;
      }
      case 7:
        // These three bodies carry no payload, so their text is mostly the envelope.
        body = DomainEventBody::make<DomainEventType::run_updated>();
        break;
      case 8:
        body = DomainEventBody::make<DomainEventType::provider_turn_updated>();
        break;
      default:
        body = DomainEventBody::make<DomainEventType::thread_metadata_updated>();
        break;
    }
    texts.push_back(to_json(envelope(i, std::move(body))));
  }
  return texts;
}

// The function-local static builds the 1,000 texts on the first call only. All four benchmarks
// then share the same strings.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = stored_texts();
  return t;
}

// Each iteration decodes all 1,000 texts into typed records. DoNotOptimize keeps each result live
// so the decode is not dropped.
void Events_Read_Records(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      auto e = read_domain_event(t);
      benchmark::DoNotOptimize(e);
    }
  }
}
BENCHMARK(Events_Read_Records);

// The baseline reads the same texts into generic JSON values, without mapping them onto records.
void Events_Read_BoostJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      auto v = boost::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(Events_Read_BoostJsonParse);

// The records are decoded once, before the timed loop, so only serialisation is measured. The
// dereference expects every stored text to read back.
void Events_Write_Records(benchmark::State& state) {
  std::vector<DomainEvent> events;
  for (const auto& t : texts()) events.push_back(*read_domain_event(t));
  for (auto _ : state) {
    for (const auto& e : events) {
      auto out = to_json(e);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(Events_Write_Records);

// The counterpart to the record write: it parses once up front and times only serialize over the
// same 1,000 values.
void Events_Write_BoostJsonSerialize(benchmark::State& state) {
  std::vector<boost::json::value> values;
  for (const auto& t : texts()) values.push_back(boost::json::parse(t));
  for (auto _ : state) {
    for (const auto& v : values) {
      auto s = boost::json::serialize(v);
      benchmark::DoNotOptimize(s);
    }
  }
}
BENCHMARK(Events_Write_BoostJsonSerialize);

}  // namespace
