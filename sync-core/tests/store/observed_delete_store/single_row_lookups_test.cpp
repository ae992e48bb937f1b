#include "store/observed_delete_store/single_row_lookups.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/bind_obligation_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;
using test::bind_obligation;
using test::Cols;
using test::with;

LocalObjectId object_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return LocalObjectId(bytes);
}

class ObservedDeleteLookupTest : public test::StoreFileTest {
 protected:
  void seed(const std::string& sql) { seed_unchecked(sql); }
};


TEST_F(ObservedDeleteLookupTest, the_latest_completed_bind_obligation_wins_and_open_ones_never_count) {
  seed(test::insert("local_replacement_bind_obligations", bind_obligation) + ";" +
       test::insert("local_replacement_bind_obligations", bind_obligation,
                    {{"item_id", "'item-2'"}, {"file_update_operation_id", "'op-9'"}, {"echo_revision", "9"}}) +
       ";" +
       test::insert("local_replacement_bind_obligations", bind_obligation,
                    {{"item_id", "'item-3'"},
                     {"file_update_operation_id", "'op-12'"},
                     {"echo_revision", "12"},
                     {"state", "'pending'"},
                     {"completed_usn", "NULL"}}) +
       ";");
  auto found = latest_completed_bind_obligation_operation_id(*store_, as_root("root-a"), object_of(0xa1),
                                                             object_of(0xb1));
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(*found, std::optional<std::string>("op-9"));

  auto reversed = latest_completed_bind_obligation_operation_id(*store_, as_root("root-a"), object_of(0xb1),
                                                                object_of(0xa1));
  ASSERT_TRUE(reversed.has_value());
  EXPECT_FALSE(*reversed);
}

TEST_F(ObservedDeleteLookupTest, the_generation_root_identity_is_returned_as_stored) {
  seed(test::authority_generation_row("root-a", 1) + ";" + test::authority_generation_row("root-a", 2) + ";");
  auto stored = load_generation_root_directory_identity(*store_, as_root("root-a"), 2);
  ASSERT_TRUE(stored.has_value()) << stored.error().describe();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->size(), 32u);
  auto none = load_generation_root_directory_identity(*store_, as_root("root-a"), 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST_F(ObservedDeleteLookupTest, observation_facts_need_a_journal_id_and_a_usn) {
  seed("INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
       " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, current_placement, current_size,"
       " current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, last_order)"
       " VALUES ('root-a', " + blob(32, 0xa1) + ", " + blob(32, 0xa2) + ", 3, 70, X'0102030405060708', 500, 'file',"
       " 'present', 'clean', " + test::placement("a.txt") + ", 10, 20, 6, 'ev', 0, 1);");
  auto facts = load_local_object_observation_facts(*store_, as_root("root-a"), object_of(0xa1));
  ASSERT_TRUE(facts.has_value()) << facts.error().describe();
  EXPECT_EQ(facts->platform_key, sql::Bytes(32, 0xa2));
  EXPECT_EQ(facts->creation_evidence, 70);
  EXPECT_EQ(facts->journal_id, (sql::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(facts->observed_usn, 500);
  EXPECT_EQ(facts->kind, "file");
  EXPECT_EQ(facts->current_size, 10);
  EXPECT_EQ(facts->current_modified_100ns, 20);

  for (const char* change : {"UPDATE local_objects SET observed_usn=0;", "UPDATE local_objects SET journal_id=NULL;"}) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(store_->connection().execute_batch(std::string("SAVEPOINT c;PRAGMA ignore_check_constraints=ON;") +
                                                   change).has_value());
    auto missing = load_local_object_observation_facts(*store_, as_root("root-a"), object_of(0xa1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_no_rows());
    ASSERT_TRUE(store_->connection()
                    .execute_batch("ROLLBACK TO c; RELEASE c; PRAGMA ignore_check_constraints=OFF;")
                    .has_value());
  }
}

TEST_F(ObservedDeleteLookupTest, observed_delete_link_row_needs_the_link_and_the_tree_row) {
  const std::string object_row =
      "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
      " creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size, current_modified_100ns,"
      " local_change_sequence, last_event_id, last_event_unix_ms, last_order, linked_item_id, linked_scope_id)"
      " VALUES ('root-a', " + blob(32, 0xa1) + ", " + blob(32, 0xa2) + ", 3, 0, 'file', 'present', 'clean', " +
      test::placement("a.txt") + ", 10, 0, 6, 'ev', 0, 1, ?, 'scope-1');";
  auto with_item = [&](const char* item) {
    std::string sql = object_row;
    sql.replace(sql.find('?'), 1, std::string("'") + item + "'");
    return sql;
  };
  seed(with_item("item-1") + test::item_runtime_row("root-a", "item-1") + ";" +
       "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation, link_state)"
       " VALUES ('root-a', 'item-1', 's1', " + blob(32, 0x7e) + ", 3, 'present');" +
       "INSERT INTO sync_tree_items(root_key, item_id, scope_id, kind, name, revision, modified_unix_ms, tombstone,"
       " owner_id) VALUES ('root-a', 'item-1', 's1', 'file', 'a.txt', 8, 0, 0, 1);");

  auto row = load_observed_delete_link_row(*store_, as_root("root-a"), object_of(0xa1));
  ASSERT_TRUE(row.has_value()) << row.error().describe();
  EXPECT_EQ(*row, (ObservedDeleteLinkRow{6, 3, "item-1", "scope-1", 8, sql::Bytes(32, 0x7e)}));

  struct Case {
    const char* name;
    const char* change;
    sql::DatabaseErrorKind failure;
  };
  for (const Case& c :
       {Case{"no link", "DELETE FROM platform_item_links;", sql::DatabaseErrorKind::query_returned_no_rows},
        Case{"no tree row", "DELETE FROM sync_tree_items;", sql::DatabaseErrorKind::query_returned_no_rows},
        Case{"a negative sequence", "PRAGMA ignore_check_constraints=ON;UPDATE local_objects SET local_change_sequence=-1;",
             sql::DatabaseErrorKind::integral_value_out_of_range},
        Case{"a text link token", "PRAGMA ignore_check_constraints=ON;UPDATE platform_item_links SET link_token='t';",
             sql::DatabaseErrorKind::invalid_column_type}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->connection().execute_batch("SAVEPOINT c;" + std::string(c.change)).has_value());
    auto failed = load_observed_delete_link_row(*store_, as_root("root-a"), object_of(0xa1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.failure);
    ASSERT_TRUE(store_->connection()
                    .execute_batch("ROLLBACK TO c; RELEASE c; PRAGMA ignore_check_constraints=OFF;")
                    .has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
