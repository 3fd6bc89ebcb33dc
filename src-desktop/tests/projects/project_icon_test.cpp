/*
 * Tests for the project icon finder. mime_type recognises a picture by its leading bytes.
 * attribute, is_icon_rel, icon_link and link_target pick an icon address out of markup text and
 * turn it into a path relative to a folder. find searches a project folder and returns the first
 * acceptable picture as a base64 data URL. The text helpers are checked with case tables. The find
 * tests rebuild a project under one TempDir with fresh, put and link, and they fix the search
 * order: candidate pictures, then markup links, then apps sub-folders. They also fix the size
 * limits, the refusal of links that leave the project, and how special files are handled.
 */
#include "projects/project_icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/base64.hpp"
#include "os/temp_dir.hpp"

namespace projects::project_icon {
namespace projects_project_icon_test {
namespace {

namespace fs = std::filesystem;
using os_test::write_text;

// The length is given explicitly so every listed byte lands in the string.
const std::string png("\x89PNG\r\n\x1a\n-png-body", 17);
// This one begins with NUL bytes, which a plain C-string constructor would stop at, leaving an
// empty string.
const std::string ico("\0\0\1\0-ico-body", 13);
const std::string svg = R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>)";

// Builds the exact value find is expected to return: the recognised type followed by the file's
// bytes in base64.
std::string url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + os::base64_encode(bytes);
}

// A type is reported only when its whole leading marker is present, and one byte short gives
// nullopt. For webp, "WEBP" must follow "RIFF" and the size bytes, and "WAVE" there is refused.
// For svg, "<svg" anywhere matches, in lower case only, and only in valid UTF-8 text.
TEST(ProjectIconFormats, AreRecognisedByContentAlone) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  const std::vector<Case> cases{
      {png, "image/png"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {ico, "image/x-icon"},
      {std::string("\0\0\1", 3), std::nullopt},
      {std::string("\0\0\2\0", 4), std::nullopt},
      {"\xff\xd8\xff", "image/jpeg"},
      {"\xff\xd8", std::nullopt},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"GIF88a", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {svg, "image/svg+xml"},
      {"text before <svg", "image/svg+xml"},
      {"<SVG xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"<svg \xff/>", std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type(c.bytes), c.type) << c.bytes;
}

// The name matches without regard to case and must stand alone: "data-rel", "my_rel", "arel" and
// "relx" do not match. White space may surround the separator, and the value needs single or
// double quotes. An unquoted value or a wrong separator skips that occurrence and the search goes
// on, but an unclosed quote ends it with nullopt.
TEST(ProjectIconMarkup, Attributes) {
  struct Case {
    std::string text, name;
    char separator;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {R"(<link rel="icon">)", "rel", '=', "icon"},
      {R"(<link REL = 'Icon' >)", "rel", '=', "Icon"},
      {"<link rel=\n\"a b\"", "rel", '=', "a b"},
      {R"(<link rel="">)", "rel", '=', ""},
      // Part of a longer name, or malformed: the search goes on.
      {R"(<link data-rel="x" rel="icon">)", "rel", '=', "icon"},
      {R"(<link my_rel="x" arel="y">)", "rel", '=', std::nullopt},
      {R"(<link rel=icon rel="later">)", "rel", '=', "later"},
      {R"(<link relx="y">)", "rel", '=', std::nullopt},
      {R"(<link rel:"x" rel="y">)", "rel", '=', "y"},
      // An unclosed quote ends the search.
      {R"(<link rel="open> <link rel='icon'>)", "rel", '=', std::nullopt},
      {R"(<link rel='open rel="x">)", "rel", '=', std::nullopt},
      {R"(<link rel="it's">)", "rel", '=', "it's"},
      {R"(rel: 'icon', href: "/a.svg")", "href", ':', "/a.svg"},
      {R"("rel": "icon")", "rel", ':', std::nullopt},
      {"", "rel", '=', std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(attribute(c.text, c.name, c.separator), c.value) << c.text;

  struct Rel {
    std::optional<std::string> value;
    bool icon;
  };
  // Only "icon" and "shortcut icon", in any case, count as an icon rel. Leading white space, extra
  // words, a doubled space, an empty value or no value give false.
  const std::vector<Rel> rels{
      {"icon", true},          {"ICON", true},         {"Shortcut Icon", true}, {"shortcut icon", true},
      {" icon", false},        {"icon shortcut", false}, {"apple-touch-icon", false}, {"shortcut  icon", false},
      {std::nullopt, false},   {"", false},
  };
  for (const Rel& r : rels) EXPECT_EQ(is_icon_rel(r.value), r.icon) << r.value.value_or("(none)");
}

// Inside a link tag, the first one with an icon rel and an href wins, whatever the order of its
// attributes. An icon tag without href is passed over for the next one.
TEST(ProjectIconMarkup, TheFirstIconLinkOfAText) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  // The object-literal form is used only when no link tag qualifies. It needs rel and href in the
  // same braces with unquoted keys.
  const std::vector<Case> cases{
      {R"(<link rel="apple-touch-icon" href="/touch.png"><LINK REL="icon" HREF="/favicon.png?v=2">)", "/favicon.png?v=2"},
      {R"(<link rel="icon"><link rel="shortcut icon" href="b.ico">)", "b.ico"},
      {R"(<link href="first.png" rel="icon">)", "first.png"},
      {R"(<link rel="stylesheet" href="s.css">)", std::nullopt},
      // A tag runs to the next ">", or to the end of the text.
      {R"(<link rel="icon"> href="outside.png")", std::nullopt},
      {R"(<link rel="icon" href="open.png")", "open.png"},
      // Without link tags: object literal entries with unquoted keys.
      {R"(links: () => [{ rel: 'icon', href: '/favicon.svg' }])", "/favicon.svg"},
      {R"([{ rel: "stylesheet", href: "/s.css" }, { rel: "icon", type: "x", href: "/i.png" }])", "/i.png"},
      {R"([{ "rel": "icon", "href": "/q.svg" }])", std::nullopt},
      {R"({ rel: 'icon' }, { href: '/split.svg' })", std::nullopt},
      // Link tags come first.
      {R"({ rel: 'icon', href: '/literal.svg' } <link rel="icon" href="/tag.svg">)", "/tag.svg"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(icon_link(c.text), c.link) << c.text;
}

// Surrounding white space, the query and the fragment are dropped, and one leading "/" is removed,
// so the result is relative. https and data addresses, a leading "//", an empty result, any whole
// ".." component and a NUL byte are refused. "./" and doubled slashes inside are kept as written.
TEST(ProjectIconMarkup, LinkTargets) {
  struct Case {
    std::string link;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases{
      {"/favicon.png?v=2", "favicon.png"},
      {"  /img/a.png#top  ", "img/a.png"},
      {"icon.svg", "icon.svg"},
      {"///deep/icon.svg", std::nullopt},  // begins with "//"
      {"./icon.svg", "./icon.svg"},
      {"a//b/./c.png", "a//b/./c.png"},
      {"https://example.com/icon.png", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"//cdn.example.com/icon.png", std::nullopt},
      {"/", std::nullopt},
      {"?v=1", std::nullopt},
      {"", std::nullopt},
      {"../icon.png", std::nullopt},
      {"/a/../icon.png", std::nullopt},
      {"/a/..", std::nullopt},
      {"a..b/..c.png", "a..b/..c.png"},
      {std::string("a\0b.png", 7), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(link_target(c.link), c.target) << c.link;
}

// root is a sub-folder of the temporary folder, so the "outside" folder beside it can be reached
// by "../outside" links.
class ProjectIconSearch : public ::testing::Test {
 protected:
  fs::path root() const { return tmp / "project"; }
  // Parent folders are created, so cases can name deep paths directly.
  void put(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((root() / relative).parent_path());
    write_text(root() / relative, bytes);
  }
  // The target is stored as given, so a relative target resolves from the link's own folder.
  void link(const fs::path& relative, const fs::path& target) const {
    fs::create_directories((root() / relative).parent_path());
    fs::create_symlink(target, root() / relative);
  }
  // Only the project is reset. Files beside it, such as "outside", last for the whole test.
  void fresh() const {
    fs::remove_all(root());
    fs::create_directories(root());
  }
  os_test::TempDir tmp;
};

// The cases show the candidate order: .idea/icon.svg comes before favicon.ico and logo.png,
// src/app before src-desktop/icons, and src-desktop/icons/128x128.png before a root icon.svg. The
// file name's extension never decides the type.
TEST_F(ProjectIconSearch, PicturesInTheirOrder) {
  fs::create_directories(tmp / "outside");
  write_text(tmp / "outside" / "icon.png", png);
  struct File {
    std::string path, bytes;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    std::optional<std::string> icon;
  };
  // With the 8-byte prefix this is above the 512 KiB limit. The next case shows that exactly
  // 524,288 bytes is still accepted.
  const std::string big(600'000, 'x');
  // An empty file, an unrecognised picture or a folder in a candidate's place each move the search
  // on to the next candidate. A link is followed only while it stays inside the project, and an
  // absolute link or a folder link leading out yields nothing.
  const std::vector<Case> cases{
      {"none", {}, {}, std::nullopt},
      {"the extension plays no part", {{"favicon.ico", png}}, {}, url("image/png", png)},
      {"table order", {{"logo.png", png}, {"favicon.ico", ico}, {".idea/icon.svg", svg}}, {}, url("image/svg+xml", svg)},
      {"src before the framework folder", {{"src-desktop/icons/icon.png", png}, {"src/app/icon.svg", svg}}, {},
       url("image/svg+xml", svg)},
      {"the native folder of desktop projects", {{"src-desktop/icons/128x128.png", png}, {"icon.svg", svg}}, {},
       url("image/png", png)},
      {"too large, then the next", {{"icon.png", "\x89PNG\r\n\x1a\n" + big}, {"logo.svg", svg}}, {},
       url("image/svg+xml", svg)},
      {"exactly the limit", {{"icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(512 * 1024 - 8, 'x')}}, {},
       url("image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(512 * 1024 - 8, 'x'))},
      {"empty, then the next", {{"favicon.svg", ""}, {"favicon.png", png}}, {}, url("image/png", png)},
      {"not a picture, then the next", {{"favicon.svg", "<SVG/>"}, {"favicon.png", png}}, {}, url("image/png", png)},
      {"a folder in a candidate's place", {{"favicon.svg/x", svg}, {"logo.png", png}}, {}, url("image/png", png)},
      {"a link inside the project", {{"art/brand.svg", svg}}, {{"favicon.svg", "art/brand.svg"}},
       url("image/svg+xml", svg)},
      {"a link leading out", {{"logo.svg", svg}}, {{"favicon.png", "../outside/icon.png"}}, url("image/svg+xml", svg)},
      {"an absolute link leading out", {}, {{"favicon.png", (tmp / "outside" / "icon.png").string()}}, std::nullopt},
      {"a folder link leading out", {}, {{"public", "../outside"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    fresh();
    for (const File& f : c.files) put(f.path, f.bytes);
    for (const auto& [path, target] : c.links) link(path, target);
    EXPECT_EQ(find(root()), c.icon) << c.name;
  }
  // A missing project folder gives nullopt rather than an error.
  EXPECT_EQ(find(tmp / "missing"), std::nullopt);
  // The project folder itself may be reached through a link.
  fresh();
  put("favicon.ico", ico);
  // A link to the project folder itself is accepted, and files under it still count as inside the
  // project.
  fs::create_symlink(root(), tmp / "project-link");
  EXPECT_EQ(find(tmp / "project-link"), url("image/x-icon", ico));
}

// The FIFO at favicon.svg would block a reader in open until a writer came. favicon.ico is an
// absolute link to a device. favicon.png leads through "dev", a folder link out of the project.
// Only public/icon.png should be found.
TEST_F(ProjectIconSearch, AFifoOrADeviceNeitherHangsNorCounts) {
  fresh();
  ASSERT_EQ(::mkfifo((root() / "favicon.svg").c_str(), 0600), 0);
  put("public/icon.png", png);
  link("favicon.ico", "/dev/zero");  // absolute: refused before it is opened
  link("favicon.png", "dev");
  fs::create_directory_symlink("/dev", root() / "dev");
  // find runs on its own thread, so a hang shows as a failure after ten seconds instead of
  // stalling the whole run.
  auto search = std::async(std::launch::async, [&] { return find(root()); });
  if (search.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A search stuck opening the FIFO: a writer lets it go on, so that the test can end.
    const int writer = ::open((root() / "favicon.svg").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the search waited on a FIFO";
  }
  // get waits for the search either way, so the thread never outlives the fixture's folder.
  EXPECT_EQ(search.get(), url("image/png", png));
}

TEST_F(ProjectIconSearch, IconsLinkedFromMarkup) {
  struct File {
    std::string path, bytes;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::optional<std::string> icon;
  };
  const std::string touch_then_icon =
      R"(<html><link rel="apple-touch-icon" href="/touch.png"><link rel="icon" href="/img/fav.png?v=2"></html>)";
  // The root-relative href "/img/fav.png?v=2" becomes img/fav.png, looked for under public before
  // the project folder. A web address as the first icon link ends that file without trying its
  // later tags, but the next markup file is still read. A target that climbs, markup that is not
  // UTF-8, or a linked file that is not a picture give nothing.
  const std::vector<Case> cases{
      {"under public first", {{"index.html", touch_then_icon}, {"public/img/fav.png", png}, {"img/fav.png", ico}},
       url("image/png", png)},
      {"else beside the markup's folder", {{"index.html", touch_then_icon}, {"img/fav.png", ico}},
       url("image/x-icon", ico)},
      {"the apple-touch-icon is not an icon", {{"index.html", touch_then_icon}, {"touch.png", png}}, std::nullopt},
      {"a web address ends that file",
       {{"index.html", R"(<link rel="icon" href="https://x.example/i.png"><link rel="icon" href="/b.png">)"},
        {"b.png", png}},
       std::nullopt},
      {"then the next markup file",
       {{"index.html", R"(<link rel="icon" href="https://x.example/i.png">)"},
        {"src/index.html", R"(<link rel="icon" href="b.png">)"},
        {"b.png", png}},
       url("image/png", png)},
      {"a target that climbs", {{"index.html", R"(<link rel="icon" href="../outside.png">)"}}, std::nullopt},
      {"an object literal of a root route",
       {{"app/root.tsx", "export const links = () => [{ rel: 'icon', href: '/brand.svg' }];"}, {"brand.svg", svg},
        {"app/brand.svg", png}},
       url("image/svg+xml", svg)},
      {"the markup folder's public", {{"app/root.tsx", "[{ rel: 'icon', href: '/brand.svg' }]"}, {"public/brand.svg", svg}},
       url("image/svg+xml", svg)},
      {"pictures before markup", {{"index.html", R"(<link rel="icon" href="b.png">)"}, {"b.png", png}, {"logo.svg", svg}},
       url("image/svg+xml", svg)},
      {"markup that is not UTF-8", {{"index.html", "\xff<link rel=\"icon\" href=\"b.png\">"}, {"b.png", png}},
       std::nullopt},
      {"the link's picture is checked like any other", {{"index.html", R"(<link rel="icon" href="b.png">)"}, {"b.png", "GIF"}},
       std::nullopt},
  };
  // Made once, so the climbing case has a real folder beside the project.
  fs::create_directories(tmp / "outside");
  for (const Case& c : cases) {
    fresh();
    for (const File& f : c.files) put(f.path, f.bytes);
    EXPECT_EQ(find(root()), c.icon) << c.name;
  }
}

// Markup is read only up to max_markup_bytes. The tag is 30 bytes long, so the padding decides
// where the cut falls.
TEST_F(ProjectIconSearch, OnlyTheFirstPartOfLongMarkupIsRead) {
  const std::string tag = R"(<link rel="icon" href="b.png">)";
  struct Case {
    std::string name, text;
    bool found;
  };
  const std::size_t limit = max_markup_bytes;
  // Starting 3 bytes late loses the closing quote and ">", leaving the address in an open quote.
  // Starting 1 byte late loses only ">", and a tag may run to the end of the text. In the last two
  // cases the text is 1 byte over or exactly at the limit.
  const std::vector<Case> cases{
      {"within the limit", std::string(limit - tag.size(), ' ') + tag + std::string(1000, ' '), true},
      // The limit cuts the tag inside its address.
      {"past the limit", std::string(limit - tag.size() + 3, ' ') + tag, false},
      {"the tag's end past the limit", std::string(limit - tag.size() + 1, ' ') + tag, true},
      // The limit cuts "é" in two: the text read is not UTF-8.
      {"a character cut", tag + std::string(limit - tag.size() - 1, ' ') + "\xc3\xa9", false},
      {"a character that fits", tag + std::string(limit - tag.size() - 2, ' ') + "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    fresh();
    // "b.png" is not a candidate name, so only the link can find it.
    put("b.png", png);
    put("index.html", c.text);
    EXPECT_EQ(find(root()).has_value(), c.found) << c.name;
  }
}

// An apps sub-folder is searched only when the root finds nothing. Adding favicon.ico at the root
// takes over.
TEST_F(ProjectIconSearch, AppsSubFoldersAfterTheRoot) {
  fresh();
  put("apps/web/public/favicon.svg", svg);
  EXPECT_EQ(find(root()), url("image/svg+xml", svg));
  put("favicon.ico", ico);
  EXPECT_EQ(find(root()), url("image/x-icon", ico));

  // Only the first 16 folders in byte order; links to folders and files do not count.
  fresh();
  // Zero padding makes byte order match number order, so app15 is the 16th folder and app16 the
  // 17th.
  for (int i = 0; i < 20; ++i) fs::create_directories(root() / "apps" / ("app" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
  put("apps/app16/icon.png", png);
  put("elsewhere/icon.svg", svg);
  // "Alink" and "Afile" sort before "app00" in byte order, so they would take two of the 16 places
  // if links and files counted.
  link("apps/Alink", "../elsewhere");
  put("apps/Afile", "x");
  // app16 lies past the 16-folder limit, and the link to elsewhere is not followed.
  EXPECT_EQ(find(root()), std::nullopt);
  put("apps/app15/logo.png", png);
  EXPECT_EQ(find(root()), url("image/png", png));
  // app01 comes before app15, and its markup link is followed before app15's candidate picture, so
  // each folder's whole search ends before the next begins.
  put("apps/app01/index.html", R"(<link rel="icon" href="/i.svg">)");
  put("apps/app01/i.svg", svg);
  EXPECT_EQ(find(root()), url("image/svg+xml", svg));
  // An "apps" link leading out is not searched.
  fresh();
  fs::create_directories(tmp / "outside-apps" / "web");
  write_text(tmp / "outside-apps" / "web" / "icon.png", png);
  // The apps folder itself is a link leading out, so its web/icon.png is never read.
  link("apps", "../outside-apps");
  EXPECT_EQ(find(root()), std::nullopt);
}

}  // namespace
}  // namespace projects_project_icon_test
}  // namespace projects::project_icon
