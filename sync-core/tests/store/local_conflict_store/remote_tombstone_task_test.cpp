#include "store/local_conflict_store/remote_tombstone_task.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/bootstrap_absence_task.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreErrorCategory;

constexpr std::string_view root = "root-a";

// A root whose active authority carries the Windows registration tag, an
// owner scope anchored at a live folder, and the bootstrap baseline of
// generation 5. item-1 has its placeholder, is clean, has the tombstone
// pending at revision 8 and no tree row any more; the bootstrap of
// generation 5 planned its removal.
class RemoteTombstoneTaskTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    run("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 5) + ",1);" +
        authority_generation_row(root, 1) + ";"
        "INSERT INTO root_authority_state VALUES ('root-a',1,0);"
        "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
        "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
        "tombstone,owner_id,size,content_hash) VALUES ('root-a','folder-root',NULL,'s1','folder','Root',1,0,0,1,"
        "NULL,NULL);"
        "INSERT INTO scope_root_identities VALUES ('root-a','s1','folder-root');"
        "INSERT INTO bootstrap_baselines VALUES ('root-a','cursor-5',5);"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','s1',8,'active','present',"
        "'online_only','clean','tombstone','none','unspecified',8,2);");
    insert_bootstrap_absence_task(store(), root, "item-1", 8, 5);
  }

  core::StateStore& store() { return *store_; }
  void run(const std::string& sql) {
    auto r = store().connection().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }
  std::expected<bool, core::StoreError> eligible(std::int64_t revision = 8) {
    return core::load_eligible_remote_tombstone_task(store(), as_root(root), "item-1", as_operation(removal), revision);
  }

  // A remote-apply checkpoint of `op` on item-1 in `phase`, with its attempt
  // 1; `op` other than the removal gets a task of its own.
  void add_checkpoint(const std::string& op, const std::string& phase, const std::string& disposition = "NULL") {
    if (op != removal) {
      run("INSERT INTO operation_tasks VALUES ('root-a','" + op + "','plan',1,'apply_remote_placement','platform',"
          "'p2_safety','[]','[\"item-1\"]',8,'[]','{}','key-" + op + "',9);");
    }
    run("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','" + op +
        "',1,'running');"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','" + op + "','key-" + op + "',1,'item-1',8," +
        blob(32, 0x11) + ",3,'remove_same_link','online_only','" + phase + "'," + disposition + ",NULL);");
  }

  // The lease facts of the removal's attempt 1, naming `tag` as its target.
  void add_lease(const std::string& tag) {
    run("INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
        "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
        "protected_component,item_kind,logical_size,modified_unix_ms) VALUES ('root-a','" + removal + "',1,NULL,2,3," +
        tag + "," + blob(64, 0x22) + ",'none','a.bin','file',10,1000);");
  }

  void expect_answer(bool expected) {
    const std::string before = image(store().connection());
    auto r = eligible();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(image(store().connection()), before);
  }

  const std::string removal = bootstrap_absence_operation("item-1", 8, 5);
  std::optional<core::StateStore> store_;
};

TEST_F(RemoteTombstoneTaskTest, the_planned_removal_of_a_vanished_item_is_eligible) { expect_answer(true); }

TEST_F(RemoteTombstoneTaskTest, each_fact_that_no_longer_holds_makes_it_ineligible) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"a reader scope", "UPDATE sync_scopes SET role='reader'"},
      {"nothing pending", "UPDATE item_runtime_states SET pending_remote_action='none',pending_revision=NULL"},
      {"metadata pending instead", "UPDATE item_runtime_states SET pending_remote_action='metadata'"},
      {"the tombstone pending at another revision", "UPDATE item_runtime_states SET pending_revision=9"},
      {"a local edit",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=8,base_content_version=1,"
       "base_content_fingerprint='fp',local_change_sequence=1"},
      {"a conflict", "UPDATE item_runtime_states SET conflict_state='detected'"},
      {"no placeholder", "UPDATE item_runtime_states SET placeholder_presence='missing'"},
      {"the item back in the tree",
       "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-root','s1','file','a.bin',9,0,0,1,10,NULL)"},
      {"the item in the tree as a tombstone",
       "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-root','s1','file','a.bin',8,0,1,1,10,NULL)"},
      {"the scope root folder removed", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-root'"},
      {"the scope root not a folder", "UPDATE sync_tree_items SET kind='file' WHERE item_id='folder-root'"},
      {"the scope without an anchor", "DELETE FROM scope_root_identities"},
      {"the registration tag no longer the active authority's",
       "UPDATE sync_root_platforms SET registration_tag=" + blob(16, 6)},
      {"a platform other than Windows", "UPDATE sync_root_platforms SET platform='macos'"},
      {"no active authority", "UPDATE root_authority_state SET active_authority_generation=NULL"},
      {"a newer bootstrap baseline", "UPDATE bootstrap_baselines SET generation=6"},
      {"no bootstrap baseline", "DELETE FROM bootstrap_baselines"},
      {"the task no longer the planned one",
       "DROP TRIGGER operation_tasks_immutable; UPDATE operation_tasks SET intent='apply_remote_placement'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;" + c.change + ";");
    expect_answer(false);
    run("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(RemoteTombstoneTaskTest, only_another_unfinished_checkpoint_of_the_item_competes) {
  struct Case {
    const char* name;
    std::string phase;
    std::string disposition;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"open", "running_lease", "NULL", false},
      {"effect started", "effect_started", "NULL", false},
      {"stopped on a mismatch", "handle_inspected", "'blocked_mismatch'", false},
      {"superseded", "cache_committed", "'superseded_newer_revision'", true},
      {"finished", "writer_committed", "NULL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;");
    add_checkpoint("apply-other", c.phase, c.disposition);
    expect_answer(c.eligible);
    run("ROLLBACK TO c; RELEASE c;");
  }
  // The removal's own open checkpoint is not a competitor.
  add_checkpoint(removal, "running_lease");
  expect_answer(true);
}

TEST_F(RemoteTombstoneTaskTest, an_older_generation_goes_on_only_once_its_removal_started_under_the_current_tag) {
  run("UPDATE bootstrap_baselines SET generation=6;");
  struct Case {
    const char* name;
    std::string phase;
    std::string disposition;
    std::string tag;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"effect started", "effect_started", "NULL", blob(16, 5), true},
      {"platform acknowledged", "platform_acknowledged", "NULL", blob(16, 5), true},
      {"not started yet", "handle_inspected", "NULL", blob(16, 5), false},
      {"finished", "writer_committed", "NULL", blob(16, 5), false},
      {"started, then stopped", "effect_started", "'blocked_mismatch'", blob(16, 5), false},
      {"started under another tag", "effect_started", "NULL", blob(16, 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;");
    add_checkpoint(removal, c.phase, c.disposition);
    add_lease(c.tag);
    expect_answer(c.eligible);
    run("ROLLBACK TO c; RELEASE c;");
  }
  // A started checkpoint without lease facts proves nothing.
  add_checkpoint(removal, "effect_started");
  expect_answer(false);
}

TEST_F(RemoteTombstoneTaskTest, a_removal_planned_for_another_item_or_revision_is_not_eligible) {
  auto other_item =
      core::load_eligible_remote_tombstone_task(store(), as_root(root), "item-2", as_operation(removal), 8);
  ASSERT_TRUE(other_item) << other_item.error().describe();
  EXPECT_FALSE(*other_item);
  run("UPDATE item_runtime_states SET pending_revision=9;");
  auto other_revision = eligible(9);
  ASSERT_TRUE(other_revision) << other_revision.error().describe();
  EXPECT_FALSE(*other_revision);
}

TEST_F(RemoteTombstoneTaskTest, refusals_and_failures_change_nothing) {
  const std::string before = image(store().connection());
  auto negative = eligible(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().category, StoreErrorCategory::invalid_input);

  run("SAVEPOINT c; DROP TRIGGER operation_tasks_immutable; UPDATE operation_tasks SET affected_identities='{}';");
  auto broken = eligible();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().category, StoreErrorCategory::invalid_stored_data) << broken.error().describe();
  run("ROLLBACK TO c; RELEASE c;");

  // The task matches, then the eligibility read itself fails.
  run("CREATE TEMP TABLE scope_root_identities(x);");
  auto failed = eligible();
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().category, StoreErrorCategory::database) << failed.error().describe();
  EXPECT_EQ(failed.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(failed.error().database.kind, core::StoreErrorKind::sqlite);
  run("DROP TABLE temp.scope_root_identities;");
  EXPECT_EQ(image(store().connection()), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
