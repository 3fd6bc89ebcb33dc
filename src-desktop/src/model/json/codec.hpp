/*
 * Turns typed values into compact JSON text and back, with each type's shape taken from
 * compile-time tables: Record field tuples, Enum word lists and Union tag tables. Writing walks
 * those tables directly and sends pre-quoted keys and words through a Writer. Reading hands a
 * Reader a RecordInfo or UnionInfo that is built once per type from constexpr slot and union
 * arrays. Fixed codecs cover scalars, optionals, vectors, string-keyed maps, boost::json values
 * and untagged variants, while declared types get RecordCodec, EnumCodec or UnionCodec.
 */
#pragma once

// Reading and writing typed values as JSON, driven by the declarations of json/declare.hpp.
//
//   std::string text = json::write(input);
//   std::expected<MergeInput, json::Error> back = json::read<MergeInput>(text);
//   std::expected<MergeInput, json::Error> arg = json::read_value<MergeInput>(parsed_argument);

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"
#include "model/json/reader.hpp"
#include "model/json/tables.hpp"
#include "model/json/writer.hpp"

namespace json {

// ---- Entry points ------------------------------------------------------------------------------

// Compact text, keys in declaration order.
template <class T>
void write_to(std::string& out, const T& value);
template <class T>
std::string write(const T& value);

// Reads one value from JSON text; nothing but white space may follow it.
template <class T>
std::expected<T, Error> read(std::string_view text);

// Reads a value from an already parsed JSON value (command arguments): errors carry no position
// and the value-tree rules apply (an enumeration also takes {"word": {}}, a tag its position).
template <class T>
std::expected<T, Error> read_value(const boost::json::value& value);

// Strict parse into a generic value; duplicate keys: the last one wins.
std::expected<boost::json::value, Error> parse(std::string_view text);

// Compact text with every object's keys sorted byte-wise, at every depth.
std::string write_sorted(const boost::json::value& value);

// The value tree of a typed value: the same keys and values as its text.
template <class T>
boost::json::value to_value(const T& value);

// ---- Implementation ----------------------------------------------------------------------------

namespace detail {

// A type counts as a record as soon as Record<T> has both fields and name.
template <class T>
concept record_type = requires {
  Record<T>::fields;
  Record<T>::name;
};
template <class T>
concept enum_type = std::is_enum_v<T> && requires {
  Enum<T>::words;
  Enum<T>::name;
};
template <class T>
concept union_type = requires {
  Union<T>::words;
  Union<T>::tag;
  Union<T>::name;
};

// Leaves out bool and the character types so that they never take the integer codec; bool has a
// codec of its own.
template <class T>
concept json_integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                       !std::same_as<T, char32_t>;

// The wording of a type error. It falls back to "a value" when the codec gives no expected().
template <class T>
std::string expected_of() {
  if constexpr (requires { Codec<T>::expected(); }) {
    return std::string(Codec<T>::expected());
  } else {
    return "a value";
  }
}

// Only the untagged variant uses kinds, to pick an alternative from the JSON type it sees.
template <class T>
constexpr Kinds kinds_of() {
  static_assert(requires { Codec<T>::kinds; }, "a type inside an untagged std::variant needs Codec<T>::kinds");
  return Codec<T>::kinds;
}

bool read_any(Reader& r, boost::json::value& out);
void write_any(Writer& w, const boost::json::value& v, bool sorted);
void write_object(Writer& w, const boost::json::object& o, bool sorted);

// Literals prepared at compile time.
template <std::size_t N>
struct Lit {
  std::array<char, N> buf{};
  constexpr std::string_view view() const { return {buf.data(), N}; }
};

// Builds the text ,"key": with its leading comma at compile time. For "port", N is 4 and the
// buffer holds the 8 characters ,"port":.
template <std::size_t N>
constexpr Lit<N + 4> key_lit(std::string_view key) {
  Lit<N + 4> l;
  l.buf[0] = ',';
  l.buf[1] = '"';
  for (std::size_t i = 0; i < N; ++i) l.buf[i + 2] = key[i];
  l.buf[N + 2] = '"';
  l.buf[N + 3] = ':';
  return l;
}

// The words of an enumeration or union, each in quotes, packed in one buffer.
template <class P>
struct QuotedWords {
  static constexpr std::size_t count = P::words.size();
  // Each word adds two characters for its quotes: "stable" and "nightly" give 8 + 9 = 17.
  static constexpr std::size_t total = [] {
    std::size_t n = 0;
    for (const std::string_view w : P::words) n += w.size() + 2;
    return n;
  }();
  struct Data {
    std::array<char, total> buf{};
    std::array<std::size_t, count + 1> at{};
  };
  // at[i] is where word i starts and at[count] is the end. For the channel words this gives at =
  // {0, 8, 17}.
  static constexpr Data data = [] {
    Data d;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      d.at[i] = n;
      d.buf[n++] = '"';
      for (const char c : P::words[i]) d.buf[n++] = c;
      d.buf[n++] = '"';
    }
    d.at[count] = n;
    return d;
  }();
  // Returns a slice between two offsets: get(1) starts at 8 with length 17 - 8 = 9, which is
  // "nightly" with its quotes.
  static std::string_view get(std::size_t i) { return {data.buf.data() + data.at[i], data.at[i + 1] - data.at[i]}; }
};

// ---- Records ----

template <class F>
struct FieldTraits;
// A plain field keeps the rule given to json::field, such as nullable or an omit rule.
template <class Rule, class Owner, class M, std::size_t N>
struct FieldTraits<Field<Rule, Owner, M, N>> {
  using member_type = M;
  using rule = Rule;
  static constexpr bool flat = false;
};
// A flattened member has no key of its own and always counts as required_t.
template <class Owner, class M>
struct FieldTraits<Flat<Owner, M>> {
  using member_type = M;
  using rule = required_t;
  static constexpr bool flat = true;
};

template <class T>
using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<Fields<T>>;
template <class T, std::size_t I>
using TraitsAt = FieldTraits<std::tuple_element_t<I, Fields<T>>>;

// Records refuse nothing by default; only a record that sets deny_unknown changes this.
template <class T>
constexpr bool deny_unknown_of() {
  if constexpr (requires { Record<T>::deny_unknown; }) {
    return Record<T>::deny_unknown;
  } else {
    return false;
  }
}

// Defaults to false when the record declares nothing. The value is passed through to RecordInfo
// unchanged.
template <class T>
constexpr bool longer_array_trails_of() {
  if constexpr (requires { Record<T>::longer_array_trails; }) {
    return Record<T>::longer_array_trails;
  } else {
    return false;
  }
}

// True if any field is flattened, found by an OR fold over every field's traits.
template <class T>
constexpr bool has_flat() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (false || ... || TraitsAt<T, I>::flat);
  }(std::make_index_sequence<field_count<T>>{});
}

// Paths from the outermost record to a member, through inline records.
template <class Root>
struct RootAccess {
  // The start of every accessor chain: the outermost record itself.
  static Root& get(Root& r) { return r; }
};
template <class Root, class Outer, class Rec, std::size_t I>
struct MemberAccess {
  // Applies the outer accessor, then field I's member pointer, so a member of an inlined record is
  // reached from the outermost object in one call.
  static auto& get(Root& r) { return Outer::get(r).*(std::get<I>(Record<Rec>::fields).member); }
};

// A type-erased reader stored in a Slot. It casts the outermost record back to Root and reaches
// the member through the accessor chain, so one slot table covers the fields of inlined records as
// well.
template <class Root, class Access>
bool read_slot(Reader& r, void* root) {
  auto& m = Access::get(*static_cast<Root*>(root));
  return Codec<std::remove_cvref_t<decltype(m)>>::read(r, m);
}

// Gives the reader the address of a flattened union member inside the outermost record.
template <class Root, class Access>
void* locate(void* root) {
  return &Access::get(*static_cast<Root*>(root));
}

template <class T>
constexpr std::size_t count_slots();
template <class T>
constexpr std::size_t count_unions();

// A plain field takes one slot. A flattened record adds all of its own slots. A flattened union
// adds none, because it goes into the union list instead. For fields a, flatten(inner{b, c}) and
// flatten(union), the total is 3 slots and 1 union.
template <class T, std::size_t I>
constexpr std::size_t slots_of_field() {
  using Tr = TraitsAt<T, I>;
  if constexpr (!Tr::flat) {
    return 1;
  } else if constexpr (record_type<typename Tr::member_type>) {
    return count_slots<typename Tr::member_type>();
  } else {
    return 0;
  }
}
// The counterpart of slots_of_field. Only a flattened union, or one nested inside a flattened
// record, counts.
template <class T, std::size_t I>
constexpr std::size_t unions_of_field() {
  using Tr = TraitsAt<T, I>;
  if constexpr (!Tr::flat) {
    return 0;
  } else if constexpr (record_type<typename Tr::member_type>) {
    return count_unions<typename Tr::member_type>();
  } else {
    static_assert(union_type<typename Tr::member_type>, "flatten() takes a record or a tagged union");
    return 1;
  }
}
template <class T>
constexpr std::size_t count_slots() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + slots_of_field<T, I>());
  }(std::make_index_sequence<field_count<T>>{});
}
template <class T>
constexpr std::size_t count_unions() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + unions_of_field<T, I>());
  }(std::make_index_sequence<field_count<T>>{});
}

template <class U>
struct UnionTable;

// s and u are the write cursors while fill runs. Each ends equal to the array's size, because the
// sizes were counted by the same recursion.
template <std::size_t S, std::size_t U>
struct Tables {
  std::array<Slot, S> slots{};
  std::array<FlatUnion, U> unions{};
  std::size_t s = 0;
  std::size_t u = 0;
};

template <class Root, class Access, class Rec, class Tab>
constexpr void fill(Tab& t);

// The Slot's third argument is true for every rule except required_t. The fourth is true only for
// rules that are neither required_t nor nullable_t. A flattened record recurses with the longer
// accessor, so its keys join the outer table.
template <class Root, class Access, class Rec, std::size_t I, class Tab>
constexpr void fill_field(Tab& t) {
  using Tr = TraitsAt<Rec, I>;
  using M = typename Tr::member_type;
  using Next = MemberAccess<Root, Access, Rec, I>;
  if constexpr (!Tr::flat) {
    using R = typename Tr::rule;
    t.slots[t.s++] = Slot{std::get<I>(Record<Rec>::fields).key(), &read_slot<Root, Next>,
                          !std::is_same_v<R, required_t>,
                          !std::is_same_v<R, required_t> && !std::is_same_v<R, nullable_t>};
  } else if constexpr (record_type<M>) {
    fill<Root, Next, M>(t);
  } else {
    t.unions[t.u++] = FlatUnion{&UnionTable<M>::info, &locate<Root, Next>};
  }
}

template <class Root, class Access, class Rec, class Tab>
constexpr void fill(Tab& t) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fill_field<Root, Access, Rec, I>(t), ...);
  }(std::make_index_sequence<field_count<Rec>>{});
}

// S and U are counted before the tables are filled, so the constexpr arrays have exactly the
// needed length.
template <class T>
struct RecordTable {
  static constexpr std::size_t S = count_slots<T>();
  static constexpr std::size_t U = count_unions<T>();
  // Caps a record at 256 slots, with inlined records' fields included.
  static_assert(S <= 256, "a record holds at most 256 fields");
  static_assert(U == 0 || !deny_unknown_of<T>(), "deny_unknown does not combine with an inline union");
  static constexpr Tables<S, U> tables = [] {
    Tables<S, U> t;
    fill<T, RootAccess<T>, T>(t);
    return t;
  }();
  // The flag after deny_unknown is true only when no field is flattened, which is the same test
  // RecordCodec uses to add the array bit to its kinds.
  static constexpr RecordInfo info{Record<T>::name, tables.slots.data(), S, tables.unions.data(), U,
                                   deny_unknown_of<T>(), !has_flat<T>(), longer_array_trails_of<T>()};
};

template <class T>
void write_fields(Writer& w, const T& v);
template <class U>
void write_union_members(Writer& w, const U& u);

// A flattened field writes its members into the object that is already open, without a key.
// Otherwise an omit rule may skip the field: an absent optional, an empty container or false. If
// not skipped, the key and then the value are written.
template <class T, std::size_t I>
void write_field(Writer& w, const T& v) {
  constexpr const auto& f = std::get<I>(Record<T>::fields);
  using Tr = TraitsAt<T, I>;
  using M = typename Tr::member_type;
  const M& m = v.*(f.member);
  if constexpr (Tr::flat) {
    if constexpr (record_type<M>) {
      write_fields(w, m);
    } else {
      write_union_members(w, m);
    }
  } else {
    using R = typename Tr::rule;
    if constexpr (std::is_same_v<R, omit_absent_t>) {
      if (!m.has_value()) return;
    } else if constexpr (std::is_same_v<R, omit_empty_t>) {
      if (m.empty()) return;
    } else if constexpr (std::is_same_v<R, omit_false_t>) {
      if (!m) return;
    }
    w.key_written(f.written());
    Codec<M>::write(w, m);
  }
}

// Writes the fields in tuple order through a comma fold, which gives the declared key order.
template <class T>
void write_fields(Writer& w, const T& v) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (write_field<T, I>(w, v), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

// ---- Tagged unions ----

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
// Because the type is found through as_variant's overloads, U may be a class derived from
// std::variant; variant_of names that base.
template <class U>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

// An empty content key marks the internal form, where the alternative's fields sit beside the tag.
template <class U>
constexpr std::string_view content_of() {
  if constexpr (requires { Union<U>::content; }) {
    return Union<U>::content;
  } else {
    return {};
  }
}

// A type declared with JSON_CODEC whose tables this unit has not included.
template <class A>
constexpr bool tables_hidden() {
  if constexpr (requires { Codec<A>::shape; }) {
    return !record_type<A> && !enum_type<A> && !union_type<A>;
  } else {
    return false;
  }
}

// Unit alternatives are std::monostate, a record with no fields, or a type declared as
// unit_record. An adjacent union writes no content key for them.
template <class A>
constexpr bool is_unit() {
  if constexpr (std::is_same_v<A, std::monostate>) {
    return true;
  } else if constexpr (record_type<A>) {
    return field_count<A> == 0;
  } else if constexpr (requires { Codec<A>::shape; }) {
    return Codec<A>::shape == Shape::unit_record;
  } else {
    return false;
  }
}

template <class U, std::size_t I>
void* emplace_alternative(void* u) {
  return &as_variant(*static_cast<U*>(u)).template emplace<I>();
}

// emplace replaces whatever alternative was held with a default-built alternative I, and the
// reader then fills it in place.
template <class U, std::size_t I>
bool read_alternative(Reader& r, void* u) {
  auto& a = as_variant(*static_cast<U*>(u)).template emplace<I>();
  return Codec<std::variant_alternative_t<I, variant_of<U>>>::read(r, a);
}

// The record pointer is set only for the internal form with a record alternative, where the union
// reader reads that record's fields from the same object as the tag.
template <class U, std::size_t I>
constexpr Alternative alternative() {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  constexpr bool internal = content_of<U>().empty();
  // The internal form reads the alternative's fields itself; the adjacent form goes through its codec.
  static_assert(!internal || !tables_hidden<A>(),
                "an internally tagged union's tables need its alternatives' tables: include their codec header");
  static_assert(!internal || record_type<A> || std::is_same_v<A, std::monostate>,
                "the alternatives of an internally tagged union are records or std::monostate");
  const RecordInfo* record = nullptr;
  if constexpr (internal && record_type<A>) record = &RecordTable<A>::info;
  return Alternative{record, &emplace_alternative<U, I>, &read_alternative<U, I>, is_unit<A>()};
}

// An optional list of names, one per word. Its size is checked against the words.
template <class U>
constexpr const std::string_view* variant_names_of() {
  if constexpr (requires { Union<U>::variants; }) {
    static_assert(Union<U>::variants.size() == Union<U>::words.size());
    return Union<U>::variants.data();
  } else {
    return nullptr;
  }
}

template <class U>
struct UnionTable {
  using V = variant_of<U>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  // The words are indexed like the alternatives, so their counts must match.
  static_assert(Union<U>::words.size() == N, "one word per alternative");
  static constexpr std::array<Alternative, N> alts = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Alternative, N>{alternative<U, I>()...};
  }(std::make_index_sequence<N>{});
  static constexpr UnionInfo info{Union<U>::name, Union<U>::tag,  content_of<U>(),     Union<U>::words.data(),
                                  N,              alts.data(),    variant_names_of<U>()};
};

template <class U>
struct UnionLits {
  // For the tag "type", this is the literal ,"type":.
  static constexpr auto tag = key_lit<Union<U>::tag.size()>(Union<U>::tag);
  static constexpr auto content = key_lit<content_of<U>().size()>(content_of<U>());
};

// Writes the tag and its quoted word first. In the adjacent form the value follows under the
// content key, unless it is a unit. In the internal form a record's fields follow beside the tag,
// and std::monostate adds nothing.
template <class U, std::size_t I, class A>
void write_alternative(Writer& w, const A& a) {
  w.key_written(UnionLits<U>::tag.view());
  w.raw(QuotedWords<Union<U>>::get(I));
  if constexpr (!content_of<U>().empty()) {
    if constexpr (!is_unit<A>()) {
      w.key_written(UnionLits<U>::content.view());
      Codec<A>::write(w, a);
    }
  } else if constexpr (record_type<A>) {
    write_fields(w, a);
  }
}

// The tag and the variant's keys (or the content key) inside an object already open.
template <class U>
void write_union_members(Writer& w, const U& u) {
  const auto& v = as_variant(u);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((v.index() == I && (write_alternative<U, I>(w, std::get<I>(v)), true)) || ...);
  }(std::make_index_sequence<std::variant_size_v<variant_of<U>>>{});
}

}  // namespace detail

// ---- Codecs of the value types ----------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr Kinds kinds = kind_bit(Kind::boolean);
  static std::string expected() { return "a boolean"; }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r, bool& v) { return r.boolean(v); }
};

// name() picks the type's label by size and signedness: std::uint16_t gives "u16". Reading checks
// the range for that type and uses the label in the error, while writing widens to i64 or u64.
template <detail::json_integer T>
struct Codec<T> {
  static constexpr Kinds kinds = kind_bit(Kind::integer);
  static constexpr std::string_view name() {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
    if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
    if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
    return s ? "i64" : "u64";
  }
  static std::string expected() { return std::string(name()); }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static bool read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (!r.signed_integer(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name())) return false;
      v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (!r.unsigned_integer(x, std::numeric_limits<T>::max(), name())) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
};

template <>
struct Codec<double> {
  // double also accepts integer JSON, so in an untagged variant it takes 3 if no earlier
  // alternative claimed integers.
  static constexpr Kinds kinds = kind_bit(Kind::integer) | kind_bit(Kind::floating);
  static std::string expected() { return "f64"; }
  static void write(Writer& w, double v) { w.f64(v); }
  static bool read(Reader& r, double& v) { return r.floating(v); }
};

template <>
struct Codec<std::string> {
  static constexpr Kinds kinds = kind_bit(Kind::string);
  static std::string expected() { return "a string"; }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(Reader& r, std::string& v) { return r.string(v); }
};

template <>
struct Codec<std::monostate> {
  static constexpr Kinds kinds = kind_bit(Kind::null);
  static std::string expected() { return "unit"; }
  static void write(Writer& w, std::monostate) { w.null(); }
  static bool read(Reader& r, std::monostate&) { return r.null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  // Adds null to the inner kinds. When T's codec declares no kinds, it falls back to any_kind.
  static constexpr Kinds kinds = [] {
    if constexpr (requires { Codec<T>::kinds; }) {
      return static_cast<Kinds>(kind_bit(Kind::null) | Codec<T>::kinds);
    } else {
      return any_kind;
    }
  }();
  static std::string expected() { return detail::expected_of<T>(); }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v.has_value()) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  // null clears the optional and consumes the token. Any other value is read into a freshly
  // emplaced T.
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.peek() == Kind::null) {
      v.reset();
      return r.null();
    }
    return Codec<T>::read(r, v.emplace());
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static constexpr Kinds kinds = kind_bit(Kind::array);
  static std::string expected() { return "a sequence"; }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static bool read(Reader& r, std::vector<T, A>& v) {
    if (!r.begin_array("a sequence")) return false;
    // The vector is cleared first, so reading replaces what it held rather than appending to it.
    v.clear();
    bool first = true;
    bool end = false;
    for (;;) {
      if (!r.element(first, end)) return false;
      if (end) return true;
      // std::vector<bool> hands out a proxy, not a bool&, so each element is read into a local and
      // pushed.
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        if (!r.boolean(b)) return false;
        v.push_back(b);
      } else if (!Codec<T>::read(r, v.emplace_back())) {
        return false;
      }
    }
  }
};

// A map whose keys are data: written in the map's order, a repeated key read last-wins.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static constexpr Kinds kinds = kind_bit(Kind::object);
  static std::string expected() { return "a map"; }
  static void write(Writer& w, const std::map<std::string, T, C, A>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static bool read(Reader& r, std::map<std::string, T, C, A>& m) {
    if (!r.begin_object("a map")) return false;
    m.clear();
    bool first = true;
    bool end = false;
    std::string_view key;
    for (;;) {
      if (!r.member(first, key, end)) return false;
      if (end) return true;
      // Resetting the slot to T{} makes a repeated key replace the earlier value completely:
      // {"a":1,"a":2} reads as a = 2.
      T& slot = m[std::string(key)];
      slot = T{};
      if (!Codec<T>::read(r, slot)) return false;
    }
  }
};

// Any JSON. Written with sorted keys so that the text does not depend on how the value was built.
template <>
struct Codec<boost::json::value> {
  static constexpr Kinds kinds = any_kind;
  static std::string expected() { return "any value"; }
  static void write(Writer& w, const boost::json::value& v) { detail::write_any(w, v, true); }
  static bool read(Reader& r, boost::json::value& v) { return detail::read_any(r, v); }
};

template <>
struct Codec<boost::json::object> {
  static constexpr Kinds kinds = kind_bit(Kind::object);
  static std::string expected() { return "a map"; }
  static void write(Writer& w, const boost::json::object& v) { detail::write_object(w, v, true); }
  static bool read(Reader& r, boost::json::object& v) {
    // The kind is checked first, so a non-object reports "a map". The whole value is then read
    // generically and its object moved out.
    if (r.peek() != Kind::object) return r.fail_type("a map");
    boost::json::value tmp;
    if (!detail::read_any(r, tmp)) return false;
    v = std::move(tmp.get_object());
    return true;
  }
};

namespace detail {

template <class T>
struct RecordCodec {
  // The array bit is only present for records without flattened fields, matching the flag
  // RecordTable passes in RecordInfo.
  static constexpr Kinds kinds =
      kind_bit(Kind::object) | (detail::has_flat<T>() ? Kinds{0} : kind_bit(Kind::array));
  static std::string expected() { return std::string("struct ").append(Record<T>::name); }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::write_fields(w, v);
    w.end_object();
  }
  static bool read(Reader& r, T& v) { return detail::read_record(r, detail::RecordTable<T>::info, &v); }
};

template <class E>
struct EnumCodec {
  static constexpr std::size_t count = Enum<E>::words.size();
  static constexpr Kinds kinds = kind_bit(Kind::string) | kind_bit(Kind::object);
  static std::string expected() { return std::string("enum ").append(Enum<E>::name); }
  static void write(Writer& w, E v) {
    // The index comes from the underlying value. Anything at or past the word count is written as
    // null.
    const auto i = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(v));
    if (i < count) {
      w.raw(detail::QuotedWords<Enum<E>>::get(i));
    } else {
      w.null();  // not a value of the type
    }
  }
  // The word's position becomes the enumerator, which relies on the words being listed in
  // enumerator order.
  static bool read(Reader& r, E& v) {
    std::size_t i = 0;
    if (!detail::read_word(r, Enum<E>::words.data(), count, Enum<E>::name, false, i)) return false;
    v = static_cast<E>(i);
    return true;
  }
};

template <class U>
struct UnionCodec {
  static constexpr bool internal = detail::content_of<U>().empty();
  // Only the internal form also accepts an array.
  static constexpr Kinds kinds = kind_bit(Kind::object) | (internal ? kind_bit(Kind::array) : Kinds{0});
  static std::string expected() {
    return std::string(internal ? "internally" : "adjacently").append(" tagged enum ").append(Union<U>::name);
  }
  static void write(Writer& w, const U& u) {
    w.begin_object();
    detail::write_union_members(w, u);
    w.end_object();
  }
  static bool read(Reader& r, U& u) { return detail::read_union(r, detail::UnionTable<U>::info, &u); }
};

// What the tables of a declared type make of it, for JSON_CODEC_BUILD's checks.
template <class T>
constexpr Shape shape_of() {
  if constexpr (record_type<T>) {
    if constexpr (field_count<T> == 0) return Shape::unit_record;
    return has_flat<T>() ? Shape::inline_record : Shape::record;
  } else if constexpr (enum_type<T>) {
    return Shape::enumeration;
  } else {
    static_assert(union_type<T>, "JSON_CODEC_BUILD needs the type's tables: include its codec header");
    return content_of<T>().empty() ? Shape::internal_union : Shape::adjacent_union;
  }
}

template <class T>
constexpr std::string_view name_of() {
  if constexpr (record_type<T>) {
    return Record<T>::name;
  } else if constexpr (enum_type<T>) {
    return Enum<T>::name;
  } else {
    return Union<T>::name;
  }
}

template <class T>
using BuiltCodec = std::conditional_t<record_type<T>, RecordCodec<T>,
                                      std::conditional_t<enum_type<T>, EnumCodec<T>, UnionCodec<T>>>;

}  // namespace detail

// Types whose tables are visible take their codec straight from the table-driven implementations.
template <detail::record_type T>
struct Codec<T> : detail::RecordCodec<T> {};

template <detail::enum_type E>
struct Codec<E> : detail::EnumCodec<E> {};

template <detail::union_type U>
struct Codec<U> : detail::UnionCodec<U> {};

// An undeclared std::variant is untagged: the JSON type read picks the first alternative that
// takes it, and a value is written bare.
template <class... Ts>
  requires(!detail::union_type<std::variant<Ts...>>)
struct Codec<std::variant<Ts...>> {
  // The union of every alternative's kinds. expected() joins their labels, as in "i64 or f64".
  static constexpr Kinds kinds = (Kinds{0} | ... | detail::kinds_of<Ts>());
  static std::string expected() {
    std::string out;
    ((out += (out.empty() ? "" : " or "), out += detail::expected_of<Ts>()), ...);
    return out;
  }
  static void write(Writer& w, const std::variant<Ts...>& v) {
    std::visit([&](const auto& a) { Codec<std::remove_cvref_t<decltype(a)>>::write(w, a); }, v);
  }
  // The first alternative whose kinds contain the JSON type is chosen, and its read result stands
  // even if it fails, with no second attempt. With std::variant<std::int64_t, double>, 3 goes to
  // std::int64_t and 1.5 skips it and goes to double.
  static bool read(Reader& r, std::variant<Ts...>& v) {
    const Kind k = r.peek();
    if (k == Kind::invalid) return r.skip();
    const Kinds bit = kind_bit(k);
    bool chosen = false;
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((!chosen && (detail::kinds_of<Ts>() & bit) != 0 &&
              (chosen = true, ok = Codec<Ts>::read(r, v.template emplace<I>()), true)) ||
             ...);
    }(std::index_sequence_for<Ts...>{});
    // No alternative accepts this JSON type, so the error lists every alternative's label.
    if (!chosen) return r.fail_type(expected());
    return ok;
  }
};

// ---- Entry points ------------------------------------------------------------------------------

template <class T>
void write_to(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::write(w, value);
}

template <class T>
std::string write(const T& value) {
  std::string out;
  write_to(out, value);
  return out;
}

template <class T>
std::expected<T, Error> read(std::string_view text) {
  Reader r(text);
  // The value is default-constructed before reading. finish() then checks what follows it in the
  // text.
  T value{};
  if (Codec<T>::read(r, value) && r.finish()) return value;
  return std::unexpected(r.error());
}

template <class T>
std::expected<T, Error> read_value(const boost::json::value& value) {
  // The parsed value is written back as unsorted text and read by a Reader made with the second
  // argument true. Errors therefore come from the same codecs as for plain text.
  std::string text;
  {
    Writer w(text);
    detail::write_any(w, value, false);
  }
  // The Writer's scope has closed before the Reader sees the text.
  Reader r(text, true);
  T out{};
  if (Codec<T>::read(r, out) && r.finish()) return out;
  return std::unexpected(r.error());
}

template <class T>
boost::json::value to_value(const T& value) {
  // Goes through text: the value is written, then parsed. If the parse fails, the result is a null
  // value.
  auto parsed = parse(write(value));
  return parsed ? std::move(*parsed) : boost::json::value();
}

}  // namespace json

// Builds the reader and writer that JSON_CODEC declared for TYPE, from its tables (at global scope,
// in the one .cpp that includes them).
#define JSON_CODEC_BUILD(TYPE)                                                                       \
  static_assert(json::detail::shape_of<TYPE>() == json::Codec<TYPE>::shape, "JSON_CODEC's shape");  \
  static_assert(json::detail::name_of<TYPE>() == json::Codec<TYPE>::name, "JSON_CODEC's name");     \
  void json::Codec<TYPE>::write(json::Writer& w, const TYPE& value) {                                \
    json::detail::BuiltCodec<TYPE>::write(w, value);                                                 \
  }                                                                                                  \
  bool json::Codec<TYPE>::read(json::Reader& r, TYPE& value) {                                       \
    return json::detail::BuiltCodec<TYPE>::read(r, value);                                           \
  }                                                                                                  \
  static_assert(true)

// The writer alone, for a type declared with JSON_CODEC_WRITER.
#define JSON_CODEC_BUILD_WRITER(TYPE)                                                                \
  static_assert(json::detail::shape_of<TYPE>() == json::Codec<TYPE>::shape, "JSON_CODEC's shape");  \
  static_assert(json::detail::name_of<TYPE>() == json::Codec<TYPE>::name, "JSON_CODEC's name");     \
  void json::Codec<TYPE>::write(json::Writer& w, const TYPE& value) {                                \
    json::detail::BuiltCodec<TYPE>::write(w, value);                                                 \
  }                                                                                                  \
  static_assert(true)
