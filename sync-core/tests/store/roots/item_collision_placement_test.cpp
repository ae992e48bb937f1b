#include "store/roots/item_collision_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using velmora::test::FreshStoreTest;
using velmora::test::loose;

// An owner scope at "/" whose root folder "top" the final plan places at the
// sync root, the settled file "item-1" ("a.txt" under "top", applied and
// based at revision 5 with content "hash-1"), and the root's active scan.
const std::string base_rows =
    "INSERT INTO sync_roots(root_key,active_collision_scan_id) VALUES ('root-a','scan-1');"
    "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
    "INSERT INTO scope_root_identities VALUES ('root-a','s1','top');"
    "INSERT INTO sync_tree_items VALUES ('root-a','top',NULL,'s1','folder','Top',1,0,0,1,NULL,NULL),"
    "('root-a','item-1','top','s1','file','a.txt',5,0,0,1,10,'hash-1');"
    "INSERT INTO final_plan_remote_placements(root_key,item_id,relative_path,collision_key,plan_order,"
    "descendants_resolvable) VALUES ('root-a','top','','',1,1);"
    "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,content_version,"
    "content_bound_revision,content_fingerprint,remote_lifecycle,placeholder_presence,content_presence,"
    "local_mutation_state,pending_remote_action,conflict_state,pin_intent,base_revision,base_content_version,"
    "base_content_fingerprint,local_change_sequence,platform_identity_generation) VALUES ('root-a','item-1','s1',5,"
    "1,5,'hash-1','active','present','resident','clean','none','none','unspecified',5,1,'hash-1',0,3);"
    "INSERT INTO platform_item_links VALUES ('root-a','item-1','s1',zeroblob(32),3,"
    "X'564c574b01010000424242424242424242424242424242424242424242424242',40,'present');";

// The item's local link, present in the local tree at "a.txt".
const std::string linked_in_tree =
    "INSERT INTO local_tree_entries VALUES ('root-a','a.txt','L-own','file',10,0,0,'scan-1');"
    "INSERT INTO item_local_links VALUES ('root-a','item-1','a.txt','L-own');";

RemoteChangeRecord record(std::string name = "a.txt", std::string hash = "hash-1") {
  ManifestItem item;
  item.item_id = "item-1";
  item.parent_item_id = "top";
  item.name = std::move(name);
  item.item_type = RemoteItemKind::file;
  item.revision = 6;
  item.size = 10;
  item.content_hash = std::move(hash);
  return new_upsert_change(std::move(item), "s1", 44);
}

class ItemCollisionPlacementTest : public FreshStoreTest {
 protected:
  std::expected<std::optional<ItemCollisionPlacementPlan>, CollisionPlanFailure> plan(
      const RemoteChangeRecord& r, const std::string& rows) {
    SetUp();
    exec(loose(base_rows + rows));
    const std::string before = tables();
    auto out = plan_item_collision_placement(store(), velmora::test::as_root("root-a"), r, 1234,
                                             PlacementPlatform::windows, 7);
    EXPECT_EQ(tables(), before) << "planning wrote";
    return out;
  }
};

TEST_F(ItemCollisionPlacementTest, a_remote_rename_plans_the_apply_with_the_promoted_generation) {
  auto out = plan(record("b.txt"), linked_in_tree);
  ASSERT_TRUE(out) << out.error().error.describe();
  ASSERT_TRUE(out->has_value());
  const ItemCollisionPlacementPlan& p = **out;
  EXPECT_EQ(p.item_id, "item-1");
  EXPECT_EQ(p.scope_id, "s1");
  EXPECT_EQ(p.name, "a.txt");
  EXPECT_EQ(p.parent_item_id, std::optional<std::string>("top"));
  EXPECT_EQ(p.base_revision, 5);
  EXPECT_EQ(p.base_content_version, std::optional<std::int64_t>(1));
  EXPECT_EQ(p.local_change_sequence, 0);
  EXPECT_EQ(p.change_revision, 6u);
  EXPECT_EQ(p.change_position, 44u);
  EXPECT_EQ(p.conflict_timestamp, 1234);
  EXPECT_TRUE(p.parent_folder_live);
  EXPECT_FALSE(p.collision_deferred);
  EXPECT_EQ(p.local_change, LocalChangeClass::none);
  EXPECT_EQ(p.content_presence, ContentPresence::resident);
  EXPECT_EQ(p.content_change, RemoteContentChange::same);
  EXPECT_EQ(p.collision_kind, CollisionKind::none);
  EXPECT_EQ(p.role_class, RoleClass::owner_or_collaborator);
  EXPECT_EQ(p.base_content_state, BaseContentState::consistent);
  ASSERT_TRUE(p.apply_operation);
  EXPECT_EQ(p.apply_operation->generation(), 7u);
  EXPECT_EQ(p.apply_operation->affected_identities(), std::vector<std::string>{"item-1"});
}

TEST_F(ItemCollisionPlacementTest, items_in_step_or_held_elsewhere_get_no_plan) {
  RemoteChangeRecord other = record();
  other.operation = RemoteChangeOperation::subtree_resync;
  struct Case {
    const char* name;
    RemoteChangeRecord r;
    std::string rows;
  };
  const Case cases[] = {
      {"clean, same name and parent, settled link", record(), ""},
      {"no runtime row", record("b.txt"), linked_in_tree + "DELETE FROM item_runtime_states WHERE item_id='item-1';"},
      {"no scope row", record("b.txt"), linked_in_tree + "DELETE FROM sync_scopes;"},
      {"a record of another kind", other, linked_in_tree},
      {"renamed remotely but its link is not in the local tree", record("b.txt"), ""},
      {"open replacement bind obligation", record("b.txt"),
       linked_in_tree + "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,"
                        "file_update_operation_id,echo_revision,authority_generation,old_local_object_id,"
                        "old_platform_key,old_identity_generation,old_validated_usn,new_local_object_id,"
                        "new_platform_key,new_identity_generation,creation_evidence,local_sequence,journal_id,"
                        "expected_usn,logical_size,fingerprint,state,attempt_count) VALUES ('root-a','item-1','s1',"
                        "'up-1',6,1,zeroblob(32),zeroblob(32),1,1,zeroblob(32),zeroblob(32),2,1,1,zeroblob(8),1,10,"
                        "zeroblob(16),'pending',0);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = plan(c.r, c.rows);
    ASSERT_TRUE(out) << out.error().error.describe();
    EXPECT_FALSE(out->has_value());
  }
}

TEST_F(ItemCollisionPlacementTest, the_active_scan_entry_at_the_placement_and_the_base_decide_the_facts) {
  const std::string collision =
      "INSERT INTO local_collision_projection VALUES ('root-a','scan-1','b.txt','b.txt',";
  const std::string partial =
      "UPDATE item_runtime_states SET content_presence='partially_resident';";
  struct Case {
    const char* name;
    std::string rows;
    CollisionKind kind;
    std::optional<std::string> identity;
    BaseContentState base;
    bool apply;
  };
  const Case cases[] = {
      {"a local file holds the name", collision + "'file','L-1',3,0);", CollisionKind::file, "L-1",
       BaseContentState::consistent, false},
      {"a local folder holds the name", collision + "'folder','L-2',0,0);", CollisionKind::folder, "L-2",
       BaseContentState::consistent, false},
      {"the item's own link is no collision",
       collision + "'file','L-own',3,0);INSERT INTO local_tree_entries VALUES ('root-a','b.txt','L-own','file',10,0,0,"
                   "'scan-1');INSERT INTO item_local_links VALUES ('root-a','item-1','b.txt','L-own');",
       CollisionKind::none, std::nullopt, BaseContentState::consistent, true},
      {"incomplete base", "UPDATE item_runtime_states SET base_content_version=NULL;", CollisionKind::none,
       std::nullopt, BaseContentState::incomplete_base, true},
      {"partially resident, ranges committed at the base", partial +
           "INSERT INTO resident_ranges VALUES ('root-a','item-1',1,0,4,1,5);",
       CollisionKind::none, std::nullopt, BaseContentState::consistent, true},
      {"partially resident, a range of another revision", partial +
           "INSERT INTO resident_ranges VALUES ('root-a','item-1',1,0,4,1,4);",
       CollisionKind::none, std::nullopt, BaseContentState::diverged, true},
      {"partially resident without ranges", partial, CollisionKind::none, std::nullopt,
       BaseContentState::diverged, true},
      {"partially resident, content of another version",
       partial + "UPDATE item_runtime_states SET content_version=2;"
                 "INSERT INTO resident_ranges VALUES ('root-a','item-1',1,0,4,1,5);",
       CollisionKind::none, std::nullopt, BaseContentState::diverged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = plan(record("b.txt"), linked_in_tree + c.rows);
    ASSERT_TRUE(out) << out.error().error.describe();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->collision_kind, c.kind);
    EXPECT_EQ((*out)->collision_local_identity, c.identity);
    EXPECT_EQ((*out)->base_content_state, c.base);
    EXPECT_EQ((*out)->apply_operation.has_value(), c.apply);
  }
}

TEST_F(ItemCollisionPlacementTest, local_changes_deferral_and_roles_are_reported) {
  const std::string dirty_object =
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
      "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
      "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a',"
      "zeroblob(32),zeroblob(32),3,1,'file','present','dirty','item-1','s1','{}',10,0,9,'ev-9',0,1);"
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-9',zeroblob(32),9,"
      "'watcher_scan',";
  struct Case {
    const char* name;
    RemoteChangeRecord r;
    std::string rows;
    LocalChangeClass change;
    std::int64_t sequence;
    bool deferred;
    RoleClass role;
    RemoteContentChange content;
    bool apply;
  };
  RemoteChangeRecord tombstone = record();
  tombstone.operation = RemoteChangeOperation::tombstone;
  tombstone.item.reset();
  const Case cases[] = {
      {"runtime dirty", record("b.txt", "hash-2"),
       linked_in_tree + "UPDATE item_runtime_states SET local_mutation_state='dirty',local_change_sequence=4;",
       LocalChangeClass::content, 4, false, RoleClass::owner_or_collaborator, RemoteContentChange::different, false},
      {"linked object renamed locally", record(), dirty_object + "'renamed',zeroblob(32),3,1,10,0,'pending',0,1,zeroblob(32));",
       LocalChangeClass::none, 9, false, RoleClass::owner_or_collaborator, RemoteContentChange::same, true},
      {"linked object deleted locally", record(), dirty_object + "'deleted',zeroblob(32),3,1,10,0,'pending',0,1,zeroblob(32));",
       LocalChangeClass::deletion, 9, false, RoleClass::owner_or_collaborator, RemoteContentChange::same, true},
      {"deferred collision conflict", record("b.txt"),
       linked_in_tree + "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,"
                        "conflict_state,source_events_json,collision_snapshot_required) VALUES ('c-1','root-a',"
                        "'item-1','s1','collision_deferred','detected','[]',1);",
       LocalChangeClass::none, 0, true, RoleClass::owner_or_collaborator, RemoteContentChange::same, true},
      {"a change while no collision scan is active", record("b.txt"),
       linked_in_tree + "UPDATE sync_roots SET active_collision_scan_id=NULL;", LocalChangeClass::none, 0, true,
       RoleClass::owner_or_collaborator, RemoteContentChange::same, true},
      {"reader scope", record("b.txt"), linked_in_tree + "UPDATE sync_scopes SET role='reader';",
       LocalChangeClass::none, 0, false, RoleClass::reader, RemoteContentChange::same, true},
      {"unknown role", record("b.txt"), linked_in_tree + "UPDATE sync_scopes SET role='guest';",
       LocalChangeClass::none, 0, false, RoleClass::other, RemoteContentChange::same, true},
      {"tombstone of a deleted local object", tombstone, dirty_object + "'deleted',zeroblob(32),3,1,10,0,'pending',0,1,zeroblob(32));",
       LocalChangeClass::deletion, 9, false, RoleClass::owner_or_collaborator, RemoteContentChange::tombstone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = plan(c.r, c.rows);
    ASSERT_TRUE(out) << out.error().error.describe();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->local_change, c.change);
    EXPECT_EQ((*out)->local_change_sequence, c.sequence);
    EXPECT_EQ((*out)->collision_deferred, c.deferred);
    EXPECT_EQ((*out)->role_class, c.role);
    EXPECT_EQ((*out)->content_change, c.content);
    EXPECT_EQ((*out)->apply_operation.has_value(), c.apply);
  }
}

TEST_F(ItemCollisionPlacementTest, a_bare_folder_takes_its_applied_revision_as_base) {
  const std::string folder =
      "UPDATE sync_tree_items SET kind='folder',size=NULL,content_hash=NULL WHERE item_id='item-1';"
      "UPDATE item_runtime_states SET content_presence='online_only',content_version=NULL,"
      "content_bound_revision=NULL,content_fingerprint=NULL,base_revision=NULL,base_content_version=NULL,"
      "base_content_fingerprint=NULL WHERE item_id='item-1';"
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
      "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
      "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a',"
      "zeroblob(32),zeroblob(32),3,1,'folder','present','dirty','item-1','s1','{}',0,0,9,'ev-9',0,1);"
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-9',zeroblob(32),9,"
      "'watcher_scan','moved',zeroblob(32),3,1,0,0,'pending',0,1,zeroblob(32));";
  ManifestItem item;
  item.item_id = "item-1";
  item.parent_item_id = "top";
  item.name = "a.txt";
  item.item_type = RemoteItemKind::folder;
  item.revision = 6;
  auto out = plan(new_upsert_change(item, "s1", 1), folder);
  ASSERT_TRUE(out) << out.error().error.describe();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->base_revision, 5);
  EXPECT_EQ((*out)->base_content_state, BaseContentState::incomplete_base);
  EXPECT_EQ((*out)->content_change, RemoteContentChange::same);

  // The same folder with a base fingerprint is no bare folder: its base revision is missing.
  auto based = plan(new_upsert_change(item, "s1", 1),
                    folder + "UPDATE item_runtime_states SET base_content_fingerprint='f' WHERE item_id='item-1';");
  ASSERT_FALSE(based);
  EXPECT_EQ(based.error().failure_class, CollisionPlanFailureClass::missing_base_revision);
}

TEST_F(ItemCollisionPlacementTest, each_failure_keeps_its_class) {
  const std::string collision = "INSERT INTO local_collision_projection VALUES ('root-a','scan-1',";
  struct Case {
    const char* name;
    RemoteChangeRecord r;
    std::string rows;
    CollisionPlanFailureClass expected;
    StoreErrorKind kind;
  };
  const Case cases[] = {
      {"unchanged item without a change sequence", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET local_change_sequence=NULL;",
       CollisionPlanFailureClass::missing_change_sequence, StoreErrorKind::invalid_stored_data},
      {"dirty item without a change sequence", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET local_mutation_state='dirty',local_change_sequence=NULL;",
       CollisionPlanFailureClass::store_failure, StoreErrorKind::invalid_stored_data},
      {"file without a base revision", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET base_revision=NULL;",
       CollisionPlanFailureClass::missing_base_revision, StoreErrorKind::invalid_stored_data},
      {"unknown local mutation state", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET local_mutation_state='odd';",
       CollisionPlanFailureClass::invalid_stored_data, StoreErrorKind::invalid_stored_data},
      {"unknown content presence", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET content_presence='odd';",
       CollisionPlanFailureClass::invalid_stored_data, StoreErrorKind::invalid_stored_data},
      {"negative local change sequence", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET local_change_sequence=-1;",
       CollisionPlanFailureClass::invalid_stored_data, StoreErrorKind::invalid_stored_data},
      {"parent's stored placement broken", record("b.txt"),
       linked_in_tree + "UPDATE final_plan_remote_placements SET relative_path='x//y';",
       CollisionPlanFailureClass::invalid_placement, StoreErrorKind::invalid_stored_data},
      {"two entries hold the name", record("b.txt"),
       linked_in_tree + collision + "'B.txt','b.txt','file','L-1',1,0)," + "('root-a','scan-1','b.txt','b.txt',"
                                                                            "'file','L-2',1,0);",
       CollisionPlanFailureClass::ambiguous_collision, StoreErrorKind::ambiguous_collision},
      {"the apply finds no placeholder to work on", record("b.txt"),
       linked_in_tree + "UPDATE item_runtime_states SET placeholder_presence='missing';",
       CollisionPlanFailureClass::invalid_stored_data, StoreErrorKind::invalid_stored_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = plan(c.r, c.rows);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().failure_class, c.expected) << word(out.error().failure_class);
    ASSERT_TRUE(out.error().error.is_database()) << out.error().error.describe();
    EXPECT_EQ(out.error().error.database.kind, c.kind);
  }

  // A statement that cannot run is a store failure.
  SetUp();
  exec(loose(base_rows + linked_in_tree) + "DROP TABLE local_collision_projection;");
  auto broken = plan_item_collision_placement(store(), velmora::test::as_root("root-a"), record("b.txt"), 0,
                                              PlacementPlatform::windows, 7);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().failure_class, CollisionPlanFailureClass::store_failure);
  EXPECT_EQ(broken.error().error.database.kind, StoreErrorKind::sqlite);
}

TEST_F(ItemCollisionPlacementTest, the_apply_operation_is_built_from_the_stored_item) {
  const RootKey root = velmora::test::as_root("root-a");
  SetUp();
  exec(loose(base_rows));
  auto built = build_item_remote_apply_operation(store(), root, record("b.txt"), 3, 11);
  ASSERT_TRUE(built) << built.error().describe();
  EXPECT_EQ(built->generation(), 11u);

  auto missing = build_item_remote_apply_operation(store(), root, record("b.txt", "x"), -1, 11);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().database.operation, StoreOperation::load);
  EXPECT_EQ(missing.error().database.kind, StoreErrorKind::invalid_stored_data);

  RemoteChangeRecord unknown = record();
  unknown.item_id = "item-9";
  auto none = build_item_remote_apply_operation(store(), root, unknown, 0, 11);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().database.operation, StoreOperation::load);
  EXPECT_EQ(none.error().database.kind, StoreErrorKind::sqlite);

  exec(loose("UPDATE platform_item_links SET link_token=zeroblob(31);"));
  auto short_token = build_item_remote_apply_operation(store(), root, record("b.txt"), 0, 11);
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().database.kind, StoreErrorKind::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
