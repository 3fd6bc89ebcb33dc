// Reading the images and text files a thread saved, through the router, from the thread's own
// folders only.

#include "commands/chat/attachments.hpp"

#include "commands/chat/extras_fixture.hpp"

namespace commands {
namespace commands_chat_attachments_test {
namespace {

// ---- Attachment reads ----------------------------------------------------------------------------

const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "abc";
// The base64 of the png bytes above, as the read returns them in "data".
constexpr std::string_view png_base64 = "iVBORw0KGgphYmM=";
const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg";
constexpr std::string_view jpeg_base64 = "/9j/4GpwZWc=";

// Sets up two threads under the data folder: t1 has both an attachments and an artifacts folder,
// t2 has only an attachments folder.
class ChatAttachments : public ChatExtras {
 protected:
  // Every case starts with the repository open and both threads created, so only the files written
  // in a test differ.
  void SetUp() override {
    open_repository(repo());
    create_thread(repo(), "t1");
    create_thread(repo(), "t2");
    attachments = data_dir() / "agent" / "attachments" / "t1";
    artifacts = data_dir() / "agent" / "artifacts" / "t1";
    fs::create_directories(attachments);
    fs::create_directories(artifacts);
    fs::create_directories(data_dir() / "agent" / "attachments" / "t2");
  }

  // read_agent_attachment takes a path, either a bare name or an absolute path.
  shell::Answer image(const std::string& path, const std::string& thread = "t1") {
    return call("read_agent_attachment", {{"threadId", thread}, {"path", path}});
  }
  // read_agent_attachment_text takes an id, which is a bare file name.
  shell::Answer text_file(const std::string& id, const std::string& thread = "t1") {
    return call("read_agent_attachment_text", {{"threadId", thread}, {"id", id}});
  }

  fs::path attachments;
  fs::path artifacts;
};

TEST_F(ChatAttachments, ImagesAreReadOnlyFromTheThreadsOwnFolders) {
  write_file(attachments / "0a1b.png", png);
  // A ".png" name holding JPEG bytes is answered as image/jpeg, because the content decides the
  // type.
  write_file(attachments / "named.png", jpeg);  // the bytes decide, not the name
  write_file(artifacts / "shot.jpg", jpeg);
  // Sits inside the thread's own folder but is refused, because its bytes are not one of the
  // accepted image kinds.
  write_file(attachments / "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_file(repo() / "copy.png", png);
  write_file(folder() / "elsewhere.png", png);
  write_file(data_dir() / "agent" / "attachments" / "t2" / "theirs.png", png);
  // A symbolic link inside the folder pointing outside; it must not be followed.
  fs::create_symlink(folder() / "elsewhere.png", attachments / "link.png");
  write_file(folder() / "shared.png", png);
  // A hard link to a file outside shares that file's data; it is refused even though its name lies
  // inside the folder.
  fs::create_hard_link(folder() / "shared.png", attachments / "hard.png");
  // A named pipe with no writer: a read that opened it the ordinary way could wait forever, which
  // is why each read below is timed.
  ASSERT_EQ(::mkfifo((attachments / "pipe.png").c_str(), 0600), 0);
  // A directory with an image-like name; only regular files are served.
  fs::create_directories(attachments / "folder.png");

  struct Case {
    std::string name;
    std::string path;
    std::string mime;  // "" when refused
    std::string_view data;
  };
  const std::string a = attachments.string();
  // Bare names resolve only in the attachments folder; absolute paths may point into attachments
  // or artifacts. A path with ".." or "." is judged by where it ends, so a detour that returns
  // inside t1 is served.
  const Case cases[] = {
      {"an attachment name", "0a1b.png", "image/png", png_base64},
      {"its absolute path", a + "/0a1b.png", "image/png", png_base64},
      {"a .png name holding JPEG", "named.png", "image/jpeg", jpeg_base64},
      {"an artifact by path", (artifacts / "shot.jpg").string(), "image/jpeg", jpeg_base64},
      {"a detour that ends inside", a + "/../t1/./0a1b.png", "image/png", png_base64},
      {"an artifact by name (names are attachments)", "shot.jpg", "", {}},
      {"not an image", "drawing.svg", "", {}},
      {"the same image in the worktree", (repo() / "copy.png").string(), "", {}},
      {"a file outside", (folder() / "elsewhere.png").string(), "", {}},
      {"a detour that ends outside", a + "/../../../../elsewhere.png", "", {}},
      {"another thread's folder", a + "/../t2/theirs.png", "", {}},
      {"a relative path", "../t2/theirs.png", "", {}},
      {"a link to a file outside", "link.png", "", {}},
      {"a hard link", "hard.png", "", {}},
      {"a FIFO", "pipe.png", "", {}},
      {"a folder", "folder.png", "", {}},
      {"a missing file", "gone.png", "", {}},
      {"the folder itself", a, "", {}},
      {"a path with a NUL", std::string("0a1b.png\0.txt", 13), "", {}},
      {"an empty path", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto answer = image(c.path);
    // Five seconds is far beyond a normal read, so crossing it means some read, most likely of the
    // pipe, waited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "nothing blocks the read";
    if (c.mime.empty()) {
      // Every refusal has the same text, so a caller cannot tell a missing file from a forbidden
      // one.
      EXPECT_EQ(error_of(answer), "The image is no longer available.");
    } else {
      ASSERT_TRUE(answer) << error_of(answer);
      EXPECT_EQ(*answer, (object{{"mimeType", c.mime}, {"data", c.data}}));
    }
  }

  // Another thread reads only its own files.
  EXPECT_EQ(error_of(image(a + "/0a1b.png", "t2")), "The image is no longer available.");
  // A bare name is looked up in the asking thread's own attachments, so t2 reads its own file.
  ASSERT_TRUE(image("theirs.png", "t2"));
}

// The artifacts folder is itself replaced by a link, and nothing is served through it: not by the
// link's path, nor by the real folder's path.
TEST_F(ChatAttachments, AThreadFolderThatIsALinkServesNothing) {
  const fs::path real = folder() / "real-artifacts";
  fs::create_directories(real);
  write_file(real / "shot.png", png);
  // Removes the empty folder made in SetUp so the link can take its name.
  fs::remove(artifacts);
  fs::create_directory_symlink(real, artifacts);
  EXPECT_EQ(error_of(image((artifacts / "shot.png").string())), "The image is no longer available.");
  EXPECT_EQ(error_of(image((real / "shot.png").string())), "The image is no longer available.");
}

TEST_F(ChatAttachments, TextFilesAreReadByAttachmentNameOnly) {
  write_file(attachments / "notes.txt", "first line\nsecond line\n");
  // The byte after "caf" is not valid UTF-8, so the file is answered with text null and not
  // truncated, as nul.txt is for its NUL byte.
  write_file(attachments / "latin1.txt", "caf\xe9\n");
  write_file(attachments / "nul.txt", std::string("a\0b", 3));
  write_file(artifacts / "log.txt", "from a tool\n");
  fs::create_symlink(repo() / "README.md", attachments / "readme.txt");
  // The two-byte é starts right after the 262'143 x's and the limit falls inside it, so the answer
  // stops before it and is marked truncated.
  const std::string long_text = std::string(262'143, 'x') + "\xc3\xa9" + "tail";  // é cut at the limit
  write_file(attachments / "long.txt", long_text);

  struct Case {
    std::string id;
    // An object is the expected success answer; a string is the expected refusal text.
    value expected;  // a string: the refusal
  };
  // Text is read by bare attachment name only. The artifact log.txt, the link to the README, ids
  // holding a separator (even one leading back to t1's own notes.txt), an absolute path and an
  // empty id are all refused.
  const Case cases[] = {
      {"notes.txt", object{{"text", "first line\nsecond line\n"}, {"truncated", false}}},
      {"latin1.txt", object{{"text", nullptr}, {"truncated", false}}},
      {"nul.txt", object{{"text", nullptr}, {"truncated", false}}},
      {"long.txt", object{{"text", std::string(262'143, 'x')}, {"truncated", true}}},
      {"log.txt", "The file is no longer available."},
      {"readme.txt", "The file is no longer available."},
      {"missing.txt", "The file is no longer available."},
      {".notes.txt", "The file is no longer available."},
      {"../t1/notes.txt", "The file is no longer available."},
      {"sub/notes.txt", "The file is no longer available."},
      {(attachments / "notes.txt").string(), "The file is no longer available."},
      {"", "The file is no longer available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = text_file(c.id);
    // The kind of the expected value decides whether the answer must fail or succeed.
    if (c.expected.is_string()) {
      EXPECT_EQ(error_of(answer), c.expected.as_string());
    } else {
      ASSERT_TRUE(answer) << error_of(answer);
      EXPECT_EQ(*answer, c.expected);
    }
  }
}

TEST_F(ChatAttachments, ThreadsResolveByTheirHistory) {
  // A thread of a worktree that git listed once and no longer does is still read.
  const fs::path linked = add_worktree("linked", "feature");
  // The thread belongs to a linked worktree that is never opened itself.
  create_thread(linked, "gone");
  // Listing the worktrees saves them to the history, so the thread still resolves after git
  // removes its worktree below.
  ASSERT_TRUE(run(project_worktrees(core(), repo())));
  git(repo(), {"worktree", "remove", linked.string()});
  // The files are written after the removal, in the data folder, which the removal does not touch.
  write_file(data_dir() / "agent" / "attachments" / "gone" / "shot.png", png);
  write_file(data_dir() / "agent" / "attachments" / "gone" / "notes.txt", "kept\n");
  auto shot = image("shot.png", "gone");
  ASSERT_TRUE(shot) << error_of(shot);
  EXPECT_EQ(shot->at("data"), value(png_base64));
  EXPECT_TRUE(text_file("notes.txt", "gone"));

  // A thread of no open project, and one the engine does not have.
  close_repository(repo());
  // With no worktree of the repository open, a thread resolved through the history is refused, for
  // images and text alike.
  EXPECT_EQ(error_of(image("shot.png", "gone")), "The chat does not belong to an open project.");
  EXPECT_EQ(error_of(text_file("notes.txt", "gone")), "The chat does not belong to an open project.");
  // An unknown thread gets its own text, distinct from the not-open refusal.
  EXPECT_EQ(error_of(image("shot.png", "nobody")), "Unknown thread.");
}

// Uses the plain ChatExtras fixture, so it opens the repository and creates "t1" itself, as
// expect_refused needs.
TEST_F(ChatExtras, MalformedArgumentsAreRefusedBeforeAnythingIsDone) {
  open_repository(repo());
  create_thread(repo(), "t1");
  expect_refused({
      {"read_agent_attachment", {{"threadId", "t1"}, {"path", nullptr}}, "path"},
      {"read_agent_attachment_text", {{"threadId", "t1"}, {"id", 5}}, "id"},
  });
}

}  // namespace
}  // namespace commands_chat_attachments_test
}  // namespace commands
