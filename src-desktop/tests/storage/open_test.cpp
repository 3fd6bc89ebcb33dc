// Database::open: folders, pragmas and the schema migrations, checked on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "test_support.hpp"

namespace storage {
namespace storage_open_test {
namespace {

using test::closed_cleanly;
using test::RawDb;
using test::TempDir;

// A file as an earlier version of the program left it: the migrations table and the first `version`
// migrations, each recorded at a fixed time.
void write_at_version(const std::filesystem::path& file, std::uint32_t version) {
  // Migrations are replayed in the order all() returns them, and the loop stops at the first one
  // above version. The fixed stamps give "2020-01-01T00:00:00.000Z" for version 1 and
  // "2020-01-02T00:00:00.000Z" for version 2. This lets later checks tell a kept record from one
  // written again.
  RawDb raw(file);
  raw.exec(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL "
      "DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))");
  for (const auto& m : migrations::all()) {
    if (m.version > version) break;
    raw.exec(std::string(m.sql));
    raw.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ", '2020-01-0" +
             std::to_string(m.version) + "T00:00:00.000Z')");
  }
}

// Each row reads "version|applied_at", in ascending version order.
std::vector<std::string> versions(const std::filesystem::path& file) {
  RawDb raw(file);
  return raw.rows("SELECT version, applied_at FROM schema_migrations ORDER BY version");
}

TEST(DatabaseOpenTest, FreshFolderGetsTheWholeSchema) {
  TempDir dir;
  const auto file = dir / "data" / "vantrel" / "state.sqlite";
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().message();

    // The connection's own settings, read on the storage thread.
    auto settings =
        db->call_blocking([](Connection& c) -> std::expected<std::string, StorageError> {
          std::string out;
          for (const char* pragma :
               {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA foreign_keys"}) {
            auto stmt = c.prepare_uncached(pragma);
            if (!stmt) return std::unexpected(stmt.error());
            if (!stmt->step().value_or(false))
              return std::unexpected(StorageError::database("no row"));
            out += std::string(stmt->column_text(0)) + " ";
          }
          return out;
        });
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(*settings, "wal 2 1 ");  // synchronous 2 is FULL
    EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  }
  ASSERT_TRUE(closed_cleanly(file));

  // The mask 0777 drops the file-type bits, leaving only the permissions: owner-only access for
  // both created levels.
  for (const auto& folder : {dir / "data", dir / "data" / "vantrel"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  const auto applied = versions(file);
  ASSERT_EQ(applied.size(), 2u);
  // Matches the applied_at default: date and time to the millisecond, followed by Z.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::size_t i = 0; i < applied.size(); ++i) {
    // Each row is split at its first '|'. Versions must come back as 1 and then 2.
    const auto bar = applied[i].find('|');
    EXPECT_EQ(applied[i].substr(0, bar), std::to_string(i + 1));
    EXPECT_TRUE(std::regex_match(applied[i].substr(bar + 1), stamp)) << applied[i];
  }

  RawDb raw(file);
  // WAL mode is stored in the file itself, so a connection that set nothing still reads it.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");  // kept in the file

  // Columns as "name type notnull default pk", per table.
  const std::pair<const char*, std::vector<std::string>> tables[] = {
      {"engine_events",
       {"sequence|INTEGER|0|NULL|1", "event_id|TEXT|1|NULL|0", "thread_id|TEXT|1|NULL|0",
        "run_id|TEXT|0|NULL|0", "command_id|TEXT|0|NULL|0", "type|TEXT|1|NULL|0",
        "occurred_at|TEXT|1|NULL|0", "event|TEXT|1|NULL|0"}},
      {"engine_command_receipts",
       {"command_id|TEXT|0|NULL|1", "thread_id|TEXT|1|NULL|0", "command_type|TEXT|1|NULL|0",
        "status|TEXT|1|NULL|0", "result_sequence|INTEGER|1|NULL|0", "error|TEXT|0|NULL|0",
        "fingerprint|TEXT|1|NULL|0", "accepted_at|TEXT|1|NULL|0"}},
      {"engine_effects",
       {"id|TEXT|0|NULL|1", "command_id|TEXT|0|NULL|0", "thread_id|TEXT|1|NULL|0",
        "request|TEXT|1|NULL|0", "status|TEXT|1|NULL|0", "last_error|TEXT|0|NULL|0",
        "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}},
      {"engine_thread_shells",
       {"thread_id|TEXT|0|NULL|1", "worktree_path|TEXT|1|NULL|0", "sequence|INTEGER|1|NULL|0",
        "shell|TEXT|1|NULL|0", "needs_recovery|INTEGER|1|1|0"}},
  };
  // coalesce turns a missing default into the text NULL so each row compares as a plain string.
  // needs_recovery is the only column with a default, 1.
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(
        raw.rows(std::string("SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk "
                             "FROM pragma_table_info('") +
                 table + "')"),
        columns)
        << table;
  }

  // Indexes as "table name partial columns".
  EXPECT_EQ(raw.rows("SELECT m.tbl_name, l.name, l.partial, "
                     "(SELECT group_concat(name, ',') FROM pragma_index_info(l.name)) "
                     "FROM sqlite_master m, pragma_index_list(m.name) l "
                     "WHERE m.type = 'table' AND l.origin = 'c' ORDER BY l.name"),
            (std::vector<std::string>{
                "engine_effects|engine_effects_open|1|status,thread_id,created_at",
                "engine_events|engine_events_thread|0|thread_id,sequence",
                "engine_thread_shells|engine_thread_shells_recovery|1|thread_id",
                "engine_thread_shells|engine_thread_shells_worktree|0|worktree_path",
            }));
  // A partial index's condition is only visible in its stored CREATE INDEX text. Its ending is
  // matched, with SQL's doubled quotes standing for single quotes.
  EXPECT_EQ(raw.one("SELECT sql LIKE '%WHERE needs_recovery = 1' FROM sqlite_master "
                    "WHERE name = 'engine_thread_shells_recovery'"),
            "1");
  EXPECT_EQ(raw.one("SELECT sql LIKE '%WHERE status IN (''pending'', ''running'')' "
                    "FROM sqlite_master WHERE name = 'engine_effects_open'"),
            "1");
  // The event sequence is AUTOINCREMENT: SQLite keeps its high-water mark, so numbers are never
  // reused.
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
}

// The file starts at version 1 with two thread shells. Opening applies only migration 2, and both
// existing rows come out with needs_recovery = 1. Migration 1's fixed stamp proves it was not run
// again.
TEST(DatabaseOpenTest, AtVersionOneOnlyTheRecoveryMarkIsAdded) {
  TempDir dir;
  const auto file = dir / "state.sqlite";
  write_at_version(file, 1);
  {
    RawDb raw(file);
    raw.exec(
        "INSERT INTO engine_thread_shells VALUES ('t1', '/w', 3, '{}'), ('t2', '/w', 4, '{}')");
  }
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().message();
  }
  ASSERT_TRUE(closed_cleanly(file));
  const auto applied = versions(file);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0], "1|2020-01-01T00:00:00.000Z");  // migration 1 did not run again
  EXPECT_NE(applied[1].find("2|"), std::string::npos);
  RawDb raw(file);
  EXPECT_EQ(
      raw.rows("SELECT thread_id, needs_recovery FROM engine_thread_shells ORDER BY thread_id"),
      (std::vector<std::string>{"t1|1", "t2|1"}));
}

// Reopening at the newest version leaves the records, stamps included, exactly as they were.
TEST(DatabaseOpenTest, AtTheLatestVersionNothingRuns) {
  TempDir dir;
  const auto file = dir / "state.sqlite";
  write_at_version(file, 2);
  const auto before = versions(file);
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().message();
  }
  ASSERT_TRUE(closed_cleanly(file));
  EXPECT_EQ(versions(file), before);
}

// A record for version 3, beyond the two known here, is refused as a migration error naming 3. The
// records are left unchanged.
TEST(DatabaseOpenTest, NewerVersionIsRefusedAndTheFileLeftAlone) {
  TempDir dir;
  const auto file = dir / "state.sqlite";
  write_at_version(file, 2);
  {
    RawDb raw(file);
    raw.exec("INSERT INTO schema_migrations VALUES (3, '2030-01-01T00:00:00.000Z')");
  }
  const auto before = versions(file);
  auto db = Database::open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(),
            StorageError::migration(3,
                                    "the database was written by a newer version of Vantrel (it "
                                    "knows migrations up to 2)"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));  // the connection was closed
  EXPECT_EQ(versions(file), before);
}

// The engine table exists but no migration was recorded, so migration 1 runs and its CREATE TABLE
// fails. Afterwards no version is recorded.
TEST(DatabaseOpenTest, EngineTablesWithoutMigrationRecordFailMigrationOne) {
  TempDir dir;
  const auto file = dir / "state.sqlite";
  {
    RawDb raw(file);
    raw.exec("CREATE TABLE engine_events (x)");
  }
  auto db = Database::open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), StorageError::migration(1, "table engine_events already exists"));
  EXPECT_EQ(db.error().message(), "migration 1 failed: table engine_events already exists");
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_TRUE(versions(file).empty());
}

// A version 1 file gets an index holding the name that migration 2 creates, so migration 2 fails
// partway. Its earlier column addition is undone with it, and version 1 stays recorded. Once the
// name is freed, the next open applies migration 2.
TEST(DatabaseOpenTest, FailedSecondMigrationKeepsTheFirstAndIsRetried) {
  TempDir dir;
  const auto file = dir / "state.sqlite";
  write_at_version(file, 1);
  {
    RawDb raw(file);
    // The index sits on an unrelated table; only its name collides.
    raw.exec("CREATE TABLE other (x); CREATE INDEX engine_thread_shells_recovery ON other (x);");
  }
  auto db = Database::open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(),
            StorageError::migration(2, "index engine_thread_shells_recovery already exists"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_EQ(versions(file), std::vector<std::string>{"1|2020-01-01T00:00:00.000Z"});
  {
    RawDb raw(file);
    // The column added before the failing statement went with the rollback.
    EXPECT_EQ(raw.one("SELECT count(*) FROM pragma_table_info('engine_thread_shells') "
                      "WHERE name = 'needs_recovery'"),
              "0");
    raw.exec("DROP INDEX engine_thread_shells_recovery");
  }
  {
    auto again = Database::open(file);
    ASSERT_TRUE(again) << again.error().message();
  }
  ASSERT_TRUE(closed_cleanly(file));
  EXPECT_EQ(versions(file).size(), 2u);
}

// These paths fail before any schema work. A file standing where a folder should be gives the Io
// kind with the system's ENOTDIR text, at any depth. A NUL anywhere gives the Database kind. A
// folder given as the database file gives SQLite's own error, of which only the prefix is checked.
TEST(DatabaseOpenTest, FailuresBeforeTheSchema) {
  TempDir dir;
  { std::ofstream(dir / "plain-file") << "x"; }
  std::filesystem::create_directory(dir / "a-folder");
  struct Case {
    const char* name;
    std::filesystem::path path;
    StorageError::Kind kind;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"folder is a file", dir / "plain-file" / "state.sqlite", StorageError::Io,
       "the storage could not be read or written: Not a directory"},
      {"ancestor is a file", dir / "plain-file" / "deeper" / "state.sqlite", StorageError::Io,
       "the storage could not be read or written: Not a directory"},
      {"NUL in the name", dir / std::string("st\0ate", 6), StorageError::Database,
       "the database failed: the path contains a NUL byte"},
      {"NUL in a folder name", dir / std::string("new\0er", 7) / "state.sqlite",
       StorageError::Database, "the database failed: the path contains a NUL byte"},
      {"file is a folder", dir / "a-folder", StorageError::Database, "the database failed: "},
  };
  for (const auto& c : cases) {
    auto db = Database::open(c.path);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().kind, c.kind) << c.name;
    // A message ending in ": " is compared as a prefix only.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(db.error().message().starts_with(c.message))
          << c.name << ": " << db.error().message();
    } else {
      EXPECT_EQ(db.error().message(), c.message) << c.name;
    }
  }
  // Cutting "new\0er" at its NUL would give "new". That folder's absence shows the NUL was refused
  // before any folder was created.
  EXPECT_FALSE(std::filesystem::exists(dir / "new")) << "a folder of a name cut at the NUL";
}

// The folder allows reading and entering but not writing, so creating "new" inside it fails with
// the system's permission text. Root is skipped because permission bits do not stop it.
TEST(DatabaseOpenTest, FolderWithoutWritePermissionIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempDir dir;
  std::filesystem::create_directory(dir / "locked");
  std::filesystem::permissions(
      dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto db = Database::open(dir / "locked" / "new" / "state.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "the storage could not be read or written: Permission denied");
}

}  // namespace
}  // namespace storage_open_test
}  // namespace storage
