#include "store/roots/remote_item_reads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// The settled linked folder "docs" (folder-1) under the scope root, and the
// file "a.txt" (file-1, revision 5) in it without a runtime row.
class RemoteItemReads : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO sync_tree_items VALUES ('root-a','file-1','folder-1','scope-1','file','a.txt',5,1700,0,1,"
         "12,'hash-5');");
  }
  const RootKey root_ = as_root("root-a");
};

TEST_F(RemoteItemReads, tree_reads_tell_a_top_level_item_and_a_removed_one_apart) {
  auto parent = load_tree_parent(conn(), root_, "folder-1");
  ASSERT_TRUE(parent) << parent.error().describe();
  EXPECT_EQ(*parent, "scope-root");
  // A top-level item's parent is NULL: this read fails rather than invent one.
  auto top = load_tree_parent(conn(), root_, "scope-root");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().kind, sql::DatabaseErrorKind::invalid_column_type);

  auto step = load_live_tree_parent_in_scope(conn(), root_, "scope-1", "scope-root");
  ASSERT_TRUE(step) << step.error().describe();
  EXPECT_EQ(*step, std::nullopt);

  auto folder = load_live_tree_folder_name(conn(), root_, "folder-1", "scope-1");
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(folder->parent_item_id, "scope-root");
  EXPECT_EQ(folder->name, "docs");
  EXPECT_EQ(load_live_tree_folder_name(conn(), root_, "file-1", "scope-1").error().kind,
            sql::DatabaseErrorKind::query_returned_no_rows);

  auto content = load_tree_content_at_revision(conn(), root_, "file-1", 5);
  ASSERT_TRUE(content) << content.error().describe();
  EXPECT_EQ(content->content_hash, "hash-5");
  EXPECT_EQ(content->size, 12);
  EXPECT_FALSE(load_tree_content_at_revision(conn(), root_, "file-1", 4));

  exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';");
  EXPECT_EQ(load_live_tree_parent_in_scope(conn(), root_, "scope-1", "folder-1").error().kind,
            sql::DatabaseErrorKind::query_returned_no_rows);
  EXPECT_EQ(load_live_tree_folder_name(conn(), root_, "folder-1", "scope-1").error().kind,
            sql::DatabaseErrorKind::query_returned_no_rows);
  // The unconditional read still finds it.
  EXPECT_TRUE(load_tree_parent(conn(), root_, "folder-1"));
}

TEST_F(RemoteItemReads, item_runtime_reads_keep_absent_bases_absent) {
  auto presence = load_placeholder_presence(conn(), root_, "folder-1", "scope-1");
  ASSERT_TRUE(presence) << presence.error().describe();
  EXPECT_EQ(*presence, "present");
  EXPECT_FALSE(load_placeholder_presence(conn(), root_, "folder-1", "scope-2"));

  auto base = load_item_base(conn(), root_, "folder-1");
  ASSERT_TRUE(base) << base.error().describe();
  EXPECT_FALSE(base->base_revision || base->base_content_version || base->base_content_fingerprint);

  exec("UPDATE item_runtime_states SET base_revision=2,base_content_version=3,base_content_fingerprint='fp',"
       "pending_remote_action='metadata',conflict_state='none' WHERE item_id='folder-1';");
  auto pending = load_item_revision_base_pending(conn(), root_, "folder-1");
  ASSERT_TRUE(pending) << pending.error().describe();
  EXPECT_EQ(pending->applied_revision, 2);
  EXPECT_EQ(pending->base.base_revision, 2);
  EXPECT_EQ(pending->base.base_content_version, 3);
  EXPECT_EQ(pending->base.base_content_fingerprint, "fp");
  EXPECT_EQ(pending->pending_remote_action, "metadata");
  EXPECT_EQ(pending->conflict_state, "none");
}

TEST_F(RemoteItemReads, next_unplaced_item_walks_scope_then_item_order_and_skips_removed_items) {
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto next = next_unplaced_tree_item(conn(), root_);
    if (!next) {
      EXPECT_EQ(next.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
      break;
    }
    seen.push_back(next->item_id);
    if (next->item_id == "file-1") {
      EXPECT_EQ(next->virtual_path, "/");
      EXPECT_EQ(next->parent_item_id, "folder-1");
      EXPECT_EQ(next->modified_unix_ms, 1700u);
      EXPECT_EQ(next->size, 12u);
      // Removed before it is placed: never offered.
      exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='scope-root';");
    }
    exec("INSERT INTO final_plan_remote_placements(root_key,item_id,relative_path,collision_key,plan_order) VALUES "
         "('root-a','" + next->item_id + "','" + next->item_id + "','" + next->item_id + "'," +
         std::to_string(i) + ");");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"file-1", "folder-1"}));
}

TEST_F(RemoteItemReads, an_inspected_folder_placement_needs_an_inspect_only_task_and_no_dependencies_yet) {
  auto seed = [&](const char* mode, std::int64_t expected_revision) {
    exec("DELETE FROM final_plan_remote_placements;DELETE FROM final_plan_tasks;"
         "INSERT INTO final_plan_tasks VALUES ('root-a','task-1','[]','[]','[]'," +
         std::to_string(expected_revision) + ",'create_placeholder','idem-1',"
         "'{\"CreatePlaceholder\":{\"materialization_mode\":\"" + mode + "\"}}',NULL,1);"
         "INSERT INTO final_plan_remote_placements VALUES ('root-a','folder-1','docs','docs',1,1,'task-1');");
  };
  struct Row {
    const char* name;
    const char* mode;
    std::int64_t expected_revision;
    const char* task_id;
    bool found;
  };
  const Row rows[] = {
      {"inspect only at the tree revision", "InspectOnly", 2, "task-1", true},
      {"a task that materialises", "Materialize", 2, "task-1", false},
      {"an older revision", "InspectOnly", 1, "task-1", false},
      {"another task", "InspectOnly", 2, "task-2", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    seed(r.mode, r.expected_revision);
    auto placement = find_inspected_folder_placement(conn(), root_, "folder-1", "scope-1", r.task_id, "op-1");
    ASSERT_EQ(placement.has_value(), r.found) << (placement ? "" : placement.error().describe());
    if (!r.found) {
      EXPECT_EQ(placement.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
      continue;
    }
    EXPECT_EQ(placement->item_id, "folder-1");
    EXPECT_EQ(placement->parent_item_id, "scope-root");
    EXPECT_EQ(placement->revision, 2u);
    EXPECT_EQ(placement->relative_path, "docs");
    EXPECT_EQ(placement->collision_key, "docs");
  }

  seed("InspectOnly", 2);
  exec(loose("INSERT INTO operation_dependencies VALUES ('root-a','op-1','op-0');"));
  EXPECT_FALSE(find_inspected_folder_placement(conn(), root_, "folder-1", "scope-1", "task-1", "op-1"));
  EXPECT_TRUE(find_inspected_folder_placement(conn(), root_, "folder-1", "scope-1", "task-1", "op-2"));
}

TEST_F(RemoteItemReads, link_reads_fail_on_a_missing_platform_identity_generation) {
  auto link = load_item_link(conn(), root_, "folder-1", "scope-1");
  ASSERT_TRUE(link) << link.error().describe();
  ASSERT_TRUE(link->platform_local_identity);
  EXPECT_EQ(link->platform_local_identity->size(), 32u);
  EXPECT_EQ(link->identity_generation, 1);
  EXPECT_EQ(link->link_state, "present");

  auto state = load_link_and_runtime_state(conn(), root_, "folder-1", "scope-1");
  ASSERT_TRUE(state) << state.error().describe();
  EXPECT_EQ(state->link_token.size(), 32u);
  EXPECT_EQ(state->applied_revision, 2);
  EXPECT_FALSE(state->pending_revision);
  EXPECT_EQ(state->platform_identity_generation, 1);
  EXPECT_EQ(state->remote_lifecycle, "active");
  EXPECT_EQ(state->placeholder_presence, "present");

  exec(loose("UPDATE item_runtime_states SET platform_identity_generation=NULL;"));
  auto missing = load_link_and_runtime_state(conn(), root_, "folder-1", "scope-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(missing.error().column, 5);
}

TEST_F(RemoteItemReads, clean_linked_apply_facts_come_only_from_the_one_validated_clean_object) {
  auto facts = load_clean_linked_item_apply_facts(conn(), root_, "folder-1", 9);
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(facts->pending_remote_action, "none");
  EXPECT_EQ(facts->identity_generation, 1);
  EXPECT_EQ(facts->revision, 9);
  EXPECT_EQ(facts->tombstone, 1);
  EXPECT_EQ(facts->size, 0);
  EXPECT_FALSE(facts->content_hash);
  EXPECT_EQ(facts->applied_revision, 2);

  const std::string spoilers[] = {
      "UPDATE local_objects SET dirty_state='dirty';",
      "UPDATE local_objects SET observed_usn=301;",
      "UPDATE platform_item_links SET last_validated_usn=0;UPDATE local_objects SET observed_usn=0;",
      "UPDATE item_runtime_states SET platform_identity_generation=2;",
      // A replaced object once linked to the item (a second current one is
      // refused by the schema) does not count against the one that holds it.
      "INSERT INTO local_objects SELECT root_key,X'" + std::string(64, 'e') +
          "',X'" + std::string(64, 'd') + "',platform_identity_generation,creation_evidence,journal_id,observed_usn,"
          "kind,'replaced',dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
          "current_modified_100ns,local_change_sequence,base_remote_revision,base_content_size,base_fingerprint,"
          "base_content_version,last_event_id,last_event_unix_ms,last_order FROM local_objects;"
  };
  for (int i = 0; i < 4; ++i) {
    const std::string& spoiler = spoilers[i];
    SCOPED_TRACE(spoiler);
    exec("SAVEPOINT spoil;" + loose(spoiler));
    auto none = load_clean_linked_item_apply_facts(conn(), root_, "folder-1", 9);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
    exec("ROLLBACK TO spoil;RELEASE spoil;");
  }
  exec(loose(spoilers[4]));
  EXPECT_TRUE(load_clean_linked_item_apply_facts(conn(), root_, "folder-1", 9));
}

TEST_F(RemoteItemReads, resident_ranges_match_probe) {
  struct Case {
    const char* name;
    const char* ranges;  // rows of (content revision, start, end, committed, checkpoint revision)
    bool any_range;
    bool all_match;
  };
  const Case cases[] = {
      {"no ranges", "", false, true},
      {"only range uncommitted", "(5,0,10,0,7)", true, false},
      {"every range committed at both revisions", "(5,0,10,1,7),(5,10,20,1,7)", true, true},
      {"one range of an older content revision", "(5,0,10,1,7),(4,10,20,1,7)", true, false},
      {"one range of another checkpoint", "(5,0,10,1,7),(5,10,20,1,6)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM resident_ranges;");
    if (*c.ranges) {
      std::string values = c.ranges;
      // Each tuple gets the root and item in front.
      for (std::size_t at = 0; (at = values.find('(', at)) != std::string::npos; ++at) values.insert(at + 1, "'root-a','file-1',");
      // The runtime row the ranges hang from is not what the probe reads.
      exec(loose("INSERT INTO resident_ranges(root_key,item_id,content_revision,range_start,range_end_exclusive,"
                 "committed,checkpoint_revision) VALUES " + values + ";"));
    }
    auto probe = probe_resident_ranges_match(conn(), root_, "file-1", 5, 7);
    ASSERT_TRUE(probe) << probe.error().describe();
    EXPECT_EQ(probe->any_range, c.any_range);
    EXPECT_EQ(probe->all_match, c.all_match);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
