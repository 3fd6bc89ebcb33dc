// The engine's handle on saved attachments, against a real agent folder and a real runtime: names
// and paths, the records a save yields, loading a turn's attachments, the reads for the front end
// and discarding.

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "agent/engine/attachments/attachments.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"

namespace agent_engine_attachments_attachments_test {

namespace {

namespace att = agent::attachments;
namespace contract = agent::engine::contract;
namespace fs = std::filesystem;
using agent::engine::attachments::Attachments;
using agent::model::Attachment;
using agent::model::FileUpload;
using agent::model::ImageUpload;
using contract::ChatAttachment;

const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of it";
const std::string gif = "GIF89a\x01\x00";

ImageUpload image(const std::string& bytes, std::string name) {
  return ImageUpload{std::nullopt, std::move(name), att::base64_encode(bytes)};
}

FileUpload file(const std::string& bytes, std::string name, std::optional<std::string> mime = std::nullopt,
                bool pasted = false) {
  return FileUpload{std::nullopt, std::move(name), std::move(mime), att::base64_encode(bytes), pasted};
}

class EngineAttachments : public ::testing::Test {
 protected:
  // Drives the coroutine to completion on the fixture's runtime and blocks the test thread until
  // it yields its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // The awaitable is built first and then run to completion, so each call is one whole save and
  // its outcome comes back as either the records or the store's error text.
  std::expected<std::vector<ChatAttachment>, std::string> save(const std::string& thread, att::Uploads uploads) {
    auto op = handle.save(thread, std::move(uploads));
    return run(std::move(op));
  }
  std::expected<att::TurnAttachments, std::string> load(const std::string& thread, std::vector<ChatAttachment> list) {
    auto op = handle.load(thread, std::move(list));
    return run(std::move(op));
  }

  // Saved files land in agent/attachments/<thread> under the temp root; most tests use "t1".
  fs::path dir(const std::string& thread = "t1") const { return root.path() / "agent" / "attachments" / thread; }
  // True only while not even the agent folder exists, so a check on it proves that a failed or
  // empty save created no folder at all.
  bool nothing_saved() const { return !fs::exists(root.path() / "agent"); }

  // Members are built in declaration order, so root and runtime exist before handle takes them;
  // moving handle above them would hand it unbuilt objects.
  os_test::TempDir root;
  // Two blocking threads here, while the test without disk uses a single one on purpose.
  runtime::Runtime runtime{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};
  Attachments handle{root.path() / "agent", runtime};
};

// Accepted names are made of letters, digits and dots; a leading dot, an empty name and any other
// character are refused.
TEST_F(EngineAttachments, PathAcceptsOnlyPlainNamesOfPlainThreads) {
  // A trailing dot is accepted: only a leading dot marks a name as refused.
  for (const std::string name : {"IMG1.png", "a.b.c", "0123abcdef.txt", "x."}) {
    EXPECT_EQ(handle.path("t1", name), dir() / name) << name;
  }
  // The last name is built with an explicit length of 3 so the embedded NUL stays in the string
  // instead of ending it.
  const std::vector<std::string> refused_names = {"",      ".hidden", "a/b",         "image-1.png", "image_1.png",
                                                  "a b",   "..",      "caf\xC3\xA9", "a\\b",        "/etc/passwd",
                                                  std::string("a\0b", 3)};
  for (const std::string& name : refused_names) EXPECT_EQ(handle.path("t1", name), std::nullopt) << name;
  // The thread id names a folder too: one that could lead out of the agent folder gives no path.
  for (const std::string thread : {"..", "../..", "", "a/b", "t 1", "t_1"})
    EXPECT_EQ(handle.path(thread, "IMG1.png"), std::nullopt) << thread;
}

// Two images and three files give five records, the images first and then the files, each group in
// the order it was given.
TEST_F(EngineAttachments, SaveListsImagesThenFilesWithTheirSavedNames) {
  att::Uploads uploads;
  // The second image's name carries no extension, yet its record still says image/gif, so the type
  // is not taken from the name.
  uploads.images = {image(png, "screen.png"), image(gif, "\x01")};
  uploads.files = {file("a,b\n", "data.csv", "text/csv"), file("pasted", "", std::nullopt, true),
                   file("raw", "noext")};
  auto saved = save("t1", uploads);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 5u);

  const auto& shot = std::get<contract::ImageAttachment>((*saved)[0]);
  EXPECT_EQ(shot.name, "screen.png");
  EXPECT_EQ(shot.mime_type, "image/png");
  EXPECT_EQ(shot.size_bytes, png.size());
  // The upload holds base64 text, but the file on disk holds the decoded bytes and is named by the
  // record's id.
  EXPECT_EQ(os_test::read_text(dir() / shot.id), png);

  const auto& unnamed = std::get<contract::ImageAttachment>((*saved)[1]);
  EXPECT_EQ(unnamed.name, unnamed.id);  // no display name: the saved file's name
  EXPECT_EQ(unnamed.mime_type, "image/gif");
  EXPECT_EQ(unnamed.size_bytes, gif.size());

  const auto& csv = std::get<contract::FileAttachment>((*saved)[2]);
  EXPECT_EQ(csv.name, "data.csv");
  EXPECT_EQ(csv.mime_type, "text/csv");
  // "a,b\n" is four bytes: two letters, a comma and a newline.
  EXPECT_EQ(csv.size_bytes, 4u);
  EXPECT_EQ(csv.source, std::nullopt);
  // The id keeps the extension of the display name; the upload with no extension and no type gets
  // ".bin" and application/octet-stream instead.
  EXPECT_TRUE(csv.id.ends_with(".csv"));

  // A pasted upload with an empty name falls back to its id for the name and gets text/plain,
  // though no type was given.
  const auto& pasted = std::get<contract::FileAttachment>((*saved)[3]);
  EXPECT_EQ(pasted.name, pasted.id);
  EXPECT_EQ(pasted.mime_type, "text/plain");
  EXPECT_EQ(pasted.source, contract::FileAttachmentSource{contract::PastedTextSource{}});

  const auto& raw = std::get<contract::FileAttachment>((*saved)[4]);
  EXPECT_EQ(raw.mime_type, "application/octet-stream");
  EXPECT_TRUE(raw.id.ends_with(".bin"));

  // Every id is a valid name that leads back to its file.
  for (const ChatAttachment& a : *saved) {
    // Both record kinds have an id field, so one generic lambda reads it from either alternative.
    const std::string& id = std::visit([](const auto& x) -> const std::string& { return x.id; }, a);
    ASSERT_TRUE(handle.path("t1", id));
    EXPECT_TRUE(fs::is_regular_file(*handle.path("t1", id))) << id;
  }
}

// Each refusal carries the store's own wording back to the caller unchanged.
TEST_F(EngineAttachments, SaveFailuresAnswerTheStoresText) {
  auto refused = save("t1", {{image("BM..", "x.bmp")}, {}});
  EXPECT_EQ(refused.error(), "Only PNG, JPEG, GIF, and WebP images can be attached.");
  // A thread id that climbs out of the agent folder fails with the generic save text, not a name
  // error.
  auto outside = save("../../x", {{image(png, "a.png")}, {}});
  EXPECT_EQ(outside.error(), "The attachment could not be saved.");
  EXPECT_TRUE(nothing_saved());

  // Empty uploads are not an error: they give an empty list and create no folder.
  auto none = save("t1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(nothing_saved());
}

// The image shows up twice in the result, once with its data for the model and once as a record
// among all the attachments.
TEST_F(EngineAttachments, LoadGivesImagesWithDataAndARecordForEveryAttachment) {
  att::Uploads uploads{{image(png, "screen.png")}, {file("col\n", "data.csv", "text/csv"), file("p", "", {}, true)}};
  auto saved = save("t1", uploads);
  ASSERT_TRUE(saved);

  auto turn = load("t1", *saved);
  ASSERT_TRUE(turn) << turn.error();
  const auto& shot = std::get<contract::ImageAttachment>((*saved)[0]);
  ASSERT_EQ(turn->images.size(), 1u);
  // The data loaded back is the same base64 text that was uploaded.
  EXPECT_EQ(turn->images[0].data, uploads.images[0].data);
  // An image record carries no byte size, while the file record below it carries 4.
  const Attachment expected_image{.byte_size = std::nullopt,
                                  .stored_path = (dir() / shot.id).string(),
                                  .media_type = "image/png",
                                  .display_name = "screen.png",
                                  .pasted_text = false,
                                  .kind = Attachment::Kind::image};
  EXPECT_EQ(turn->images[0].attachment, expected_image);

  ASSERT_EQ(turn->attachments.size(), 3u);
  EXPECT_EQ(turn->attachments[0], expected_image);
  const auto& csv = std::get<contract::FileAttachment>((*saved)[1]);
  EXPECT_EQ(turn->attachments[1], (Attachment{.byte_size = 4,
                                              .stored_path = (dir() / csv.id).string(),
                                              .media_type = "text/csv",
                                              .display_name = "data.csv",
                                              .pasted_text = false,
                                              .kind = Attachment::Kind::file}));
  EXPECT_TRUE(turn->attachments[2].pasted_text);

  // The provider text names each saved file, the image included.
  const std::string text = turn->provider_text_without("Look", {});
  EXPECT_NE(text.find("[Attached image \"screen.png\" is saved at: " + (dir() / shot.id).string() + "]"),
            std::string::npos);
  EXPECT_NE(text.find("[Attached file \"data.csv\" is saved at: " + (dir() / csv.id).string() + "]"),
            std::string::npos);
}

TEST_F(EngineAttachments, LoadFailsWhenAnAttachmentIsGone) {
  // EXPECT rather than ASSERT is used because gtest's ASSERT macros cannot return from a lambda
  // that yields a value.
  const auto fresh = [&] {
    auto saved = save("t1", {{image(png, "a.png")}, {file("x", "b.txt")}});
    EXPECT_TRUE(saved);
    return *saved;
  };
  const auto image_id = [](const std::vector<ChatAttachment>& l) { return std::get<contract::ImageAttachment>(l[0]).id; };
  const auto file_id = [](const std::vector<ChatAttachment>& l) { return std::get<contract::FileAttachment>(l[1]).id; };

  struct Case {
    std::string what;
    std::function<void(std::vector<ChatAttachment>&)> spoil;
    // Only the last two cases override the thread id.
    std::string thread = "t1";
  };
  // Every case spoils a fresh save, so the order of the cases does not matter; a link to a regular
  // file and a folder under the same name both count as gone, and an id that reaches the same file
  // through "../t1/" is refused too.
  const Case cases[] = {
      {"file deleted", [&](auto& l) { fs::remove(dir() / file_id(l)); }},
      {"file replaced by a link",
       [&](auto& l) {
         fs::remove(dir() / file_id(l));
         os_test::write_text(root.path() / "real.txt", "x");
         fs::create_symlink(root.path() / "real.txt", dir() / file_id(l));
       }},
      {"file replaced by a folder",
       [&](auto& l) {
         fs::remove(dir() / file_id(l));
         fs::create_directory(dir() / file_id(l));
       }},
      {"image removed", [&](auto& l) { fs::remove(dir() / image_id(l)); }},
      {"image id not a name", [&](auto& l) { std::get<contract::ImageAttachment>(l[0]).id = "../t1/" + image_id(l); }},
      {"file id not a name", [&](auto& l) { std::get<contract::FileAttachment>(l[1]).id = "." + file_id(l); }},
      {"another thread's folder", [](auto&) {}, "t2"},
      {"thread id that leads out", [](auto&) {}, "../attachments/t1"},
  };
  // SCOPED_TRACE labels any failure with the case that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = fresh();
    c.spoil(list);
    auto turn = load(c.thread, list);
    ASSERT_FALSE(turn);
    // Every case, including the ones that spoil the file rather than the image, yields the same
    // error code.
    EXPECT_EQ(turn.error(), "agent_queue_image_missing");
  }
}

// Holds the only blocking thread until released.
boost::asio::awaitable<void> hold_blocking(runtime::Runtime& rt, std::promise<void>& started,
                                           std::shared_future<void> release) {
  // started is taken by reference and the shared_future by value; setting started before waiting
  // lets the test know the pool's only thread is now busy.
  auto job = [&started, release] {
    started.set_value();
    release.wait();
  };
  auto op = rt.spawn_blocking(std::move(job));
  co_await std::move(op);
}

// The runtime has exactly one blocking thread, which hold_blocking keeps busy until the test
// releases it.
TEST(EngineAttachmentsNoDisk, EmptyListsNeedNoBlockingThread) {
  os_test::TempDir root;
  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 1}};
  Attachments handle{root.path() / "agent", rt};
  std::promise<void> started;
  std::promise<void> release;
  rt.spawn(hold_blocking(rt, started, release.get_future().share()));
  // Waits until the blocking job is actually running, so the calls below really meet a full pool.
  started.get_future().wait();

  // With the pool's only thread taken these would never end if they waited for it.
  auto load_op = handle.load("t1", {});
  // Returns an empty TurnAttachments even though the blocking pool is occupied.
  auto loaded = rt.block_on(std::move(load_op));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, att::TurnAttachments{});
  auto save_op = handle.save("t1", {});
  auto saved = rt.block_on(std::move(save_op));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
  // The held job is let go before rt goes out of scope, so that job can finish.
  release.set_value();
  // Neither empty call created the agent folder.
  EXPECT_FALSE(fs::exists(root.path() / "agent"));
}

TEST_F(EngineAttachments, ReadsForTheFrontEnd) {
  auto saved = save("t1", {{image(png, "a.png")}, {file("some text", "b.txt")}});
  ASSERT_TRUE(saved);
  const std::string image_id = std::get<contract::ImageAttachment>((*saved)[0]).id;
  const std::string text_id = std::get<contract::FileAttachment>((*saved)[1]).id;

  // read yields the type and the file as base64.
  auto content = run(handle.read("t1", image_id));
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->mime_type, "image/png");
  EXPECT_EQ(content->data, att::base64_encode(png));

  // A name that is not valid reaches the store as a path, which still serves the thread's files...
  auto by_path = run(handle.read("t1", (dir() / image_id).string()));
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(by_path->data, content->data);
  // ...and nothing outside them.
  os_test::write_text(root.path() / "outside.png", png);
  // A path outside the thread's folder gets the same answer as a missing file.
  EXPECT_EQ(run(handle.read("t1", (root.path() / "outside.png").string())).error(),
            "The image is no longer available.");
  // A thread id of ".." is refused even when the path points into t1's folder.
  EXPECT_EQ(run(handle.read("..", (dir() / image_id).string())).error(), "The image is no longer available.");
  EXPECT_EQ(run(handle.read("t1", "missing.png")).error(), "The image is no longer available.");

  auto text = run(handle.read_text("t1", text_id));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "some text");
  // "some text" is short enough that nothing is cut.
  EXPECT_FALSE(text->truncated);
  // read_text takes names only: a path to the same file is refused.
  EXPECT_EQ(run(handle.read_text("t1", (dir() / text_id).string())).error(), "The file is no longer available.");
  EXPECT_EQ(run(handle.read_text("t1", "missing.txt")).error(), "The file is no longer available.");
  // A thread id that leads back into the same folder is still refused.
  EXPECT_EQ(run(handle.read_text("../attachments/t1", text_id)).error(), "The file is no longer available.");
}

TEST_F(EngineAttachments, DiscardDeletesOnlyTheThreadsNamedFiles) {
  auto saved = save("t1", {{image(png, "a.png")}, {file("x", "b.txt")}});
  ASSERT_TRUE(saved);
  // A second save into the same thread; its file must survive the discard of the first save's
  // list.
  auto kept = save("t1", {{}, {file("y", "keep.txt")}});
  ASSERT_TRUE(kept);

  // Files outside the thread's folder that a careless path join would reach.
  os_test::write_text(root.path() / "agent" / "attachments" / "IMG1.png", "keep");
  os_test::write_text(root.path() / "agent" / "IMG2.png", "keep");

  std::vector<ChatAttachment> list = *saved;
  // Joined plainly with the thread folder, this id would reach the agent/attachments/IMG1.png
  // written above.
  list.push_back(contract::ImageAttachment{.id = "../IMG1.png", .name = "x", .mime_type = "image/png"});
  // An id that was never saved is passed over without an error.
  list.push_back(contract::ImageAttachment{.id = "never-saved.png", .name = "x", .mime_type = "image/png"});
  handle.discard("t1", list);
  // "<agent>/attachments/.." is the agent folder itself.
  handle.discard("..", {contract::ImageAttachment{.id = "IMG2.png", .name = "x", .mime_type = "image/png"}});

  std::vector<std::string> left;
  // Exactly one entry may remain in t1's folder: the file from the second save.
  for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::get<contract::FileAttachment>((*kept)[0]).id});
  EXPECT_TRUE(fs::exists(root.path() / "agent" / "attachments" / "IMG1.png"));
  EXPECT_TRUE(fs::exists(root.path() / "agent" / "IMG2.png"));

  // Files already gone: nothing happens, nothing is reported.
  handle.discard("t1", list);
  // t9 never had a folder; discarding into it must also pass quietly.
  handle.discard("t9", list);
}

}  // namespace

}  // namespace agent_engine_attachments_attachments_test
