/*
 * Tests `declare`, which binds a plain function or coroutine to a router command with named JSON
 * arguments. Parameters that aren't named are filled from the call: the managed Core, the Caller
 * and the App. The bodies below record what they received in the global `seen`, which SetUp
 * resets. Each test dispatches through its own Router on a headless AppFixture and checks the
 * answer, the failure text, or whether a body ran.
 */
#include "commands/declare.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/app_fixture.hpp"
#include "model/json/codec.hpp"

namespace commands {
namespace commands_declare_test {
namespace {

using commands_test::Call;

// What the bodies below saw; each test resets it.
struct Seen {
  // Core and runtime are compared by address; a null `core` after a call shows that `mixed` never
  // ran.
  const Core* core = nullptr;
  const runtime::Runtime* runtime = nullptr;
  std::optional<Caller> caller;
  std::string text;
  std::uint32_t number = 0;
  std::optional<std::string> note;
};
// Because it is global, it is reset in SetUp so that values from one test can't satisfy another.
Seen seen;

// A failure the front end tells apart, answered as its JSON form.
enum class Refusal : std::uint8_t { busy, gone };

struct Failure {
  std::string text;
  // This becomes the failure text: Failure{"zero"} answers "failed: zero".
  std::string message() const { return "failed: " + text; }
};

// Parameters filled from the call stand between and after the arguments.
std::expected<std::string, std::string> mixed(const Core& core, std::string text, Caller caller, std::uint32_t number,
                                              const shell::App& app, std::optional<std::string> note) {
  // Everything is recorded before the refusal, so a refused call still leaves its inputs in
  // `seen`.
  seen = Seen{.core = &core, .runtime = &app.runtime(), .caller = caller, .text = text, .number = number, .note = note};
  if (text == "refuse") return std::unexpected("refused " + std::to_string(number));
  // For example, "a" and 7 answer "a/7".
  return text + "/" + std::to_string(number);
}

void no_state(std::string text) { seen.text = std::move(text); }

boost::asio::awaitable<std::expected<void, Refusal>> typed_failure(std::string word) {
  // Any other word succeeds with no value, which answers JSON null.
  if (word == "busy") co_return std::unexpected(Refusal::busy);
  co_return std::expected<void, Refusal>{};
}

boost::asio::awaitable<std::expected<std::uint32_t, Failure>> with_message(const Core&, std::uint32_t number) {
  // Zero fails; otherwise the number is doubled, so 21 answers 42.
  if (number == 0) co_return std::unexpected(Failure{"zero"});
  co_return number * 2;
}

class DeclareTest : public ::testing::Test {
 protected:
  void SetUp() override { seen = Seen{}; }

  // Tests that skip this leave Core unmanaged, which is what the state-requirement test relies on.
  void manage_core() {
    core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
    fixture_.app().manage(core_);
  }

  // `dispatch` must find a handler; `get()` then waits for the answer.
  shell::Answer call(std::string_view name, std::string_view body, Caller caller = Caller::Window) {
    Call call{std::string(name), body};
    EXPECT_TRUE(router_.dispatch(fixture_.app(), call.invocation, caller));
    return call.get().answer;
  }

  // Records a test failure and returns an empty string when the answer succeeded; non-string
  // errors are written as sorted JSON.
  static std::string failure(const shell::Answer& answer) {
    EXPECT_FALSE(answer.has_value());
    if (answer.has_value()) return {};
    return answer.error().is_string() ? std::string(answer.error().as_string()) : json::write_sorted(answer.error());
  }

  commands_test::AppFixture fixture_;
  Router router_;
  std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace commands_declare_test
}  // namespace commands

template <>
struct json::Enum<commands::commands_declare_test::Refusal> {
  static constexpr std::string_view name = "Refusal";
  // Spellings in enumerator order, so Refusal::busy answers "busy".
  static constexpr std::array<std::string_view, 2> words{"busy", "gone"};
};

namespace commands {
namespace commands_declare_test {
namespace {

TEST_F(DeclareTest, ArgumentsAreReadInOrderAndTheRestComesFromTheCall) {
  manage_core();
  // The names bind, in order, to the parameters read from JSON, skipping Core, Caller and App.
  declare<&mixed>(router_, "launch_ready", "text", "number", "note");

  // The body's keys are in a different order from the declared names; arguments are looked up by
  // name.
  const auto answer = call("launch_ready", R"({"number":7,"text":"a","note":"n"})", Caller::Remote);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->as_string(), "a/7");
  EXPECT_EQ(seen.core, core_.get());
  EXPECT_EQ(seen.runtime, &fixture_.runtime());
  EXPECT_EQ(seen.caller, Caller::Remote);
  EXPECT_EQ(seen.note, "n");

  // An optional argument may be left out; the desktop window is the caller by default.
  const auto without_note = call("launch_ready", R"({"text":"b","number":1})");
  ASSERT_TRUE(without_note.has_value());
  EXPECT_EQ(seen.note, std::nullopt);
  EXPECT_EQ(seen.caller, Caller::Window);

  EXPECT_EQ(failure(call("launch_ready", R"({"text":"refuse","number":3})")), "refused 3");
}

TEST_F(DeclareTest, TheFirstArgumentThatCannotBeReadIsTheAnswerAndTheBodyDoesNotRun) {
  manage_core();
  declare<&mixed>(router_, "launch_ready", "text", "number", "note");
  struct Case {
    const char* body;
    const char* starts;
  };
  // Arguments are read in declared order, so a missing `text` is reported even when `number` is
  // present. A `number` of -1 cannot be read as an unsigned 32-bit value.
  const Case cases[] = {
      {R"({})", "invalid args `text` for command `launch_ready`: "},
      {R"({"number":1})", "invalid args `text` for command `launch_ready`: "},
      {R"({"text":"a"})", "invalid args `number` for command `launch_ready`: "},
      {R"({"text":"a","number":-1})", "invalid args `number` for command `launch_ready`: "},
      {R"({"text":"a","number":1,"note":5})", "invalid args `note` for command `launch_ready`: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(failure(call("launch_ready", c.body)).starts_with(c.starts)) << c.body;
  }
  // None of the cases reached the body.
  EXPECT_EQ(seen.core, nullptr);
}

TEST_F(DeclareTest, FailuresAnswerAsTextOrAsTheirJsonForm) {
  manage_core();
  declare<&typed_failure>(router_, "open_repository", "word");
  declare<&with_message>(router_, "close_repository", "number");

  // A reason word is the JSON string of its spelling.
  EXPECT_EQ(failure(call("open_repository", R"({"word":"busy"})")), "busy");
  const auto done = call("open_repository", R"({"word":"fine"})");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->is_null());

  EXPECT_EQ(failure(call("close_repository", R"({"number":0})")), "failed: zero");
  const auto doubled = call("close_repository", R"({"number":21})");
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(doubled->as_int64(), 42);
}

TEST_F(DeclareTest, OnlyBodiesThatTakeTheStateNeedIt) {
  // No Core is managed here.
  declare<&no_state>(router_, "launch_ready", "text");
  declare<&with_message>(router_, "close_repository", "number");

  const auto ran = call("launch_ready", R"({"text":"x"})");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(seen.text, "x");
  // `with_message` takes the Core, so it fails without one while `no_state` still ran.
  EXPECT_TRUE(failure(call("close_repository", R"({"number":1})")).starts_with("state not managed for field `core`"));
}

TEST_F(DeclareTest, TheBodysModeMustBeTheTables) {
  // The command table fixes each name's mode. A plain body on `open_repository` and a coroutine on
  // `launch_ready` both throw, while the opposite pairings were accepted above.
  EXPECT_THROW(declare<&no_state>(router_, "open_repository", "text"), std::logic_error);
  EXPECT_THROW(declare<&typed_failure>(router_, "launch_ready", "word"), std::logic_error);
}

}  // namespace
}  // namespace commands_declare_test
}  // namespace commands
