// Page preparation against real image files in a temporary folder.

#include "agent/html_render/prepare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/html_render/bootstrap.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"

namespace agent_html_render_prepare_test {
namespace {

namespace fs = std::filesystem;
using namespace agent::html_render;

// The leading bytes are what looks_like_image checks; the rest is filler. The explicit length
// keeps the first part exactly as written.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string jpeg = "\xFF\xD8\xFF\xE0jfif";

// Builds the "data:<type>;base64,<encoded>" text that the tests expect inline_local_images to put
// in place of a path.
std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + os::base64_encode(bytes);
}

// Each test gets its own temporary directory, so file names can repeat across tests without
// clashing.
class Images : public testing::Test {
 protected:

  // Writes the bytes in binary mode and returns the absolute path as text, which is the form a
  // page uses to refer to the image.
  std::string file(std::string_view name, std::string_view bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // A PNG of exactly `size` bytes.
  std::string png_of_size(std::string_view name, std::uintmax_t size) {
    const std::string path = file(name, png);
    fs::resize_file(path, size);
    return path;
  }

  os_test::TempDir temp_;
  // This initializer needs temp_ to be declared above dir_, since members are initialized in
  // declaration order.
  const fs::path dir_ = temp_.path();
};

// A reference is an absolute path inside ", ' or ` quotes, or inside url(...) with optional spaces
// or quotes, ending in an image extension. Repeats are reported every time. Protocol-relative and
// relative paths, query strings, newlines, other extensions, unclosed quotes or parentheses, and
// paths longer than 2,048 characters are ignored.
TEST(ImageReferences, QuotedAndUrlPathsWithAnImageExtension) {
  // 1 + 2,043 + 4 = 2,048 characters, the longest path accepted. The 2,044-'a' case below is 2,049
  // characters and is rejected.
  const std::string long_path = "/" + std::string(2043, 'a') + ".png";  // 2,048 characters
  struct Case {
    std::string page;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"(<img src="/tmp/a.png">)", {"/tmp/a.png"}},
      {"<img src='/tmp/a.PNG'>", {"/tmp/a.PNG"}},
      {"<script>const s = `/tmp/a.png`;</script>", {"/tmp/a.png"}},
      {"a { background: url( /tmp/a.png ) }", {"/tmp/a.png"}},
      {"a { background: URL(/tmp/b.svg)}", {"/tmp/b.svg"}},
      {R"(url("/tmp/quoted.gif"))", {"/tmp/quoted.gif"}},
      {R"(<a title="x"/tmp/after-closing-quote.png">)", {"/tmp/after-closing-quote.png"}},
      {R"("/a.png" and '/b.jpeg' and "/a.png")", {"/a.png", "/b.jpeg", "/a.png"}},
      {"\"" + long_path + "\"", {long_path}},
      // Not references.
      {R"(<img src="//cdn.example/x.png">)", {}},
      {R"(<img src="x.png">)", {}},
      {R"(<img src="/tmp/x.png?v=1">)", {}},
      {"\"/" + std::string(2044, 'a') + ".png\"", {}},
      {"\"/tmp/a\n.png\"", {}},
      {R"(<img src="/tmp/notes.txt">)", {}},
      {R"(<img src="/tmp/no-extension">)", {}},
      {"url(/tmp/a.png", {}},
      {"url(//cdn/x.png)", {}},
      {R"(<img src="/tmp/a.png)", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const auto& reference : find_image_references(c.page)) {
      // start and end must cover exactly the path, without the quotes, "url(" or padding spaces,
      // because replacement uses this range.
      EXPECT_EQ(c.page.substr(reference.start, reference.end - reference.start), reference.path);
      paths.push_back(reference.path);
    }
    EXPECT_EQ(paths, c.paths) << c.page.substr(0, 80);
  }
}

// image_type looks only at the final extension, in any case: "/a.tar.png" is a PNG, while
// "/a.png/b", "/a." and "/a.png.bak" have no image type.
TEST(ImageType, ByExtensionInAnyCase) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"/a.png", "image/png"},      {"/a.JPG", "image/jpeg"},   {"/a.jpeg", "image/jpeg"},
      {"/a.gif", "image/gif"},      {"/a.WebP", "image/webp"},  {"/a.avif", "image/avif"},
      {"/a.svg", "image/svg+xml"},  {"/a.bmp", "image/bmp"},    {"/a.ico", "image/x-icon"},
      {"/a.tar.png", "image/png"},  {"/a.txt", std::nullopt},   {"/a", std::nullopt},
      {"/a.png/b", std::nullopt},   {"/a.", std::nullopt},      {"/a.png.bak", std::nullopt},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(image_type(path), type) << path;
}

// Each format has its own leading pattern. Three JPEG bytes are needed and two fail, the two BM
// cases differ only in their seventh byte, and an ftyp box passes only with the avif brand.
TEST(LooksLikeImage, ByTheFirstBytes) {
  const std::pair<std::string, bool> cases[] = {
      {png, true},
      {jpeg, true},
      {"\xFF\xD8\xFF", true},
      {"\xFF\xD8", false},
      {"GIF89a", true},
      {std::string("\0\0\1\0\1\0", 6), true},
      {std::string("BM\x10\0\0\0\0\0\0\0", 10), true},
      {std::string("BM\x10\0\0\0\1\0\0\0", 10), false},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("\0\0\0\x1c" "ftypavif\0\0", 14), true},
      {std::string("\0\0\0\x1c" "ftypmp42\0\0", 14), false},
      {"  <svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"<svg>", true},
      {"<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
       "[ <!ENTITY a \"x>y\"> <!-- ] > --> <?pi ]>?> ]>\n<svg\tviewBox='0 0 1 1'></svg>",
       true},
      {"<svgx></svgx>", false},
      {"<svg", false},
      {"<!-- only --><!-- comments -->", false},
      {"<!-- unterminated <svg>", false},
      {"<html><svg></svg></html>", false},
      {"just text", false},
  };
  for (const auto& [bytes, image] : cases) EXPECT_EQ(looks_like_image(bytes), image) << bytes.substr(0, 40);
  // Only the first 4,096 bytes are looked at.
  EXPECT_FALSE(looks_like_image("<!--" + std::string(4100, ' ') + "--><svg>"));
}

// The JPEG bytes saved under a .png name are inlined as image/png, because the type comes from the
// extension and the content only has to look like an image. Non-images, directories, FIFOs and
// absent files keep their paths and are listed in page order.
TEST_F(Images, InlinesReadableImagesAndListsTheRest) {
  const std::string good = file("good.png", png);
  const std::string jpeg_named_png = file("photo.png", jpeg);
  const std::string text = file("notes.png", "not an image");
  fs::create_directory(dir_ / "folder.png");
  const std::string folder = (dir_ / "folder.png").string();
  const std::string fifo = (dir_ / "pipe.png").string();
  // Reading a FIFO with no writer could block. The time check after the call is what keeps this
  // test from hanging unnoticed.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string absent = (dir_ / "absent.gif").string();

  const std::string page = "<img src=\"" + good + "\"><p style='background:url( " + good + " )'>" + "<img src=\"" +
                           jpeg_named_png + "\"><img src=\"" + text + "\"><img src=\"" + folder + "\"><img src=\"" +
                           fifo + "\"><script>`" + good + "`;\"" + absent + "\"</script>";
  const auto started = std::chrono::steady_clock::now();
  const auto inlined = inline_local_images(page);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // the FIFO held nothing
  ASSERT_TRUE(inlined) << inlined.error().message();
  const std::string good_url = data_url("image/png", png);
  EXPECT_EQ(inlined->page, "<img src=\"" + good_url + "\"><p style='background:url( " + good_url + " )'>" +
                               "<img src=\"" + data_url("image/png", jpeg) + "\"><img src=\"" + text +
                               "\"><img src=\"" + folder + "\"><img src=\"" + fifo + "\"><script>`" + good_url +
                               "`;\"" + absent + "\"</script>");
  EXPECT_EQ(inlined->missing, (std::vector<std::string>{text, folder, fifo, absent}));

  // prepare turns any unreadable image into an error that lists every such path.
  const auto prepared = prepare(page);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), RenderError::missing_images({text, folder, fifo, absent}));
}

TEST_F(Images, APreparedPageHasItsBootstrapAndItsImages) {
  const std::string good = file("good.png", png);
  const std::string page = "<html><head><title>t</title></head><body><img src=\"" + good + "\"></body></html>";
  const auto prepared = prepare(page);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // prepare is expected to inject the bootstrap first and then inline the images, so the
  // bootstrap's own text goes through inlining too.
  const auto expected = inline_local_images(inject_bootstrap(page));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*prepared, expected->page);
  EXPECT_NE(prepared->find(data_url("image/png", png)), std::string::npos);
  EXPECT_EQ(prepared->find(good), std::string::npos);
}

// An image of exactly max_image_bytes is accepted and one byte more is refused. The refusal wins
// even when a missing image comes earlier in the page.
TEST_F(Images, SizeLimits) {
  const std::string at_limit = png_of_size("limit.png", max_image_bytes);
  const std::string over_limit = png_of_size("over.png", max_image_bytes + 1);
  // 7u << 20 is 7 MiB, or 7,340,032 bytes.
  const std::string seven = png_of_size("seven.png", 7u << 20);

  const auto accepted = inline_local_images("\"" + at_limit + "\"");
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(accepted->missing.empty());

  // Too large stops the work, even after a missing image.
  const auto refused = inline_local_images("\"/nowhere/a.png\" \"" + over_limit + "\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RenderError::image_too_large(over_limit, max_image_bytes + 1));

  // Used twice, one image of 7 MiB makes the page too large: every use counts in the budget.
  const std::string page = "\"" + seven + "\"\"" + seven + "\"";
  // Base64 writes 4 characters per 3 bytes, rounded up: (7,340,032 + 2) / 3 = 2,446,678, times 4
  // gives 9,786,712, plus the 22-character "data:image/png;base64," prefix. Each of the two uses
  // grows the page by url_size minus the path length.
  const std::uint64_t url_size = data_url("image/png", "").size() + 4 * (((7u << 20) + 2) / 3);
  const auto too_large = inline_local_images(page);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), RenderError::page_too_large(page.size() + 2 * (url_size - seven.size())));
}

// All three reference forms to one file are replaced with the same URL. An empty page comes back
// empty and not as an error.
TEST_F(Images, AnImageReadOncePerPathHoweverOftenItIsUsed) {
  const std::string path = file("once.png", png);
  const std::string page = "\"" + path + "\" '" + path + "' url(" + path + ")";
  const auto inlined = inline_local_images(page);
  ASSERT_TRUE(inlined);
  const std::string url = data_url("image/png", png);
  EXPECT_EQ(inlined->page, "\"" + url + "\" '" + url + "' url(" + url + ")");
  EXPECT_EQ(inline_local_images("")->page, "");
}

// A page that is only white space, including U+3000, gives the default RenderError. The limit of
// 512,000 is counted in characters.
TEST(Prepare, RefusesBlankAndOverlongPages) {
  EXPECT_EQ(prepare(" \n\t\xE3\x80\x80\r\n").error(), RenderError{});  // U+3000 is white space too
  // Characters, not bytes: "é" is two bytes.
  std::string page;
  // 512,000 two-byte characters are 1,024,000 bytes, and this is still accepted.
  for (int i = 0; i < 512'000; ++i) page += "\xC3\xA9";
  EXPECT_TRUE(prepare(page));
  page += "\xC3\xA9";
  EXPECT_EQ(prepare(page).error(), RenderError::too_many_characters(512'001));
}

// clean_title drops C0, DEL and C1 controls (the bytes C2 85 are U+0085), trims the ends, cuts to
// 200 characters and falls back to "HTML" when nothing is left.
TEST(CleanTitle, TrimsDropsControlsAndCuts) {
  std::string long_title;
  // 200 "é" then 50 "x": the cut at 200 characters keeps exactly the 400 bytes of "é" without
  // splitting one.
  for (int i = 0; i < 250; ++i) long_title += (i < 200 ? "\xC3\xA9" : "x");
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "\xC3\xA9";
  const std::pair<std::string, std::string> cases[] = {
      {"  Quarterly report \n", "Quarterly report"},
      {"a\x01" "b\tc\x7f" "d\xC2\x85" "e", "abcde"},
      {" \x01 x \x02 ", "x"},
      {long_title, first_200},
      {"\x01\x02 \t\n", "HTML"},
      {"", "HTML"},
  };
  for (const auto& [title, cleaned] : cases) EXPECT_EQ(clean_title(title), cleaned) << title;
}

}  // namespace
}  // namespace agent_html_render_prepare_test
