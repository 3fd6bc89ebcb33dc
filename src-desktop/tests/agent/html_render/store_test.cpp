// The render store on real folders: where pages go, and what a read refuses.

#include "agent/html_render/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent/html_render/error.hpp"
#include "os/temp_dir.hpp"

namespace agent_html_render_store_test {
namespace {

namespace fs = std::filesystem;
using namespace agent::html_render;
using Bytes = std::vector<std::uint8_t>;

// Thirty-two lowercase hex digits, the only id form read_page accepts; the refusal cases below
// change its length, case and letters to show this.
const std::string page_id = "0123456789abcdef0123456789abcdef";

// Turns text into the byte vector that read_page returns, so the expectations compare like with
// like.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Each test gets a fresh temporary folder as the agent root. root_ is declared after dir_, so it
// is initialized from a folder that already exists.
class RenderStore : public testing::Test {
 protected:

  // Writes a page the way a caller would: the folder comes from render_dir and the file is
  // <id>.html inside it. A failed write fails the test but still returns the path, so later steps
  // can go on. The id is not checked here, which lets the tests store under any name.
  fs::path store(std::string_view thread, std::string_view id, std::string_view page) {
    const fs::path folder = render_dir(root_, thread);
    const fs::path file = folder / (std::string(id) + ".html");
    EXPECT_TRUE(write_page(folder, file, page));
    return file;
  }

  os_test::TempDir dir_;
  const fs::path root_ = dir_.path();
};

// render_dir puts one underscore in place of each character that is not an ASCII letter, digit or
// dash, and counts a multi-byte UTF-8 character as one. For example, "abc/../x y" has "/", ".",
// ".", "/" and a space replaced, which gives "abc____x_y".
TEST(RenderDir, TheThreadFolderKeepsOnlyLettersDigitsAndDashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc/../x y", "abc____x_y"},
      {"3f2a-thread-ID", "3f2a-thread-ID"},
      {"caf\xC3\xA9", "caf_"},        // one "_" for one character of two bytes
      {"\xF0\x9F\x98\x80!", "__"},    // and for one of four
      {"a\xFF" "b", "a_b"},           // a byte that is no UTF-8
  };
  for (const auto& [thread, folder] : cases) {
    // The root does not have to exist; only the returned path, always under <root>/renders, is
    // compared.
    EXPECT_EQ(render_dir("/data/agent", thread), fs::path("/data/agent/renders") / folder) << thread;
  }
}

TEST_F(RenderStore, AStoredPageIsReadBackAndReplacedAsAWhole) {
  const fs::path file = store("thread/1", page_id, "<p>first</p>");
  // The thread name "thread/1" is sanitized the same way, so the page lands in renders/thread_1.
  EXPECT_EQ(file, root_ / "renders" / "thread_1" / (page_id + ".html"));
  EXPECT_EQ(read_page(root_, "thread/1", page_id), bytes_of("<p>first</p>"));
  // Storing again under the same id replaces the whole page; the read shows only the new bytes.
  store("thread/1", page_id, "<p>second</p>");
  EXPECT_EQ(read_page(root_, "thread/1", page_id), bytes_of("<p>second</p>"));
  // No temporary file is left beside the page.
  std::vector<fs::path> names;
  // After two writes the thread folder must hold the page alone, so any temporary name used while
  // writing must be gone.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{page_id + ".html"});
}

TEST_F(RenderStore, ThePagesOfTheRendersFolderAreReachedThroughALinkedRoot) {
  store("t", page_id, "x");
  const fs::path linked = root_ / "linked-agent";
  // The root itself may be a symlink. The refusal test below shows that links are rejected only
  // for the thread folder and the page beneath it.
  fs::create_directory_symlink(root_, linked);
  EXPECT_EQ(read_page(linked, "t", page_id), bytes_of("x"));
}

TEST_F(RenderStore, WriteFailsWhereTheFolderCannotBeMade) {
  // A regular file named renders blocks the folder from being made, so write_page must return
  // false rather than throw.
  std::ofstream(root_ / "renders") << "a file where the folder should be";
  const fs::path folder = render_dir(root_, "t");
  EXPECT_FALSE(write_page(folder, folder / (page_id + ".html"), "x"));
}

// Each case prepares the filesystem and must then get nullopt from read_page, quickly. Two ids are
// refused by their form alone: the "climbing" id is 32 characters but contains ../ and is not hex.
TEST_F(RenderStore, ReadRefusesEverythingButAPlainStoredPage) {
  const fs::path good = store("t", page_id, "good");
  const fs::path renders = root_ / "renders";
  // A stored page elsewhere, the target of the links below.
  const fs::path other = store("other", page_id, "other thread");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string thread;
    std::string id;
  };
  // Each special object gets its own id, so it neither overwrites the good page nor collides with
  // another case; the arrangements accumulate over the loop.
  const std::string fifo_id(32, 'f');
  const std::string link_id(32, 'e');
  const std::string folder_id(32, 'd');
  const std::string large_id(32, 'c');
  const Case cases[] = {
      {"an upper-case id", [] {}, "t", "0123456789ABCDEF0123456789abcdef"},
      {"31 digits", [] {}, "t", page_id.substr(1)},
      {"33 digits", [] {}, "t", page_id + "0"},
      {"a letter past f", [] {}, "t", "g123456789abcdef0123456789abcdef"},
      {"an id that climbs", [] {}, "t", "../other/0123456789abcdef0123456"},
      {"a missing page", [] {}, "t", std::string(32, 'a')},
      {"a missing thread", [] {}, "nobody", page_id},
      {"an empty thread", [] {}, "", page_id},
      {"a page that is a link to a page",
       [&] { fs::create_symlink(good, renders / "t" / (link_id + ".html")); }, "t", link_id},
      {"a thread folder that is a link to another thread",
       [&] { fs::create_directory_symlink(renders / "other", renders / "linked"); }, "linked", page_id},
      {"a FIFO in the page's place",
       [&] { ASSERT_EQ(::mkfifo((renders / "t" / (fifo_id + ".html")).c_str(), 0600), 0); }, "t", fifo_id},
      {"a folder in the page's place", [&] { fs::create_directory(renders / "t" / (folder_id + ".html")); }, "t",
       folder_id},
      {"a page one byte over 16 MiB",
       [&] { fs::resize_file(store("t", large_id, ""), max_page_bytes + 1); }, "t", large_id},
  };
  for (const Case& c : cases) {
    // The arrangement runs inside the loop, so each later case also sees the objects made by
    // earlier ones.
    c.arrange();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_page(root_, c.thread, c.id), std::nullopt) << c.name;
    // The five-second bound catches a read that blocks. A blocking open of a FIFO for reading
    // waits for a writer, so the FIFO case would hang such a read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
  // The pages themselves are still readable by their own names.
  EXPECT_EQ(read_page(root_, "t", page_id), bytes_of("good"));
  // The link cases only added links, so the targets they point at must still read back by their
  // own names.
  EXPECT_EQ(read_page(root_, "other", page_id), bytes_of("other thread"));
}

// This is the boundary: exactly max_page_bytes is accepted, while one byte more is refused in the
// test above. resize_file fills the added length with zero bytes.
TEST_F(RenderStore, APageOfExactly16MiBIsRead) {
  const fs::path file = store("t", page_id, "");
  fs::resize_file(file, max_page_bytes);
  const auto page = read_page(root_, "t", page_id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), max_page_bytes);
}

// Each message names the limit that was hit. Sizes are shown in MiB with one decimal: 12,000,000 /
// 1,048,576 is about 11.44, shown as 11.4; 9,437,184 is exactly 9 × 1,048,576, shown as 9.0. So
// 16,777,217, one byte over the limit, still prints as 16.0.
TEST(RenderErrorText, SaysWhatToChange) {
  struct Case {
    RenderError error;
    std::string text;
  };
  const Case cases[] = {
      {RenderError{}, "The page is empty. Send a complete HTML document."},
      {RenderError::too_many_characters(600000), "The page has 600000 characters; the limit is 512000. Make it smaller."},
      {RenderError::missing_images({"/tmp/a.png", "/tmp/b c.gif"}),
       "These local images could not be read: /tmp/a.png, /tmp/b c.gif. Use absolute paths to existing image files, "
       "or remove them."},
      {RenderError::image_too_large("/tmp/big.png", 12'000'000),
       "/tmp/big.png is 11.4 MiB; each local image must be at most 8.0 MiB."},
      {RenderError::image_too_large("/tmp/nine.png", 9'437'184),
       "/tmp/nine.png is 9.0 MiB; each local image must be at most 8.0 MiB."},
      {RenderError::page_too_large(16'777'217),
       "With its images inlined the page is 16.0 MiB; the limit is 16.0 MiB. Use smaller images."},
      {RenderError{.kind = RenderError::Kind::SaveFailed}, "The page could not be saved."},
      {RenderError{.kind = RenderError::Kind::NoBrowser},
       "No Chromium browser was found for the preview. Install Google Chrome or set the browser path in Settings. "
       "html_render still works without a preview."},
      {RenderError::chrome("the browser did not open its debugging port in time"),
       "Headless Chrome could not render the page: the browser did not open its debugging port in time."},
  };
  // A default-constructed RenderError reports an empty page, the first case.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace agent_html_render_store_test
