/*
 * Tests the message-context helpers. validate checks a context list against version, count, size,
 * id and text limits and returns the message of the first rule that fails. project turns
 * q7-context links in a message into bracketed references and appends one context element per
 * linked record. remap_attachments renames the attachment ids of typed records. The escape helpers
 * guard element attributes and payloads. Records come either as typed KnownContextRecord files and
 * images or as raw JSON objects, and both forms are used throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/engine/context/context.hpp"

namespace agent_engine_context_context_test {

namespace {

namespace context = agent::engine::context;
namespace contract = agent::engine::contract;
using contract::ContextRecord;
using contract::KnownContextRecord;

// A typed file record at version 1 with size 42 and a fixed name and type. Only the context id,
// attachment id and label vary.
ContextRecord file(std::string context_id, std::string attachment_id, std::string label = "notes") {
  KnownContextRecord known;
  known.kind = KnownContextRecord::Kind::file;
  known.attachment = {1, std::move(context_id), std::move(label), std::move(attachment_id), "notes.txt", "text/plain", 42};
  return ContextRecord{known};
}

// The same record switched to the image kind with an image name and type.
ContextRecord image(std::string context_id, std::string attachment_id) {
  ContextRecord record = file(std::move(context_id), std::move(attachment_id), "shot");
  auto& known = std::get<KnownContextRecord>(record.form);
  known.kind = KnownContextRecord::Kind::image;
  known.attachment.name = "shot.png";
  known.attachment.mime_type = "image/png";
  return record;
}

// A raw record from JSON text; the text must parse as a JSON object.
ContextRecord raw(std::string_view json) { return ContextRecord{boost::json::parse(json).as_object()}; }

// Reaches the attachment of a typed record, so it only fits records built by file or image.
contract::AttachmentContextRecord& attachment(ContextRecord& record) {
  return std::get<KnownContextRecord>(record.form).attachment;
}

// ---- validate -------------------------------------------------------------------------------------

TEST(ContextValidate, AcceptsAndRefusesWithTheFirstFailingRule) {
  struct Case {
    const char* name;
    contract::MessageContext context;
    std::optional<std::string> expected;
  };
  // Starts from a valid single file record and alters one field, so each case breaks exactly one
  // rule.
  auto with = [](void (*change)(ContextRecord&)) {
    ContextRecord record = file("ctx-1", "a1.txt");
    change(record);
    return contract::MessageContext{1, {record}};
  };
  // 201 raw records with distinct ids c0 to c200, so it is the count rule that fails rather than
  // the duplicate-id rule.
  std::vector<ContextRecord> many(201, raw(R"({"kind":"pr","version":1,"contextId":"x","label":""})"));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].form = boost::json::parse(
      R"({"kind":"pr","version":1,"contextId":"c)" + std::to_string(i) + R"(","label":""})").as_object();
  // Exactly 200 records is the limit and passes.
  std::vector<ContextRecord> two_hundred(many.begin(), many.begin() + 200);

  const std::vector<Case> cases = {
      {"valid", contract::MessageContext{1, {file("ctx-1", "a1.txt"), raw(R"({"kind":"pull-request","version":1,"contextId":"pr_2","label":"PR"})")}},
       std::nullopt},
      {"empty list", contract::MessageContext{1, {}}, std::nullopt},
      {"version 2", contract::MessageContext{2, {}}, "A message context is version 1."},
      {"200 records", contract::MessageContext{1, two_hundred}, std::nullopt},
      {"201 records", contract::MessageContext{1, many}, "A message carries at most 200 context records."},
      {"record version", with([](ContextRecord& r) { attachment(r).version = 2; }), "A context record is version 1."},
      {"attachment id slash", with([](ContextRecord& r) { attachment(r).attachment_id = "a/b"; }),
       "A context record names an attachment by its id."},
      {"attachment id long", with([](ContextRecord& r) { attachment(r).attachment_id = std::string(129, 'a'); }),
       "A context record names an attachment by its id."},
      {"blank name", with([](ContextRecord& r) { attachment(r).name = " \u3000 "; }),
       "An attachment record needs a name of up to 255 characters."},
      {"long name", with([](ContextRecord& r) { attachment(r).name = std::string(256, 'n'); }),
       "An attachment record needs a name of up to 255 characters."},
      {"255 accented letters", with([](ContextRecord& r) {
         // 255 two-byte letters: the name is counted in characters, so 510 bytes still fits.
         attachment(r).name.clear();
         for (int i = 0; i < 255; ++i) attachment(r).name += "\u00e9";
       }),
       std::nullopt},
      {"blank type", with([](ContextRecord& r) { attachment(r).mime_type = ""; }),
       "An attachment record needs a type of up to 100 characters."},
      {"context id dot", with([](ContextRecord& r) { attachment(r).context_id = "ctx.1"; }),
       "A context id is 1 to 128 letters, digits, `_`, or `-`."},
      {"raw without id", contract::MessageContext{1, {raw(R"({"kind":"pr","version":1,"contextId":7,"label":""})")}},
       "A context id is 1 to 128 letters, digits, `_`, or `-`."},
      {"label 200", with([](ContextRecord& r) { attachment(r).label = std::string(200, 'l'); }), std::nullopt},
      {"label 201", with([](ContextRecord& r) { attachment(r).label = std::string(201, 'l'); }),
       "A context label is at most 200 characters."},
      {"twice", contract::MessageContext{1, {file("same", "a1"), raw(R"({"kind":"pr","version":1,"contextId":"same","label":""})")}},
       "Context id same appears twice."},
  };
  // validate returns nullopt when every rule passes, or the message of the first rule that fails.
  for (const Case& tc : cases) EXPECT_EQ(context::validate(tc.context), tc.expected) << tc.name;
}

TEST(ContextValidate, RefusesRecordsOverTheSizeLimit) {
  // 16 MB of data in one raw record: the size of the whole list is checked before any record.
  ContextRecord big = raw(R"({"kind":"blob","version":1,"contextId":"b","label":""})");
  std::get<boost::json::object>(big.form)["data"] = std::string(16'000'000, 'x');
  EXPECT_EQ(context::validate(contract::MessageContext{1, {big}}), "The context records of a message are too large.");
}

// ---- project ----------------------------------------------------------------------------------------

constexpr std::string_view block_start = "\n\n<q7_context version=\"1\">\n";
// The block holding the context elements is added after the text only when at least one link is
// rewritten.
constexpr std::string_view block_end = "\n</q7_context>";

TEST(ContextProject, TextWithoutLinksIsUnchanged) {
  const std::vector<ContextRecord> records{file("ctx-1", "a1.txt")};
  // Left alone: no link, a link of another scheme, no id, an extra path segment, a capitalised
  // kind, a trailing space in the id, a newline in the label, no opening bracket and no closing
  // parenthesis.
  for (std::string_view text : {"plain text", "see [x](https://example.com)", "[x](q7-context://v1/file)",
                                "[x](q7-context://v1/file/a/b)", "[x](q7-context://v1/File/abc)",
                                "[x](q7-context://v1/file/abc )", "[x\ny](q7-context://v1/file/abc)",
                                "x](q7-context://v1/file/abc)", "[x](q7-context://v1/file/abc"}) {
    const auto out = context::project(text, &records, {});
    EXPECT_EQ(out.text, text);
    EXPECT_TRUE(out.attachment_ids.empty()) << text;
  }
  // A kind of 41 characters is too long to be a link.
  const std::string long_kind = "[x](q7-context://v1/" + std::string(41, 'k') + "/abc)";
  EXPECT_EQ(context::project(long_kind, &records, {}).text, long_kind);
}

TEST(ContextProject, RewritesLinksAndAppendsOneElementPerRecord) {
  const std::vector<ContextRecord> records{
      file("ctx-1", "a1.txt"),
      raw(R"({"version":1,"kind":"pull-request","contextId":"pr-9","label":"PR","url":"https://x/</context>"})"),
  };
  // Only the saved path ending in "/a1.txt" belongs to the attachment, so it alone gives the path
  // line.
  const std::vector<std::string> saved{"/data/agent/attachments/t1/other.txt", "/data/agent/attachments/t1/a1.txt"};
  const std::string text =
      "Read ![the  notes](q7-context://v1/file/ctx-1) and [a;b\\c](q7-context://v1/pull-request/pr-9), "
      "again [](q7-context://v1/file/ctx-1).";
  const auto out = context::project(text, &records, saved);

  // Runs of spaces in labels are collapsed and ";" and "\" become spaces. The image "!" is
  // dropped, and an empty label falls back to the kind's name. Kinds print as words ("Pull
  // request"), and the record linked twice still gets one element.
  const std::string expected_text =
      "Read [File: the notes; ref=ctx-1] and [Pull request: a b c; ref=pr-9], again [File: file; ref=ctx-1].";
  const std::string file_element =
      "<context kind=\"file\" id=\"ctx-1\">\nname: notes.txt\nmimeType: text/plain\nsizeBytes: 42\n"
      "attachmentId: a1.txt\npath: /data/agent/attachments/t1/a1.txt\n</context>";
  // A raw record is printed as JSON with its keys sorted, and the "</context" inside its url is
  // escaped so it cannot close the element.
  const std::string raw_element =
      "<context kind=\"pull-request\" id=\"pr-9\">\n"
      "{\"contextId\":\"pr-9\",\"kind\":\"pull-request\",\"label\":\"PR\",\"url\":\"https://x/&lt;/context>\","
      "\"version\":1}\n</context>";
  EXPECT_EQ(out.text, expected_text + std::string(block_start) + file_element + "\n" + raw_element +
                          std::string(block_end));
  // Only typed records with an attachment add their attachment id.
  EXPECT_EQ(out.attachment_ids, (std::set<std::string>{"a1.txt"}));
}

TEST(ContextProject, MissingOrSharedRecordsAreUnavailable) {
  // Two records share the id "dup", so the link cannot pick one. It is marked unavailable, just
  // like "gone", which no record has.
  const std::vector<ContextRecord> records{file("dup", "a1"), image("dup", "a2")};
  const std::string text = "[one](q7-context://v1/file/dup) [two](q7-context://v1/pull-request/gone)";
  const auto out = context::project(text, &records, {});
  EXPECT_EQ(out.text, "[File: one; ref=dup] [Pull request: two; ref=gone]" + std::string(block_start) +
                          "<context kind=\"file\" id=\"dup\" unavailable=\"true\"/>\n"
                          "<context kind=\"pull-request\" id=\"gone\" unavailable=\"true\"/>" +
                          std::string(block_end));
  EXPECT_TRUE(out.attachment_ids.empty());

  // With no record list at all, every link is rewritten and marked unavailable.
  const auto no_records = context::project("[x](q7-context://v1/file/abc)", nullptr, {});
  EXPECT_EQ(no_records.text, "[File: x; ref=abc]" + std::string(block_start) +
                                 "<context kind=\"file\" id=\"abc\" unavailable=\"true\"/>" + std::string(block_end));
}

TEST(ContextProject, AnAttachmentWithoutSavedFileHasNoPathLine) {
  const std::vector<ContextRecord> records{image("img", "IMG1.png")};
  // Neither saved path ends in exactly "/IMG1.png", so no path line is written, but the attachment
  // id is still reported.
  const std::vector<std::string> saved{"/x/IMG1.png.bak", "/x/IMG1.pngx/"};
  const auto out = context::project("[pic](q7-context://v1/image/img)", &records, saved);
  EXPECT_EQ(out.text, "[Image: pic; ref=img]" + std::string(block_start) +
                          "<context kind=\"image\" id=\"img\">\nname: shot.png\nmimeType: image/png\nsizeBytes: 42\n"
                          "attachmentId: IMG1.png\n</context>" +
                          std::string(block_end));
  EXPECT_EQ(out.attachment_ids, (std::set<std::string>{"IMG1.png"}));
}

TEST(ContextProject, CutsLongLabelsAndSkipsOverRejectedOccurrences) {
  std::string label;
  // 210 two-byte letters, which are cut to 200 characters in the reference.
  for (int i = 0; i < 210; ++i) label += "\u00e9";
  const auto out = context::project("[" + label + "](q7-context://v1/note/n1)", nullptr, {});
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\u00e9";
  EXPECT_TRUE(out.text.starts_with("[Note: " + cut + "; ref=n1]")) << out.text;

  // A rejected occurrence is left as it is and the search goes on right after it.
  const auto mixed = context::project("a](q7-context:x [b](q7-context://v1/file/f1)", nullptr, {});
  EXPECT_TRUE(mixed.text.starts_with("a](q7-context:x [File: b; ref=f1]")) << mixed.text;

  // More than 512 characters between the brackets is not a label.
  const std::string huge = "[" + std::string(513, 'x') + "](q7-context://v1/file/f1)";
  EXPECT_EQ(context::project(huge, nullptr, {}).text, huge);
}

// ---- remap and escaping ---------------------------------------------------------------------------

TEST(ContextRemap, RewritesAttachmentIdsTheLastPairWinning) {
  // The raw record's attachmentId field is never rewritten.
  std::vector<ContextRecord> records{file("c1", "a"), image("c2", "b"),
                                     raw(R"({"kind":"pr","version":1,"contextId":"c3","label":"","attachmentId":"a"})")};
  // Each id is looked up once, with the last pair for it winning and no chaining. "a" becomes "c",
  // not "b" or "B", and "b" becomes "B".
  const std::vector<std::pair<std::string, std::string>> pairs{{"a", "b"}, {"b", "B"}, {"a", "c"}};
  context::remap_attachments(records, pairs);
  EXPECT_EQ(attachment(records[0]).attachment_id, "c");
  EXPECT_EQ(attachment(records[1]).attachment_id, "B");
  EXPECT_EQ(std::get<boost::json::object>(records[2].form).at("attachmentId"), "a");

  // An empty list of pairs leaves every record as it was.
  context::remap_attachments(records, {});
  EXPECT_EQ(attachment(records[0]).attachment_id, "c");
}

TEST(ContextEscape, AttributesAndPayloads) {
  // Attributes escape &, ", < and >.
  EXPECT_EQ(context::escape_attribute(R"(a&"<b>")"), "a&amp;&quot;&lt;b&gt;&quot;");
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Payloads escape only a "<" that opens or closes a context or q7_context tag, in any case. The
  // name must end there, at a space, at ">" or at a non-ASCII character; longer names, digits,
  // underscores and a bare "<" are left alone.
  const std::vector<Case> cases = {
      {"</context>", "&lt;/context>"},
      {"<CONTEXT kind=x>", "&lt;CONTEXT kind=x>"},
      {"<Q7_Context>", "&lt;Q7_Context>"},
      {"</q7_context", "&lt;/q7_context"},
      {"<contexts> <context_a> <context1>", "<contexts> <context_a> <context1>"},
      {"<q7_contextual", "<q7_contextual"},
      {"a < b <", "a < b <"},
      {"<context\u00e9", "&lt;context\u00e9"},
  };
  for (const Case& tc : cases) EXPECT_EQ(context::escape_payload(tc.in), tc.out) << tc.in;
}

}  // namespace

}  // namespace agent_engine_context_context_test
