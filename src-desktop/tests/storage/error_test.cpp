/*
 * Checks that each StorageError factory renders a fixed prefix followed by its detail.
 */
#include "storage/error.hpp"

#include <gtest/gtest.h>

namespace storage {
namespace storage_error_test {
namespace {

// io(ENOTDIR) turns the errno into the system's text. The migration number 4294967295 is the
// largest 32-bit unsigned value and must print without a sign.
TEST(StorageErrorTest, DisplayTextsAreFixed) {
  struct Case {
    StorageError error;
    const char* text;
  };
  const Case cases[] = {
      {StorageError::database("disk I/O error"), "the database failed: disk I/O error"},
      {StorageError::io("Permission denied"),
       "the storage could not be read or written: Permission denied"},
      {StorageError::io(ENOTDIR), "the storage could not be read or written: Not a directory"},
      {StorageError::json("expected value at line 1 column 1"),
       "a stored value could not be read: expected value at line 1 column 1"},
      {StorageError::migration(4294967295u, "table x already exists"),
       "migration 4294967295 failed: table x already exists"},
      {StorageError::locked(), "another Vantrel process uses this data folder"},
      {StorageError::stopped(), "the storage thread has stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace storage_error_test
}  // namespace storage
