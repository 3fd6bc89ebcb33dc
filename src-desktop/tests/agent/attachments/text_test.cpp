// The text rules of the attachment store: thread folder names, Base64, display names, image
// signatures, the provider text and the JSON of the answers.

#include <gtest/gtest.h>

#include <string>

#include "agent/attachments/attachments.hpp"

namespace agent_attachments_text_test {

namespace {

namespace att = agent::attachments;
using agent::model::Attachment;

// Accepted ids use letters, digits and hyphens, up to 80 characters. Dots, slashes, blanks,
// underscores, non-ASCII bytes, NUL and 81 characters are refused by all four functions alike.
TEST(AttachmentFolders, OnlyPlainThreadIdsNameAFolder) {
  // The root is only joined into paths; nothing under it needs to exist.
  const std::filesystem::path root = "/data/agent";
  EXPECT_EQ(att::thread_dir(root, "thread-1"), root / "attachments" / "thread-1");
  EXPECT_EQ(att::artifact_dir(root, "AbC-9"), root / "artifacts" / "AbC-9");
  EXPECT_EQ(att::thread_dir(root, std::string(80, 'a')), root / "attachments" / std::string(80, 'a'));

  const std::vector<std::string> refused = {"",    "..",  ".",   "../x",          "a/b",
                                             "/abs", "a b", "a_b", "a.b",           "caf\xC3\xA9",
                                             std::string("a\0b", 3),                std::string(81, 'a')};
  for (const std::string& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(att::valid_thread_id(id));
    EXPECT_EQ(att::folder_name(id), std::nullopt);
    EXPECT_EQ(att::thread_dir(root, id), std::nullopt);
    EXPECT_EQ(att::artifact_dir(root, id), std::nullopt);
  }
}

TEST(AttachmentFolders, SafeIdReplacesOneUnderscorePerCharacter) {
  EXPECT_EQ(att::safe_id("Ab-9"), "Ab-9");
  EXPECT_EQ(att::safe_id("../a b"), "___a_b");
  // Replacement is per UTF-8 character, not per byte: a two-byte and a four-byte character each
  // become one underscore.
  EXPECT_EQ(att::safe_id("caf\xC3\xA9-\xF0\x9F\x98\x80"), "caf_-_");
}

TEST(AttachmentBase64, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::optional<std::string> bytes;  // none: refused with `error`
    std::string error;
  };
  // The limit applies to decoded bytes. The error text begins with the third argument passed to
  // decode. "/+8=" shows that the standard alphabet with + and / is accepted, whereas "-" from the
  // URL-safe alphabet is not.
  const Case cases[] = {
      {"", 10, std::string(), ""},
      {"QQ==", 10, "A", ""},
      {"QUI=", 10, "AB", ""},
      {"QUJD", 10, "ABC", ""},
      {"/+8=", 10, "\xFF\xEF", ""},
      {"QQ", 10, std::nullopt, "An image could not be read."},      // padding missing
      {"QR==", 10, std::nullopt, "An image could not be read."},    // stray bits after the byte
      {"QUJ=", 10, std::nullopt, "An image could not be read."},    // stray bits after two bytes
      {"Q===", 10, std::nullopt, "An image could not be read."},
      {"QQ==QQ==", 10, std::nullopt, "An image could not be read."},  // data after padding
      {"QQ=A", 10, std::nullopt, "An image could not be read."},
      {"QU-D", 10, std::nullopt, "An image could not be read."},    // URL-safe alphabet
      {"QUJD\n", 10, std::nullopt, "An image could not be read."},
      {"QUJDRA==", 3, std::nullopt, "An image is too large."},      // decoded, one byte over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = att::decode(c.text, c.limit, "An image");
    if (c.bytes) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(AttachmentBase64, TooLongTextIsRefusedBeforeDecoding) {
  // 5,200,008 characters could hold 3,900,006 bytes: refused by length, although it is not Base64.
  EXPECT_EQ(att::decode(std::string(5'200'008, '!'), att::max_image_bytes, "An image").error(),
            "An image is too large.");
  // 5,200,004 characters pass the length test, so bad text is reported as unreadable...
  EXPECT_EQ(att::decode(std::string(5'200'004, '!'), att::max_image_bytes, "An image").error(),
            "An image could not be read.");
  // ...and good text that gives more than the limit is refused after decoding.
  EXPECT_EQ(att::decode(std::string(5'200'004, 'A'), att::max_image_bytes, "A file").error(), "A file is too large.");
  // 5,200,000 characters decode to exactly 3,900,000 bytes, which is still accepted.
  EXPECT_EQ(att::decode(std::string(5'200'000, 'A'), att::max_image_bytes, "An image")->size(), 3'900'000u);
}

TEST(AttachmentBase64, EncodeRoundTripsEveryTailLength) {
  // The bytes include NUL, 0xFF and high-bit values. Lengths 0 to 7 cover every remainder mod 3,
  // each with and without padding.
  const std::string bytes("\x00\xFF\x10\x80\x7F\x01\xFE", 7);
  EXPECT_EQ(att::base64_encode(""), "");
  EXPECT_EQ(att::base64_encode("A"), "QQ==");
  EXPECT_EQ(att::base64_encode("AB"), "QUI=");
  EXPECT_EQ(att::base64_encode("ABC"), "QUJD");
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    EXPECT_EQ(att::decode(att::base64_encode(part), 100, "x"), part);
  }
}

TEST(AttachmentDisplayName, KeepsTheLastComponentWithoutControlsTrimmed) {
  const std::string e_acute = "\xC3\xA9";
  // 130 two-byte letters are 260 bytes. The expected 120 letters are 240 bytes, showing that the
  // cut counts characters.
  std::string many_e;
  for (int i = 0; i < 130; ++i) many_e += e_acute;
  std::string hundred_twenty_e;
  for (int i = 0; i < 120; ++i) hundred_twenty_e += e_acute;

  // The cases show that only the part after the last slash or backslash is kept, and that a
  // trailing separator leaves nothing. Control characters are removed, and ASCII and Unicode
  // blanks are trimmed. A name that ends up empty gives no display name. The last case cuts at 120
  // characters first, and the trailing space that remains is then trimmed away.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"dir/", std::nullopt},
      {"  spaced name \t", "spaced name"},
      {"\xC2\xA0 name \xE3\x80\x80", "name"},  // Unicode blanks
      {"a\x01" "b\x7F" "c\xC2\x85" "d\xC2\x9F", "abcd"},  // C0, DEL and C1 controls
      {"\x01\x02\x1F", std::nullopt},
      {"", std::nullopt},
      {many_e, hundred_twenty_e},  // 120 characters, not bytes
      {std::string(119, 'x') + " yz", std::string(119, 'x')},  // cut first, then trimmed
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(att::display_name(name), expected);
  }
}

TEST(AttachmentImageType, RecognisesTheFourSignatures) {
  const std::pair<std::string, std::string> known[] = {
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
  };
  for (const auto& [bytes, type] : known) {
    auto got = att::image_type(bytes);
    ASSERT_TRUE(got) << type;
    EXPECT_EQ(got->media_type, type);
  }
  // Each rejected input falls one byte short of a signature, uses a different GIF version or a
  // non-WEBP RIFF, or is empty.
  for (const std::string& bytes : {std::string("\x89PNG\r\n\x1A", 7), std::string("\xFF\xD8"), std::string("GIF88a"),
                                  std::string("RIFF\0\0\0\0WEB", 11), std::string("RIFF\0\0\0\0WAVE"),
                                  std::string("BM\x36\0\0\0"), std::string()}) {
    EXPECT_FALSE(att::image_type(bytes)) << bytes;
  }
}

// Builds a text file attachment with a fixed size and type, so only the path, name and kind vary
// between cases.
Attachment file(std::string path, std::optional<std::string> name) {
  return Attachment{.byte_size = 3, .stored_path = std::move(path), .media_type = "text/plain",
                    .display_name = std::move(name), .kind = Attachment::Kind::file};
}

TEST(AttachmentProviderText, AddsALinePerAttachmentNotSkipped) {
  att::TurnAttachments turn;
  turn.attachments = {file("/d/a/t/aaa.txt", "one.txt"), file("/d/a/t/bbb.pdf", "two.pdf")};
  // std::less<> makes the sets transparent, so lookups need no std::string. The entries are stored
  // file names, not display names.
  const std::set<std::string, std::less<>> both{"aaa.txt", "bbb.pdf"};
  const std::set<std::string, std::less<>> first{"aaa.txt"};

  // Every attachment is in the skip set, so the text comes back unchanged.
  EXPECT_EQ(turn.provider_text_without("Look", both), "Look");
  EXPECT_EQ(turn.provider_text_without("Look", first),
            "Look\n\n[Attached file \"two.pdf\" is saved at: /d/a/t/bbb.pdf]");
  // With empty message text the lines start at once, with no blank line before the first.
  EXPECT_EQ(turn.provider_text_without("", {}),
            "[Attached file \"one.txt\" is saved at: /d/a/t/aaa.txt]\n\n"
            "[Attached file \"two.pdf\" is saved at: /d/a/t/bbb.pdf]");
}

TEST(AttachmentProviderText, NamesAreMadeSafeForTheLine) {
  att::TurnAttachments turn;
  // A missing name becomes "attachment". Double quotes become single quotes and square brackets
  // become parentheses, so the name cannot end the line's own brackets or quotes.
  turn.attachments = {file("/p/1.bin", std::nullopt), file("/p/2.bin", "say \"hi\" [now]")};
  Attachment image = file("/p/3.png", "shot");
  image.kind = Attachment::Kind::image;
  turn.attachments.push_back(image);
  EXPECT_EQ(turn.provider_text_without("x", {}),
            "x\n\n[Attached file \"attachment\" is saved at: /p/1.bin]"
            "\n\n[Attached file \"say 'hi' (now)\" is saved at: /p/2.bin]"
            "\n\n[Attached image \"shot\" is saved at: /p/3.png]");
}

TEST(AttachmentProviderText, LinesThatDoNotFitAreLeftOutInCharacters) {
  att::TurnAttachments turn;
  const std::string long_path = "/p/" + std::string(200, 'x');
  turn.attachments = {file(long_path, "big"), file("/p/s", "s")};
  // The long path makes the first line over 200 characters.
  const std::string line = "[Attached file \"s\" is saved at: /p/s]";  // 37 characters

  // Exactly at the limit fits; the long line before it does not and is skipped.
  const std::string text(att::max_provider_text_chars - 2 - line.size(), 'a');
  EXPECT_EQ(turn.provider_text_without(text, {}), text + "\n\n" + line);
  // One character more and neither fits.
  EXPECT_EQ(turn.provider_text_without(text + "a", {}), text + "a");

  // Counted in characters: two-byte letters take twice the bytes but fit the same.
  std::string wide;
  // Same character count as text but twice the bytes, and the result matches the ASCII case.
  for (std::size_t i = 0; i < text.size(); ++i) wide += "\xC3\xA9";
  EXPECT_EQ(turn.provider_text_without(wide, {}), wide + "\n\n" + line);
}

TEST(AttachmentAnswers, JsonForms) {
  // Field names are camelCase.
  EXPECT_EQ(agent::model::write(agent::model::AttachmentContent{"image/png", "iVBO"}),
            R"({"mimeType":"image/png","data":"iVBO"})");
  EXPECT_EQ(agent::model::write(agent::model::AttachmentText{"hi", true}), R"({"text":"hi","truncated":true})");
  // A missing text is written as null, not left out of the object.
  EXPECT_EQ(agent::model::write(agent::model::AttachmentText{std::nullopt, false}),
            R"({"text":null,"truncated":false})");
}

}  // namespace

}  // namespace agent_attachments_text_test
