#include "os/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace os_base64_test {
namespace {

// RFC 4648's own examples, each through both encoders and back.
TEST(Base64, EncodesTheStandardExamplesAndDecodesThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(os::base64_encode(bytes), text) << text;
    std::string out;
    os::base64_encode_into(bytes, out);
    EXPECT_EQ(out, text) << text;
    EXPECT_EQ(os::base64_decode_text(text), bytes) << text;
  }
}

// A reused string holds the previous, longer text: no character of it may survive, padding
// included, and the storage it had is kept.
TEST(Base64, EncodingIntoAUsedStringLeavesNothingOfItsOldText) {
  std::string out;
  os::base64_encode_into(std::string(3000, 'x'), out);
  const auto* storage = out.data();
  for (const std::string bytes : {"ab", "a", "abc", "abcd"}) {
    os::base64_encode_into(bytes, out);
    EXPECT_EQ(out, os::base64_encode(bytes)) << bytes;
    EXPECT_EQ(out.data(), storage) << bytes;
  }
}

}  // namespace
}  // namespace os_base64_test
