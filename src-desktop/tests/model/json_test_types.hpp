/*
 * Declares small records, enums and variants and registers them with the json codec, so the codec
 * tests can cover each presence rule, flattened members, tagged unions and one hand-written codec.
 * A Record specialization lists its fields as a tuple of json::field or json::flatten entries, and
 * the stored texts in the round-trip test show that tuple order is the written key order. Enum and
 * Union specializations map values to words by position, so each words array must follow the
 * enumerator or variant alternative order. Most types have a defaulted operator==, which the
 * round-trip tests use to compare records after reading.
 */
#pragma once

// Small declared types covering every form the codec knows, shared by the codec's tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace codec_test {

// Enumerator order must match the words arrays in the json::Enum specializations below.
enum class PrState { open, closed, merged };
enum class Action { close, reopen };
// A single-word enum.
enum class Only { node };

struct MergeInput {
  std::string repo_path;
  // 64-bit so that values beyond 2^53 can be tested.
  std::uint64_t number = 0;
  std::optional<std::string> title;
  bool draft = false;
  std::vector<std::string> labels;
  bool operator==(const MergeInput&) const = default;
};

// One field per presence rule.
struct Forms {
  std::string req;
  std::optional<std::string> n;
  std::optional<std::uint32_t> o;
  // 50 is the starting value; with the defaulted rule, as the Lists note for dflt describes, a
  // missing key leaves this value.
  std::uint32_t d = 50;
  std::vector<std::uint8_t> e;
  bool f = false;
  bool operator==(const Forms&) const = default;
};

// No members, so as an optional inside Lists it tells a written {} apart from an absent key.
struct Empty {
  bool operator==(const Empty&) const = default;
};

// The named forms built from the rules.
struct Lists {
  std::vector<std::string> always;                   // list always written, required
  std::vector<std::string> dflt;                     // list always written, missing = []
  std::optional<std::vector<std::string>> maybe;     // absent differs from []
  std::optional<boost::json::value> any;             // optional any-JSON, null when absent
  std::optional<Empty> marker;                       // {} differs from absent
  std::optional<boost::json::object> extra;          // {} differs from absent
  bool operator==(const Lists&) const = default;
};

// Puts a bare type such as vector<double> or map under one key "v", so it can be handled as a
// record.
template <class T>
struct Box {
  T v{};
  bool operator==(const Box&) const = default;
};

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Steps {
  std::vector<std::string> steps;
  std::optional<std::string> explanation;
  PrState state = PrState::open;
  bool operator==(const Steps&) const = default;
};
// Alternative order gives the tag words "text", "steps", "none". Because Item flattens it, the tag
// and Text or Steps fields sit beside Item's own keys, and the monostate writes only
// "type":"none".
struct Body : std::variant<Text, Steps, std::monostate> {
  using variant::variant;
};

struct Created {
  std::string id;
  bool operator==(const Created&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Its monostate maps to "pinged". Unlike Body, its Union specialization also names a content key,
// "payload".
struct Event : std::variant<Created, Closed, std::monostate> {
  using variant::variant;
};

struct Item {
  std::string id;
  std::uint32_t ordinal = 0;
  Body body;
  std::optional<std::string> title;
  bool operator==(const Item&) const = default;
};

struct Common {
  std::string id;
  std::optional<std::string> run_id;
  bool operator==(const Common&) const = default;
};
struct Wrapped {
  // Flattened in Wrapped's Record, so id and runId are written beside level in one object.
  Common common;
  std::uint8_t level = 0;
  bool operator==(const Wrapped&) const = default;
};

struct Envelope {
  std::string id;
  Event body;
  bool operator==(const Envelope&) const = default;
};

struct Node {
  std::string node_id;
  bool operator==(const Node&) const = default;
};
// A single-alternative union, tagged "type" with the word "node".
struct ForkSource : std::variant<Node> {
  using variant::variant;
};

struct Subagent {
  std::string task_id;
  std::optional<std::string> description;
  std::optional<std::string> child_thread_id;
  bool operator==(const Subagent&) const = default;
};
struct BackgroundTask {
  std::string task_id;
  std::optional<std::string> description;
  bool operator==(const BackgroundTask&) const = default;
};
// Both alternatives start with taskId and description, so only the "kind" tag tells them apart.
struct Task : std::variant<Subagent, BackgroundTask> {
  using variant::variant;
};

// Sets deny_unknown, as does Strict3.
struct Strict {
  std::string a;
  std::uint8_t b = 0;
  bool operator==(const Strict&) const = default;
};
// Three string fields and no operator==.
struct Strict3 {
  std::string a;
  std::string b;
  std::string c;
};

struct Nest {
  // Recursive; an empty kids list is omitted, so a leaf writes as {}.
  std::vector<Nest> kids;
  bool operator==(const Nest&) const = default;
};

// A record inline that itself has a union inline.
struct Outer {
  // Item is flattened into Outer, and Item flattens its Body, so the tag, body fields, id,
  // ordinal, title and extra all share one object.
  Item item;
  std::uint8_t extra = 0;
  bool operator==(const Outer&) const = default;
};

// A hand-made value type: written as text such as "1500ms".
struct Millis {
  std::int64_t ms = 0;
  bool operator==(const Millis&) const = default;
};

}  // namespace codec_test

template <>
struct json::Codec<codec_test::Millis> {
  // The accepted JSON kinds form a bit set built with kind_bit; here only string is accepted.
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::string);
  static std::string expected() { return "a duration"; }
  static void write(json::Writer& w, const codec_test::Millis& v);
  static bool read(json::Reader& r, codec_test::Millis& v);
};

template <>
struct json::Enum<codec_test::PrState> {
  static constexpr std::string_view name = "PrState";
  // The array size must equal the enumerator count, and the order must match.
  static constexpr std::array<std::string_view, 3> words{"open", "closed", "merged"};
};
template <>
struct json::Enum<codec_test::Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::string_view, 2> words{"close", "reopen"};
};
template <>
struct json::Enum<codec_test::Only> {
  static constexpr std::string_view name = "Only";
  static constexpr std::array<std::string_view, 1> words{"node"};
};

template <>
struct json::Record<codec_test::MergeInput> {
  using T = codec_test::MergeInput;
  static constexpr std::string_view name = "MergeInput";
  // Wire keys are camelCase while members are snake_case. title uses nullable, draft is left out
  // when false, and labels is left out when empty.
  static constexpr auto fields = std::tuple{
      json::field("repoPath", &T::repo_path),
      json::field("number", &T::number),
      json::field("title", &T::title, json::nullable),
      json::field("draft", &T::draft, json::omit_false),
      json::field("labels", &T::labels, json::omit_empty),
  };
};

template <>
struct json::Record<codec_test::Forms> {
  using T = codec_test::Forms;
  static constexpr std::string_view name = "Forms";
  static constexpr auto fields = std::tuple{
      json::field("req", &T::req),
      json::field("n", &T::n, json::nullable),
      json::field("o", &T::o, json::omit_absent),
      json::field("d", &T::d, json::defaulted),
      json::field("e", &T::e, json::omit_empty),
      json::field("f", &T::f, json::omit_false),
  };
};

template <>
struct json::Record<codec_test::Empty> {
  static constexpr std::string_view name = "Empty";
  // With an empty field tuple, the record writes as {}.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<codec_test::Lists> {
  using T = codec_test::Lists;
  static constexpr std::string_view name = "Lists";
  static constexpr auto fields = std::tuple{
      json::field("always", &T::always),
      json::field("dflt", &T::dflt, json::defaulted),
      json::field("maybe", &T::maybe, json::omit_absent),
      json::field("any", &T::any, json::nullable),
      json::field("marker", &T::marker, json::omit_absent),
      json::field("extra", &T::extra, json::omit_absent),
  };
};

// A partial specialization, so every Box<V> shares the name "Box" and the single key "v".
template <class V>
struct json::Record<codec_test::Box<V>> {
  static constexpr std::string_view name = "Box";
  static constexpr auto fields = std::tuple{json::field("v", &codec_test::Box<V>::v)};
};

template <>
struct json::Record<codec_test::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{json::field("text", &codec_test::Text::text)};
};
template <>
struct json::Record<codec_test::Steps> {
  using T = codec_test::Steps;
  static constexpr std::string_view name = "Steps";
  static constexpr auto fields = std::tuple{
      json::field("steps", &T::steps),
      json::field("explanation", &T::explanation, json::omit_absent),
      json::field("state", &T::state, json::defaulted),
  };
};
template <>
struct json::Union<codec_test::Body> {
  static constexpr std::string_view name = "Body";
  static constexpr std::string_view tag = "type";
  // Words go by variant index: Text is "text", Steps is "steps", monostate is "none".
  static constexpr std::array<std::string_view, 3> words{"text", "steps", "none"};
};

template <>
struct json::Record<codec_test::Created> {
  static constexpr std::string_view name = "Created";
  static constexpr auto fields = std::tuple{json::field("id", &codec_test::Created::id)};
};
template <>
struct json::Record<codec_test::Closed> {
  static constexpr std::string_view name = "Closed";
  static constexpr auto fields = std::tuple{};
};
template <>
struct json::Union<codec_test::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "payload";
  // "pinged" is the word for the monostate alternative.
  static constexpr std::array<std::string_view, 3> words{"created", "closed", "pinged"};
};

// Written order is id, ordinal, then the body's tag and fields, then title, as in the stored texts
// i1 to i3.
template <>
struct json::Record<codec_test::Item> {
  using T = codec_test::Item;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("ordinal", &T::ordinal),
      json::flatten(&T::body),
      json::field("title", &T::title, json::nullable),
  };
};

template <>
struct json::Record<codec_test::Common> {
  using T = codec_test::Common;
  static constexpr std::string_view name = "Common";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("runId", &T::run_id, json::nullable),
  };
};
template <>
struct json::Record<codec_test::Wrapped> {
  using T = codec_test::Wrapped;
  static constexpr std::string_view name = "Wrapped";
  // flatten puts Common's keys first, followed by level.
  static constexpr auto fields = std::tuple{
      json::flatten(&T::common),
      json::field("level", &T::level),
  };
};

template <>
struct json::Record<codec_test::Envelope> {
  using T = codec_test::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::flatten(&T::body),
  };
};

template <>
struct json::Record<codec_test::Node> {
  static constexpr std::string_view name = "Node";
  static constexpr auto fields = std::tuple{json::field("nodeId", &codec_test::Node::node_id)};
};
template <>
struct json::Union<codec_test::ForkSource> {
  static constexpr std::string_view name = "ForkSource";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 1> words{"node"};
};

template <>
struct json::Record<codec_test::Subagent> {
  using T = codec_test::Subagent;
  static constexpr std::string_view name = "Subagent";
  static constexpr auto fields = std::tuple{
      json::field("taskId", &T::task_id),
      json::field("description", &T::description, json::omit_absent),
      json::field("childThreadId", &T::child_thread_id, json::omit_absent),
  };
};
template <>
struct json::Record<codec_test::BackgroundTask> {
  using T = codec_test::BackgroundTask;
  static constexpr std::string_view name = "BackgroundTask";
  static constexpr auto fields = std::tuple{
      json::field("taskId", &T::task_id),
      json::field("description", &T::description, json::omit_absent),
  };
};
template <>
struct json::Union<codec_test::Task> {
  static constexpr std::string_view name = "Task";
  static constexpr std::string_view tag = "kind";
  // This union's tag key is "kind" rather than "type".
  static constexpr std::array<std::string_view, 2> words{"subagent", "background_task"};
};

template <>
struct json::Record<codec_test::Strict> {
  using T = codec_test::Strict;
  static constexpr std::string_view name = "Strict";
  // deny_unknown is set on this two-field record.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::field("a", &T::a), json::field("b", &T::b)};
};
template <>
struct json::Record<codec_test::Strict3> {
  using T = codec_test::Strict3;
  static constexpr std::string_view name = "Strict3";
  static constexpr bool deny_unknown = true;
  // The same setting on a three-field record that has no operator==.
  static constexpr auto fields =
      std::tuple{json::field("a", &T::a), json::field("b", &T::b), json::field("c", &T::c)};
};

template <>
struct json::Record<codec_test::Nest> {
  static constexpr std::string_view name = "Nest";
  // The record refers to itself through kids, which is left out when empty.
  static constexpr auto fields = std::tuple{json::field("kids", &codec_test::Nest::kids, json::omit_empty)};
};

template <>
struct json::Record<codec_test::Outer> {
  using T = codec_test::Outer;
  static constexpr std::string_view name = "Outer";
  // flatten on a record that itself flattens a union, followed by one plain field.
  static constexpr auto fields = std::tuple{json::flatten(&T::item), json::field("extra", &T::extra)};
};
