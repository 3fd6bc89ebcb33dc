/*
 * Exercises the incremental multipart JPEG decoder. Each push takes the next chunk of a stream of
 * "--frame" parts. It answers the newest picture completed in that chunk, nothing when none
 * finished, or stream_invalid. Helpers build a fake JPEG with start and end markers and wrap it in
 * a part whose default header carries a matching Content-Length. Cases cover parts split across
 * pushes, header rules, size limits and a failure that lasts for the decoder's life.
 */
#include "agent/devices/mjpeg.hpp"

#include <gtest/gtest.h>

namespace agent::devices::mjpeg {
namespace agent_devices_mjpeg_test {
namespace {

// Writes start marker FF D8 and end marker FF D9 at the ends and fills the middle with mark so
// pictures differ. Size must be at least 2 for the marker writes to land inside the string.
std::string jpeg(char mark, std::size_t size = 16) {
  std::string bytes(size, mark);
  bytes[0] = '\xff';
  bytes[1] = '\xd8';
  bytes[size - 2] = '\xff';
  bytes[size - 1] = '\xd9';
  return bytes;
}

// An empty header selects the default; a given header is used verbatim so cases can break it.
// Every part ends with CRLF after the body.
std::string part(const std::string& body, std::string header = "") {
  if (header.empty())
    header = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return header + body + "\r\n";
}

using Picture = std::expected<std::optional<std::string>, DeviceError>;
// A push that succeeded but completed no picture.
const Picture none = std::optional<std::string>();
const Picture invalid = std::unexpected(DeviceError::stream_invalid);
Picture picture(std::string bytes) { return std::optional(std::move(bytes)); }

// Three parts in one chunk answer only 'c', and the earlier two are dropped. The empty push then
// shows nothing is left pending.
TEST(Decoder, OnlyTheNewestCompletePictureOfAChunk) {
  Decoder decoder;
  EXPECT_EQ(decoder.push(part(jpeg('a')) + part(jpeg('b')) + part(jpeg('c'))), picture(jpeg('c')));
  EXPECT_EQ(decoder.push(""), none);
}

TEST(Decoder, PartsMaySplitAnywhere) {
  // The first part ends at byte 5059: the last cut leaves its final byte for the second push.
  const std::string stream = part(jpeg('a', 5000)) + part(jpeg('b', 4));
  // Every cut falls inside the first part, so the first push completes nothing. The second push
  // completes both parts but answers only the newer 'b'.
  for (std::size_t cut : {std::size_t{1}, std::size_t{9}, std::size_t{70}, std::size_t{4096}, std::size_t{5058}}) {
    Decoder decoder;
    EXPECT_EQ(decoder.push(stream.substr(0, cut)), none) << cut;
    EXPECT_EQ(decoder.push(stream.substr(cut)), picture(jpeg('b', 4))) << cut;
  }
  // A picture of exactly 1 MiB in pieces.
  Decoder decoder;
  // max_picture_bytes is the largest accepted length, 1 MiB per the comment above; the body is
  // buffered across both pushes up to that size.
  const std::string big = part(jpeg('m', max_picture_bytes));
  EXPECT_EQ(decoder.push(big.substr(0, 600000)), none);
  EXPECT_EQ(decoder.push(big.substr(600000)), picture(jpeg('m', max_picture_bytes)));
}

// The reusing form: the picture goes into the caller's string, replacing all of a longer one; a
// push that completes nothing leaves the string alone.
TEST(Decoder, WritesTheNewestPictureIntoTheCallersString) {
  Decoder decoder;
  std::string newest;
  // The reusing form answers true when it wrote a picture and false when none finished.
  EXPECT_EQ(decoder.push(part(jpeg('a', 5000)), newest), true);
  EXPECT_EQ(newest, jpeg('a', 5000));
  const std::string next = part(jpeg('b', 20));
  // The first 30 bytes end inside the header, so nothing completes and the string keeps the
  // earlier picture.
  EXPECT_EQ(decoder.push(next.substr(0, 30), newest), false);
  EXPECT_EQ(newest, jpeg('a', 5000));
  EXPECT_EQ(decoder.push(next.substr(30), newest), true);
  EXPECT_EQ(newest, jpeg('b', 20));
  // A zero length fails the stream, and the string still holds the last good picture.
  EXPECT_EQ(decoder.push("--frame\r\nContent-Length: 0\r\n\r\n", newest), std::unexpected(DeviceError::stream_invalid));
  EXPECT_EQ(newest, jpeg('b', 20));
}

// Header names match in any case, and values may carry surrounding white space and a leading plus.
// White space may come before the boundary. The boundary must be exactly "--frame" and the type
// exactly image/jpeg with no parameters. The length must appear once, as a plain decimal from 1 to
// 1 MiB, with no space in its name. All header bytes must be valid UTF-8.
TEST(Decoder, HeaderRules) {
  const std::string body = jpeg('x');
  const std::string n = std::to_string(body.size());
  struct Case {
    std::string_view name;
    std::string header;
    bool accepted;
  };
  const Case cases[] = {
      {"names in any case, white space around the value",
       "--frame\r\ncontent-TYPE: IMAGE/JPEG\r\nCONTENT-LENGTH:  +" + n + " \r\n\r\n", true},
      {"white space before the boundary", "\r\n \t--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + n + "\r\n\r\n",
       true},
      {"boundary with an extra letter", "--frameX\r\nContent-Type: image/jpeg\r\nContent-Length: " + n + "\r\n\r\n", false},
      {"no content type", "--frame\r\nContent-Length: " + n + "\r\n\r\n", false},
      {"another content type", "--frame\r\nContent-Type: image/png\r\nContent-Length: " + n + "\r\n\r\n", false},
      {"content type with parameters", "--frame\r\nContent-Type: image/jpeg; q=1\r\nContent-Length: " + n + "\r\n\r\n",
       false},
      {"no length", "--frame\r\nContent-Type: image/jpeg\r\n\r\n", false},
      {"two equal lengths",
       "--frame\r\nContent-Length: " + n + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + n + "\r\n\r\n", false},
      {"length 0", "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n", false},
      {"length past 1 MiB", "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1048577\r\n\r\n", false},
      {"length not a number", "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1e3\r\n\r\n", false},
      {"length with a space in the name", "--frame\r\nContent-Type: image/jpeg\r\nContent-Length : " + n + "\r\n\r\n",
       false},
      {"header not UTF-8", "--frame\r\nContent-Type: image/jpeg\r\nX: \xff\r\nContent-Length: " + n + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh decoder because a failure is final.
    Decoder decoder;
    EXPECT_EQ(decoder.push(part(body, c.header)), c.accepted ? picture(body) : invalid) << c.name;
  }
}

// A body must begin with FF D8 and end with FF D9; the four marker bytes alone are a valid
// picture.
TEST(Decoder, PicturesMustBeJpegAndHeadersShort) {
  const std::string not_jpeg = "\xff\xd8 no end marker";
  EXPECT_EQ(Decoder().push(part(not_jpeg)), invalid);
  EXPECT_EQ(Decoder().push(part("\xff\xd9")), invalid);  // two bytes but no start marker
  EXPECT_EQ(Decoder().push(part("\xff\xd8\xff\xd9")), picture("\xff\xd8\xff\xd9"));

  // 4096 bytes of header are waited for; one more without its end is refused.
  Decoder waiting;
  // 9 bytes of "--frame\r\n" plus 4087 make exactly 4096 bytes without a blank line. That is still
  // waited for, and one more byte is refused.
  EXPECT_EQ(waiting.push("--frame\r\n" + std::string(4087, 'h')), none);
  EXPECT_EQ(waiting.push("h"), invalid);
  // This header does end, but only after more than 4096 bytes, so it is refused even though it is
  // complete.
  const std::string padded = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\nX: " + std::string(4097, 'p');
  EXPECT_EQ(Decoder().push(padded + "\r\n\r\n\xff\xd9"), invalid);

  // A failure is final, and pictures completed before it in the same chunk are not answered.
  Decoder decoder;
  // The bad second part discards picture 'a' from the same chunk, and every later push keeps
  // answering invalid.
  EXPECT_EQ(decoder.push(part(jpeg('a')) + part(not_jpeg)), invalid);
  EXPECT_EQ(decoder.push(part(jpeg('b'))), invalid);
}

}  // namespace
}  // namespace agent_devices_mjpeg_test
}  // namespace agent::devices::mjpeg
