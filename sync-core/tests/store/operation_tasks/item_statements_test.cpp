#include "store/operation_tasks/item_statements.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The file "item-1" (revision 8, tree hash "tree-hash") and its online-only
// runtime state, with two resident ranges and one conflict record.
class ItemStatementsTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/Shared','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'scope-1','file','a.txt',8,0,0,1,10,"
         "'tree-hash'),('root-a','item-2',NULL,'scope-1','file','b.txt',3,0,0,1,NULL,NULL);"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
         "pin_intent) VALUES ('root-a','item-1','scope-1',8,'active','present','online_only','clean','none','none',"
         "'unspecified');"
         "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,4,1,1),('root-a','item-1',7,8,12,0,1);"
         "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
         "source_events_json,collision_snapshot_required) VALUES "
         "('conflict-1','root-a','item-1','scope-1','name_collision','detected','[]',1);");
  }

  std::string one(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }
  std::string ranges() {
    return one("SELECT COALESCE(group_concat(content_revision||':'||range_start||'-'||range_end_exclusive||':'||"
               "committed||':'||checkpoint_revision,' '),'') FROM resident_ranges");
  }
};

TEST_F(ItemStatementsTest, the_collision_snapshot_flag_clears_once_and_clearing_again_changes_nothing) {
  ASSERT_TRUE(core::clear_collision_snapshot_required(store(), as_root("root-a"), "conflict-1"));
  EXPECT_EQ(one("SELECT CAST(collision_snapshot_required AS TEXT) FROM conflict_records"), "0");
  const std::string before = tables();
  ASSERT_TRUE(core::clear_collision_snapshot_required(store(), as_root("root-a"), "conflict-1"));
  ASSERT_TRUE(core::clear_collision_snapshot_required(store(), as_root("root-b"), "conflict-1"));
  EXPECT_EQ(tables(), before);
}

TEST_F(ItemStatementsTest, the_effective_fingerprint_is_the_bound_local_one_only_while_it_is_current) {
  struct Case {
    const char* name;
    const char* state;  // runtime content columns
    const char* item;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"online only: the tree's hash", nullptr, "item-1", "tree-hash"},
      {"resident and bound", "content_presence='resident',content_version=2,content_bound_revision=8,"
                             "content_fingerprint='local-fp'", "item-1", "local-fp"},
      {"partly resident and bound earlier", "content_presence='partially_resident',content_version=2,"
                                            "content_bound_revision=5,content_fingerprint='local-fp'",
       "item-1", "local-fp"},
      {"bound above the applied revision", "content_presence='resident',content_version=2,"
                                           "content_bound_revision=9,content_fingerprint='local-fp'",
       "item-1", "tree-hash"},
      {"content version 0", "content_presence='resident',content_version=0,content_bound_revision=8,"
                            "content_fingerprint='local-fp'", "item-1", "tree-hash"},
      {"no runtime state and no hash", nullptr, "item-2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state) exec(std::string("UPDATE item_runtime_states SET ") + c.state);
    auto r = core::load_effective_content_fingerprint(store(), as_root("root-a"), c.item);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->fingerprint, c.expected);
    exec("UPDATE item_runtime_states SET content_presence='online_only',content_version=NULL,"
         "content_bound_revision=NULL,content_fingerprint=NULL");
  }
  auto missing = core::load_effective_content_fingerprint(store(), as_root("root-a"), "item-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, core::StoreErrorCategory::not_found);
}

TEST_F(ItemStatementsTest, full_residency_replaces_every_range_by_one_whole_range) {
  ASSERT_TRUE(core::record_full_residency(store(), as_root("root-a"), "item-1", 8, 10, 3));
  EXPECT_EQ(ranges(), "8:0-10:1:3");
  ASSERT_TRUE(core::record_full_residency(store(), as_root("root-a"), "item-1", 8, 0, 3));
  EXPECT_EQ(ranges(), "");

  // A range the schema refuses fails the write and the caller rolls back.
  auto tx = conn().begin();
  ASSERT_TRUE(tx);
  auto refused = core::record_full_residency(store(), as_root("root-a"), "item-1", -1, 10, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database.operation, core::StoreOperation::write);
  tx->abandon();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
