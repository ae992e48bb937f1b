#include "store/roots/root_reads.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

class RootReadsTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  }
  // item-1 with a planned link in s1, applied at revision 8 and untouched,
  // and its create task expecting `task_revision`.
  void planned_item(int task_revision, const std::string& intent = "create_placeholder") {
    exec("INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 5) + ",1);"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent)"
         " VALUES ('root-a','item-1','s1',8,'active','missing','online_only','clean','none','none','unspecified');"
         "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state)"
         " VALUES ('root-a','item-1','s1'," + blob(32, 9) + ",3,'planned');"
         "INSERT INTO operation_tasks VALUES ('root-a','op-1','plan',1,'" + intent + "','platform',"
         "'p2_safety','[]','[\"item-1\"]'," + std::to_string(task_revision) + ",'[]','{}','op-1',1);");
  }
};

TEST_F(RootReadsTest, collision_scan_reads_tell_an_unset_scan_from_an_unknown_root) {
  auto unset = load_active_collision_scan_id(conn(), "root-a");
  ASSERT_TRUE(unset) << unset.error().describe();
  EXPECT_FALSE(*unset);
  auto unknown = load_active_collision_scan_id(conn(), "root-b");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_no_rows());

  exec("UPDATE sync_roots SET active_collision_scan_id='scan-1',collision_plan_pending_scan_id='scan-1',"
       "staging_collision_scan_id='scan-2',staging_collision_entry_count=4,staging_collision_terminal_digest=" +
       blob(32, 1));
  auto ids = load_collision_scan_ids(conn(), "root-a");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->active_scan_id, "scan-1");
  EXPECT_EQ(ids->pending_plan_scan_id, "scan-1");

  auto staged = load_staging_collision_summary(conn(), "root-a", "scan-2");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->entry_count, 4);
  ASSERT_TRUE(staged->terminal_digest);
  EXPECT_EQ(staged->terminal_digest->size(), 32u);
  auto other = load_staging_collision_summary(conn(), "root-a", "scan-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_no_rows());
}

TEST_F(RootReadsTest, scope_reads) {
  exec("INSERT INTO sync_scopes VALUES ('root-a','s1','/Docs','owner');"
       "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
       "tombstone,owner_id,size,content_hash) VALUES ('root-a','folder-root',NULL,'s1','folder','Docs',1,0,0,1,"
       "NULL,NULL);"
       "INSERT INTO scope_root_identities VALUES ('root-a','s1','folder-root');");
  auto path = load_scope_virtual_path(conn(), "root-a", "s1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/Docs");
  EXPECT_TRUE(load_scope_virtual_path(conn(), "root-a", "s2").error().is_no_rows());

  auto scope = find_scope_of_root_item(conn(), "root-a", "folder-root");
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, "s1");
  auto not_a_root = find_scope_of_root_item(conn(), "root-a", "item-1");
  ASSERT_TRUE(not_a_root);
  EXPECT_FALSE(*not_a_root);

  auto root_item = load_scope_root_item(conn(), "root-a", "s1");
  ASSERT_TRUE(root_item);
  EXPECT_EQ(*root_item, "folder-root");
}

TEST_F(RootReadsTest, platform_and_placeholder_link_reads) {
  auto unregistered = read_root_platform(conn(), "root-a");
  ASSERT_TRUE(unregistered);
  EXPECT_FALSE(*unregistered);

  planned_item(8);
  auto platform = read_root_platform(conn(), "root-a");
  ASSERT_TRUE(platform && *platform);
  EXPECT_EQ((*platform)->platform, "windows");
  EXPECT_EQ((*platform)->registration_tag.size(), 16u);
  EXPECT_EQ((*platform)->provider_registration_version, 1);

  auto tag_and_token = load_platform_tag_and_link_token(conn(), "root-a", "item-1", "s1");
  ASSERT_TRUE(tag_and_token);
  EXPECT_EQ(tag_and_token->link_token.size(), 32u);
  EXPECT_TRUE(load_platform_tag_and_link_token(conn(), "root-a", "item-1", "s2").error().is_no_rows());

  auto ready = find_planned_placeholder_link(conn(), "root-a", "item-1", "s1", "op-1", 8);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ((*ready)->identity_generation, 3);

  struct Case {
    const char* name;
    int task_revision;
    const char* intent;
    const char* change;
  };
  const Case cases[] = {
      {"the task expects another revision", 9, "create_placeholder", ""},
      {"the task has another intent", 8, "apply_remote_placement", ""},
      {"the link is present", 8, "create_placeholder", "UPDATE platform_item_links SET link_state='present'"},
      {"the applied revision moved", 8, "create_placeholder", "UPDATE item_runtime_states SET applied_revision=9"},
      {"a macos registration", 8, "create_placeholder", "UPDATE sync_root_platforms SET platform='macos'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    planned_item(c.task_revision, c.intent);
    exec(c.change);
    auto none = find_planned_placeholder_link(conn(), "root-a", "item-1", "s1", "op-1", 8);
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(*none);
  }
}

TEST_F(RootReadsTest, authority_reads_tell_no_state_from_a_retired_one) {
  auto no_state = read_root_authority_state_row(conn(), "root-a");
  ASSERT_TRUE(no_state);
  EXPECT_FALSE(*no_state);
  EXPECT_TRUE(read_active_authority_generation(conn(), "root-a").error().is_no_rows());
  auto no_generation = load_authority_generation_bindings(conn(), "root-a", 1);
  ASSERT_TRUE(no_generation);
  EXPECT_FALSE(*no_generation);

  exec("INSERT INTO root_authority_generations VALUES ('root-a',1," + blob(32, 1) + "," + blob(32, 2) + "," +
       blob(32, 3) + "," + blob(32, 4) + "," + blob(16, 5) + ",1,1);"
       "INSERT INTO root_authority_state VALUES ('root-a',NULL,4);");
  auto retired = read_root_authority_state_row(conn(), "root-a");
  ASSERT_TRUE(retired && *retired);
  EXPECT_FALSE((*retired)->active_generation);
  EXPECT_EQ((*retired)->recovery_projection_revision, 4);
  auto active = read_active_authority_generation(conn(), "root-a");
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);

  auto bindings = load_authority_generation_bindings(conn(), "root-a", 1);
  ASSERT_TRUE(bindings && *bindings);
  EXPECT_EQ((*bindings)->root_tag, sql::Bytes(16, 5));
  EXPECT_EQ((*bindings)->root_directory_identity, sql::Bytes(32, 3));
  EXPECT_EQ((*bindings)->provider_version, 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
