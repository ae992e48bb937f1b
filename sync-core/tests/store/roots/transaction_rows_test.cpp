#include "store/roots/transaction_rows.h"

#include <gtest/gtest.h>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// The settled linked folder "docs" (folder-1): no size or content hash.
class TransactionRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows());
  }
};

TEST_F(TransactionRows, item_link_authority_facts_read_as_stored) {
  const auto root = as_root("root-a");
  auto facts = load_item_link_authority_facts(conn(), root, "folder-1");
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(facts->scope_id, "scope-1");
  EXPECT_EQ(facts->revision, 2);
  EXPECT_FALSE(facts->size);
  EXPECT_FALSE(facts->content_hash);
  EXPECT_EQ(facts->kind, "folder");
  EXPECT_EQ(facts->tombstone, 0);
  EXPECT_EQ(facts->remote_lifecycle, "active");
  EXPECT_EQ(facts->link_identity_generation, 1);
  EXPECT_EQ(facts->link_state, "present");
  EXPECT_EQ(facts->active_authority_generation, 1);

  auto unlinked = load_item_link_authority_facts(conn(), root, "scope-root");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
}

TEST_F(TransactionRows, a_root_without_an_active_generation_fails_the_read_at_its_column) {
  exec(loose("UPDATE root_authority_state SET active_authority_generation=NULL;"));
  auto facts = load_item_link_authority_facts(conn(), as_root("root-a"), "folder-1");
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(facts.error().column, 11);
}

TEST_F(TransactionRows, a_scope_that_is_gone_hides_the_item_only_from_the_scoped_read) {
  exec(loose("DELETE FROM sync_scopes;"));
  auto scoped = load_item_link_authority_facts(conn(), as_root("root-a"), "folder-1");
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
  auto plain = conn().query_single_row(item_link_authority_sql::facts, {"root-a", "folder-1"},
                                       &read_item_link_authority_facts);
  ASSERT_TRUE(plain) << plain.error().describe();
  EXPECT_EQ(plain->scope_id, "scope-1");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
