#include "store/db/store_error.h"

#include <gtest/gtest.h>

#include "store/db/sql.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

sql::DatabaseError failure_of(sql::DatabaseErrorKind kind, int code = 0) {
  sql::DatabaseError e;
  e.kind = kind;
  e.code = code;
  return e;
}

// A row whose column does not read is broken stored data; a database that
// fails is the failure at the caller's step; no row is not-found.
TEST(StoreRowFailure, a_malformed_column_is_stored_data_and_anything_else_the_step) {
  using K = sql::DatabaseErrorKind;
  struct Case {
    K kind;
    StoreErrorCategory category;
  };
  const Case cases[] = {
      {K::invalid_column_type, StoreErrorCategory::invalid_stored_data},
      {K::integral_value_out_of_range, StoreErrorCategory::invalid_stored_data},
      {K::value_conversion_failure, StoreErrorCategory::invalid_stored_data},
      {K::sqlite_failure, StoreErrorCategory::database},
      {K::query_returned_no_rows, StoreErrorCategory::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sql::word(c.kind)));
    const StoreError e = store_row_failure(StoreOperation::load, failure_of(c.kind, 5), "task row");
    EXPECT_EQ(e.category, c.category);
    EXPECT_EQ(is_malformed_column(failure_of(c.kind)), c.category == StoreErrorCategory::invalid_stored_data);
    if (c.category == StoreErrorCategory::database) {
      EXPECT_EQ(e.database, (StoreDatabaseFailure{5, StoreOperation::load, StoreErrorKind::sqlite, std::nullopt}));
    }
    if (c.category == StoreErrorCategory::invalid_stored_data) EXPECT_TRUE(e.detail.starts_with("task row: "));
  }
}

TEST(StoreRowFailure, only_a_commit_step_failure_is_a_commit_failure) {
  const auto busy = failure_of(sql::DatabaseErrorKind::sqlite_failure, 5);
  EXPECT_TRUE(is_commit_failure(store_db_failure(StoreOperation::commit, busy)));
  EXPECT_FALSE(is_commit_failure(store_db_failure(StoreOperation::write, busy)));
  EXPECT_FALSE(is_commit_failure(store_db_failure(StoreOperation::begin_transaction, busy)));
  EXPECT_FALSE(is_commit_failure(StoreError::invalid_input("commit")));
}

TEST(StoreRowFailure, a_journal_database_failure_keeps_the_journals_own_category) {
  const auto e = journal_db_failure("write_attempt", failure_of(sql::DatabaseErrorKind::sqlite_failure, 19));
  EXPECT_EQ(e.category, StoreErrorCategory::journal);
  EXPECT_EQ(e.journal_category, "sqlite");
  EXPECT_TRUE(e.detail.starts_with("write_attempt: "));
  EXPECT_EQ(journal_db_failure(failure_of(sql::DatabaseErrorKind::sqlite_failure)).journal_category, "sqlite");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
