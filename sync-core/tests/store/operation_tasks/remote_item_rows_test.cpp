#include "store/operation_tasks/remote_item_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::TreeItemKind;

// Rows whose other columns no read looks at go in without their checks.
std::string unchecked(const std::string& sql) {
  return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql +
         ";PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
}

// The file item-1 ("a.txt", revision 8) in the folder folder-1 of scope-1,
// with its runtime state and item reservation, caused at position 4; the
// folder has no runtime state.
class RemoteItemRowsTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/Shared','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','folder-1',NULL,'scope-1','folder','docs',2,0,0,1,NULL,NULL),"
         "('root-a','item-1','folder-1','scope-1','file','a.txt',8,77,0,5,10,'hash-8');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
         "pin_intent) VALUES ('root-a','item-1','scope-1',8,'active','present','online_only','clean','none','none',"
         "'unspecified');"
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','a.txt','item','item-1',NULL,"
         "'a.txt');" +
         unchecked("INSERT INTO remote_item_causes(root_key,item_id,position) VALUES ('root-a','item-1',4)"));
  }
  core::RootKey root() const { return as_root("root-a"); }
};

TEST_F(RemoteItemRowsTest, tree_item_reads_map_their_rows) {
  auto placement = core::load_item_placement_row(conn(), root(), "folder-1");
  ASSERT_TRUE(placement && placement->has_value());
  EXPECT_FALSE((*placement)->applied_revision) << "no runtime state";
  EXPECT_FALSE((*placement)->parent_item_id);

  auto live = core::load_live_tree_item_row(conn(), root(), "scope-1", "item-1");
  ASSERT_TRUE(live && live->has_value());
  EXPECT_EQ((*live)->kind, TreeItemKind::file);
  EXPECT_EQ((*live)->owner_id, 5u);
  EXPECT_EQ((*live)->modified_unix_ms, 77u);
  EXPECT_EQ((*live)->size, 10u);

  auto state = core::load_live_item_state_row(conn(), root(), "item-1");
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->role, "owner");
  EXPECT_EQ((*state)->content_hash, "hash-8");

  exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'");
  auto gone = core::load_live_tree_item_row(conn(), root(), "scope-1", "item-1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto gone_state = core::load_live_item_state_row(conn(), root(), "item-1");
  ASSERT_TRUE(gone_state);
  EXPECT_FALSE(gone_state->has_value());
  auto scope = core::load_item_scope_row(conn(), root(), "item-1");
  ASSERT_TRUE(scope && scope->has_value());
  EXPECT_EQ((*scope)->tombstone, 1);
}

TEST_F(RemoteItemRowsTest, only_the_exact_word_file_is_a_file_and_a_negative_revision_fails) {
  exec(unchecked("UPDATE sync_tree_items SET kind='File' WHERE item_id='item-1'"));
  auto capital = core::load_live_tree_item_row(conn(), root(), "scope-1", "item-1");
  ASSERT_TRUE(capital && capital->has_value());
  EXPECT_EQ((*capital)->kind, TreeItemKind::folder);

  exec(unchecked("UPDATE sync_tree_items SET kind='file',revision=-1 WHERE item_id='item-1'"));
  EXPECT_FALSE(core::load_live_tree_item_row(conn(), root(), "scope-1", "item-1"));
  auto placement = core::load_item_placement_row(conn(), root(), "item-1");
  ASSERT_TRUE(placement && placement->has_value()) << "the signed read takes it";
}

TEST_F(RemoteItemRowsTest, the_office_remote_file_is_the_caused_file_under_its_reservation) {
  const core::OfficeRemoteFileKey key{"item-1", "scope-1", "folder-1", "a.txt", "a.txt"};
  auto found = core::load_office_remote_file_row(conn(), root(), key);
  ASSERT_TRUE(found && found->has_value()) << (found ? "" : found.error().describe());
  EXPECT_EQ((*found)->position, 4u);
  EXPECT_EQ((*found)->content_hash, "hash-8");

  struct Case {
    const char* name;
    std::string rows;
    core::OfficeRemoteFileKey key;
  };
  const Case cases[] = {
      {"a lazy revision", "UPDATE remote_item_causes SET lazy_revision=9", key},
      {"a tombstone ancestor", "UPDATE remote_item_causes SET tombstone_ancestor='folder-1'", key},
      {"another reserved name", "UPDATE namespace_reservations SET selected_name='A.txt'", key},
      {"another collision key", "", {"item-1", "scope-1", "folder-1", "a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.rows.empty()) exec(unchecked(c.rows));
    auto r = core::load_office_remote_file_row(conn(), root(), c.key);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(r->has_value());
  }
  SetUp();
  exec(unchecked("UPDATE sync_tree_items SET content_hash=NULL WHERE item_id='item-1'"));
  EXPECT_FALSE(core::load_office_remote_file_row(conn(), root(), key)) << "a file without hash";
}

TEST_F(RemoteItemRowsTest, stage_progress_and_planned_intents_read_back) {
  exec(unchecked("INSERT INTO subtree_stage_headers(root_key,stage_id,owner,generations,platform,"
                 "checkpoint_generation,position,cause_revision,root_item_id,manifest_id,mutation_id,"
                 "namespace_generation,declared_scope,role,expected_count,row_count,sealed) VALUES ('root-a','st-1'," +
                 x(hex(32, 1)) + ",'[]','windows',1,0,0,'folder-1','m','mu','g','scope-1','owner',5,3,1);"
                 "INSERT INTO final_plan_tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key,"
                 "plan_order) VALUES ('root-a','t-1','[]','[]','[]','apply_remote_tombstone','k-1',1),"
                 "('root-a','t-2','[]','[]','[]','teleport','k-2',2)"));
  auto stage = core::load_subtree_stage_progress_row(conn(), root(), "st-1");
  ASSERT_TRUE(stage && stage->has_value());
  EXPECT_EQ((*stage)->row_count, 3u);
  EXPECT_EQ((*stage)->expected_count, 5u);
  EXPECT_TRUE((*stage)->sealed);

  auto intent = core::load_final_plan_task_intent(conn(), root(), "t-1");
  ASSERT_TRUE(intent && intent->has_value());
  EXPECT_EQ(**intent, core::PlanTaskIntent::apply_remote_tombstone);
  EXPECT_FALSE(core::load_final_plan_task_intent(conn(), root(), "t-2")) << "an unknown intent";
  auto missing = core::load_final_plan_task_intent(conn(), root(), "t-3");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
