#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "storage/connection.hpp"
#include "storage/error.hpp"

namespace storage::migrations {

// One numbered SQL batch of the schema.
struct Migration {
  std::uint32_t version;
  std::string_view sql;
};

// Every migration this program knows, in ascending order, numbered from 1 without gaps.
std::span<const Migration> all();

// The number of the last migration in `all`.
std::uint32_t latest();

// Brings the schema up to date: creates "schema_migrations" when missing, reads the stored version
// and applies each later migration in a transaction of its own, together with its version row. A
// migration that fails is rolled back and ends the run with StorageError::Migration; the ones
// before it stay committed, so the next run resumes there. A stored version above `latest` is
// refused.
std::expected<void, StorageError> apply(Connection& conn);

}  // namespace storage::migrations
