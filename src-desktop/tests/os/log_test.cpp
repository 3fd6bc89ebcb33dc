/*
 * Drives process-wide logging through one sequence of steps. Loggers are shared per module name,
 * and records go to stderr before init_logging and to both stderr and the log file after it. Debug
 * records are filtered out. A failed re-initialisation keeps the current file, while a successful
 * one moves output to the new folder.
 */
#include "os/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace os_log_test {

namespace {

using os_test::read_text;
using os_test::TempDir;
using testing::HasSubstr;
using testing::Not;

// One test, since logging is set up once for the whole process.
TEST(Logging, RecordsCarryTheirModuleAndReachStderrAndTheFile) {
  // Asking twice for a module yields the same logger, so one made before init_logging is the one
  // that later writes to the file.
  const auto early = os::logger("storage::database");
  EXPECT_EQ(os::logger("storage::database"), early);

  // stdout stays captured until after init and must then be empty, so no record goes there.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  early->info("opened before the file existed");
  const std::string before_stderr = testing::internal::GetCapturedStderr();
  EXPECT_THAT(before_stderr, HasSubstr("[info] [storage::database] opened before the file existed"));

  TempDir dir;
  const auto logs = dir / "state" / "logs";
  ASSERT_TRUE(os::init_logging(logs).has_value());
  testing::internal::CaptureStderr();
  early->info("written by a logger made before the file");
  os::logger("agent::engine")->warn("recovery failed: {}", "database is locked");
  // debug is below the active level, so it shows in neither stream nor file.
  os::logger("agent::engine")->debug("below the level");
  const std::string after_stderr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_THAT(after_stderr, HasSubstr("[warning] [agent::engine] recovery failed: database is locked"));
  const std::string file = read_text(logs / "vantrel.log");
  EXPECT_THAT(file, HasSubstr("[info] [storage::database] written by a logger made before the file"));
  EXPECT_THAT(file, HasSubstr("[warning] [agent::engine] recovery failed: database is locked"));
  // Records from before init_logging are not copied into the file.
  EXPECT_THAT(file, Not(HasSubstr("opened before the file existed")));
  EXPECT_THAT(file, Not(HasSubstr("below the level")));
  // Each record line starts with a bracketed timestamp to the millisecond.
  EXPECT_THAT(file, testing::ContainsRegex(R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )"));

  // A folder that cannot be made is reported and the current file stays in use.
  os_test::write_text(dir / "blocker", "");
  // A regular file named blocker stands where a folder would have to be made.
  const auto refused = os::init_logging(dir / "blocker" / "logs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, os::FileError::Kind::Io);
  testing::internal::CaptureStderr();
  early->info("still going to the first file");
  // Captured only to keep the output quiet; the record is checked in the file instead.
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(read_text(logs / "vantrel.log"), HasSubstr("still going to the first file"));

  // Setting up again moves the file.
  const auto moved = dir / "moved";
  ASSERT_TRUE(os::init_logging(moved).has_value());
  testing::internal::CaptureStderr();
  early->info("in the new file");
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(read_text(moved / "vantrel.log"), HasSubstr("in the new file"));
  EXPECT_THAT(read_text(logs / "vantrel.log"), Not(HasSubstr("in the new file")));
}

}  // namespace

}  // namespace os_log_test
