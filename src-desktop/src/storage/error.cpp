/*
 * Builds the fixed display text of each StorageError kind, placing the carried error text, and for
 * Migration the version number, into that kind's sentence.
 */
#include "storage/error.hpp"

#include <fmt/format.h>

namespace storage {

std::string StorageError::message() const {
  switch (kind) {
    case Database:
      return fmt::format("the database failed: {}", error);
    case Io:
      return fmt::format("the storage could not be read or written: {}", error);
    case Json:
      return fmt::format("a stored value could not be read: {}", error);
    case Migration:
      return fmt::format("migration {} failed: {}", version, error);
    case Locked:
      return "another Vantrel process uses this data folder";
    case Stopped:
      return "the storage thread has stopped";
  }
  // Reached only for a kind value outside the enum; it answers with the Stopped text.
  return "the storage thread has stopped";
}

}  // namespace storage
