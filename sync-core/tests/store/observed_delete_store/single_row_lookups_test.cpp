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

TEST_F(ObservedDeleteLookupTest, linked_object_facts_need_both_the_link_and_the_tree_row) {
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

  auto facts = load_linked_local_object_facts(*store_, as_root("root-a"), object_of(0xa1));
  ASSERT_TRUE(facts.has_value()) << facts.error().describe();
  ASSERT_TRUE(*facts);
  EXPECT_EQ((*facts)->local_change_sequence, 6);
  EXPECT_EQ((*facts)->platform_identity_generation, 3);
  EXPECT_EQ((*facts)->linked_item_id, "item-1");
  EXPECT_EQ((*facts)->linked_scope_id, "scope-1");
  EXPECT_EQ((*facts)->tree_revision, 8);
  EXPECT_EQ((*facts)->link_token, sql::Bytes(32, 0x7e));

  struct Case {
    const char* name;
    const char* removal;
  };
  for (const Case& c : {Case{"no link", "DELETE FROM platform_item_links;"},
                        Case{"no tree row", "DELETE FROM sync_tree_items;"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->connection().execute_batch("SAVEPOINT c;" + std::string(c.removal)).has_value());
    auto missing = load_linked_local_object_facts(*store_, as_root("root-a"), object_of(0xa1));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(store_->connection().execute_batch("ROLLBACK TO c; RELEASE c;").has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
