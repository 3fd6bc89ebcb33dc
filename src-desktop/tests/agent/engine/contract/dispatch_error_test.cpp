// The display texts of a refused or failed dispatch.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/engine/contract/dispatch_error.hpp"

namespace agent_engine_contract_dispatch_error_test {

namespace {

using agent::engine::contract::DispatchError;

// Each factory's message() must give exactly this text. refused and refused_before return their
// text as given, command_id_reused puts the id into a fixed sentence, and not_allowed has a fixed
// sentence.
TEST(DispatchError, DisplayTexts) {
  // A storage error shows the StorageError's own text; a default-constructed StorageError reads as
  // a stopped storage thread.
  const std::vector<std::pair<DispatchError, std::string>> cases{
      {DispatchError::refused("A command id is 1 to 80 letters, digits, or hyphens."),
       "A command id is 1 to 80 letters, digits, or hyphens."},
      {DispatchError::refused_before("Run r does not exist."), "Run r does not exist."},
      {DispatchError::command_id_reused("cmd-7"), "The command id cmd-7 was already used for another command."},
      {DispatchError::not_allowed(), "This command is not allowed from here."},
      {DispatchError::storage(storage::StorageError::database("disk I/O error")),
       "the database failed: disk I/O error"},
      {DispatchError::storage(storage::StorageError{}), "the storage thread has stopped"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace

}  // namespace agent_engine_contract_dispatch_error_test
