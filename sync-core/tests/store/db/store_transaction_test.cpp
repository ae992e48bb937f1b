#include "store/db/store_transaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreError;
using core::StoreErrorKind;
using core::StoreOperation;
using core::sql::TransactionBehavior;

class StoreTransaction : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  core::StateStore& store() { return *store_; }
  std::int64_t roots() {
    auto n = store().connection().query_i64("SELECT count(*) FROM sync_roots", {}, core::sql::Caching::uncached);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  std::expected<std::int64_t, StoreError> add_root(const char* key) {
    auto r = store().connection().execute("INSERT INTO sync_roots (root_key) VALUES (?1)", {key});
    if (!r) return std::unexpected(core::store_db_failure(StoreOperation::write, r.error()));
    return *r;
  }
  std::optional<core::StateStore> store_;
};

TEST_F(StoreTransaction, a_value_commits_a_drop_or_an_error_rolls_back) {
  auto kept = core::in_transaction(store(), TransactionBehavior::immediate, [&] { return add_root("kept"); });
  ASSERT_TRUE(kept) << kept.error().describe();
  EXPECT_EQ(*kept, 1);

  auto dropped = core::in_transaction(store(), TransactionBehavior::deferred,
                                      [&]() -> std::expected<core::Kept<std::string>, StoreError> {
                                        if (auto r = add_root("dropped"); !r) return std::unexpected(r.error());
                                        return core::drop(std::string("stale"));
                                      });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, "stale");

  auto failed = core::in_transaction(store(), TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    if (auto r = add_root("failed"); !r) return std::unexpected(r.error());
    return std::unexpected(StoreError::invalid_input("refused after a write"));
  });
  ASSERT_FALSE(failed);

  EXPECT_EQ(roots(), 1);
  EXPECT_FALSE(store().connection().in_transaction());
}

TEST_F(StoreTransaction, a_failed_commit_is_a_commit_failure_and_keeps_nothing) {
  store().connection().fail_next_commit_for_testing();
  auto r = core::in_transaction(store(), TransactionBehavior::immediate, [&] { return add_root("lost"); });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_database());
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_EQ(roots(), 0);
  EXPECT_FALSE(store().connection().in_transaction());
}

TEST_F(StoreTransaction, a_begin_inside_a_transaction_is_a_begin_failure_and_runs_nothing) {
  auto outer = store().connection().begin();
  ASSERT_TRUE(outer);
  bool ran = false;
  auto r = core::in_transaction(store(), TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(r.error().is_database());
  EXPECT_EQ(r.error().database.operation, StoreOperation::begin_transaction);
  EXPECT_TRUE(outer->rollback());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
