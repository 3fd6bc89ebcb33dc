#pragma once

// The light half of the JSON codec: what a record header needs to declare how its types are
// written and read. The reader and writer templates live in json/codec.hpp, which only the .cpp
// files that actually read or write include.
//
//   struct MergeInput { std::string repo_path; std::optional<std::string> title; bool draft = false; };
//   template <> struct json::Record<MergeInput> {
//     static constexpr std::string_view name = "MergeInput";
//     static constexpr auto fields = std::tuple{
//         json::field("repoPath", &MergeInput::repo_path),
//         json::field("title", &MergeInput::title, json::nullable),
//         json::field("draft", &MergeInput::draft, json::omit_false),
//     };
//   };
//
//   template <> struct json::Enum<PrState> {
//     static constexpr std::string_view name = "PrState";
//     static constexpr std::array<std::string_view, 3> words{"open", "closed", "merged"};
//   };
//
//   struct Body : std::variant<Text, Steps> { using variant::variant; };
//   template <> struct json::Union<Body> {
//     static constexpr std::string_view name = "Body";
//     static constexpr std::string_view tag = "type";
//     static constexpr std::array<std::string_view, 2> words{"text", "steps"};
//   };

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace json {

class Reader;
class Writer;

// A failure to read JSON; `message` is the full text shown to the user (for text input it ends
// with " at line L column C").
struct Error {
  std::string message;
};

// The JSON type of the next value, as a reader sees it. Numbers are told apart by their spelling:
// `floating` has a fraction or an exponent.
enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object, invalid };

using Kinds = std::uint8_t;
constexpr Kinds kind_bit(Kind k) { return static_cast<Kinds>(1u << static_cast<unsigned>(k)); }
inline constexpr Kinds any_kind = 0x7f;

// ---- Presence rules of a record field ----------------------------------------------------------

// The key must be present (null is refused unless the type itself takes null).
struct required_t {};
// std::optional: written as null when absent; a missing key or null reads as absent.
struct nullable_t {};
// std::optional: the key is left out when absent; a missing key or null reads as absent.
struct omit_absent_t {};
// Always written; a missing key leaves the member as a value-initialised record has it.
struct defaulted_t {};
// A container left out when empty; a missing key reads as empty.
struct omit_empty_t {};
// A bool written only when true; a missing key reads as false.
struct omit_false_t {};

inline constexpr required_t required{};
inline constexpr nullable_t nullable{};
inline constexpr omit_absent_t omit_absent{};
inline constexpr defaulted_t defaulted{};
inline constexpr omit_empty_t omit_empty{};
inline constexpr omit_false_t omit_false{};

namespace detail {
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

// One field of a record. `lit` holds the key ready to write: `,"key":` (the writer drops the
// comma in front of the first key of an object).
template <class Rule, class Owner, class M, std::size_t N>
struct Field {
  std::array<char, N + 3> lit{};
  M Owner::*member = nullptr;

  constexpr std::string_view key() const { return {lit.data() + 2, N - 1}; }
  constexpr std::string_view written() const { return {lit.data(), N + 3}; }
};

// A member whose own keys stand inline in the outer object (a record, or a tagged union whose tag
// stands beside the outer record's keys).
template <class Owner, class M>
struct Flat {
  M Owner::*member = nullptr;
};

template <std::size_t N, class Owner, class M, class Rule = required_t>
constexpr Field<Rule, Owner, M, N> field(const char (&key)[N], M Owner::*member, Rule = {}) {
  static_assert(std::is_same_v<Rule, required_t> || std::is_same_v<Rule, nullable_t> ||
                    std::is_same_v<Rule, omit_absent_t> || std::is_same_v<Rule, defaulted_t> ||
                    std::is_same_v<Rule, omit_empty_t> || std::is_same_v<Rule, omit_false_t>,
                "unknown presence rule");
  static_assert(!(std::is_same_v<Rule, nullable_t> || std::is_same_v<Rule, omit_absent_t>) ||
                    detail::is_optional_v<M>,
                "nullable and omit_absent need a std::optional member");
  static_assert(!std::is_same_v<Rule, omit_false_t> || std::is_same_v<M, bool>,
                "omit_false needs a bool member");
  static_assert(!std::is_same_v<Rule, omit_empty_t> || requires(const M& m) { m.empty(); },
                "omit_empty needs a container member");
  Field<Rule, Owner, M, N> f;
  f.lit[0] = ',';
  f.lit[1] = '"';
  for (std::size_t i = 0; i + 1 < N; ++i) f.lit[i + 2] = key[i];
  f.lit[N + 1] = '"';
  f.lit[N + 2] = ':';
  f.member = member;
  return f;
}

template <class Owner, class M>
constexpr Flat<Owner, M> flatten(M Owner::*member) {
  return {member};
}

// ---- Declarations, specialised once per type ----------------------------------------------------

// `name`, `fields` (a std::tuple of field(...) and flatten(...)), optionally
// `static constexpr bool deny_unknown = true;` and `static constexpr bool longer_array_trails = true;`
// (the array form's values past the last field fail as trailing characters instead of as an invalid
// length).
template <class T>
struct Record {};

// `name`, `words` (a std::array of the spellings of the values 0..N-1 in order).
template <class T>
struct Enum {};

// A type deriving from std::variant: `name`, `tag` (the tag key), `words` (one per alternative,
// in alternative order); optionally `content` (the key holding the variant's value in the adjacent
// form) and `variants` (the alternatives' type names for length errors of the array form; by
// default the word in CamelCase).
template <class T>
struct Union {};

// Hand-made value types specialise this with
//   static void write(json::Writer&, const T&);
//   static bool read(json::Reader&, T&);          // false after calling one of the Reader's fail...
//   static std::string expected();                // optional: the expected text of type errors
//   static constexpr json::Kinds kinds = ...;     // optional: needed inside an untagged std::variant
template <class T>
struct Codec;

// ---- Codecs built out of line -------------------------------------------------------------------
//
// A record header keeps only this declaration; the tables above live in a codec header beside it
// (model/repository_codec.hpp beside model/repository.hpp), which the record's own .cpp and the
// tests that look at the tables include. That .cpp builds the reader and writer once with
// JSON_CODEC_BUILD (json/codec.hpp); every other unit reads and writes the type through the
// declaration and links to that one instantiation, without evaluating the tables.
//
//   JSON_CODEC(model::MergeInput, record, "MergeInput");   // model/merge.hpp
//   JSON_CODEC_BUILD(model::MergeInput);                   // model/merge.cpp, tables included
//
// The shape gives what the codec built from the tables would answer for `kinds` and `expected()`;
// JSON_CODEC_BUILD checks that the shape and name match the tables.
enum class Shape : std::uint8_t {
  record,          // "struct Name": an object, or an array of its fields
  unit_record,     // the same without fields: nothing beside a union's tag
  inline_record,   // the same with inline members (flatten): an object only
  enumeration,     // "enum Name"
  internal_union,  // "internally tagged enum Name": an object, or an array
  adjacent_union,  // "adjacently tagged enum Name": an object
};

constexpr Kinds shape_kinds(Shape shape) {
  switch (shape) {
    case Shape::record:
    case Shape::unit_record:
    case Shape::internal_union:
      return static_cast<Kinds>(kind_bit(Kind::object) | kind_bit(Kind::array));
    case Shape::enumeration:
      return static_cast<Kinds>(kind_bit(Kind::string) | kind_bit(Kind::object));
    case Shape::inline_record:
    case Shape::adjacent_union:
      break;
  }
  return kind_bit(Kind::object);
}

inline std::string shape_expected(Shape shape, std::string_view name) {
  std::string_view lead = "struct ";
  if (shape == Shape::enumeration) lead = "enum ";
  if (shape == Shape::internal_union) lead = "internally tagged enum ";
  if (shape == Shape::adjacent_union) lead = "adjacently tagged enum ";
  return std::string(lead).append(name);
}

}  // namespace json

// Declares that TYPE's reader and writer are built out of line (at global scope).
#define JSON_CODEC(TYPE, SHAPE, NAME)                                                   \
  template <>                                                                           \
  struct json::Codec<TYPE> {                                                            \
    static constexpr json::Shape shape = json::Shape::SHAPE;                            \
    static constexpr std::string_view name = NAME;                                      \
    static constexpr json::Kinds kinds = json::shape_kinds(shape);                      \
    static std::string expected() { return json::shape_expected(shape, name); }         \
    static void write(json::Writer& w, const TYPE& value);                              \
    static bool read(json::Reader& r, TYPE& value);                                     \
  }

// The same for a type that is only ever written (its records hold values that have no reader).
#define JSON_CODEC_WRITER(TYPE, SHAPE, NAME)                                            \
  template <>                                                                           \
  struct json::Codec<TYPE> {                                                            \
    static constexpr json::Shape shape = json::Shape::SHAPE;                            \
    static constexpr std::string_view name = NAME;                                      \
    static constexpr json::Kinds kinds = json::shape_kinds(shape);                      \
    static std::string expected() { return json::shape_expected(shape, name); }         \
    static void write(json::Writer& w, const TYPE& value);                              \
  }
