// The debouncer on a clock of the test's own: an event leaves only once every path it names has
// been quiet for the quiet time, repeated events of one path fold into one, and a rename stays one
// event.

#include "workspace/watch/debouncer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace workspace::watch {
namespace workspace_watch_debouncer_test {
namespace {

using namespace std::chrono_literals;
using Time = Debouncer::Clock::time_point;

// A batch as text: events joined by ";", the paths of one event by ">".
std::string text(const Batch& batch) {
  std::string out;
  for (const auto& event : batch) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < event.size(); ++i) out += (i ? ">" : "") + event[i].string();
  }
  return out;
}

struct Step {
  int at_ms;
  Event add;            // added at `at_ms` when not empty
  std::string expected;  // what take_due answers at `at_ms`, after the addition
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(Debouncer, ReleasesEachEventOncePathsHaveBeenQuiet) {
  const std::vector<Case> cases = {
      {"one write, released after the quiet time and not before",
       {{0, {"/a"}, ""}, {299, {}, ""}, {300, {}, "/a"}, {600, {}, ""}}},
      {"writes of one path fold into one event that waits for the last",
       {{0, {"/a"}, ""}, {200, {"/a"}, ""}, {400, {"/a"}, ""}, {699, {}, ""}, {700, {}, "/a"}}},
      {"a burst over many paths leaves as one batch in arrival order",
       {{0, {"/c"}, ""}, {1, {"/a"}, ""}, {2, {"/b"}, ""}, {302, {}, "/c;/a;/b"}}},
      {"a quiet path leaves while a busy one waits",
       {{0, {"/a"}, ""}, {0, {"/b"}, ""}, {250, {"/b"}, ""}, {300, {}, "/a"}, {550, {}, "/b"}}},
      {"a rename waits for both of its paths",
       {{0, {"/old", "/new"}, ""}, {200, {"/new"}, ""}, {300, {}, ""}, {500, {}, "/old>/new;/new"}}},
      {"a rename is never folded into a write of its path",
       {{0, {"/a"}, ""}, {10, {"/a", "/b"}, ""}, {310, {}, "/a;/a>/b"}}},
      {"a path released once is queued again by its next event",
       {{0, {"/a"}, ""}, {300, {}, "/a"}, {400, {"/a"}, ""}, {700, {}, "/a"}}},
      {"an event without paths is nothing", {{0, {}, ""}, {1000, {}, ""}}},
  };
  for (const auto& c : cases) {
    Debouncer debouncer(300ms);
    const Time start{};
    for (const auto& step : c.steps) {
      const Time now = start + std::chrono::milliseconds(step.at_ms);
      if (!step.add.empty()) debouncer.add(step.add, now);
      EXPECT_EQ(text(debouncer.take_due(now)), step.expected) << c.name << " at " << step.at_ms << " ms";
    }
    EXPECT_TRUE(debouncer.empty()) << c.name;
  }
}

}  // namespace
}  // namespace workspace_watch_debouncer_test
}  // namespace workspace::watch
