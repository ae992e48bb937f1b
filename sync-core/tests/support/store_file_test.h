#pragma once

// A store file created fresh in the test's own folder, with the few helpers
// the store operation tests share: run SQL, read one text, and seed rows
// without their parents in other tables.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::test {

// Root "root-a" whose active authority generation is 1, for rows seeded
// without their parents.
inline constexpr std::string_view root_a_at_authority_1 =
    "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
    "INSERT INTO root_authority_state(root_key, active_authority_generation, recovery_projection_revision)"
    " VALUES ('root-a', 1, 0);";

// Runs the statements; a failure fails the test.
inline void exec_sql(core::sql::Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
}

// For lookups that read a row on its own: the rows it hangs from elsewhere in
// the schema play no part, so foreign keys are left aside while seeding.
inline void exec_sql_unchecked(core::sql::Connection& conn, std::string_view sql) {
  exec_sql(conn, "PRAGMA foreign_keys=OFF;" + std::string(sql) + ";PRAGMA foreign_keys=ON;");
}

// The one text value the query selects; "<none>" when it selects none.
inline std::string query_text(core::sql::Connection& conn, std::string_view q) {
  auto v = conn.query_single_row(q, {}, [](const core::sql::Row& r) { return r.text(0); },
                                 core::sql::Caching::uncached);
  return v ? *v : std::string("<none>");
}

class StoreFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto opened = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
  }

  // Closes the store and deletes its file, so that SetUp() starts a table
  // case afresh (operations that open their own transactions cannot be
  // wrapped in a savepoint).
  void remove_store_file() {
    store_.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::filesystem::remove(dir_.file("sync-state.sqlite") + suffix);
  }

  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }
  void exec(std::string_view sql) { exec_sql(conn(), sql); }
  void seed_unchecked(std::string_view sql) { exec_sql_unchecked(conn(), sql); }
  std::string text(std::string_view q) { return query_text(conn(), q); }

  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test
