#pragma once

// Ending a test's runtime while storage jobs may still be running. Tasks queued on the runtime can
// hold the last handles of a database; when the runtime is destroyed with them, the storage thread
// may still be finishing a job whose reply it posts to that runtime. Stopping the runtime's threads
// first, then waiting until the storage thread has run everything it was given, leaves the replies
// queued on a stopped runtime, which destroys them safely.

#include <expected>

#include "runtime/runtime.hpp"
#include "storage/database.hpp"

namespace support {

inline void quiet_runtime(runtime::Runtime& runtime, const storage::Database& database) {
  runtime.shutdown();
  (void)database.call_blocking([](storage::Connection&) -> std::expected<void, storage::StorageError> { return {}; });
}

}  // namespace support
