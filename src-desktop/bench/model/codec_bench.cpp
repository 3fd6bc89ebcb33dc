// The codec against Boost.JSON on a representative record of about 2 KB: nested records, a tagged
// union, optional fields and lists. Run with --benchmark_repetitions=N to get medians.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "model/json/codec.hpp"

namespace bench {

// The enumerators' order matters here, because the words arrays further down give one word per
// enumerator in this same order.
enum class CheckState { pending, success, failure, skipped };
enum class ReviewState { approved, changes_requested, commented };

struct Author {
  std::string login;
  std::optional<std::string> avatar_url;
  bool bot = false;
};
struct Label {
  std::string name;
  std::string color;
};
struct Check {
  std::string name;
  CheckState state = CheckState::pending;
  std::optional<std::string> url;
  std::uint32_t duration_ms = 0;
};
struct Commented {
  Author author;
  std::string body;
  std::int64_t created_at = 0;
};
struct Reviewed {
  Author author;
  ReviewState state = ReviewState::commented;
  std::optional<std::string> body;
};
struct Pushed {
  std::vector<std::string> oids;
  bool forced = false;
};
// Deriving from the variant instead of aliasing it gives json::Union a distinct type to specialize
// on. The inherited constructors let a Commented, Reviewed or Pushed convert straight into a
// TimelineEvent, as the timeline list in sample() does.
struct TimelineEvent : std::variant<Commented, Reviewed, Pushed> {
  using variant::variant;
};
struct PullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string head_ref;
  std::string base_ref;
  std::string head_oid;
  Author author;
  std::optional<std::string> body;
  std::vector<Label> labels;
  std::vector<Check> checks;
  std::vector<TimelineEvent> timeline;
  std::optional<std::string> merged_at;
  bool draft = false;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  double score = 0;
};

}  // namespace bench

template <>
struct json::Enum<bench::CheckState> {
  static constexpr std::string_view name = "CheckState";
  // Four words for the four CheckState enumerators, position for position: "pending" sits at index
  // 0, as pending does in the enum.
  static constexpr std::array<std::string_view, 4> words{"pending", "success", "failure", "skipped"};
};
template <>
struct json::Enum<bench::ReviewState> {
  static constexpr std::string_view name = "ReviewState";
  static constexpr std::array<std::string_view, 3> words{"approved", "changes_requested", "commented"};
};
// Each Record specialization pairs a JSON key with a member pointer. The keys are camelCase
// (avatarUrl) while the members are snake_case (avatar_url), so renaming a member leaves the text
// format unchanged.
template <>
struct json::Record<bench::Author> {
  using T = bench::Author;
  static constexpr std::string_view name = "Author";
  static constexpr auto fields = std::tuple{
      json::field("login", &T::login),
      json::field("avatarUrl", &T::avatar_url, json::nullable),
      json::field("bot", &T::bot, json::omit_false),
  };
};
template <>
struct json::Record<bench::Label> {
  using T = bench::Label;
  static constexpr std::string_view name = "Label";
  static constexpr auto fields = std::tuple{json::field("name", &T::name), json::field("color", &T::color)};
};
template <>
struct json::Record<bench::Check> {
  using T = bench::Check;
  static constexpr std::string_view name = "Check";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("state", &T::state),
      json::field("url", &T::url, json::omit_absent),
      json::field("durationMs", &T::duration_ms),
  };
};
template <>
struct json::Record<bench::Commented> {
  using T = bench::Commented;
  static constexpr std::string_view name = "Commented";
  static constexpr auto fields = std::tuple{
      json::field("author", &T::author),
      json::field("body", &T::body),
      json::field("createdAt", &T::created_at),
  };
};
template <>
struct json::Record<bench::Reviewed> {
  using T = bench::Reviewed;
  static constexpr std::string_view name = "Reviewed";
  static constexpr auto fields = std::tuple{
      json::field("author", &T::author),
      json::field("state", &T::state),
      json::field("body", &T::body, json::nullable),
  };
};
template <>
struct json::Record<bench::Pushed> {
  using T = bench::Pushed;
  static constexpr std::string_view name = "Pushed";
  static constexpr auto fields = std::tuple{
      json::field("oids", &T::oids),
      json::field("forced", &T::forced, json::omit_false),
  };
};
// The tag key is "kind". Its three words line up, in order, with the variant's alternatives
// Commented, Reviewed and Pushed.
template <>
struct json::Union<bench::TimelineEvent> {
  static constexpr std::string_view name = "TimelineEvent";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> words{"commented", "reviewed", "pushed"};
};
template <>
struct json::Record<bench::PullRequest> {
  using T = bench::PullRequest;
  static constexpr std::string_view name = "PullRequest";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("title", &T::title),
      json::field("headRef", &T::head_ref),
      json::field("baseRef", &T::base_ref),
      json::field("headOid", &T::head_oid),
      json::field("author", &T::author),
      json::field("body", &T::body, json::nullable),
      json::field("labels", &T::labels),
      json::field("checks", &T::checks),
      json::field("timeline", &T::timeline),
      json::field("mergedAt", &T::merged_at, json::nullable),
      json::field("draft", &T::draft, json::omit_false),
      json::field("additions", &T::additions),
      json::field("deletions", &T::deletions),
      json::field("score", &T::score),
  };
};

namespace {

// Builds the one record every case uses, about 2 KB once written. Each optional member is set
// somewhere and left unset somewhere else, so every field option declared above gets both of its
// cases.
bench::PullRequest sample() {
  using namespace bench;
  PullRequest pr;
  pr.number = 4812;
  pr.title = "Move the thread list to the storage thread and batch its writes";
  pr.head_ref = "feature/storage-batching";
  pr.base_ref = "main";
  pr.head_oid = "3f9c2b7e1d4a6058c9e2f71b0a3d5c8e6f4b2a19";
  pr.author = {"octo-dev", "https://avatars.example.com/u/1029384?v=4", false};
  // The body holds newlines and escaped quotes, so writing and reading go through string escapes
  // and not only plain characters.
  pr.body =
      "This moves every write of the thread list onto the storage thread.\n\n- batches writes per tick\n- "
      "keeps \"read your writes\" for the window that made them\n- adds a benchmark";
  pr.labels = {{"storage", "1d76db"}, {"performance", "fbca04"}, {"needs review", "d93f0b"}};
  // The six checks cover all four CheckState values. "lint" is the one check with no url, and url
  // is the only field marked omit_absent.
  pr.checks = {
      {"build (linux)", CheckState::success, "https://ci.example.com/runs/991/jobs/1", 412000},
      {"build (mac)", CheckState::success, "https://ci.example.com/runs/991/jobs/2", 388500},
      {"unit tests", CheckState::failure, "https://ci.example.com/runs/991/jobs/3", 95250},
      {"lint", CheckState::skipped, std::nullopt, 0},
      {"integration (sqlite)", CheckState::pending, "https://ci.example.com/runs/991/jobs/5", 0},
      {"packaging", CheckState::success, "https://ci.example.com/runs/991/jobs/6", 61250},
  };
  // The five events hold every alternative of the variant. Across them, avatars and review bodies
  // are both present and absent. "ci-bot" gives the one true bot flag and the push gives the one
  // true forced flag, the two omit_false fields.
  pr.timeline = {
      Commented{{"reviewer-one", "https://avatars.example.com/u/55?v=4", false},
                "Could the batch size be a setting? On slow disks a tick can hold many writes.",
                1718000000123},
      Reviewed{{"reviewer-two", std::nullopt, false}, ReviewState::changes_requested,
               "The retry path drops the last write when the database is busy."},
      Pushed{{"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", "0f1e2d3c4b5a69788796a5b4c3d2e1f001234567"}, true},
      Commented{{"ci-bot", std::nullopt, true}, "Benchmarks: write batch 1.8x faster, read unchanged.",
                1718000456789},
      Reviewed{{"reviewer-one", "https://avatars.example.com/u/55?v=4", false}, ReviewState::approved, std::nullopt},
  };
  pr.additions = 842;
  pr.deletions = 317;
  pr.score = 0.8375;
  return pr;
}

// The text is written once, on the first call, by the codec's own writer and reused by every case,
// so the typed read and both parsers measure the same bytes.
const std::string& sample_text() {
  static const std::string text = json::write(sample());
  return text;
}

// Only the typed read sits in the loop. DoNotOptimize keeps the decoded record from being
// discarded as unused.
void BM_CodecRead(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto pr = json::read<bench::PullRequest>(text);
    benchmark::DoNotOptimize(pr);
  }
  // Throughput is iterations times the text's length. For example, 1,000 iterations over a
  // 2,000-byte text count 2,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The record is built before the loop, so only json::write is timed, with a fresh output string on
// each iteration.
void BM_CodecWrite(benchmark::State& state) {
  const bench::PullRequest pr = sample();
  for (auto _ : state) {
    std::string out = json::write(pr);
    benchmark::DoNotOptimize(out);
  }
  // Bytes are counted by sample_text()'s length, which is the codec writer's output for this same
  // sample() value.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}

void BM_BoostSerialize(benchmark::State& state) {
  // The value is parsed once, outside the loop, so only serialization is timed. Bytes are counted
  // by the codec's text so that the rate compares with BM_CodecWrite's.
  const boost::json::value v = boost::json::parse(sample_text());
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}

// json::parse takes no target type, so this times the codec's parse without the typed mapping,
// against BM_BoostParse on the same text.
void BM_CodecParseGeneric(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each codec case has a Boost case on the same input: CodecRead and CodecParseGeneric against
// BoostParse, and CodecWrite against BoostSerialize.
BENCHMARK(BM_CodecRead);
BENCHMARK(BM_BoostParse);
BENCHMARK(BM_CodecWrite);
BENCHMARK(BM_BoostSerialize);
BENCHMARK(BM_CodecParseGeneric);

}  // namespace
