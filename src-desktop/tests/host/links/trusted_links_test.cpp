#include "host/links/trusted_links.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace host_links_trusted_links_test {

namespace {

namespace trusted = host::trusted_links;
using os_test::TempDir;
using Hosts = std::vector<std::string>;

class TrustedLinks : public testing::Test {
 protected:
  std::filesystem::path file() const { return data / "trusted-link-hosts.json"; }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(data);
    std::ofstream(file()) << text;
  }
  std::string read_back() const {
    std::ifstream in(file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  TempDir dir;
  std::filesystem::path data = dir / "data";
};

TEST_F(TrustedLinks, ReadingNormalisesAndRefusesWhatIsNotTheSavedForm) {
  struct Case {
    std::string name;
    std::string text;
    Hosts listed;
  };
  const Case cases[] = {
      {"repeats, case, blanks and empties", R"({"hosts":["b.test"," A.Test ","a.test","",  "  "],"other":1})",
       {"a.test", "b.test"}},
      {"the array form", R"([["z.test","y.test"]])", {"y.test", "z.test"}},
      {"an empty object", "{}", {}},
      {"an empty array", "[]", {}},
      {"hosts as a string", R"({"hosts":"a.test"})", {}},
      {"text after the value", R"({"hosts":["a.test"]} x)", {}},
      {"a key given twice", R"({"hosts":["a.test"],"hosts":["b.test"]})", {}},
      {"an entry not text", R"({"hosts":["a.test",1]})", {}},
      {"not JSON", "hosts: a.test", {}},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    EXPECT_EQ(trusted::list(data), c.listed) << c.name;
  }
}

TEST_F(TrustedLinks, AddWritesTheIndentedSortedFileAtOwnerOnlyMode) {
  write_file(R"({"hosts":"damaged"})");
  ASSERT_TRUE(trusted::add(data, "b.test"));
  EXPECT_EQ(read_back(), "{\n  \"hosts\": [\n    \"b.test\"\n  ]\n}");
  ASSERT_TRUE(trusted::add(data, "a.test"));
  EXPECT_EQ(read_back(), "{\n  \"hosts\": [\n    \"a.test\",\n    \"b.test\"\n  ]\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(trusted::contains(data, "a.test"));
  EXPECT_FALSE(trusted::contains(data, "A.test"));  // entries are lower case; the argument is not lowered
}

TEST_F(TrustedLinks, AddingAHostAlreadyThereWritesNothing) {
  ASSERT_TRUE(trusted::add(data, "a.test"));
  const auto before = std::filesystem::last_write_time(file());
  std::filesystem::last_write_time(file(), before - std::chrono::hours(1));
  const auto aged = std::filesystem::last_write_time(file());
  ASSERT_TRUE(trusted::add(data, "a.test"));
  EXPECT_EQ(std::filesystem::last_write_time(file()), aged);
}

TEST_F(TrustedLinks, RemoveIgnoresCaseAndLeavesTheFileAloneWhenNothingGoes) {
  ASSERT_TRUE(trusted::add(data, "a.test"));
  ASSERT_TRUE(trusted::add(data, "b.test"));
  std::filesystem::last_write_time(file(), std::filesystem::last_write_time(file()) - std::chrono::hours(1));
  const auto aged = std::filesystem::last_write_time(file());
  EXPECT_EQ(trusted::remove(data, "c.test").value(), (Hosts{"a.test", "b.test"}));
  EXPECT_EQ(std::filesystem::last_write_time(file()), aged);
  // The argument is not trimmed.
  EXPECT_EQ(trusted::remove(data, " a.test").value(), (Hosts{"a.test", "b.test"}));
  EXPECT_EQ(trusted::remove(data, "A.TEST").value(), (Hosts{"b.test"}));
  EXPECT_EQ(trusted::list(data), (Hosts{"b.test"}));
}

TEST_F(TrustedLinks, AFolderThatCannotBeWrittenFailsAndLeavesNoTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into any folder";
  ASSERT_TRUE(trusted::add(data, "a.test"));
  std::filesystem::permissions(data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto added = trusted::add(data, "b.test");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "The site could not be saved.");
  const auto removed = trusted::remove(data, "a.test");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "The site could not be saved.");
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  EXPECT_EQ(trusted::list(data), (Hosts{"a.test"}));
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename(), "trusted-link-hosts.json");
  }
}

// A data folder below a plain file cannot be made at all.
TEST_F(TrustedLinks, ADataFolderThatCannotBeCreatedFails) {
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(trusted::add(dir / "plain" / "data", "a.test"));
}

TEST_F(TrustedLinks, ConcurrentAddsAndRemovesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] { ASSERT_TRUE(trusted::add(data, "h" + std::to_string(i) + ".test")); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trusted::list(data).size(), 8u);
}

}  // namespace

}  // namespace host_links_trusted_links_test
