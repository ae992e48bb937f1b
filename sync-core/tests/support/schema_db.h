#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db/sql.h"
#include "support/temp_dir.h"

// Helpers for the tests that hold the store schema against valid and invalid
// rows: a database with the schema, SQL literals, rows built from a valid one,
// and tables of cases that must be accepted or refused.
namespace velmora::test {

// ---- The database ----------------------------------------------------------

// A database file holding the full schema, foreign keys on, as the store
// connection sees it.
core::sql::Connection schema_db(const TempDir& dir, const std::string& name = "state.sqlite");

// Fixture base: a fresh schema database in the test's own folder.
class SchemaTest : public TempDirTest {
 protected:
  core::sql::Connection& db() { return db_; }

  // The integer `sql` selects; -1, with a test failure, when it cannot be read.
  std::int64_t count(const std::string& sql);

  core::sql::Connection db_ = schema_db(dir_);
};

// Runs a statement that must succeed.
void exec_ok(core::sql::Connection& conn, std::string_view sql);

// Runs a statement that the schema must refuse with a constraint failure;
// `message` (when given) must appear in SQLite's error text (a trigger's
// message, or e.g. "CHECK constraint failed").
void exec_refused(core::sql::Connection& conn, std::string_view sql, std::string_view message = {});

// Every row of every table as text: equal before and after a refused
// statement, it shows the statement changed nothing.
std::string image(core::sql::Connection& conn);

// ---- SQL literals ----------------------------------------------------------

// The start of SQLite's message for each kind of constraint failure.
inline constexpr const char* check = "CHECK constraint failed";
inline constexpr const char* unique = "UNIQUE constraint failed";
inline constexpr const char* fk = "FOREIGN KEY constraint failed";

// Lower-case hex digits of `n` bytes, every byte `fill`.
std::string hex(int n, std::uint8_t fill);

// A blob literal of `n` bytes, every byte `fill`.
std::string blob(int n, std::uint8_t fill = 0xab);

// A text literal of `chars` ASCII characters.
std::string text(std::size_t chars);

// A text literal of `bytes` UTF-8 bytes made of two-byte characters, so that a
// byte bound and a character bound give different answers.
std::string wide_text(int bytes);

// A valid EchoPlacement document naming `component` under the root anchor, as
// a text literal.
std::string placement(std::string_view component);

// `doc` with its first `from` replaced by `to`; a missing `from` is a test
// failure.
std::string replaced(std::string doc, const std::string& from, const std::string& to);

// ---- Rows ------------------------------------------------------------------

// Column name and SQL value pairs, in insert order.
using Cols = std::vector<std::pair<std::string, std::string>>;

// `base` with the values of `changes`; a column `base` lacks is appended.
Cols with(Cols base, const Cols& changes);

// An INSERT of `base` with `changes` applied as by `with`.
std::string insert(const std::string& table, const Cols& base, const Cols& changes = {});

// A valid row of a table, so each case can be the row with exactly one thing
// changed. Changing a column the row does not have is a test failure: a case
// meant to change one value must not quietly add another.
class RowSql {
 public:
  RowSql(std::string table, Cols values);

  RowSql with(std::string_view column, std::string value) const;
  RowSql with(const Cols& changes) const;
  // The row without `names`, which are then left to their defaults.
  RowSql without(const std::vector<std::string>& names) const;

  std::string insert() const;

 private:
  std::string table_;
  Cols values_;
};

// ---- Rows the tables under test hang from, with values no test looks at ----

// A root_authority_generations row: generation `generation` of `root`.
std::string authority_generation_row(std::string_view root, int generation, int creation_revision = 1);

// A user mutation in operation_tasks, its idempotency key "key-<id>".
std::string mutation_task_row(std::string_view root, std::string_view id);

// A clean, online-only item_runtime_states row in scope s1.
std::string item_runtime_row(std::string_view root, std::string_view item);

// ---- Tables of cases -------------------------------------------------------

// A statement and, when it must be refused, a part of SQLite's message;
// `message` null: the statement must pass.
struct Case {
  const char* name;
  std::string sql;
  const char* message;
};

// One statement tried from a state of its own: `setup` first brings the rows
// into it. `refused` is a part of the refusal's message, or null when the
// statement must pass.
struct Step {
  const char* name;
  std::string setup;
  std::string update;
  const char* refused;
};

// Each step alone, in a savepoint rolled back afterwards; a refused update
// must leave every table as its setup left it.
void run_steps(core::sql::Connection& conn, const std::vector<Step>& steps);

// The cases in order, each a statement of its own outside any transaction (so
// deferred keys are checked at its end) applied to what the cases before it
// left; a refused one must change nothing.
void run_cases(core::sql::Connection& conn, const std::vector<Case>& cases);

// Each case refused with its message, in a savepoint rolled back afterwards,
// so a case may first write the row it collides with.
void expect_refused(core::sql::Connection& conn, const std::vector<Case>& cases);

// `sql` passes; what it wrote is rolled back.
void expect_accepted(core::sql::Connection& conn, const std::string& sql);

}  // namespace velmora::test
