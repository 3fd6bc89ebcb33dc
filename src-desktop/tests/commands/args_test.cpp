/*
 * Exercises Args, the reader that pulls typed, named arguments out of a command's invocation body.
 * Each test builds an invocation, reads keys through get or get_all, and checks either the value
 * or the exact error text. In the default form that text wraps the JSON reader's own message in
 * "invalid args `key` for command `name`: ". The tests cover required and optional keys, wrong
 * types and ranges, records, bytes bodies, channel references, the remote form's short messages,
 * and which failure is reported when several keys are read.
 */
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace commands {
namespace commands_args_test {
namespace {

// Reading a Pick requires name; count is nullable, so it may be null or absent.
struct Pick {
  std::string name;
  std::optional<std::uint32_t> count;
  bool operator==(const Pick&) const = default;
};

}  // namespace
}  // namespace commands_args_test
}  // namespace commands

template <>
struct json::Record<commands::commands_args_test::Pick> {
  static constexpr std::string_view name = "Pick";
  static constexpr auto fields = std::tuple{
      json::field("name", &commands::commands_args_test::Pick::name),
      json::field("count", &commands::commands_args_test::Pick::count, json::nullable),
  };
};

namespace commands {
namespace commands_args_test {
namespace {

// The command name is fixed as do_thing so that error texts can be matched exactly. The body must
// be valid JSON, since parse throws otherwise.
shell::Invocation call(std::string_view body) {
  shell::Invocation invocation;
  invocation.command = "do_thing";
  invocation.body = boost::json::parse(body);
  return invocation;
}

// Runs the JSON reader directly and returns its failure message. Expected errors are then built as
// prefix plus reader message instead of copying the reader's wording. "(read)" stands for an
// unexpected success.
std::string reason_of(const boost::json::value& value, auto read) {
  auto r = read(value);
  return r ? std::string("(read)") : r.error().message;
}

TEST(ArgumentReader, RequiredAndOptionalArguments) {
  struct Case {
    std::string_view body;
    std::string_view key;
    bool optional;
    std::optional<std::string> value;  // the value read
    std::string error;                 // or the failure
  };
  // Two key-matching rules are checked: extra keys are ignored, and a differently cased "Path"
  // does not count as "path".
  const std::string missing = "invalid args `path` for command `do_thing`: command do_thing missing required key path";
  const Case cases[] = {
      {R"({"path":"/a"})", "path", false, "/a", ""},
      {R"({"path":"/a","extra":1})", "path", false, "/a", ""},
      {R"({})", "path", false, std::nullopt, missing},
      {R"({"Path":"/a"})", "path", false, std::nullopt, missing},
      // A body that is not an object has no keys.
      {R"(["/a"])", "path", false, std::nullopt, missing},
      {R"("/a")", "path", false, std::nullopt, missing},
      {R"(null)", "path", false, std::nullopt, missing},
      // Optional: absent or null is not given.
      {R"({})", "path", true, std::nullopt, ""},
      {R"({"path":null})", "path", true, std::nullopt, ""},
      {R"([1])", "path", true, std::nullopt, ""},
      {R"({"path":"x"})", "path", true, "x", ""},
  };
  for (const Case& c : cases) {
    const auto invocation = call(c.body);
    const Args args(invocation);
    // An optional read has to succeed in every optional case, even when the body is an array with
    // no keys at all.
    if (c.optional) {
      auto got = args.get<std::optional<std::string>>(c.key);
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
      EXPECT_EQ(*got, c.value) << c.body;
    } else {
      auto got = args.get<std::string>(c.key);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
        EXPECT_EQ(*got, *c.value);
      } else {
        ASSERT_FALSE(got.has_value()) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
      }
    }
  }
}

TEST(ArgumentReader, WrongShapesCarryTheReadersMessage) {
  // These lambdas call the same reader that Args uses, so each expected message comes from the
  // reader and not from a copy of its wording.
  const auto as_string = [](const boost::json::value& v) { return json::read_value<std::string>(v); };
  const auto as_u8 = [](const boost::json::value& v) { return json::read_value<std::uint8_t>(v); };
  const auto as_pick = [](const boost::json::value& v) { return json::read_value<Pick>(v); };

  // A required text sent as null or as a number.
  for (const std::string_view body : {R"({"path":null})", R"({"path":5})", R"({"path":["a"]})"}) {
    const auto invocation = call(body);
    auto got = Args(invocation).get<std::string>("path");
    ASSERT_FALSE(got.has_value()) << body;
    // Takes the raw value of "path" out of the body variant, so the expected message is computed
    // from the very value Args saw.
    const auto& value = std::get<boost::json::value>(invocation.body).as_object().at("path");
    EXPECT_EQ(got.error(), "invalid args `path` for command `do_thing`: " + reason_of(value, as_string));
    EXPECT_NE(got.error().find("invalid type"), std::string::npos) << got.error();
  }
  // An optional argument of the wrong type fails too (only null and absence mean "not given").
  {
    // A boolean for an optional text fails with "invalid type"; it is not read as "not given".
    const auto invocation = call(R"({"path":true})");
    auto got = Args(invocation).get<std::optional<std::string>>("path");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("invalid type"), std::string::npos) << got.error();
  }
  // Out of range.
  {
    const auto invocation = call(R"({"level":300})");
    // 300 is above uint8_t's maximum of 255. The reader reports "invalid value" here, not "invalid
    // type".
    auto got = Args(invocation).get<std::uint8_t>("level");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "invalid args `level` for command `do_thing`: " +
                               reason_of(boost::json::value(300), as_u8));
    EXPECT_NE(got.error().find("invalid value"), std::string::npos) << got.error();
  }
  // A record: unknown keys ignored, a missing field named.
  {
    // The unknown "other" key is ignored, and count, being absent, becomes nullopt.
    const auto invocation = call(R"({"input":{"name":"a","other":1}})");
    auto got = Args(invocation).get<Pick>("input");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, (Pick{"a", std::nullopt}));
  }
  {
    const auto invocation = call(R"({"input":{"count":2}})");
    auto got = Args(invocation).get<Pick>("input");
    ASSERT_FALSE(got.has_value());
    // The error for a record argument is the reader's error for the whole inner object
    // {"count":2}, which names the missing field.
    EXPECT_EQ(got.error(), "invalid args `input` for command `do_thing`: " +
                               reason_of(boost::json::parse(R"({"count":2})"), as_pick));
    EXPECT_NE(got.error().find("missing field `name`"), std::string::npos) << got.error();
  }
  // A required value whose type takes null reads null.
  {
    const auto invocation = call(R"({"payload":null})");
    // Unlike optional<string>, the target type boost::json::value takes null as a real value, so
    // the key counts as given.
    auto got = Args(invocation).get<boost::json::value>("payload");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->is_null());
  }
}

TEST(ArgumentReader, BytesBodyFailsEveryKeyedArgument) {
  shell::Invocation invocation;
  invocation.command = "save_blob";
  // With a bytes body there are no keys, so both the required and the optional read fail with the
  // same bytes-payload message.
  invocation.body = shell::Bytes{{1, 2, 3}};
  const Args args(invocation);
  const std::string expected =
      "invalid args `path` for command `save_blob`: command save_blob expected a value for key path but the IPC "
      "call used a bytes payload";
  auto required = args.get<std::string>("path");
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error(), expected);
  auto optional = args.get<std::optional<std::string>>("path");
  ASSERT_FALSE(optional.has_value());
  EXPECT_EQ(optional.error(), expected);
  // bytes() gives access to the raw payload; for a JSON body it returns nullptr.
  ASSERT_NE(args.bytes(), nullptr);
  EXPECT_EQ(args.bytes()->data, (std::vector<std::uint8_t>{1, 2, 3}));

  const auto json_call = call("{}");
  EXPECT_EQ(Args(json_call).bytes(), nullptr);
}

TEST(ArgumentReader, ChannelArguments) {
  // The sink locks the mutex before it appends, so each send is recorded whole.
  struct Sent {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> messages;
  };
  auto sent = std::make_shared<Sent>();
  // In the default form only an object {"$channel": n}, with n a non-negative integer, makes a
  // channel. A string id, a negative id and a bare number are all refused.
  auto invocation = call(R"({"progress":{"$channel":7},"bad":{"$channel":"7"},"neg":{"$channel":-1},"plain":7})");
  // Every send on a channel read from this invocation reaches this sink as the channel id and the
  // message.
  invocation.channels = std::make_shared<const shell::Channel::Sink>(
      [sent](std::uint64_t id, boost::json::value message) {
        std::lock_guard lock(sent->mutex);
        sent->messages.emplace_back(id, boost::json::serialize(message));
      });
  const Args args(invocation);

  auto channel = args.get<shell::Channel>("progress");
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_EQ(channel->id(), 7u);
  channel->send(boost::json::value("one"));
  channel->send(boost::json::value(2));
  // Sends arrive in the order they were made, each tagged with id 7 and recorded as serialised
  // JSON.
  EXPECT_EQ(sent->messages, (std::vector<std::pair<std::uint64_t, std::string>>{{7, "\"one\""}, {7, "2"}}));

  for (const std::string_view key : {"bad", "neg", "plain"}) {
    auto got = args.get<shell::Channel>(key);
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_TRUE(got.error().starts_with("invalid args `" + std::string(key) + "` for command `do_thing`: "))
        << got.error();
  }
  // A missing channel is treated like any other missing required key, while an optional channel
  // reads as nullopt.
  auto absent = args.get<shell::Channel>("missing");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "invalid args `missing` for command `do_thing`: command do_thing missing required key missing");
  auto optional = args.get<std::optional<shell::Channel>>("missing");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

TEST(ArgumentReader, TheRemoteFormNamesOnlyTheKeyAndTakesChannelsAsBareNumbers) {
  auto invocation = call(R"({"path":1,"progress":7,"ref":{"$channel":7},"text":"7","neg":-1,"big":1e3,"name":"x"})");
  invocation.channels = std::make_shared<const shell::Channel::Sink>([](std::uint64_t, boost::json::value) {});
  // The remote form differs in two ways. A channel is a bare non-negative integer, and every
  // failure reads just "Invalid argument: <key>", without the reader's detail.
  const Args args(invocation, Args::Form::remote);
  auto channel = args.get<shell::Channel>("progress");
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_EQ(channel->id(), 7u);
  auto failure = [](const auto& read) -> std::string { return read ? std::string("(read)") : read.error(); };
  struct Case {
    std::string_view key;
    std::string failure;
  };
  // Cases: "ref" uses the object form, which this form refuses. "text" is a string, "neg" is
  // negative, and "big" (1e3) is a double. "name" holds text where a Pick record is wanted.
  const Case cases[] = {
      {"path", failure(args.get<std::string>("path"))},
      {"missing", failure(args.get<std::string>("missing"))},
      {"ref", failure(args.get<shell::Channel>("ref"))},
      {"text", failure(args.get<shell::Channel>("text"))},
      {"neg", failure(args.get<shell::Channel>("neg"))},
      {"big", failure(args.get<shell::Channel>("big"))},
      {"name", failure(args.get<Pick>("name"))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure, "Invalid argument: " + std::string(c.key));
  // The first of several that fails names its key, in the same form.
  auto several = args.get_all<std::string, std::uint32_t, std::uint32_t>("name", "text", "neg");
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error(), "Invalid argument: text");
  auto optional = args.get<std::optional<std::string>>("missing");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

}  // namespace
}  // namespace commands_args_test
}  // namespace commands

namespace commands {
namespace commands_args_test {
namespace {

TEST(ArgumentReader, SeveralArgumentsStopAtTheFirstThatCannotBeRead) {
  const auto good = call(R"({"path":"/r","limit":3,"note":null})");
  // Null for an optional key gives nullopt inside the tuple; it does not fail the whole read.
  auto read = Args(good).get_all<std::string, std::uint32_t, std::optional<std::string>>("path", "limit", "note");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<0>(*read), "/r");
  EXPECT_EQ(std::get<1>(*read), 3u);
  EXPECT_FALSE(std::get<2>(*read).has_value());

  // Both "limit" and "path" are wrong: the reader names the first key in the call's order.
  const auto bad = call(R"({"path":7,"limit":"x"})");
  // Both keys are wrong, so which one is reported depends only on the order of keys passed to
  // get_all; swapping the order swaps the key named.
  auto refused = Args(bad).get_all<std::string, std::uint32_t>("path", "limit");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid args `path` for command `do_thing`"), std::string::npos) << refused.error();
  auto swapped = Args(bad).get_all<std::uint32_t, std::string>("limit", "path");
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().find("invalid args `limit`"), std::string::npos) << swapped.error();
}

}  // namespace
}  // namespace commands_args_test
}  // namespace commands
