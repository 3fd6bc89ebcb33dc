// The attachment store against real folders: saving the uploads of a message, its refusals and
// rollback, and the confined reads that give stored files back.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "agent/attachments/attachments.hpp"
#include "os/temp_dir.hpp"

namespace agent_attachments_store_test {

namespace {

namespace att = agent::attachments;
namespace fs = std::filesystem;
using agent::model::Attachment;
using agent::model::FileUpload;
using agent::model::ImageUpload;
using os_test::read_text;
using os_test::write_text;

// The constants begin with the signatures that the store's image check accepts; png and webp are
// built with explicit byte counts so that their embedded NUL bytes are kept rather than ending the
// string.
const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR", 8);
const std::string jpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF";
const std::string gif87 = "GIF87a\x01\x00\x01\x00";
const std::string gif89 = "GIF89a\x01\x00\x01\x00";
const std::string webp = std::string("RIFF\x1A\0\0\0WEBPVP8 ", 16);

// Wraps raw bytes as an upload the way the store receives them, as Base64 text, with the first
// field left empty and a default name so tests can ignore naming.
ImageUpload image(const std::string& bytes, std::string name = "shot.png") {
  return ImageUpload{std::nullopt, std::move(name), att::base64_encode(bytes)};
}

// Passes the declared type and the pasted flag straight through, so the type-rule cases can vary
// them one at a time.
FileUpload file(const std::string& bytes, std::string name = "notes.txt", std::optional<std::string> mime = std::nullopt,
                bool pasted = false) {
  return FileUpload{std::nullopt, std::move(name), std::move(mime), att::base64_encode(bytes), pasted};
}

// Each test gets its own temporary root. dir() and artifacts() dereference the optional without a
// check because "t1" passes the thread-id rules, so both folders are always named.
class AttachmentStore : public ::testing::Test {
 protected:
  fs::path dir() const { return *att::thread_dir(root.path(), "t1"); }
  fs::path artifacts() const { return *att::artifact_dir(root.path(), "t1"); }

  // Every entry below the root, as paths relative to it.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      out.push_back(fs::relative(e.path(), root.path()).string());
    // Directory iteration order is unspecified, so the entries are sorted before being compared
    // with a fixed expected list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The whole tree below this root is what tree() inspects to prove that refused saves create
  // nothing.
  os_test::TempDir root;
};

TEST_F(AttachmentStore, SavesImagesThenFilesReadOnlyWithFreshNames) {
  // The files must come out 0444 whatever the creation mask takes away.
  const mode_t old_mask = ::umask(0077);
  att::Uploads uploads;
  // The names cover a path ("dir/b.jpg" keeps only "b.jpg"), a lone control character (no display
  // name at all) and GIF bytes under the default "shot.png" name. The type therefore comes from
  // the bytes, not the name.
  uploads.images = {image(png, "a.png"), image(jpeg, "dir/b.jpg"), image(gif87, "\x01"), image(gif89),
                    image(webp, "w")};
  // The PDF's declared type carries blanks and capitals that the store trims and lowercases. The
  // pasted file is stored as text/plain with .txt whatever type it declares.
  uploads.files = {file("hello", "Report.PDF", " Application/PDF "), file("pasted text", "clip.md", "text/markdown", true)};
  auto saved = att::save(root.path(), "t1", uploads);
  ::umask(old_mask);
  // The mask is restored before this assertion, so a failed save cannot leave 0077 in force for
  // later tests.
  ASSERT_TRUE(saved) << saved.error();

  // 32 lowercase hex digits and a lowercase extension: nothing of the uploaded name reaches the
  // stored name.
  const std::regex stored_name("[0-9a-f]{32}\\.[a-z]+");
  std::set<std::string> names;
  // Checks that a stored file sits directly in the thread folder, matches the name pattern, has
  // the expected extension and the uploaded bytes, and has mode 0444. It also collects each name
  // so that uniqueness can be counted afterwards.
  const auto check_stored = [&](const Attachment& a, const std::string& bytes, const std::string& ext) {
    const fs::path p(a.stored_path);
    EXPECT_EQ(p.parent_path(), dir());
    EXPECT_TRUE(std::regex_match(p.filename().string(), stored_name)) << p;
    EXPECT_EQ(p.extension(), "." + ext);
    EXPECT_EQ(read_text(p), bytes);
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    names.insert(p.filename().string());
  };

  // Expectations in upload order. Matching them by index shows that images keep the order they
  // were sent in.
  const struct {
    const std::string& bytes;
    std::string type, ext;
    std::optional<std::string> name;
  } images[] = {{png, "image/png", "png", "a.png"},
                {jpeg, "image/jpeg", "jpg", "b.jpg"},
                {gif87, "image/gif", "gif", std::nullopt},
                {gif89, "image/gif", "gif", "shot.png"},
                {webp, "image/webp", "webp", "w"}};
  ASSERT_EQ(saved->images.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const att::TurnImage& got = saved->images[i];
    EXPECT_EQ(got.attachment.kind, Attachment::Kind::image);
    EXPECT_EQ(got.attachment.media_type, images[i].type);
    EXPECT_EQ(got.attachment.display_name, images[i].name);
    // Images carry no byte size; only file attachments report one.
    EXPECT_EQ(got.attachment.byte_size, std::nullopt);
    // The returned data is the uploaded Base64 text unchanged, not a re-encoding of the stored
    // bytes.
    EXPECT_EQ(got.data, uploads.images[i].data);
    check_stored(got.attachment, images[i].bytes, images[i].ext);
  }

  ASSERT_EQ(saved->attachments.size(), 2u);
  const Attachment& pdf = saved->attachments[0];
  EXPECT_EQ(pdf.kind, Attachment::Kind::file);
  EXPECT_EQ(pdf.media_type, "application/pdf");
  EXPECT_EQ(pdf.display_name, "Report.PDF");
  EXPECT_EQ(pdf.byte_size, 5u);
  EXPECT_FALSE(pdf.pasted_text);
  check_stored(pdf, "hello", "pdf");
  const Attachment& clip = saved->attachments[1];
  EXPECT_EQ(clip.media_type, "text/plain");
  EXPECT_TRUE(clip.pasted_text);
  EXPECT_EQ(clip.byte_size, 11u);
  check_stored(clip, "pasted text", "txt");
  // Seven distinct names for seven uploads means no two files of one call share a name.
  EXPECT_EQ(names.size(), 7u);

  // The same uploads again get new names and leave the first ones as they were.
  auto again = att::save(root.path(), "t1", uploads);
  ASSERT_TRUE(again);
  EXPECT_FALSE(names.contains(fs::path(again->images[0].attachment.stored_path).filename().string()));
  // 14 files is 7 from each call, so the second save overwrote nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 14);
}

TEST_F(AttachmentStore, FileTypeAndExtensionRules) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    bool pasted;
    std::string type, ext;
  };
  // The cases show that a type is kept only in type/subtype form with both parts non-empty, no
  // parameters and at most 100 bytes; otherwise it becomes application/octet-stream. The extension
  // is taken from the name independently of the type, lowercased, and kept only at up to 10
  // letters. Otherwise it is "bin", as with "t_t", a hyphen or 11 letters.
  const Case cases[] = {
      {"Report.PDF", " Application/PDF ", false, "application/pdf", "pdf"},
      {"page.html", "text/plain; charset=utf-8", false, "application/octet-stream", "html"},
      {"notes", std::nullopt, false, "application/octet-stream", "bin"},
      {"archive.tar.gzipped-backup", "application/x-tar", false, "application/x-tar", "bin"},
      {"x.abcdefghij", "IMAGE/SVG+XML", false, "image/svg+xml", "abcdefghij"},
      {"x.abcdefghijk", "a/b/c", false, "application/octet-stream", "bin"},
      {"x.", "text/", false, "application/octet-stream", "bin"},
      {"x.t_t", "/plain", false, "application/octet-stream", "bin"},
      {"\x01\x02", "text/x-c++", false, "text/x-c++", "bin"},
      {"y.MD", "a/" + std::string(99, 'b'), false, "application/octet-stream", "md"},  // 101 bytes
      {"y.md", "a/" + std::string(98, 'b'), false, "a/" + std::string(98, 'b'), "md"},  // 100 bytes
      {"clip.md", "text/markdown", true, "text/plain", "txt"},
      {"clip", std::nullopt, true, "text/plain", "txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.mime.value_or("-"));
    att::Uploads uploads;
    uploads.files = {file("data", c.name, c.mime, c.pasted)};
    auto saved = att::save(root.path(), "t1", uploads);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->attachments.size(), 1u);
    EXPECT_EQ(saved->attachments[0].media_type, c.type);
    EXPECT_EQ(fs::path(saved->attachments[0].stored_path).extension(), "." + c.ext);
  }
}

// Every rule is checked before anything is written, including the case where a bad image follows a
// good one.
TEST_F(AttachmentStore, RefusalsLeaveNothingOnDisk) {
  // Two of these make 12,000,000 bytes, over the 11,000,000-byte total, although each alone is
  // under the 10,000,000-byte file limit.
  const std::string six_mb(6'000'000, 'z');
  const auto images = [](std::size_t n) { return std::vector<ImageUpload>(n, image(png)); };
  const auto files = [](std::size_t n) { return std::vector<FileUpload>(n, file("x")); };
  struct Case {
    std::string what;
    att::Uploads uploads;
    std::string error;
  };
  // 8 images plus 13 files is 21, one over the 20-attachment limit. 5,200,004 'A's decode to
  // 3,900,003 bytes, over the image limit, whereas 5,200,008 characters are refused by length
  // alone. Base64 without padding is refused as unreadable.
  const Case cases[] = {
      {"nine images", {images(9), {}}, "A message takes at most 8 images."},
      {"8 + 13", {images(8), files(13)}, "A message takes at most 20 attachments."},
      {"bmp", {{image("BM\x36\x00\x00\x00\x00\x00")}, {}}, "Only PNG, JPEG, GIF, and WebP images can be attached."},
      {"two bytes", {{image("\xFF\xD8")}, {}}, "Only PNG, JPEG, GIF, and WebP images can be attached."},
      {"bad image after a good one", {{image(png), image("GIF")}, {}},
       "Only PNG, JPEG, GIF, and WebP images can be attached."},
      {"image text too long", {{ImageUpload{std::nullopt, "a", std::string(5'200'008, 'A')}}, {}},
       "An image is too large."},
      {"image too large", {{ImageUpload{std::nullopt, "a", std::string(5'200'004, 'A')}}, {}},
       "An image is too large."},
      {"no padding", {{ImageUpload{std::nullopt, "a", "iVBORw0KGgo"}}, {}}, "An image could not be read."},
      {"empty file", {{}, {file("")}}, "An empty file cannot be attached."},
      {"file too large", {{}, {file(std::string(10'000'001, 'f'))}}, "A file is too large."},
      {"file not base64", {{}, {FileUpload{std::nullopt, "a", std::nullopt, "****", false}}}, "A file could not be read."},
      {"together", {{}, {file(six_mb), file(six_mb)}}, "The attachments of one message are too large together."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = att::save(root.path(), "t1", c.uploads);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    // Empty means not even the attachments folder was created for a refused message.
    EXPECT_TRUE(tree().empty());
  }
  // At the limits exactly: eight images with twelve files, and 11,000,000 bytes together.
  att::Uploads most{images(8), files(12)};
  EXPECT_TRUE(att::save(root.path(), "t1", most));
  // 5,500,000 + 5,500,000 is exactly 11,000,000 bytes. Thread "t2" keeps this save apart from t1's
  // folder.
  att::Uploads heavy{{}, {file(std::string(5'500'000, 'a')), file(std::string(5'500'000, 'b'))}};
  EXPECT_TRUE(att::save(root.path(), "t2", heavy));
}

TEST_F(AttachmentStore, NoUploadsCreatesNoFolder) {
  // An empty upload set yields default TurnAttachments and touches the disk not at all.
  auto saved = att::save(root.path(), "t1", {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, att::TurnAttachments{});
  EXPECT_TRUE(tree().empty());
}

TEST_F(AttachmentStore, ThreadIdThatCouldLeaveTheRootIsRefused) {
  att::Uploads uploads{{image(png)}, {file("x")}};
  // The root is a subfolder here, so an empty tree proves that nothing was made even one level
  // above it.
  for (const std::string id : {"../../escape", "..", "", "a/b"}) {
    SCOPED_TRACE(id);
    auto saved = att::save(root.path() / "agent", id, uploads);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "The attachment could not be saved.");
    EXPECT_TRUE(tree().empty());
  }
  // Reads refuse the same ids, even for a path inside a real thread folder.
  auto saved = att::save(root.path(), "t1", uploads);
  ASSERT_TRUE(saved);
  EXPECT_EQ(att::read(root.path(), "../attachments/t1", saved->images[0].attachment.stored_path).error(),
            "The image is no longer available.");
  EXPECT_EQ(att::read_text(root.path(), "", saved->attachments[0].stored_path).error(),
            "The file is no longer available.");
}

TEST_F(AttachmentStore, FolderThatCannotBeMadeFailsTheSave) {
  fs::create_directories(root.path() / "attachments");
  // A regular file in the thread folder's place makes folder creation fail.
  write_text(dir(), "a file where the thread's folder belongs");
  auto saved = att::save(root.path(), "t1", {{image(png)}, {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The attachment could not be saved.");
}

TEST_F(AttachmentStore, FailedWriteRemovesWhatTheCallWrote) {
  // A file size limit makes the second, larger file fail part way, even for root; the first file
  // and the partial second one must both be gone.
  fs::create_directories(dir());
  write_text(dir() / "earlier.txt", "from another message");
  // RLIMIT_FSIZE caps the size of any file the process writes, at 4,096 bytes here. SIGXFSZ is
  // ignored so that an oversized write returns an error instead of killing the test. The old limit
  // and handler are put back right after the save.
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The small PNG is written first and fits. The 10,000-byte file then fails part way, so there is
  // a completed file and a partial one to roll back.
  auto saved = att::save(root.path(), "t1", {{image(png)}, {file(std::string(10'000, 'x'))}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The attachment could not be saved.");
  // The folder and earlier.txt survive: rollback removes only the files this call wrote.
  EXPECT_EQ(tree(), (std::vector<std::string>{"attachments", "attachments/t1", "attachments/t1/earlier.txt"}));
}

TEST_F(AttachmentStore, ReadOnlyFolderFailsTheSave) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directories(dir());
  // Read and search but no write for the owner, so creating a file in the folder fails.
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto saved = att::save(root.path(), "t1", {{image(png)}, {file("x")}});
  // Write permission is restored before the assertions, so a failing assertion does not leave an
  // unwritable folder behind.
  fs::permissions(dir(), fs::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The attachment could not be saved.");
  // Nothing is left in the folder, not even a partly created file.
  EXPECT_TRUE(fs::is_empty(dir()));
}

// --- Reading back --------------------------------------------------------------------------------

TEST_F(AttachmentStore, ReadsImagesFromBothFoldersWithinTheirLimits) {
  fs::create_directories(dir());
  fs::create_directories(artifacts());
  // Pads the PNG signature out to an exact total size.
  const auto png_of = [](std::size_t size) { return png + std::string(size - png.size(), 'p'); };
  struct Case {
    fs::path folder;
    std::size_t size;
    bool served;
  };
  // The thread's attachments folder serves images up to 3,900,000 bytes, while its artifacts
  // folder serves up to 8,388,608 bytes. The folder is told apart only by the path passed in.
  const Case cases[] = {
      {dir(), 3'900'000, true},
      {dir(), 3'900'001, false},
      {artifacts(), 3'900'001, true},
      {artifacts(), 8'388'608, true},
      {artifacts(), 8'388'609, false},
  };
  // Gives each case its own file name so that earlier cases do not affect later ones.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.size));
    const fs::path p = c.folder / ("img" + std::to_string(n++) + ".png");
    const std::string bytes = png_of(c.size);
    write_text(p, bytes);
    auto got = att::read(root.path(), "t1", p.string());
    if (c.served) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->mime_type, "image/png");
      EXPECT_EQ(got->data, att::base64_encode(bytes));
    } else {
      EXPECT_EQ(got.error(), "The image is no longer available.");
    }
  }
}

TEST_F(AttachmentStore, SavedImagesReadBack) {
  auto saved = att::save(root.path(), "t1", {{image(jpeg), image(webp)}, {}});
  ASSERT_TRUE(saved);
  for (const att::TurnImage& img : saved->images) {
    auto got = att::read(root.path(), "t1", img.attachment.stored_path);
    ASSERT_TRUE(got) << got.error();
    // The type of a saved image, as detected from its bytes at save time, comes back unchanged
    // when it is read.
    EXPECT_EQ(got->mime_type, img.attachment.media_type);
    EXPECT_EQ(got->data, img.data);
  }
}

TEST_F(AttachmentStore, ReadRefusesWhatLiesOutsideOrIsShared) {
  const fs::path elsewhere = root.path() / "elsewhere";
  const fs::path other_thread = *att::thread_dir(root.path(), "t2");
  // The setup creates a folder symlink, a symlink to another thread's file, a second hard link, a
  // misnamed text file and a FIFO, all inside t1's folder.
  for (const fs::path& d : {dir(), elsewhere, other_thread, dir() / "sub"}) fs::create_directories(d);
  for (const fs::path& d : {elsewhere, other_thread, dir() / "sub"}) write_text(d / "i.png", png);

  write_text(dir() / "linked.png", png);
  fs::create_hard_link(dir() / "linked.png", elsewhere / "second-link.png");
  fs::create_directory_symlink(elsewhere, dir() / "out");
  fs::create_symlink(other_thread / "i.png", dir() / "to-t2.png");
  write_text(dir() / "text.png", "not an image");
  ASSERT_EQ(::mkfifo((dir() / "fifo.png").c_str(), 0600), 0);

  // Every refusal gives the same message, so the answer does not tell which rule failed. Only a
  // single-link regular image file directly in t1's folder, named by an absolute path, is served.
  const std::pair<std::string, fs::path> cases[] = {
      {"through a folder link", dir() / "out" / "i.png"},
      {"a link to another thread's file", dir() / "to-t2.png"},
      {"another thread", other_thread / "i.png"},
      {"a subfolder", dir() / "sub" / "i.png"},
      {"climbing out", dir() / ".." / "t2" / "i.png"},
      {"a second hard link", dir() / "linked.png"},
      {"missing", dir() / "gone.png"},
      {"not an image", dir() / "text.png"},
      {"a FIFO", dir() / "fifo.png"},
      {"the folder itself", dir()},
      {"relative", "i.png"},
  };
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(att::read(root.path(), "t1", path.string()).error(), "The image is no longer available.");
  }
}

TEST_F(AttachmentStore, FolderThatIsALinkServesNothing) {
  const fs::path real = root.path() / "real";
  fs::create_directories(real);
  write_text(real / "i.png", png);
  fs::create_directories(dir().parent_path());
  // The thread folder itself is a symlink here.
  fs::create_directory_symlink(real, dir());
  EXPECT_EQ(att::read(root.path(), "t1", (dir() / "i.png").string()).error(), "The image is no longer available.");
  // The real target is refused too, because it lies outside the attachments folder.
  EXPECT_EQ(att::read(root.path(), "t1", (real / "i.png").string()).error(), "The image is no longer available.");
  EXPECT_EQ(att::read_text(root.path(), "t1", (dir() / "i.png").string()).error(), "The file is no longer available.");
}

TEST_F(AttachmentStore, ReadTextCutsAtTheLimitOnACharacterBoundary) {
  fs::create_directories(dir());
  fs::create_directories(artifacts());
  const std::size_t limit = att::max_text_bytes;
  // A two-byte character whose first byte is the last one within the limit.
  const std::string straddling = std::string(limit - 1, 'a') + "\xC3\xA9" + std::string(300'000 - limit - 1, 'b');
  struct Case {
    std::string what;
    std::string bytes;
    std::optional<std::string> text;
    bool truncated;
  };
  // A null text with success means the content is not shown as text: invalid UTF-8, a NUL, or a
  // short file ending mid-character. truncated is set only for valid text longer than the limit. A
  // cut inside a character drops that character, leaving limit − 1 bytes.
  const Case cases[] = {
      {"short", "hello \xE2\x82\xAC", "hello \xE2\x82\xAC", false},
      {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a'), false},
      {"one byte over", std::string(limit + 1, 'a'), std::string(limit, 'a'), true},
      {"cut inside a character", straddling, std::string(limit - 1, 'a'), true},
      {"short file ending in half a character", "abc\xC3", std::nullopt, false},
      {"invalid in the middle", "ab\xFF" "cd", std::nullopt, false},
      {"longer file invalid in the middle", "\xFF" + std::string(limit + 5, 'a'), std::nullopt, false},
      {"NUL", std::string("a\0b", 3), std::nullopt, false},
      {"longer with NUL", std::string("a\0", 2) + std::string(limit, 'b'), std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir() / ("f" + std::to_string(n++) + ".txt");
    write_text(p, c.bytes);
    auto got = att::read_text(root.path(), "t1", p.string());
    // Content that cannot be shown as text is still a successful read; only a missing or refused
    // file is an error.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->truncated, c.truncated);
  }

  // Only the attachments folder: not the artifacts, not a missing file.
  write_text(artifacts() / "a.txt", "x");
  EXPECT_EQ(att::read_text(root.path(), "t1", (artifacts() / "a.txt").string()).error(),
            "The file is no longer available.");
  EXPECT_EQ(att::read_text(root.path(), "t1", (dir() / "none.txt").string()).error(),
            "The file is no longer available.");
}

}  // namespace

}  // namespace agent_attachments_store_test
