// Conformance of the JSON codec: each row reads a declared type from text (or from a parsed value
// tree) and expects either the text written back or the exact error.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"
#include "json_test_types.hpp"

// Writes the duration as its decimal count followed by ms, so 1500 becomes the string 1500ms; the
// reader below accepts exactly this shape.
void json::Codec<codec_test::Millis>::write(json::Writer& w, const codec_test::Millis& v) {
  w.string(std::to_string(v.ms) + "ms");
}

// Reads a string through the reader's string_view, which reports a non-string as an invalid type
// expecting a duration. It then checks the ms suffix and that every byte before it is a decimal
// digit. As the rows in ContainersAndUntaggedValues show, failures raised through r.fail carry the
// position where the string ended.
bool json::Codec<codec_test::Millis>::read(json::Reader& r, codec_test::Millis& v) {
  std::string_view s;
  if (!r.string_view(s, "a duration")) return false;
  // At least one digit is needed before the suffix: 15 has only two bytes and fails here, and so
  // does ms alone.
  if (s.size() < 3 || !s.ends_with("ms")) return r.fail("premature end of input");
  std::int64_t ms = 0;
  // Digits accumulate left to right, so 1500ms gives 1, 15, 150 and then 1500. A sign or any other
  // byte stops the read, so 1x5ms fails at the x.
  for (const char c : s.substr(0, s.size() - 2)) {
    if (c < '0' || c > '9') return r.fail("input contains invalid characters");
    ms = ms * 10 + (c - '0');
  }
  // v is assigned only after the whole string has passed the checks.
  v.ms = ms;
  return true;
}

namespace model_json_codec_test {

namespace {

using namespace codec_test;

using Runner = std::string (*)(std::string_view);

// Full text round trip: reads T from JSON text and writes it back. On failure it returns the error
// message with a prefix, so a row can compare either outcome as one string.
template <class T>
std::string text_round(std::string_view in) {
  auto r = json::read<T>(in);
  if (!r) return "error: " + r.error().message;
  return json::write(*r);
}

// Same round trip, but it reads from a boost::json tree, so errors carry no line and column.
// boost::json::parse throws on bad text, so tree rows must use valid JSON.
template <class T>
std::string tree_round(std::string_view in) {
  auto r = json::read_value<T>(boost::json::parse(in));
  if (!r) return "error: " + r.error().message;
  return json::write(*r);
}

// Reads T, then writes its value tree with the sorted writer.
template <class T>
std::string sorted_round(std::string_view in) {
  // to_value goes through the value tree, so the sorted writer orders the record's keys by bytes
  // instead of by declaration.
  auto r = json::read<T>(in);
  if (!r) return "error: " + r.error().message;
  return json::write_sorted(json::to_value(*r));
}

// Parses any JSON without a declared type and writes it with sorted keys. It tests the generic
// parser's syntax checks, duplicate handling and key order.
std::string parse_round(std::string_view in) {
  auto r = json::parse(in);
  if (!r) return "error: " + r.error().message;
  return json::write_sorted(*r);
}

// One table row: the runner picked by a builder below, the input text and the single string
// expected back.
struct Case {
  Runner run;
  std::string_view input;
  std::string expected;  // the text written back, or "error: " and the message
};

// The builders pick the runner and shape the expectation. ok expects a different written form,
// same expects the input back byte for byte, and err expects the prefixed message.
template <class T>
Case ok(std::string_view in, std::string_view out) {
  return {&text_round<T>, in, std::string(out)};
}
template <class T>
Case same(std::string_view in) {
  return {&text_round<T>, in, std::string(in)};
}
template <class T>
Case err(std::string_view in, std::string_view message) {
  return {&text_round<T>, in, "error: " + std::string(message)};
}
// Tree-mode counterparts of ok and err, used by ValueTreeMode.
template <class T>
Case tree_ok(std::string_view in, std::string_view out) {
  return {&tree_round<T>, in, std::string(out)};
}
template <class T>
Case tree_err(std::string_view in, std::string_view message) {
  return {&tree_round<T>, in, "error: " + std::string(message)};
}

// EXPECT rather than ASSERT, so every row is checked and each failing row prints its input.
void run_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(c.input), c.expected) << "input: " << c.input;
  }
}

// Records are read from objects in any key order, or from arrays in declaration order. Error
// columns point at the last byte read: for {"title":"x"} the missing repoPath is reported at
// column 13, the closing brace. For the repeated repoPath it is column 26, the closing quote of
// the second key. Wrong JSON types are reported at the end of their token, so -5 is column 2 and
// 1.5 is column 3.
TEST(JsonCodec, Records) {
  run_all({
      ok<MergeInput>(R"({"repoPath":"/r","number":7,"title":null,"labels":["a"]})",
                     R"({"repoPath":"/r","number":7,"title":null,"labels":["a"]})"),
      // keys in any order, written in declaration order
      ok<MergeInput>(R"({"draft":true,"title":"T","number":1,"repoPath":"p"})",
                     R"({"repoPath":"p","number":1,"title":"T","draft":true})"),
      ok<MergeInput>(" \n\t{ \"repoPath\" : \"p\" ,\r\n \"number\" : 2 } \n",
                     R"({"repoPath":"p","number":2,"title":null})"),
      // unknown keys are skipped with their whole value
      ok<MergeInput>(R"({"x":{"y":[1,{"z":null}],"w":"\u0041"},"repoPath":"p","number":2,"Number":"no"})",
                     R"({"repoPath":"p","number":2,"title":null})"),
      // the first missing required key in declaration order, after the closing brace
      err<MergeInput>(R"({"title":"x"})", "missing field `repoPath` at line 1 column 13"),
      err<MergeInput>(R"({"repoPath":"p"})", "missing field `number` at line 1 column 16"),
      err<MergeInput>(R"({"RepoPath":"p","number":1})", "missing field `repoPath` at line 1 column 27"),
      err<MergeInput>(R"({"repoPath":null,"number":1})", "invalid type: null, expected a string at line 1 column 16"),
      // a repeated key fails before its value is read, even when both values are equal
      err<MergeInput>(R"({"repoPath":"a","repoPath":"a","number":1})",
                      "duplicate field `repoPath` at line 1 column 26"),
      // other JSON types
      err<MergeInput>("5", "invalid type: integer `5`, expected struct MergeInput at line 1 column 1"),
      err<MergeInput>("-5", "invalid type: integer `-5`, expected struct MergeInput at line 1 column 2"),
      err<MergeInput>("1.5", "invalid type: floating point `1.5`, expected struct MergeInput at line 1 column 3"),
      err<MergeInput>(R"("abc")", R"(invalid type: string "abc", expected struct MergeInput at line 1 column 5)"),
      err<MergeInput>("null", "invalid type: null, expected struct MergeInput at line 1 column 4"),
      err<MergeInput>("true", "invalid type: boolean `true`, expected struct MergeInput at line 1 column 4"),
      // the array form: values in declaration order
      ok<MergeInput>(R"(["p",3,null,true,["l"]])",
                     R"({"repoPath":"p","number":3,"title":null,"draft":true,"labels":["l"]})"),
      // values that may be left out may be missing at the end; required and nullable ones may not
      ok<MergeInput>(R"(["p",3,null])", R"({"repoPath":"p","number":3,"title":null})"),
      err<MergeInput>(R"(["p",3])", "invalid length 2, expected struct MergeInput with 5 elements at line 1 column 7"),
      err<MergeInput>("[]", "invalid length 0, expected struct MergeInput with 5 elements at line 1 column 2"),
      err<MergeInput>(R"(["p",3,null,false,[],9])", "invalid length 6, expected 5 elements in sequence at line 1 column 23"),
      err<MergeInput>(R"(["p","3"])", R"(invalid type: string "3", expected u64 at line 1 column 8)"),
      // positions over several lines: the column counts the bytes read on the failing line
      err<MergeInput>("{\n  \"repoPath\": \"p\",\n  \"number\": 1.5\n}",
                      "invalid type: floating point `1.5`, expected u64 at line 3 column 15"),
      err<MergeInput>("{\n  \"repoPath\": \"p\"\n}", "missing field `number` at line 3 column 1"),
      // a record with no fields
      same<Empty>("{}"),
      ok<Empty>(R"({"a":1})", "{}"),
      ok<Empty>("[]", "{}"),
      err<Empty>("[1]", "invalid length 1, expected 0 elements in sequence at line 1 column 3"),
      // unknown keys refused where the record asks for it
      err<Strict>(R"({"a":"x","b":1,"c":2})", "unknown field `c`, expected `a` or `b` at line 1 column 18"),
      err<Strict3>(R"({"d":1})", "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 4"),
      ok<Strict>(R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"),
  });
}

// Forms holds req, n, o, d, e and f in the forms the first comment lists, with d starting at 50.
// Presence, not value, decides omit_absent: o of 0 is written back. By contrast, e of [] and f of
// false read back as their empty forms and are left out.
TEST(JsonCodec, PresenceRules) {
  // The array form takes six values, so ["r"] fails with length 1, because the nullable n must be
  // present; ["r",null] is enough, since the rest may be missing at the end. In Lists, marker
  // keeps only its presence: {"x":1} reads as an empty record and is written as {}. extra keeps
  // its contents and writes them with keys sorted.
  run_all({
      // missing: nullable and omit_absent absent, defaulted keeps the record's default, omit_empty
      // empty, omit_false false; writing: null, left out, written, left out, left out
      ok<Forms>(R"({"req":"r"})", R"({"req":"r","n":null,"d":50})"),
      ok<Forms>(R"({"req":"r","n":null,"o":null})", R"({"req":"r","n":null,"d":50})"),
      same<Forms>(R"({"req":"r","n":"x","o":3,"d":7,"e":[1],"f":true})"),
      ok<Forms>(R"({"req":"r","f":false,"e":[],"d":50})", R"({"req":"r","n":null,"d":50})"),
      ok<Forms>(R"({"req":"r","o":0,"d":0})", R"({"req":"r","n":null,"o":0,"d":0})"),
      err<Forms>(R"({"n":"x"})", "missing field `req` at line 1 column 9"),
      // null is refused where the value is not optional
      err<Forms>(R"({"req":"r","d":null})", "invalid type: null, expected u32 at line 1 column 19"),
      err<Forms>(R"({"req":"r","e":null})", "invalid type: null, expected a sequence at line 1 column 19"),
      err<Forms>(R"({"req":"r","f":null})", "invalid type: null, expected a boolean at line 1 column 19"),
      err<Forms>(R"({"req":"r","n":5})", "invalid type: integer `5`, expected a string at line 1 column 16"),
      // array form: a nullable value cannot be left out at the end, the rest can
      err<Forms>(R"(["r"])", "invalid length 1, expected struct Forms with 6 elements at line 1 column 5"),
      ok<Forms>(R"(["r",null])", R"({"req":"r","n":null,"d":50})"),
      ok<Forms>(R"(["r","x",null,9])", R"({"req":"r","n":"x","d":9})"),

      // list always written, required
      ok<Lists>(R"({"always":[]})", R"({"always":[],"dflt":[],"any":null})"),
      err<Lists>("{}", "missing field `always` at line 1 column 2"),
      // optional list: absent differs from []
      ok<Lists>(R"({"always":[],"maybe":[]})", R"({"always":[],"dflt":[],"maybe":[],"any":null})"),
      ok<Lists>(R"({"always":[],"maybe":null})", R"({"always":[],"dflt":[],"any":null})"),
      ok<Lists>(R"({"always":["a"],"dflt":["b"],"maybe":["c"]})",
                R"({"always":["a"],"dflt":["b"],"maybe":["c"],"any":null})"),
      // optional any-JSON: keys sorted at every depth
      ok<Lists>(R"({"always":[],"any":{"b":1,"a":[true,{"y":null,"x":2}]}})",
                R"({"always":[],"dflt":[],"any":{"a":[true,{"x":2,"y":null}],"b":1}})"),
      ok<Lists>(R"({"always":[],"any":"s"})", R"({"always":[],"dflt":[],"any":"s"})"),
      // an empty object that differs from absent
      ok<Lists>(R"({"always":[],"marker":{}})", R"({"always":[],"dflt":[],"any":null,"marker":{}})"),
      ok<Lists>(R"({"always":[],"marker":{"x":1}})", R"({"always":[],"dflt":[],"any":null,"marker":{}})"),
      ok<Lists>(R"({"always":[],"extra":{}})", R"({"always":[],"dflt":[],"any":null,"extra":{}})"),
      ok<Lists>(R"({"always":[],"extra":{"z":1,"a":2}})",
                R"({"always":[],"dflt":[],"any":null,"extra":{"a":2,"z":1}})"),
      err<Lists>(R"({"always":[],"extra":[]})", "invalid type: sequence, expected a map at line 1 column 22"),
      err<Lists>(R"({"always":[],"marker":true})",
                 "invalid type: boolean `true`, expected struct Empty at line 1 column 26"),
  });
}

// Each integer width takes only JSON integers in its range. Out-of-range integers, including
// negatives for unsigned types, are invalid values. Any number with a fraction or exponent is an
// invalid type, even 1.0, and 1e2 is shown in the message as 100.0. Columns fall on the last
// digit, so {"v":256} fails at column 8.
TEST(JsonCodec, Integers) {
  // -0 is read as integer zero for unsigned types and written as 0. Both ends are checked:
  // 2147483647 and -2147483648 pass for i32 and one beyond either fails, while i64 and u64 take
  // their full ranges.
  run_all({
      same<Box<std::uint8_t>>(R"({"v":255})"),
      err<Box<std::uint8_t>>(R"({"v":256})", "invalid value: integer `256`, expected u8 at line 1 column 8"),
      err<Box<std::uint8_t>>(R"({"v":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"),
      err<Box<std::uint8_t>>(R"({"v":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 7"),
      err<Box<std::uint8_t>>(R"({"v":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 8"),
      err<Box<std::uint8_t>>(R"({"v":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 8"),
      err<Box<std::uint8_t>>(R"({"v":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 8"),
      err<Box<std::uint8_t>>(R"({"v":"1"})", R"(invalid type: string "1", expected u8 at line 1 column 8)"),
      ok<Box<std::uint8_t>>(R"({"v":-0})", R"({"v":0})"),
      same<Box<std::uint16_t>>(R"({"v":65535})"),
      err<Box<std::uint16_t>>(R"({"v":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 10"),
      same<Box<std::uint32_t>>(R"({"v":4294967295})"),
      err<Box<std::uint32_t>>(R"({"v":4294967296})",
                              "invalid value: integer `4294967296`, expected u32 at line 1 column 15"),
      err<Box<std::uint32_t>>(R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"),
      same<Box<std::uint64_t>>(R"({"v":18446744073709551615})"),
      // exact above 2^53: integers never pass through a double
      same<Box<std::uint64_t>>(R"({"v":9007199254740993})"),
      err<Box<std::uint64_t>>(R"({"v":18446744073709551616})",
                              "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 25"),
      err<Box<std::uint64_t>>(R"({"v":1E3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"),
      same<Box<std::int32_t>>(R"({"v":2147483647})"),
      same<Box<std::int32_t>>(R"({"v":-2147483648})"),
      err<Box<std::int32_t>>(R"({"v":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15"),
      err<Box<std::int32_t>>(R"({"v":-2147483649})",
                             "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"),
      same<Box<std::int64_t>>(R"({"v":9223372036854775807})"),
      same<Box<std::int64_t>>(R"({"v":-9223372036854775808})"),
      same<Box<std::int64_t>>(R"({"v":-9007199254740993})"),
      err<Box<std::int64_t>>(R"({"v":9223372036854775808})",
                             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"),
      err<Box<std::int64_t>>(R"({"v":-9223372036854775809})",
                             "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 25"),
      err<Box<std::int64_t>>(R"({"v":-2.5e-3})",
                             "invalid type: floating point `-0.0025`, expected i64 at line 1 column 12"),
  });
}

// A double takes integer and decimal text alike and is written with a decimal point or exponent.
// So 1 becomes 1.0 and 1.5E+3 becomes 1500.0, while 1e20 stays in exponent form and
// 100000000000000000000 is written as 1e20. The sign of zero survives, so -0 is written as -0.0.
// Digits beyond what a double holds are rounded, so 0.30000000000000004441 comes back as
// 0.30000000000000004.
TEST(JsonCodec, Doubles) {
  // 1e400 is beyond the largest double and fails at its last digit, column 10. 1e-400 underflows
  // to 0.0, keeping the sign when negative. Strings and null are type errors.
  run_all({
      ok<Box<double>>(R"({"v":1})", R"({"v":1.0})"),
      same<Box<double>>(R"({"v":1.0})"),
      same<Box<double>>(R"({"v":0.1})"),
      same<Box<double>>(R"({"v":1e20})"),
      ok<Box<double>>(R"({"v":100000000000000000000})", R"({"v":1e20})"),
      ok<Box<double>>(R"({"v":1E+20})", R"({"v":1e20})"),
      same<Box<double>>(R"({"v":-0.0})"),
      ok<Box<double>>(R"({"v":-0})", R"({"v":-0.0})"),
      same<Box<double>>(R"({"v":5e-324})"),
      same<Box<double>>(R"({"v":1e-7})"),
      ok<Box<double>>(R"({"v":1.5E+3})", R"({"v":1500.0})"),
      same<Box<double>>(R"({"v":123456.789})"),
      same<Box<double>>(R"({"v":-1.7976931348623157e308})"),
      ok<Box<double>>(R"({"v":0.30000000000000004441})", R"({"v":0.30000000000000004})"),
      // too small rounds to zero; too large has no value
      ok<Box<double>>(R"({"v":1e-400})", R"({"v":0.0})"),
      ok<Box<double>>(R"({"v":-0.00001e-400})", R"({"v":-0.0})"),
      err<Box<double>>(R"({"v":1e400})", "number out of range at line 1 column 10"),
      err<Box<double>>(R"({"v":"1.5"})", R"(invalid type: string "1.5", expected f64 at line 1 column 10)"),
      err<Box<double>>(R"({"v":null})", "invalid type: null, expected f64 at line 1 column 9"),
  });
}

TEST(JsonCodec, Strings) {
  run_all({
      ok<Box<std::string>>(R"({"v":"a\"b\\c\/d\b\f\n\r\t"})", R"({"v":"a\"b\\c/d\b\f\n\r\t"})"),
      ok<Box<std::string>>(R"({"v":"\u0041\u00e9\u20AC\ud83d\ude00"})", "{\"v\":\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}"),
      // only control characters are escaped; DEL and non-ASCII stay raw
      ok<Box<std::string>>(R"({"v":"\u0001\u001f\u007f\u0000"})", "{\"v\":\"\\u0001\\u001f\x7f\\u0000\"}"),
      same<Box<std::string>>("{\"v\":\"h\xc3\xa9llo \xe2\x9c\x93 \xf4\x8f\xbf\xbf\"}"),
      same<Box<std::string>>(R"({"v":""})"),
      same<Box<std::string>>(R"({"v":"a string long enough to take the eight-byte scanning path"})"),
      // invalid UTF-8 in the input
      err<Box<std::string>>("{\"v\":\"a\xff\"}", "invalid UTF-8 in string at line 1 column 8"),
      err<Box<std::string>>("{\"v\":\"abcdefghij\xc0\xaf\"}", "invalid UTF-8 in string at line 1 column 17"),
      err<Box<std::string>>("{\"v\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string at line 1 column 7"),
      err<Box<std::string>>("{\"v\":\"\xf4\x90\x80\x80\"}", "invalid UTF-8 in string at line 1 column 7"),
      err<Box<std::string>>("{\"v\":\"\xe2\x82\"}", "invalid UTF-8 in string at line 1 column 7"),
      // lone surrogates
      err<Box<std::string>>(R"({"v":"\ud800"})", "lone surrogate in string at line 1 column 12"),
      err<Box<std::string>>(R"({"v":"\udc00x"})", "lone surrogate in string at line 1 column 12"),
      err<Box<std::string>>(R"({"v":"\ud800\u0041"})", "lone surrogate in string at line 1 column 18"),
      err<Box<std::string>>(R"({"v":"\ud800\n"})", "lone surrogate in string at line 1 column 12"),
      // raw control characters; the position stays on the line that holds the string
      err<Box<std::string>>("{\"v\":\"a\nb\"}", "control character in string at line 1 column 7"),
      err<Box<std::string>>("{\"v\":\"a\tb\"}", "control character in string at line 1 column 7"),
      err<Box<std::string>>(R"({"v":"\x"})", "invalid escape at line 1 column 8"),
      err<Box<std::string>>(R"({"v":"\u12G4"})", "invalid escape at line 1 column 12"),
      err<Box<std::string>>(R"({"v":"\u12)", "EOF while parsing a string at line 1 column 10"),
      err<Box<std::string>>(R"({"v":"ab)", "EOF while parsing a string at line 1 column 8"),
      // keys with escapes match the field they spell
      ok<Box<std::string>>(R"({"\u0076":"x"})", R"({"v":"x"})"),
  });
}

// Only strict JSON is taken: no trailing text, trailing commas, comments, leading zeros, bare
// dots, plus signs, NaN, unquoted or single-quoted keys, or wrongly cased literals.
// Whitespace-only and empty input are end-of-input errors, and empty input reports column 0
// because no byte was read.
TEST(JsonCodec, Syntax) {
  // Columns mark where the parser stopped. In {"v":1} x the x is column 9, and in {"v":tru} the
  // literal is known to be broken only at the brace, column 9, while True fails at its first
  // letter, column 6. Unknown keys are skipped by parsing their value, so a trailing comma or bad
  // UTF-8 inside them fails in the same way.
  run_all({
      err<Box<std::uint8_t>>(R"({"v":1} x)", "trailing characters at line 1 column 9"),
      err<Box<std::uint8_t>>(R"({"v":1}{})", "trailing characters at line 1 column 8"),
      err<Box<std::uint8_t>>(R"({"v":1,})", "trailing comma at line 1 column 8"),
      err<Box<std::vector<std::uint8_t>>>(R"({"v":[1,]})", "trailing comma at line 1 column 9"),
      err<Box<std::uint8_t>>(R"({"v":1 /* c */})", "expected `,` or `}` at line 1 column 8"),
      err<Box<std::uint8_t>>("// c\n{\"v\":1}", "expected value at line 1 column 1"),
      err<Box<std::vector<std::uint8_t>>>(R"({"v":[1 2]})", "expected `,` or `]` at line 1 column 9"),
      err<Box<std::uint8_t>>(R"({"v":01})", "invalid number at line 1 column 7"),
      err<Box<double>>(R"({"v":1.})", "invalid number at line 1 column 8"),
      err<Box<double>>(R"({"v":.5})", "expected value at line 1 column 6"),
      err<Box<double>>(R"({"v":+1})", "expected value at line 1 column 6"),
      err<Box<double>>(R"({"v":1e})", "invalid number at line 1 column 8"),
      err<Box<double>>(R"({"v":NaN})", "expected value at line 1 column 6"),
      err<Box<double>>(R"({"v":-})", "invalid number at line 1 column 7"),
      err<Box<bool>>(R"({"v":tru})", "expected value at line 1 column 9"),
      err<Box<bool>>(R"({"v":True})", "expected value at line 1 column 6"),
      err<Box<std::uint8_t>>("", "EOF while parsing a value at line 1 column 0"),
      err<Box<std::uint8_t>>("  \n ", "EOF while parsing a value at line 2 column 1"),
      err<Box<std::uint8_t>>(R"({"v":)", "EOF while parsing a value at line 1 column 5"),
      err<Box<std::uint8_t>>(R"({"v":1)", "EOF while parsing an object at line 1 column 6"),
      err<Box<std::vector<std::uint8_t>>>(R"({"v":[1)", "EOF while parsing a list at line 1 column 7"),
      err<Box<std::uint8_t>>(R"({"v" 1})", "expected `:` at line 1 column 6"),
      err<Box<std::uint8_t>>("{v:1}", "key must be a string at line 1 column 2"),
      err<Box<std::uint8_t>>("{'v':1}", "key must be a string at line 1 column 2"),
      // an unknown key's value is checked as strictly as any other
      err<Box<std::uint8_t>>(R"({"x":[1,],"v":1})", "trailing comma at line 1 column 9"),
      err<Box<std::uint8_t>>("{\"x\":\"\xff\",\"v\":1}", "invalid UTF-8 in string at line 1 column 7"),
  });
}

// Enumerations are read case-sensitively from their lowercase word, or from a one-key object whose
// value is null. The list of expected words changes form with the count: one word alone, two
// joined by or, and three or more as one of.
TEST(JsonCodec, Enumerations) {
  // In text mode, an object value other than null is refused as expected unit at the byte where it
  // starts: {"v":{"closed":{ puts that brace at column 16. An empty object or a two-key object is
  // refused for not having a single key, and numbers and null are refused outright.
  run_all({
      same<Box<PrState>>(R"({"v":"merged"})"),
      err<Box<PrState>>(R"({"v":"Open"})",
                        "unknown variant `Open`, expected one of `open`, `closed`, `merged` at line 1 column 11"),
      err<Box<Action>>(R"({"v":"x"})", "unknown variant `x`, expected `close` or `reopen` at line 1 column 8"),
      err<Box<Only>>(R"({"v":"x"})", "unknown variant `x`, expected `node` at line 1 column 8"),
      // the one-key object form
      ok<Box<PrState>>(R"({"v":{"closed":null}})", R"({"v":"closed"})"),
      ok<Box<PrState>>(R"({"v": { "closed" : null } })", R"({"v":"closed"})"),
      err<Box<PrState>>(R"({"v":{"closed":{}}})", "invalid type: map, expected unit at line 1 column 16"),
      err<Box<PrState>>(R"({"v":{}})", "invalid value: map, expected map with a single key at line 1 column 7"),
      err<Box<PrState>>(R"({"v":{"open":null,"closed":null}})",
                        "invalid value: map, expected map with a single key at line 1 column 27"),
      err<Box<PrState>>(R"({"v":{"nope":null}})",
                        "unknown variant `nope`, expected one of `open`, `closed`, `merged` at line 1 column 12"),
      // never from a number
      err<Box<PrState>>(R"({"v":1})", "invalid type: integer `1`, expected enum PrState at line 1 column 6"),
      err<Box<PrState>>(R"({"v":null})", "invalid type: null, expected enum PrState at line 1 column 9"),
  });
}

// Body is tagged by a type key holding text, steps or none. Writing puts the tag first and fills
// steps' state with open when it was absent. Duplicates are caught before or after the tag alike,
// at the closing quote of the second key.
TEST(JsonCodec, InternallyTaggedUnions) {
  // In the array form the first element is the tag and the rest are the variant's fields. So
  // ["steps"] fails with length 0 against the three fields of Steps, and ["text","a","b"] fails
  // with length 2 against one field. Task is tagged by kind instead of type.
  run_all({
      same<Body>(R"({"type":"text","text":"hi"})"),
      same<Body>(R"({"type":"steps","steps":["a"],"explanation":"e","state":"merged"})"),
      // the tag anywhere among the keys
      ok<Body>(R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"),
      ok<Body>(R"({"x":1,"steps":["a"],"explanation":"e","type":"steps"})",
               R"({"type":"steps","steps":["a"],"explanation":"e","state":"open"})"),
      ok<Body>(R"({"steps":[],"type":"steps","explanation":"e"})",
               R"({"type":"steps","steps":[],"explanation":"e","state":"open"})"),
      // a unit variant is just the tag
      same<Body>(R"({"type":"none"})"),
      ok<Body>(R"({"junk":[1],"type":"none","more":{}})", R"({"type":"none"})"),
      err<Body>(R"({"text":"hi"})", "missing field `type` at line 1 column 13"),
      err<Body>("{}", "missing field `type` at line 1 column 2"),
      err<Body>(R"({"type":"tool"})", "unknown variant `tool`, expected one of `text`, `steps`, `none` at line 1 column 14"),
      err<Body>(R"({"type":"Text","text":"a"})",
                "unknown variant `Text`, expected one of `text`, `steps`, `none` at line 1 column 14"),
      err<Body>(R"({"type":"text","type":"text","text":""})", "duplicate field `type` at line 1 column 21"),
      err<Body>(R"({"text":"a","text":"b","type":"text"})", "duplicate field `text` at line 1 column 18"),
      err<Body>(R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 32"),
      err<Body>(R"({"type":"text"})", "missing field `text` at line 1 column 15"),
      err<Body>(R"({"text":5,"type":"text"})", "invalid type: integer `5`, expected a string at line 1 column 9"),
      // reading text, a tag is a word, not a position
      err<Body>(R"({"type":0,"text":"a"})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"),
      err<Body>(R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"),
      ok<Body>(R"({"type":{"text":null},"text":"a"})", R"({"type":"text","text":"a"})"),
      err<Body>(R"("text")", R"(invalid type: string "text", expected internally tagged enum Body at line 1 column 6)"),
      // the variant's content is read as set-aside content: {"word": {}} and "string or map"
      ok<Body>(R"({"type":"steps","steps":[],"state":{"merged":{}}})",
               R"({"type":"steps","steps":[],"state":"merged"})"),
      err<Body>(R"({"type":"steps","steps":[],"state":1})",
                "invalid type: integer `1`, expected string or map at line 1 column 36"),
      // the array form: the tag, then the variant's fields
      ok<Body>(R"(["text","hi"])", R"({"type":"text","text":"hi"})"),
      ok<Body>(R"(["none"])", R"({"type":"none"})"),
      ok<Body>(R"(["steps",["a"]])", R"({"type":"steps","steps":["a"],"state":"open"})"),
      err<Body>(R"(["steps"])", "invalid length 0, expected struct variant Body::Steps with 3 elements at line 1 column 9"),
      err<Body>(R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 16"),
      err<Body>("[]", "invalid length 0, expected internally tagged enum Body at line 1 column 2"),
      ok<ForkSource>(R"(["node","n1"])", R"({"type":"node","nodeId":"n1"})"),
      err<ForkSource>(R"(["node"])", "invalid length 0, expected struct variant ForkSource::Node with 1 element at line 1 column 8"),
      err<Task>(R"(["background_task"])",
                "invalid length 0, expected struct variant Task::BackgroundTask with 2 elements at line 1 column 19"),
      ok<Task>(R"(["subagent","t"])", R"({"kind":"subagent","taskId":"t"})"),
      // keys another variant has are skipped and gone when written again
      ok<Task>(R"({"taskId":"t","childThreadId":"c","kind":"background_task","description":null})",
               R"({"kind":"background_task","taskId":"t"})"),
      err<Task>(R"({"kind":"Subagent","taskId":"t"})",
                "unknown variant `Subagent`, expected `subagent` or `background_task` at line 1 column 18"),
  });
}

// Event keeps its tag in type and its data in payload. created needs a payload; closed accepts an
// empty payload and pinged a null one, and both write only the tag. A payload that comes before
// the tag is held until the tag is read, yet its error keeps its own position: the id 5 is
// reported at column 18 in the reordered row, not at the end of the object.
TEST(JsonCodec, AdjacentlyTaggedUnions) {
  run_all({
      same<Event>(R"({"type":"created","payload":{"id":"a"}})"),
      ok<Event>(R"({"payload":{"id":"a"},"x":1,"type":"created"})", R"({"type":"created","payload":{"id":"a"}})"),
      same<Event>(R"({"type":"closed"})"),
      ok<Event>(R"({"type":"closed","payload":{}})", R"({"type":"closed"})"),
      ok<Event>(R"({"type":"pinged","payload":null})", R"({"type":"pinged"})"),
      same<Event>(R"({"type":"pinged"})"),
      err<Event>(R"({"type":"created"})", "missing field `payload` at line 1 column 18"),
      err<Event>(R"({"payload":{"id":"a"}})", "missing field `type` at line 1 column 22"),
      err<Event>("{}", "missing field `type` at line 1 column 2"),
      err<Event>(R"({"type":"deleted","payload":{}})",
                 "unknown variant `deleted`, expected one of `created`, `closed`, `pinged` at line 1 column 17"),
      err<Event>(R"({"type":"created","payload":{"id":"a"},"payload":{"id":"b"}})",
                 "duplicate field `payload` at line 1 column 48"),
      err<Event>(R"({"type":"created","type":"closed"})", "duplicate field `type` at line 1 column 24"),
      err<Event>(R"({"type":"created","payload":{"id":5}})",
                 "invalid type: integer `5`, expected a string at line 1 column 35"),
      // content before the tag: read once the tag is known, errors at its own position
      err<Event>(R"({"payload":{"id":5},"type":"created"})",
                 "invalid type: integer `5`, expected a string at line 1 column 18"),
      err<Event>("[]", "invalid type: sequence, expected adjacently tagged enum Event at line 1 column 1"),
  });
}

// Item holds id, ordinal, Body inline and title, and writes the union's keys between ordinal and
// title. Its own required keys are checked before the union's, so in {"ordinal":1,"text":"t"} the
// missing id is reported, not the missing type. Because inline content is set aside, the tag
// follows tree rules and may be an index: "type":1 picks steps, while "type":3 is out of range for
// three variants.
TEST(JsonCodec, FlattenedParts) {
  // Envelope shows two levels of missing id. In {"type":"created","payload":{}} the envelope's own
  // id is reported at the outer closing brace, column 31. Once the envelope has its id, the
  // payload's missing id is reported at the payload's closing brace, column 39. Item and Wrapped
  // refuse the array form as a sequence.
  run_all({
      // a union inline: its tag beside the record's own keys
      same<Item>(R"({"id":"i","ordinal":1,"type":"text","text":"t","title":null})"),
      ok<Item>(R"({"type":"text","title":"T","text":"t","ordinal":2,"id":"i"})",
               R"({"id":"i","ordinal":2,"type":"text","text":"t","title":"T"})"),
      ok<Item>(R"({"id":"i","x":1,"ordinal":1,"type":"none","text":"dropped"})",
               R"({"id":"i","ordinal":1,"type":"none","title":null})"),
      // the record's own required keys are checked before the union
      err<Item>(R"({"ordinal":1,"text":"t"})", "missing field `id` at line 1 column 24"),
      err<Item>(R"({"id":"i","ordinal":1})", "missing field `type` at line 1 column 22"),
      err<Item>(R"({"id":"i","ordinal":1,"type":"text"})", "missing field `text` at line 1 column 36"),
      err<Item>(R"({"id":"i","ordinal":1,"type":"none","type":"none"})", "duplicate field `type` at line 1 column 42"),
      err<Item>(R"({"id":"i","id":"j","ordinal":1,"type":"none"})", "duplicate field `id` at line 1 column 14"),
      // set-aside content follows the value-tree rules: the tag's position, {"word": {}}
      ok<Item>(R"({"id":"i","ordinal":1,"type":1,"steps":["s"]})",
               R"({"id":"i","ordinal":1,"type":"steps","steps":["s"],"state":"open","title":null})"),
      ok<Item>(R"({"id":"i","ordinal":1,"type":{"none":{}}})", R"({"id":"i","ordinal":1,"type":"none","title":null})"),
      err<Item>(R"({"id":"i","ordinal":1,"type":3})",
                "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 30"),
      err<Item>(R"({"id":"i","ordinal":1,"type":"steps","steps":[],"state":"gone"})",
                "unknown variant `gone`, expected one of `open`, `closed`, `merged` at line 1 column 62"),
      err<Item>(R"(["i",1])", "invalid type: sequence, expected struct Item at line 1 column 1"),
      // a record inline
      ok<Wrapped>(R"({"level":3,"runId":"r","id":"x"})", R"({"id":"x","runId":"r","level":3})"),
      ok<Wrapped>(R"({"id":"x","level":3})", R"({"id":"x","runId":null,"level":3})"),
      err<Wrapped>(R"({"level":3})", "missing field `id` at line 1 column 11"),
      err<Wrapped>(R"({"id":"a","id":"b","level":1})", "duplicate field `id` at line 1 column 14"),
      err<Wrapped>(R"(["x",null,3])", "invalid type: sequence, expected struct Wrapped at line 1 column 1"),
      // an adjacently tagged union inline
      same<Envelope>(R"({"id":"e","type":"created","payload":{"id":"a"}})"),
      ok<Envelope>(R"({"payload":{"id":"a"},"id":"e","type":"created"})",
                   R"({"id":"e","type":"created","payload":{"id":"a"}})"),
      ok<Envelope>(R"({"id":"e","type":0,"payload":{"id":"a"}})", R"({"id":"e","type":"created","payload":{"id":"a"}})"),
      ok<Envelope>(R"({"id":"e","type":{"closed":{}}})", R"({"id":"e","type":"closed"})"),
      err<Envelope>(R"({"id":"e"})", "missing field `type` at line 1 column 10"),
      err<Envelope>(R"({"id":"e","payload":{}})", "missing field `type` at line 1 column 23"),
      err<Envelope>(R"({"id":"e","type":"created"})", "missing field `payload` at line 1 column 27"),
      err<Envelope>(R"({"type":"created","payload":{}})", "missing field `id` at line 1 column 31"),
      err<Envelope>(R"({"id":"e","type":"created","payload":{}})", "missing field `id` at line 1 column 39"),
      // a record inline holding a union inline
      ok<Outer>(R"({"extra":9,"text":"t","type":"text","ordinal":1,"id":"i"})",
                R"({"id":"i","ordinal":1,"type":"text","text":"t","title":null,"extra":9})"),
      err<Outer>(R"({"extra":9,"ordinal":1,"id":"i"})", "missing field `type` at line 1 column 32"),
      err<Outer>(R"({"type":"none","ordinal":1,"id":"i"})", "missing field `extra` at line 1 column 36"),
  });
}

// Untagged variants choose an alternative by the JSON type read. So -5, being an integer, goes to
// u64, which refuses it, and it is never tried as a double. Maps write their keys in order and
// keep the last of repeated keys. Generic values keep integers exact and 1.0 as a float, and sort
// keys at every depth.
TEST(JsonCodec, ContainersAndUntaggedValues) {
  using Untagged = Box<std::variant<std::string, bool>>;
  using Numeric = Box<std::variant<std::uint64_t, double>>;
  using Map = Box<std::map<std::string, std::uint32_t>>;
  using Any = Box<boost::json::value>;
  // The Millis rows use the hand-made codec above. "15" fails the length check and "1x5ms" the
  // digit check, both reported at the string's closing quote (columns 9 and 12), where the codec's
  // read stopped. Inside a variant, the codec's label joins the alternatives' labels as a duration
  // or u64.
  run_all({
      same<Untagged>(R"({"v":"s"})"),
      same<Untagged>(R"({"v":true})"),
      err<Untagged>(R"({"v":5})", "invalid type: integer `5`, expected a string or a boolean at line 1 column 6"),
      // decided only by the JSON type read
      same<Numeric>(R"({"v":5})"),
      same<Numeric>(R"({"v":5.0})"),
      err<Numeric>(R"({"v":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 7"),
      // maps: keys are data; written in key order; a repeated key: the last wins
      ok<Map>(R"({"v":{"b":1,"a":2}})", R"({"v":{"a":2,"b":1}})"),
      ok<Map>(R"({"v":{"a":1,"a":2}})", R"({"v":{"a":2}})"),
      ok<Map>(R"({"v":{"\u00e9\"":1,"":2}})", "{\"v\":{\"\":2,\"\xc3\xa9\\\"\":1}}"),
      err<Map>(R"({"v":{"a":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 12"),
      err<Map>(R"({"v":[]})", "invalid type: sequence, expected a map at line 1 column 6"),
      // generic values: written with sorted keys, a repeated key inside: the last wins
      ok<Any>(R"({"v":{"b":[1,2.5,"x",null,false,-3],"a":{"d":1,"c":2}}})",
              R"({"v":{"a":{"c":2,"d":1},"b":[1,2.5,"x",null,false,-3]}})"),
      ok<Any>(R"({"v":{"a":1,"b":2,"a":3}})", R"({"v":{"a":3,"b":2}})"),
      same<Any>(R"({"v":[18446744073709551615,-9223372036854775808,1.0,1e-7]})"),
      same<Any>(R"({"v":null})"),
      err<Any>(R"({"v":[1e400]})", "number out of range at line 1 column 11"),
      err<Box<std::vector<std::string>>>(R"({"v":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 11"),
      err<Box<std::vector<std::string>>>(R"({"v":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 8)"),
      same<Box<std::vector<bool>>>(R"({"v":[true,false]})"),
      ok<Box<std::optional<std::uint8_t>>>(R"({"v":null})", R"({"v":null})"),
      same<Box<std::optional<std::uint8_t>>>(R"({"v":7})"),
      // a hand-made codec: its own failures carry the position where it stopped
      same<Box<Millis>>(R"({"v":"1500ms"})"),
      err<Box<Millis>>(R"({"v":"15"})", "premature end of input at line 1 column 9"),
      err<Box<Millis>>(R"({"v":"1x5ms"})", "input contains invalid characters at line 1 column 12"),
      err<Box<Millis>>(R"({"v":15})", "invalid type: integer `15`, expected a duration at line 1 column 7"),
      same<Box<std::variant<Millis, std::uint64_t>>>(R"({"v":"2ms"})"),
      same<Box<std::variant<Millis, std::uint64_t>>>(R"({"v":2})"),
      err<Box<std::variant<Millis, std::uint64_t>>>(R"({"v":null})",
                                                    "invalid type: null, expected a duration or u64 at line 1 column 9"),
  });
}

// Reading from a tree gives the same message texts without positions. Tree mode is looser in two
// ways shown here. An enumeration's object form may hold {} as well as null. A tag may be the
// variant's index, checked against the variant count, though a float tag is still refused.
TEST(JsonCodec, ValueTreeMode) {
  run_all({
      tree_ok<MergeInput>(R"({"number":1,"repoPath":"p"})", R"({"repoPath":"p","number":1,"title":null})"),
      // no position, same texts
      tree_err<MergeInput>(R"({"number":1})", "missing field `repoPath`"),
      tree_err<Box<std::uint8_t>>(R"({"v":300})", "invalid value: integer `300`, expected u8"),
      tree_err<Box<std::uint8_t>>(R"({"v":1.0})", "invalid type: floating point `1.0`, expected u8"),
      tree_err<MergeInput>("[1]", "invalid type: integer `1`, expected a string"),
      tree_ok<MergeInput>(R"(["p",1,null])", R"({"repoPath":"p","number":1,"title":null})"),
      // enumerations: "string or map", and {"word": {}}
      tree_err<Box<PrState>>(R"({"v":1})", "invalid type: integer `1`, expected string or map"),
      tree_err<Box<PrState>>(R"({"v":[]})", "invalid type: sequence, expected string or map"),
      tree_ok<Box<PrState>>(R"({"v":{"closed":{}}})", R"({"v":"closed"})"),
      tree_ok<Box<PrState>>(R"({"v":{"closed":null}})", R"({"v":"closed"})"),
      tree_err<Box<PrState>>(R"({"v":"Open"})", "unknown variant `Open`, expected one of `open`, `closed`, `merged`"),
      // a tag may be the variant's position
      tree_ok<Body>(R"({"type":1,"steps":[]})", R"({"type":"steps","steps":[],"state":"open"})"),
      tree_ok<Body>(R"({"text":"a","type":0})", R"({"type":"text","text":"a"})"),
      tree_err<Body>(R"({"type":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"),
      tree_err<Body>(R"({"type":-1})", "invalid value: integer `-1`, expected variant index 0 <= i < 3"),
      tree_err<Body>(R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"),
      tree_err<ForkSource>(R"({"type":1,"nodeId":"n"})", "invalid value: integer `1`, expected variant index 0 <= i < 1"),
      tree_ok<Event>(R"({"type":2})", R"({"type":"pinged"})"),
      // strings from a tree are written back as any string
      tree_ok<Box<std::string>>(R"({"v":"a\u0000\u00e9"})", "{\"v\":\"a\\u0000\xc3\xa9\"}"),
  });
}

// The sorted writer orders keys by byte value after to_value, so declaration order is lost and
// inline union keys mix with the record's own; type ends up last in Item. The generic parser keeps
// the last of duplicate keys and checks syntax as strictly as the typed reader.
TEST(JsonCodec, SortedWriterAndGenericParse) {
  run_all({
      {&sorted_round<MergeInput>, R"({"repoPath":"p","number":1,"labels":["b","a"]})",
       R"({"labels":["b","a"],"number":1,"repoPath":"p","title":null})"},
      {&sorted_round<Item>, R"({"id":"i","ordinal":1,"type":"text","text":"t"})",
       R"({"id":"i","ordinal":1,"text":"t","title":null,"type":"text"})"},
      // byte-wise order: upper case before lower case, shorter prefix first, UTF-8 by bytes
      {&parse_round, "{\"b\":1,\"B\":2,\"a\":{\"\xc3\xa9\":1,\"z\":2,\"aa\":3,\"a\":4}}",
       "{\"B\":2,\"a\":{\"a\":4,\"aa\":3,\"z\":2,\"\xc3\xa9\":1},\"b\":1}"},
      {&parse_round, R"([{"b":null,"a":[{"d":1,"c":2}]}])", R"([{"a":[{"c":2,"d":1}],"b":null}])"},
      {&parse_round, R"({"a":1,"a":2})", R"({"a":2})"},
      {&parse_round, R"(  "x"  )", R"("x")"},
      {&parse_round, R"({"a":1}])", "error: trailing characters at line 1 column 8"},
      {&parse_round, R"({"a":[1,2,]})", "error: trailing comma at line 1 column 11"},
      {&parse_round, R"({"a":"\ud800"})", "error: lone surrogate in string at line 1 column 12"},
  });
}

// Depth counts every object and array. With the enclosing object at depth 1, 127 arrays reach 128
// and pass, while 128 arrays reach 129 and fail at the 128th bracket. {"v": is five bytes long, so
// that bracket is column 133.
TEST(JsonCodec, DepthLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels are allowed, 129 are not, counting the enclosing object
  EXPECT_TRUE(json::read<Box<boost::json::value>>("{\"v\":" + nested(127) + "}"));
  auto deep = json::read<Box<boost::json::value>>("{\"v\":" + nested(128) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 133");
  // skipped values count too
  auto skipped = json::read<Box<std::uint8_t>>("{\"x\":" + nested(128) + ",\"v\":1}");
  ASSERT_FALSE(skipped);
  // {"x": is also five bytes, so the same column 133 marks the bracket that goes too deep, even
  // though x is an unknown key.
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded at line 1 column 133");
  // and records nested in records
  std::string records;
  // Each {"kids":[ is nine bytes and opens two levels, an object and an array. Sixty-four of them
  // reach depth 128. The brace of the 65th starts at column 577 (64 × 9 + 1) and opens the level
  // that fails.
  for (int i = 0; i < 65; ++i) records += "{\"kids\":[";
  for (int i = 0; i < 65; ++i) records += "]}";
  auto nest = json::read<Nest>(records);
  ASSERT_FALSE(nest);
  EXPECT_EQ(nest.error().message, "recursion limit exceeded at line 1 column 577");
  // The generic parser has no enclosing object, so 128 bare arrays pass and 129 fail; 100000
  // unclosed brackets must fail as well.
  EXPECT_TRUE(json::parse(nested(128)));
  EXPECT_FALSE(json::parse(nested(129)));
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
}

// Values built in code can hold what no parse produces; infinities and NaN are written as null.
TEST(JsonCodec, WritingValuesTheReaderNeverMakes) {
  // floats that are not finite have no JSON form
  EXPECT_EQ(json::write(Box<double>{std::numeric_limits<double>::infinity()}), R"({"v":null})");
  EXPECT_EQ(json::write(Box<double>{-std::numeric_limits<double>::infinity()}), R"({"v":null})");
  EXPECT_EQ(json::write(Box<double>{std::nan("")}), R"({"v":null})");
  // bytes from the system that are not UTF-8: each broken sequence becomes one U+FFFD
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(json::write(Box<std::string>{"a\xff" "b"}), "{\"v\":\"a" + r + "b\"}");
  EXPECT_EQ(json::write(Box<std::string>{"x\xe2\x82"}), "{\"v\":\"x" + r + "\"}");
  EXPECT_EQ(json::write(Box<std::string>{"\xe2\x82z"}), "{\"v\":\"" + r + "z\"}");
  EXPECT_EQ(json::write(Box<std::string>{"\xc0\xaf"}), "{\"v\":\"" + r + r + "\"}");
  EXPECT_EQ(json::write(Box<std::string>{"\xed\xa0\x80"}), "{\"v\":\"" + r + r + r + "\"}");
  EXPECT_EQ(json::write(Box<std::string>{"0123456789\xf0\x9f\x98\x80\x80" "abcdefgh"}),
            "{\"v\":\"0123456789\xf0\x9f\x98\x80" + r + "abcdefgh\"}");
  // the replaced text reads back
  const auto back = json::read<Box<std::string>>(json::write(Box<std::string>{"p\xfe\xff/q"}));
  // The writer's output is valid UTF-8, so it reads back: the two bad bytes return as two
  // replacements and the slash as itself.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->v, "p" + r + r + "/q");
  // generic values written by the sorted writer: escapes and numbers as for typed values
  boost::json::object o;
  o["z"] = 1.0;
  o["a"] = "line\nbreak";
  o["m"] = static_cast<std::uint64_t>(18446744073709551615ULL);
  EXPECT_EQ(json::write_sorted(o), R"({"a":"line\nbreak","m":18446744073709551615,"z":1.0})");
  // an enumeration value outside its words
  EXPECT_EQ(json::write(Box<PrState>{static_cast<PrState>(7)}), R"({"v":null})");
}

// read yields either a value or an error. These checks require the error to be what comes back,
// even when earlier elements were read successfully.
TEST(JsonCodec, NoPartialRecordSurvives) {
  // a failure deep inside leaves nothing behind: the result is the error alone
  auto r = json::read<std::vector<MergeInput>>(R"([{"repoPath":"a","number":1},{"repoPath":"b","number":-1}])");
  // The second record's -1 ends at column 56. The first record had already been read, yet the
  // result holds only the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u64 at line 1 column 56");
  // Tree mode behaves the same way, and its message for the missing text field carries no
  // position.
  auto v = json::read_value<Item>(boost::json::parse(R"({"id":"i","ordinal":1,"type":"text"})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "missing field `text`");
}

}  // namespace

}  // namespace model_json_codec_test
