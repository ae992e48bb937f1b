#include "store/db/statement_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreError;
using core::StoreErrorKind;
using core::StoreOperation;

class StatementOutcome : public FreshStoreTest {
 protected:
  std::int64_t roots() {
    auto n = conn().query_i64("SELECT count(*) FROM sync_roots", {}, core::sql::Caching::uncached);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
};

TEST_F(StatementOutcome, answers_pass_through_and_failures_carry_their_step_and_code) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  const auto exists = [&](const char* statement) {
    return conn().query_single_row(statement, {}, [](const core::sql::Row& row) { return row.boolean(0); },
                                   core::sql::Caching::uncached);
  };
  auto yes = core::row_presence_result(StoreOperation::load,
                                       exists("SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key='root-a')"));
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  auto no = core::row_presence_result(StoreOperation::load,
                                      exists("SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key='root-b')"));
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);

  struct Case {
    const char* name;
    StoreOperation operation;
    std::expected<bool, StoreError> outcome;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"a failing yes/no statement", StoreOperation::migration,
       core::row_presence_result(StoreOperation::migration, exists("SELECT EXISTS(SELECT 1 FROM nowhere)"))});
  // A row read that finds nothing while stored rows are vetted is a failure
  // of the vetting, not a not-found answer.
  cases.push_back({"a single-row read without a row", StoreOperation::migration,
                   core::migration_row_result(exists("SELECT 1 FROM sync_roots WHERE root_key='root-b'"))});
  cases.push_back({"a failing load", StoreOperation::load,
                   core::row_presence_result(StoreOperation::load, exists("SELECT nothing"))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome.has_value());
    const StoreError& e = c.outcome.error();
    ASSERT_TRUE(e.is_database());
    EXPECT_EQ(e.database.operation, c.operation);
    EXPECT_EQ(e.database.kind, StoreErrorKind::sqlite);
    EXPECT_FALSE(e.database.validation.has_value());
  }
}

TEST_F(StatementOutcome, an_abandoned_transaction_is_rolled_back_and_answers_its_cause) {
  struct Case {
    const char* name;
    bool busy;
    std::optional<std::int32_t> code;
    StoreOperation operation;
  };
  const std::vector<Case> cases = {
      {"the caller's own failure", false, std::nullopt, StoreOperation::write},
      {"a caller that lost the store to another writer", true, core::sqlite_busy_code, StoreOperation::rollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string before = tables();
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO sync_roots(root_key) VALUES ('root-a')", {}));
    EXPECT_EQ(roots(), 1);
    StoreError cause = StoreError::db(StoreOperation::write, StoreErrorKind::sqlite);
    const StoreError e = c.busy ? core::rollback_with_error_or_busy(conn(), *tx, std::move(cause), true)
                                : core::rollback_with_error(conn(), *tx, std::move(cause));
    ASSERT_TRUE(e.is_database());
    EXPECT_EQ(e.database.operation, c.operation);
    EXPECT_EQ(e.database.kind, StoreErrorKind::sqlite);
    EXPECT_EQ(e.database.sqlite_code, c.code);
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(tables(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
