#include "store/db/state_store.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "store/db/schema.h"
#include "store/db/sql.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::TempDirTest;

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw connection for setting a file up the way an older or damaged build
// might have left it.
sql::Connection raw(const std::string& path) {
  auto c = sql::Connection::open(path, sql::OpenMode::read_write_create);
  if (!c) throw std::runtime_error(c.error().describe());
  return std::move(*c);
}

void run(sql::Connection& c, std::string_view sql) {
  auto r = c.execute_batch(sql);
  ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
}

class StateStoreOpen : public TempDirTest {
 protected:
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  // A store created at version 34 and closed again.
  void create_store() {
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
  }

  void expect_refused(std::optional<StoreValidationFailure> reason, StoreErrorKind kind = StoreErrorKind::incompatible_schema) {
    const auto before = file_bytes(path());
    auto s = create_state_store_file(path());
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().is_database()) << s.error().describe();
    EXPECT_EQ(s.error().database.operation, StoreOperation::migration) << s.error().describe();
    EXPECT_EQ(s.error().database.kind, kind) << s.error().describe();
    EXPECT_EQ(s.error().database.validation, reason) << s.error().describe();
    EXPECT_EQ(file_bytes(path()), before) << "a refused store must stay byte-identical";
  }
};

TEST_F(StateStoreOpen, new_database_receives_the_whole_schema) {
  auto s = create_state_store_file(path());
  ASSERT_TRUE(s) << s.error().describe();
  auto& c = s->connection();
  EXPECT_EQ(*c.query_i64("PRAGMA user_version"), 34);
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"), 140);
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 71);
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 36);
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 33);
  EXPECT_EQ(*c.query_i64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(s->proposal_rowid_fence(), 0);
  EXPECT_EQ(s->change_counter()->value(), 0u);

  // Objects appear in creation order.
  auto names = c.query_rows("SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid", {},
                            [](const sql::Row& r) { return r.text(0); });
  ASSERT_TRUE(names);
  std::vector<std::string> expected;
  for (auto stmt : store_schema_statements()) expected.push_back(schema_statement_key(stmt)->name);
  EXPECT_EQ(*names, expected);
}

TEST_F(StateStoreOpen, created_store_reopens_repeatedly) {
  create_store();
  for (int i = 0; i < 2; ++i) {
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    // The per-connection tables exist on every open.
    auto& c = s->connection();
    ASSERT_TRUE(c.execute(
        "INSERT INTO local_conflict_retired_projection_observations VALUES ('r', 'op', 'installed_original')"));
    EXPECT_EQ(s->change_counter()->value(), 0u) << "temporary tables are not tracked";
  }
  auto s = create_state_store_file(path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->connection().query_i64("SELECT COUNT(*) FROM local_conflict_retired_projection_observations"), 0);
}

TEST_F(StateStoreOpen, zero_byte_file_is_created_like_a_new_one) {
  { std::ofstream(path()).flush(); }
  auto s = create_state_store_file(path());
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(*s->connection().query_i64("PRAGMA user_version"), 34);
}

TEST_F(StateStoreOpen, unversioned_database_with_objects_is_refused) {
  {
    auto c = raw(path());
    run(c, "CREATE TABLE notes (x)");
  }
  expect_refused(StoreValidationFailure::nonempty_unversioned_store);
  auto c = raw(path());
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'notes'"), 1);
}

TEST_F(StateStoreOpen, other_versions_are_refused) {
  for (int version : {33, 35, 1}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(path());
    create_store();
    {
      auto c = raw(path());
      run(c, "PRAGMA user_version = " + std::to_string(version));
    }
    expect_refused(StoreValidationFailure::unsupported_schema_version);
  }
}

TEST_F(StateStoreOpen, changed_schema_objects_are_refused) {
  struct Case {
    const char* name;
    const char* change;
  };
  const std::vector<Case> cases = {
      {"dropped index", "DROP INDEX sync_scopes_root_idx"},
      {"dropped trigger", "DROP TRIGGER operation_tasks_immutable"},
      {"extra table", "CREATE TABLE extra (x)"},
      {"extra index", "CREATE INDEX extra_idx ON sync_roots (next_local_observation_order)"},
      {"extra trigger",
       "CREATE TRIGGER extra_trigger BEFORE DELETE ON sync_roots BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"changed keyword case",
       "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = replace(sql, 'NOT NULL', 'not null')"
       " WHERE name = 'sync_scopes'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    create_store();
    {
      auto conn = raw(path());
      run(conn, c.change);
    }
    expect_refused(StoreValidationFailure::canonical_schema_layout_mismatch);
  }
}

TEST_F(StateStoreOpen, whitespace_and_trailing_semicolons_in_stored_text_are_tolerated) {
  create_store();
  {
    auto conn = raw(path());
    run(conn,
        "PRAGMA writable_schema=ON;"
        " UPDATE sqlite_schema SET sql = replace(sql, ' ', '  ' || char(10) || char(9)) || ';;'"
        " WHERE name IN ('sync_scopes', 'operation_tasks_immutable', 'sync_scopes_root_idx')");
  }
  auto s = create_state_store_file(path());
  ASSERT_TRUE(s) << s.error().describe();
}

TEST_F(StateStoreOpen, check_store_schema_version_reports_open_failures) {
  create_store();
  auto conn = raw(path());
  EXPECT_TRUE(check_store_schema_version(conn));
  run(conn, "PRAGMA user_version = 33");
  auto r = check_store_schema_version(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database, (StoreDatabaseFailure{std::nullopt, StoreOperation::open,
                                                       StoreErrorKind::incompatible_schema, std::nullopt}));
}

TEST_F(StateStoreOpen, failed_creation_leaves_no_schema_behind) {
  // An object already holding the name of a statement midway through the list
  // makes that statement fail; everything created before it must roll back.
  const auto statements = store_schema_statements();
  const auto victim = schema_statement_key(statements[56]);
  ASSERT_TRUE(victim);
  auto conn = raw(path());
  ASSERT_EQ(victim->kind, "table") << "pick a table for this test";
  run(conn, "CREATE TABLE " + victim->name + " (x)");
  auto r = create_store_schema(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database.operation, StoreOperation::migration);
  EXPECT_EQ(r.error().database.kind, StoreErrorKind::sqlite);
  EXPECT_EQ(*conn.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"), 1);
  EXPECT_EQ(*conn.query_i64("PRAGMA user_version"), 0);
  EXPECT_FALSE(conn.in_transaction());
}

TEST(StoreSchema, statement_keys_and_normalisation) {
  struct Case {
    const char* text;
    const char* kind;
    const char* name;
    const char* sql;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t (x)", "table", "t", "CREATE TABLE t (x)"},
      {"CREATE TABLE t(x INTEGER)", "table", "t", "CREATE TABLE t(x INTEGER)"},
      {"  CREATE\n\tINDEX i ON t (x);;", "index", "i", "CREATE INDEX i ON t (x)"},
      {"CREATE UNIQUE INDEX u ON t (x) WHERE x > 0", "index", "u", "CREATE UNIQUE INDEX u ON t (x) WHERE x > 0"},
      {"CREATE TRIGGER g BEFORE DELETE ON t BEGIN SELECT RAISE(ABORT, 'a  b'); END", "trigger", "g",
       "CREATE TRIGGER g BEFORE DELETE ON t BEGIN SELECT RAISE(ABORT, 'a b'); END"},
      // The head knows no clauses, and a name token may run into its columns.
      {"CREATE TABLE IF NOT EXISTS t (x)", "table", "IF", "CREATE TABLE IF NOT EXISTS t (x)"},
      {"CREATE TABLE (x)", "table", "", "CREATE TABLE (x)"},
      // A trailing ';' followed by white space stays.
      {"CREATE TABLE t (x); ", "table", "t", "CREATE TABLE t (x);"},
      // Unicode white space separates tokens like blanks do.
      {"CREATE\xC2\xA0TABLE\xE3\x80\x80t\xE2\x80\xA8(x)", "table", "t", "CREATE TABLE t (x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = schema_statement_key(c.text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->kind, c.kind);
    EXPECT_EQ(key->name, c.name);
    EXPECT_EQ(key->normalized_sql, c.sql);
  }
  for (const char* bad : {"", "CREATE", "CREATE TABLE", "CREATE UNIQUE INDEX", "CREATE VIEW v AS SELECT 1",
                          "create table t (x)", "DROP TABLE t", "CREATE UNIQUE TABLE t (x)",
                          "CREATE TEMP TABLE t (x)"}) {
    SCOPED_TRACE(bad);
    auto key = schema_statement_key(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().database.kind, StoreErrorKind::incompatible_schema);
    EXPECT_EQ(key.error().database.operation, StoreOperation::migration);
  }
  EXPECT_EQ(normalize_sql_text("CREATE TABLE t (\n  x,\n  y\n);;"), normalize_sql_text("CREATE TABLE t ( x, y )"));
}

// A double quote outside a single-quoted literal would be an identifier or,
// worse, a string literal the build refuses.
bool double_quote_outside_literals(std::string_view sql) {
  bool in_literal = false;
  for (char c : sql) {
    if (c == '\'') in_literal = !in_literal;
    else if (c == '"' && !in_literal) return true;
  }
  return false;
}

TEST(StoreSchema, statement_list_is_complete_and_ordered) {
  const auto statements = store_schema_statements();
  ASSERT_EQ(statements.size(), store_schema_statement_count);
  std::set<std::string> tables;
  std::set<std::string> names;
  int counts[3] = {0, 0, 0};
  for (auto stmt : statements) {
    auto id = schema_statement_key(stmt);
    ASSERT_TRUE(id) << stmt;
    EXPECT_TRUE(names.insert(id->name).second) << "duplicate " << id->name;
    EXPECT_FALSE(double_quote_outside_literals(stmt)) << id->name << ": SQL strings use single quotes";
    EXPECT_FALSE(stmt.ends_with(";")) << id->name;
    if (id->kind == "table") {
      ++counts[0];
      tables.insert(id->name);
    } else {
      ++counts[id->kind == "index" ? 1 : 2];
      // Every index and trigger comes after the table it is on.
      const auto on = id->normalized_sql.find(" ON ");
      ASSERT_NE(on, std::string::npos) << id->name;
      std::string target = id->normalized_sql.substr(on + 4);
      target = target.substr(0, target.find_first_of(" ("));
      EXPECT_TRUE(tables.contains(target)) << id->name << " precedes its table " << target;
    }
  }
  EXPECT_EQ(counts[0], 71);
  EXPECT_EQ(counts[1], 36);
  EXPECT_EQ(counts[2], 33);
}

TEST(StoreErrorWords, log_fields_and_validation_words) {
  auto e = StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt,
                          StoreValidationFailure::replacement_bind_origin_invalid);
  auto f = log_fields(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->store_operation, "migration");
  EXPECT_EQ(f->store_error_kind, "incompatible_schema");
  EXPECT_EQ(f->validation_stage, "replacement_bind");
  EXPECT_EQ(f->validation_reason, "replacement_bind_origin_invalid");

  auto plain = StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema);
  EXPECT_EQ(log_fields(plain)->validation_stage, "store_reopen_validation");
  EXPECT_EQ(encode(std::nullopt), 255);
  EXPECT_EQ(encode(StoreValidationFailure::restoration_context_invalid), 13);
  EXPECT_EQ(stage_word(StoreValidationFailure::restoration_context_invalid), "restoration_prepared_context");
  EXPECT_EQ(word(StoreValidationFailure::retry_or_blocked_attempt_invalid), "retry_or_blocked_attempt_invalid");
  EXPECT_FALSE(log_fields(StoreError::not_found()));

  sql::DatabaseError no_rows;
  no_rows.kind = sql::DatabaseErrorKind::query_returned_no_rows;
  EXPECT_EQ(store_error_from_database_error(no_rows).category, StoreErrorCategory::not_found);
  sql::DatabaseError busy;
  busy.kind = sql::DatabaseErrorKind::sqlite_failure;
  busy.code = 5;
  auto mapped = store_error_from_database_error(busy);
  EXPECT_EQ(mapped.database, (StoreDatabaseFailure{5, StoreOperation::write, StoreErrorKind::sqlite, std::nullopt}));
  sql::DatabaseError column;
  column.kind = sql::DatabaseErrorKind::invalid_column_type;
  EXPECT_EQ(store_error_from_database_error(column).database.sqlite_code, std::nullopt);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
