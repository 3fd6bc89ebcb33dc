/*
 * Gives each test a fresh migrated database file in a temporary folder, opened twice: through
 * storage::Connection for the code under test and as a plain handle for arranging and inspecting
 * rows. The builders make events, thread-list rows, effects and receipt inputs with fixed texts
 * and times, so tests can compare stored columns with literal strings.
 */
#pragma once

// A real engine database in a temporary folder: a connection with the program's own migrations, a
// second plain SQLite handle to arrange and inspect rows behind the code's back, and small builders
// of events, rows and effects.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/store/receipt.hpp"
#include "agent/engine/store/store.hpp"
#include "storage/connection.hpp"
#include "storage/migrations.hpp"
#include "storage/test_support.hpp"

namespace store_test {

namespace contract = agent::engine::contract;
namespace effects = agent::engine::effects;
namespace store = agent::engine::store;
using agent::engine::time::DateTimeUtc;

// value() throws when the text does not parse, so a bad literal ends the test instead of giving a
// default time.
inline DateTimeUtc at(std::string_view text) { return DateTimeUtc::parse(text).value(); }

class StoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ before file_ which uses it, and conn_ applies
  // the migrations before raw_ opens the same file.
  StoreTest() : file_(dir_ / "state.sqlite"), conn_(open(file_)), raw_(file_) {}

  // Failures throw rather than returning an error so a broken setup stops the test in the
  // constructor; the reopen test also calls it on an existing file.
  static storage::Connection open(const std::filesystem::path& file) {
    auto conn = storage::Connection::open(file);
    if (!conn) throw std::runtime_error(conn.error().message());
    if (auto done = storage::migrations::apply(*conn); !done) throw std::runtime_error(done.error().message());
    return std::move(*conn);
  }

  storage::Connection& conn() { return conn_; }
  storage::test::RawDb& raw() { return raw_; }

  // One row's columns joined by "|" ("NULL" for null), or "" when the query has no row.
  std::string one(const std::string& sql) {
    // Only the first row is returned; callers use it for queries that yield one row.
    auto rows = raw_.rows(sql);
    return rows.empty() ? std::string() : rows.front();
  }

  storage::test::TempDir dir_;
  std::filesystem::path file_;
  storage::Connection conn_;
  storage::test::RawDb raw_;
};

// A "thread.created" event of the thread.
inline contract::DomainEvent created(std::string id, std::string thread, std::string_view when = "2024-05-01T10:00:00Z") {
  // Title and worktree follow from the thread, e.g. "t1" gives "Thread t1" and "/work/t1".
  contract::AppThread t;
  t.id = thread;
  t.title = "Thread " + thread;
  t.worktree_path = "/work/" + thread;
  t.created_at = at(when);
  t.updated_at = at(when);
  contract::DomainEvent e;
  e.id = std::move(id);
  e.thread_id = std::move(thread);
  e.occurred_at = at(when);
  e.body = contract::DomainEventBody::make<contract::DomainEventType::thread_created>(std::move(t));
  return e;
}

// A "thread.archived" event, carrying a run id so that the run column is exercised.
inline contract::DomainEvent archived(std::string id, std::string thread, std::string run) {
  // Built from a created event at 11:00:00.250 so stored times keep milliseconds; its payload is
  // taken and given an archive time.
  contract::DomainEvent e = created(std::move(id), thread, "2024-05-01T11:00:00.250Z");
  e.run_id = std::move(run);
  auto body = e.body.payload<contract::DomainEventType::thread_created>();
  body.archived_at = at("2024-05-01T11:00:00.250Z");
  e.body = contract::DomainEventBody::make<contract::DomainEventType::thread_archived>(std::move(body));
  return e;
}

inline store::ShellRow row(std::string thread, std::string worktree, bool needs_recovery,
                           std::string title = "Row") {
  // Only id, worktree, title and the recovery flag are set; every other shell field keeps its
  // default.
  store::ShellRow r;
  r.shell.id = std::move(thread);
  r.shell.worktree_path = std::move(worktree);
  r.shell.title = std::move(title);
  r.needs_recovery = needs_recovery;
  return r;
}

// The optional command becomes the effect's command id, which claims and rows report back.
inline effects::PendingEffect start_effect(std::string id, std::string thread, std::string run,
                                           std::optional<std::string> command = std::nullopt) {
  return effects::PendingEffect{std::move(id), std::move(thread), std::move(command),
                                effects::request::ProviderTurnStart{std::move(run)}};
}

// The scope follows from the run, e.g. "run-1" gives "scope-run-1"; captures never carry a
// command.
inline effects::PendingEffect capture_effect(std::string id, std::string thread, std::string run) {
  std::string scope = "scope-" + run;
  return effects::PendingEffect{std::move(id), std::move(thread), std::nullopt,
                                effects::request::CheckpointCapture{std::move(run), std::move(scope)}};
}

// The fingerprint has the length of a hex SHA-256 without being that of any command, and every
// receipt shares the type "thread.create".
inline store::ReceiptInput receipt_for(std::string command_id, std::string thread) {
  store::ReceiptInput r;
  r.command_id = std::move(command_id);
  r.thread_id = std::move(thread);
  r.command_type = "thread.create";
  r.fingerprint = std::string(64, 'a');
  r.accepted_at = at("2024-05-01T09:59:59.999Z");
  return r;
}

}  // namespace store_test
