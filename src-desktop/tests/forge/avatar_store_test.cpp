// The avatar cache on disk: which bytes are pictures, which addresses are shown directly, the store
// file's form, private writes, and the pruning of a picture folder, with real files in a temporary
// folder and a clock the tests set.

#include "forge/avatar_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/epoch.hpp"
#include "forge/fifo_feeder.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"
#include "base/clock.hpp"

namespace forge_avatar_store_test {

namespace {

namespace fs = std::filesystem;
using namespace forge::avatars;
using os_test::read_text;
using os_test::write_text;

// Checks the avatar cache helpers against real files in a temporary folder. image_type, data_url
// and image_name classify and name picture bytes. direct, real_picture, public_address and
// picture_source decide whether an address is shown as it is, rewritten, fetched, or refused.
// store_text and read_store fix the JSON form of a Store; save, load and write_private keep it in
// owner-only files, and inline_picture and prune read and trim the picture folder. Tests that
// touch the disk each make their own TempDir, and the prune tests pass a ManualClock so expiry
// depends only on the stamps they set.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// Uses lstat rather than stat, so a symlink reports its own mode instead of its target's. The mask
// keeps the permission, setuid, setgid and sticky bits, so results compare directly with 0700 or
// 0600. A failed call is recorded as a test failure and returns the bits of the zeroed struct,
// which is 0.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Collects only the direct children's file names, with no recursion and no paths, so a subfolder
// counts as one name. Tests use it to prove exactly what prune or save left behind; it throws if
// the folder cannot be listed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// The type comes only from a complete leading signature. The seven-byte png prefix and the
// two-byte JPEG prefix show that a partial signature is not enough. A RIFF container counts only
// when its form bytes after the size field match. Text formats such as SVG and HTML are never
// pictures, and the empty string yields no type.
TEST(AvatarPictures, ImageTypeByLeadingBytesOnly) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {png, "image/png"},
      {png.substr(0, 8), "image/png"},
      {png.substr(0, 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF87a....", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF90a", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", std::nullopt},
      {"<!DOCTYPE html><html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(image_type(c.bytes), c.type) << c.bytes;
  // data_url base64-encodes the whole input after the type. The six bytes of "GIF89a" become eight
  // characters with no padding, because six is a multiple of three.
  EXPECT_EQ(data_url("GIF89a"), "data:image/gif;base64,R0lGODlh");
  // A type that is not recognized yields no URL at all rather than a generic one, so an SVG can
  // never be inlined.
  EXPECT_EQ(data_url("<svg/>"), std::nullopt);
  // SHA-256 of the address, lower-case hexadecimal.
  EXPECT_EQ(image_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// For direct to hold, the address must be https on port 443, whether the port is written or
// implied. The host is matched case-insensitively and exactly against the settings' hosts, so the
// .evil.test suffix, a scheme-relative address and an http address all fail.
TEST(AvatarPictures, DirectHostsAndTheAvatarServiceRewrite) {
  // Default settings carry the built-in picture hosts that the direct cases below expect.
  const forge::Settings settings;
  struct Case {
    std::string address;
    bool direct;
  };
  const Case cases[] = {
      {"https://avatars.githubusercontent.com/u/1?v=4", true},
      {"https://AVATARS.GitHubUserContent.com/u/1", true},
      {"https://avatars.githubusercontent.com:443/u/1", true},
      {"https://avatars.githubusercontent.com:8443/u/1", false},
      {"http://avatars.githubusercontent.com/u/1", false},
      {"https://github.com/octo.png", true},
      {"https://gitlab.com/uploads/-/system/user/avatar/1/a.png", true},
      {"https://secure.gravatar.com/avatar/ab", true},
      {"https://www.gravatar.com/avatar/ab", true},
      {"https://gravatar.com/avatar/ab", false},
      {"https://ghe.test/avatars/u/1", false},
      {"https://avatars.githubusercontent.com.evil.test/u/1", false},
      {"//avatars.githubusercontent.com/u/1", false},
      {"not an address", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(direct(settings, c.address), c.direct) << c.address;

  struct Rewrite {
    std::string address;
    std::string real;
  };
  // real_picture removes every d= and default= parameter and any empty parameter (the "&&"), then
  // appends d=404 after the rest and keeps the fragment. For example, "?default=mm&s=40#top"
  // becomes "?s=40&d=404#top", while a lookalike name such as dd=1 is kept.
  const Rewrite rewrites[] = {
      {"https://secure.gravatar.com/avatar/ab?s=80&d=identicon", "https://secure.gravatar.com/avatar/ab?s=80&d=404"},
      {"https://www.gravatar.com/avatar/ab?default=mm&s=40#top", "https://www.gravatar.com/avatar/ab?s=40&d=404#top"},
      {"https://www.gravatar.com/avatar/ab", "https://www.gravatar.com/avatar/ab?d=404"},
      {"https://www.gravatar.com/avatar/ab?s=a+b&dd=1&&d=x", "https://www.gravatar.com/avatar/ab?s=a+b&dd=1&d=404"},
      // Other hosts, and what does not parse, stay as they are.
      {"https://ghe.test/avatar?d=identicon", "https://ghe.test/avatar?d=identicon"},
      {"no address", "no address"},
  };
  for (const Rewrite& r : rewrites) EXPECT_EQ(real_picture(settings, r.address), r.real) << r.address;

  // The hosts are the settings' own.
  forge::Settings elsewhere;
  // Setting the hosts replaces the defaults rather than adding to them, as the negative checks
  // that follow confirm.
  elsewhere.github_avatar_host = "avatars.test";
  elsewhere.avatar_secure_host = "faces.test";
  EXPECT_TRUE(direct(elsewhere, "https://avatars.test/u/1"));
  EXPECT_FALSE(direct(elsewhere, "https://avatars.githubusercontent.com/u/1"));
  EXPECT_EQ(real_picture(elsewhere, "https://faces.test/a?d=mm"), "https://faces.test/a?d=404");
  EXPECT_EQ(real_picture(elsewhere, "https://secure.gravatar.com/a?d=mm"), "https://secure.gravatar.com/a?d=mm");
}

// However the host was spelled, what counts is the address connected to.
TEST(AvatarPictures, OnlyPublicAddressesMayBeConnectedTo) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"8.8.8.8", true},         {"11.0.0.1", true},          {"172.32.0.1", true},
      {"100.128.0.1", true},     {"127.0.0.1", false},        {"127.255.255.254", false},
      {"2130706433", false},     {"0x7f.1", false},           {"0177.0.0.1", false},
      {"10.1.2.3", false},       {"172.16.0.1", false},       {"172.31.255.255", false},
      {"192.168.1.1", false},    {"169.254.169.254", false},  {"100.64.0.1", false},
      {"100.127.255.255", false}, {"0.0.0.0", false},          {"0.1.2.3", false},
      {"2001:4860:4860::8888", true}, {"::ffff:8.8.8.8", true}, {"::1", false},
      {"::", false},             {"fe80::1", false},          {"febf::1", false},
      {"fc00::1", false},        {"fd12:3456::1", false},     {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:169.254.1.1", false},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    if (c.address.find(':') == std::string::npos) {
      // The C library's reading of IPv4 text takes the decimal, octal and hexadecimal spellings.
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      // ASSERT ends the test if a table entry fails to parse, so a typo in the table cannot pass
      // as a refusal.
      ASSERT_NE(::inet_aton(c.address.c_str(), &v4.sin_addr), 0) << c.address;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address.c_str(), &v6.sin6_addr), 1) << c.address;
    }
    // The address is passed as a generic sockaddr, so public_address must branch on the family
    // field. sockaddr_storage is large enough for either form.
    EXPECT_EQ(public_address(reinterpret_cast<const sockaddr&>(storage)), c.allowed) << c.address;
  }
  // A family that is neither IPv4 nor IPv6 is refused rather than treated as public.
  sockaddr_storage unix_socket{};
  unix_socket.ss_family = AF_UNIX;
  EXPECT_FALSE(public_address(reinterpret_cast<const sockaddr&>(unix_socket)));
}

// picture_source returns nothing for an address that must never be fetched. Otherwise its forge
// flag tells the forge's own host apart from the others. The flag is true only for https on the
// forge's host at port 443, in any letter case; another port, or the configured picture host,
// gives false. Userinfo, literal IP hosts, other hosts, other schemes and a missing scheme are all
// refused.
TEST(AvatarPictures, FetchedOnlyFromTheForgeAndThePictureHosts) {
  forge::Settings settings;
  settings.avatar_secure_host = "pictures.test";
  // The remote's host is gitlab.test, and the picture host was set to pictures.test just above;
  // the cases mix both.
  const model::ForgeRemote remote{"origin", model::ForgeKind::gitlab, "gitlab.test", "g", "r",
                                  "https://gitlab.test/g/r", std::nullopt};
  struct Case {
    std::string address;
    std::optional<bool> forge;  // absent: never fetched
  };
  const Case cases[] = {
      {"https://gitlab.test/uploads/a.png", true},
      {"HTTPS://GitLab.Test:443/uploads/a.png", true},
      {"https://gitlab.test:8443/uploads/a.png", false},
      {"https://pictures.test/a.png", false},
      {"https://pictures.test:8443/a.png", false},
      {"http://gitlab.test/uploads/a.png", std::nullopt},
      {"https://elsewhere.test/a.png", std::nullopt},
      {"https://gitlab.test.elsewhere.test/a.png", std::nullopt},
      {"https://gitlab.test@127.0.0.1/a.png", std::nullopt},
      {"https://me@gitlab.test/uploads/a.png", std::nullopt},
      {"https://127.0.0.1/a.png", std::nullopt},
      {"https://2130706433/a.png", std::nullopt},
      {"https://[::1]/a.png", std::nullopt},
      {"ftp://gitlab.test/a.png", std::nullopt},
      {"gitlab.test/uploads/a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto source = picture_source(settings, remote, c.address);
    EXPECT_EQ(source.has_value(), c.forge.has_value()) << c.address;
    // The flag is compared only when both sides have a value, because the has_value check already
    // reports a difference in presence.
    if (source && c.forge) EXPECT_EQ(source->forge, *c.forge) << c.address;
  }
}

// store_text writes entries in key order, so a@x comes before b@x even though it was inserted
// after. Absent login and url values are written as null. read_store of that exact text rebuilds
// an equal Store, so the form round-trips.
TEST(AvatarStore, FileFormAndItsReadingRules) {
  Store store;
  store.entries["b@x"] = Entry{"bee", "https://pics.test/b", 20};
  store.entries["a@x"] = Entry{std::nullopt, std::nullopt, 10};
  store.pictures["https://pics.test/b"] = 30;
  const std::string text =
      R"({"entries":{"a@x":{"login":null,"url":null,"checked":10},"b@x":{"login":"bee","url":"https://pics.test/b",)"
      R"("checked":20}},"pictures":{"https://pics.test/b":30}})";
  EXPECT_EQ(store_text(store), text);
  EXPECT_EQ(read_store(text), store);

  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Store> read;
  };
  Store only_entry;
  only_entry.entries["a@x"] = Entry{std::nullopt, std::nullopt, 7};
  // read_store accepts members in any order, skips unknown members and trailing whitespace, and
  // treats missing maps as empty. It rejects the whole text, returning nullopt rather than a
  // partial Store, on a missing checked, a key repeated at either level, a negative time, a value
  // of the wrong type, a null map, or anything after the object.
  const Case cases[] = {
      {"members in any order, unknown ones skipped",
       R"({"pictures":{},"extra":1,"entries":{"a@x":{"checked":7,"more":[],"url":null}}} )", only_entry},
      {"both maps missing", "{}", Store{}},
      {"an entry without checked", R"({"entries":{"a@x":{"login":null,"url":null}}})", std::nullopt},
      {"entries twice", R"({"entries":{},"entries":{}})", std::nullopt},
      {"checked twice", R"({"entries":{"a@x":{"checked":1,"checked":2}}})", std::nullopt},
      {"a negative time", R"({"pictures":{"u":-1}})", std::nullopt},
      {"a login that is no text", R"({"entries":{"a@x":{"login":3,"checked":1}}})", std::nullopt},
      {"entries null", R"({"entries":null})", std::nullopt},
      {"text after the object", "{} {}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_store(c.text), c.read) << c.name;
}

// save creates forge-avatars with mode 0700 and a host-named store file with mode 0600, and leaves
// the mode of the given data folder alone. load gives an empty Store both when no file exists and
// when the file fails read_store.
TEST(AvatarStore, SavedPrivatelyAndLoadedBackOrEmpty) {
  os_test::TempDir data;
  // Starting from 0755 makes the later check meaningful, because a save that changed its parent's
  // mode would show 0700 there.
  ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
  EXPECT_EQ(load(data.path(), "ghe.test"), Store{});  // no file yet

  Store store;
  store.entries["a@x"] = Entry{"ann", "https://pics.test/a", 5};
  ASSERT_TRUE(save(data.path(), "ghe.test", store));
  EXPECT_EQ(store_path(data.path(), "ghe.test"), data / "forge-avatars" / "ghe.test.json");
  EXPECT_EQ(mode_of(data / "forge-avatars"), 0700u);
  EXPECT_EQ(mode_of(data / "forge-avatars" / "ghe.test.json"), 0600u);
  EXPECT_EQ(mode_of(data.path()), 0755u);  // the data folder is not the cache's to change
  EXPECT_EQ(load(data.path(), "ghe.test"), store);
  // Only the final file remains, so a successful save leaves no temporary sibling behind.
  EXPECT_EQ(names_in(data / "forge-avatars"), std::set<std::string>{"ghe.test.json"});

  // A damaged file reads as empty and is replaced whole by the next save.
  write_text(data / "forge-avatars" / "ghe.test.json", R"({"entries":{"a@x":{"login":"ann"}}})");
  EXPECT_EQ(load(data.path(), "ghe.test"), Store{});
  ASSERT_TRUE(save(data.path(), "ghe.test", store));
  EXPECT_EQ(load(data.path(), "ghe.test"), store);

  // A folder the cache made public again is made private by the next write.
  ASSERT_EQ(::chmod((data / "forge-avatars").c_str(), 0755), 0);
  // write_private creates the missing ghe.test picture folder and sets 0700 again on the existing
  // forge-avatars folder along the way.
  ASSERT_TRUE(write_private(picture_folder(data.path(), "ghe.test") / "p", png));
  EXPECT_EQ(mode_of(data / "forge-avatars"), 0700u);
  EXPECT_EQ(mode_of(data / "forge-avatars" / "ghe.test"), 0700u);
  EXPECT_EQ(mode_of(data / "forge-avatars" / "ghe.test" / "p"), 0600u);
}

TEST(AvatarStore, AFailedWriteLeavesNoTemporaryAndFollowsNoLink) {
  os_test::TempDir data;
  const fs::path file = store_path(data.path(), "ghe.test");
  // The target is a folder: the rename fails, the error comes back, the sibling is gone.
  fs::create_directories(file);
  auto failed = save(data.path(), "ghe.test", Store{});
  ASSERT_FALSE(failed);
  // The failed rename comes back as a ForgeError of kind Io in the expected, not as an exception.
  EXPECT_EQ(failed.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
  // The blocking folder is removed, so the second half starts with no target file at all.
  fs::remove(file);

  // A link planted where the sibling goes is replaced, never written through.
  const fs::path elsewhere = data / "elsewhere.txt";
  write_text(elsewhere, "keep");
  // A symlink to the user's file now sits at the temporary path. After save, that file still holds
  // "keep", so the temporary was created anew rather than opened through the link.
  fs::create_symlink(elsewhere, file.string() + ".tmp");
  ASSERT_TRUE(save(data.path(), "ghe.test", Store{}));
  EXPECT_EQ(read_text(elsewhere), "keep");
  // An empty Store still writes both maps, each as an empty object.
  EXPECT_EQ(read_text(file), R"({"entries":{},"pictures":{}})");
  EXPECT_EQ(mode_of(file), 0600u);
}

// load reads only a regular file, not a symlink or a FIFO, and only up to max_store_bytes. Padding
// with spaces to exactly the bound still loads, because trailing whitespace is allowed by the
// reading rules; one byte more reads as empty.
TEST(AvatarStore, OnlyARegularStoreFileWithinTheBoundIsLoaded) {
  os_test::TempDir data;
  Store store;
  store.entries["a@x"] = Entry{"ann", "https://pics.test/a", 5};
  const std::string text = store_text(store);
  fs::create_directories(data / "forge-avatars");
  write_text(data / "elsewhere.json", text);

  fs::create_symlink(data / "elsewhere.json", store_path(data.path(), "link.test"));
  write_text(store_path(data.path(), "full.test"), text + std::string(max_store_bytes - text.size(), ' '));
  write_text(store_path(data.path(), "over.test"), text + std::string(max_store_bytes - text.size() + 1, ' '));
  // FifoFeeder makes a named pipe at the store path that would hand valid store text to a reader.
  // load must still return an empty Store for it.
  forge_test::FifoFeeder fifo(store_path(data.path(), "fifo.test"), text);
  ASSERT_TRUE(fifo.made());

  EXPECT_EQ(load(data.path(), "full.test"), store);
  for (const char* host : {"link.test", "over.test", "fifo.test"}) EXPECT_EQ(load(data.path(), host), Store{}) << host;
}

// inline_picture returns nothing for a stored copy that is a symlink, larger than
// max_picture_bytes, or a FIFO. It also does not fall back to downloading that address, because
// download is still true afterwards.
TEST(AvatarStore, AStoredCopyThatIsNoPlainFileIsNoPictureAndIsNotFetched) {
  os_test::TempDir data;
  const fs::path folder = picture_folder(data.path(), "ghe.test");
  fs::create_directories(folder);
  write_text(data / "elsewhere.png", png);
  const std::string linked = "https://ghe.test/linked";
  const std::string large = "https://ghe.test/large";
  const std::string piped = "https://ghe.test/piped";
  fs::create_symlink(data / "elsewhere.png", folder / image_name(linked));
  // This file is png plus max_picture_bytes more bytes, so it is over the bound by the length of
  // png.
  write_text(folder / image_name(large), png + std::string(max_picture_bytes, 'x'));
  forge_test::FifoFeeder fifo(folder / image_name(piped), png);
  ASSERT_TRUE(fifo.made());

  // A request would fail at once and turn downloading off.
  const http::Client client(
      {.timeout = std::chrono::seconds(2), .connect_to = {"ghe.test:443:127.0.0.1:" +
                                                          std::to_string(test_support::FakeForge::closed_port())}});
  const model::ForgeRemote remote{"origin", model::ForgeKind::github, "ghe.test", "o", "r", "https://ghe.test/o/r",
                                  std::nullopt};
  const forge::Settings settings;
  for (const std::string& address : {linked, large, piped}) {
    bool download = true;
    // Fetch groups the client, settings, remote and token "t". download is a plain bool that
    // inline_picture may clear, and the check after the call reads it.
    EXPECT_EQ(inline_picture(Fetch{client, settings, remote, "t"}, folder, address, download), std::nullopt) << address;
    EXPECT_TRUE(download) << address;
  }
}

// prune must delete nothing when the picture folder, or the forge-avatars folder above it, is a
// symlink to somewhere else.
TEST(AvatarStore, PruneNeverDeletesThroughALinkedFolder) {
  os_test::TempDir data;
  const forge::Settings settings;
  const base::ManualClock clock;
  // Files of the user elsewhere, reached by a link where the picture folder goes.
  const fs::path elsewhere = data / "documents";
  fs::create_directories(elsewhere / "ghe.test");
  write_text(elsewhere / "notes.txt", "keep");
  write_text(elsewhere / "ghe.test" / "report.txt", "keep");
  fs::create_directories(data / "forge-avatars");
  fs::create_symlink(elsewhere, picture_folder(data.path(), "ghe.test"));
  // An empty Store names nothing, so every file there would count as unnamed. notes.txt surviving
  // shows that the link was not followed.
  prune(picture_folder(data.path(), "ghe.test"), Store{}, settings, clock);
  EXPECT_EQ(read_text(elsewhere / "notes.txt"), "keep");

  // The same with the cache folder itself a link.
  fs::remove_all(data / "forge-avatars");
  // Now the picture folder path resolves through a linked parent, and report.txt sits in the
  // ghe.test folder it reaches.
  fs::create_symlink(elsewhere, data / "forge-avatars");
  prune(picture_folder(data.path(), "ghe.test"), Store{}, settings, clock);
  EXPECT_EQ(read_text(elsewhere / "ghe.test" / "report.txt"), "keep");
}

// prune keeps a copy named by an entry's url at any age, unless that url is direct. It also keeps
// a copy whose pictures stamp is younger than picture_lifetime_seconds, or lies in the future.
// Copies of direct addresses, unnamed copies and leftover .tmp files are deleted, while subfolders
// stay.
TEST(AvatarStore, PruneKeepsWhatEntriesAndFreshPicturesName) {
  os_test::TempDir data;
  const forge::Settings settings;
  const base::ManualClock clock;
  const std::uint64_t now = base::epoch_seconds(clock.system_now());
  const fs::path folder = picture_folder(data.path(), "ghe.test");
  fs::create_directories(folder / "sub");

  Store store;
  store.entries["old@x"] = Entry{"old", "https://pics.test/old", 1};  // kept whatever its age
  store.entries["direct@x"] = Entry{"d", "https://avatars.githubusercontent.com/u/1", now};
  // These two stamps sit on the boundary. fresh is one second inside the lifetime and is kept;
  // expired is exactly one lifetime old and is deleted, so the limit is exclusive.
  store.pictures["https://pics.test/fresh"] = now - picture_lifetime_seconds + 1;
  store.pictures["https://pics.test/expired"] = now - picture_lifetime_seconds;
  store.pictures["https://pics.test/future"] = now + 100;
  for (const char* address : {"https://pics.test/old", "https://pics.test/fresh", "https://pics.test/expired",
                              "https://pics.test/future", "https://avatars.githubusercontent.com/u/1",
                              "https://pics.test/unnamed"}) {
    write_text(folder / image_name(address), png);
  }
  write_text(folder / (image_name("https://pics.test/fresh") + ".tmp"), "half");

  prune(folder, store, settings, clock);
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{"sub", image_name("https://pics.test/old"), image_name("https://pics.test/fresh"),
                                   image_name("https://pics.test/future")}));

  // Before 1970 every picture counts as fresh.
  write_text(folder / image_name("https://pics.test/expired"), png);
  // epoch_seconds clamps a time before the epoch to 0, as the next line asserts. With now at 0,
  // every stored stamp lies in the future, so expired survives.
  const base::ManualClock before_1970(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(base::epoch_seconds(before_1970.system_now()), 0u);
  prune(folder, store, settings, before_1970);
  EXPECT_TRUE(fs::exists(folder / image_name("https://pics.test/expired")));

  // A folder that cannot be listed is left alone.
  prune(data / "missing", store, settings, clock);
}

}  // namespace

}  // namespace forge_avatar_store_test
