#include "store/remote_apply/phase_advance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

using core::RemoteApplyPhaseStep;
using core::StoreErrorCategory;

constexpr std::string_view root = "root-a";
constexpr std::string_view op = "apply-op-1";

// One file under a claimed remote apply: the item was applied at revision 7
// and revision 8 is pending (state and tree agree); the claim raised the link
// from generation 2 to 3 and its attempt 1 runs. The checkpoint starts in
// "running_lease"; tests move single facts to show each fence.
class RemoteApplyPhaseAdvanceTest : public TempDirTest {
 protected:
  void SetUp() override { open(); seed(); }

  void open() {
    store_.reset();
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  // A new database seeded like the first, for tables of cases.
  void fresh() {
    store_.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::filesystem::remove(dir_.file(std::string("sync-state.sqlite") + suffix));
    open();
    seed();
  }

  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  void run(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }
  std::string phase() {
    auto r = conn().query_single_row("SELECT phase FROM remote_apply_checkpoints", {},
                                     [](const core::sql::Row& row) { return row.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::string();
  }
  std::string snapshot() { return image(conn()); }

  auto advance(RemoteApplyPhaseStep step) { return core::advance_remote_apply_phase(store(), as_root(root), as_operation(op), step); }
  auto advance(int code) { return advance(static_cast<RemoteApplyPhaseStep>(code)); }

  // Takes steps 1 .. `last` that must all succeed.
  void advance_through(int last) {
    for (int code = 1; code <= last; ++code) {
      auto r = advance(code);
      ASSERT_TRUE(r.has_value()) << "step " << code << ": " << r.error().describe();
    }
  }

  // The call must be refused as invalid input with nothing written.
  void expect_refused(int code) {
    const std::string before = snapshot();
    auto r = advance(code);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
  }

  void seed() {
    run("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'scope-1','file','a.bin',8,0,0,1,300,'fp-v8');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,'active','present',"
        "'online_only','clean','metadata','none','unspecified',8,2);"
        "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'apply_remote_placement','remote_apply',"
        "'p2_safety','[]','[\"item-1\"]',8,'[]','{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":"
        "\"UpdateOnlineOnly\",\"logical_size\":0,\"depends_on_operation_id\":null}}},\"guards\":[]}',"
        "'idem-apply-op-1',0);"
        "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
        "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + blob(32, 0x11) + ",3,NULL,NULL,'present');"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-op-1',1,'item-1',8," +
        blob(32, 0x11) + ",3,'update_online_only','online_only','running_lease',NULL,NULL);");
  }

  // This operation's metadata-only conflict on the clean item, at the
  // state's pending revision.
  void add_metadata_conflict(int pending_revision) {
    run("UPDATE item_runtime_states SET conflict_state='applying_remote_original';"
        "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
        "source_events_json,pending_revision,apply_operation_id) VALUES ('conflict-m','root-a','item-1','scope-1',"
        "'metadata_only','applying_remote_original','[]'," + std::to_string(pending_revision) + ",'apply-op-1');");
  }

  // The item's current local object, linked through the link's platform key.
  void add_local_object(std::string_view lifecycle, std::string_view dirty_state) {
    run("UPDATE platform_item_links SET platform_local_identity=" + blob(32, 0x12) + ";"
        "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
        "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
        blob(32, 0x70) + "," + blob(32, 0x12) + ",1,1,'file','" + std::string(lifecycle) + "','" +
        std::string(dirty_state) + "','item-1','scope-1'," + placement("a.bin") + ",0,0,1,'ev-1',0,1);");
  }

  // A dirty item whose preserved local copy was frozen at local sequence 4;
  // `verified` says whether the copy's generation proved it is detached.
  void make_preserved_conflict(bool verified) {
    run("UPDATE item_runtime_states SET local_mutation_state='dirty',conflict_state='applying_remote_original',"
        "base_revision=6,base_content_version=1,base_content_fingerprint='fp-base',local_change_sequence=4;"
        "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
        "source_events_json,pending_revision,frozen_local_sequence,apply_operation_id,active_tail_generation) VALUES "
        "('conflict-1','root-a','item-1','scope-1','content','applying_remote_original','[]',8,4,'apply-op-1',1);"
        "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
        "generation_state,planned_local_object_identity,active_operation_revision,verified_platform_identity,"
        "verified_complete_fingerprint,detached_from_original) VALUES ('root-a','conflict-1','item-1',1,4,"
        "'applying_remote_original',zeroblob(37),8," +
        (verified ? blob(32, 0x33) + ",'" + hex(32, 0x44) + "',1" : std::string("NULL,NULL,NULL")) + ");");
  }

 private:
  std::optional<core::StateStore> store_;
};

TEST_F(RemoteApplyPhaseAdvanceTest, steps_move_one_phase_at_a_time_and_never_repeat) {
  const char* const phases[] = {"running_lease", "cache_committed", "handle_inspected", "effect_started",
                                "platform_acknowledged"};
  for (int code = 1; code <= 4; ++code) {
    SCOPED_TRACE(code);
    // A step whose required phase is not current is refused, ahead or behind.
    for (int other = 1; other <= 4; ++other)
      if (other != code) expect_refused(other);
    auto r = advance(code);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(phase(), phases[code]);
    expect_refused(code);
    EXPECT_EQ(phase(), phases[code]);
  }
}

TEST_F(RemoteApplyPhaseAdvanceTest, broken_arguments_are_refused_before_any_read) {
  // The checkpoint lookup would fail with its own category on a row that
  // does not make a record; the argument refusal must come first.
  run("PRAGMA foreign_keys=OFF; PRAGMA ignore_check_constraints=ON;"
      "UPDATE remote_apply_checkpoints SET attempt_number=0;"
      "PRAGMA ignore_check_constraints=OFF; PRAGMA foreign_keys=ON;");
  {
    auto probe = advance(1);
    ASSERT_FALSE(probe.has_value());
    ASSERT_NE(probe.error().category, StoreErrorCategory::invalid_input) << probe.error().describe();
  }
  const std::string long_key(1025, 'k');
  struct Case {
    const char* name;
    std::string root_key;
    std::string operation_id;
    int code;
  };
  const Case cases[] = {
      {"step 0", std::string(root), std::string(op), 0},
      {"step 5", std::string(root), std::string(op), 5},
      {"step 255", std::string(root), std::string(op), 255},
      {"blank root", " \t", std::string(op), 1},
      {"long root", long_key, std::string(op), 1},
      {"empty operation", std::string(root), "", 1},
      {"long operation", std::string(root), long_key, 1},
  };
  const std::string before = snapshot();
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factory refuses them.
    const auto root_key = core::RootKey::from(c.root_key);
    const auto operation = core::OperationId::from(c.operation_id);
    if (!root_key || !operation) {
      ++refused_keys;
      continue;
    }
    auto r = core::advance_remote_apply_phase(store(), *root_key, *operation, static_cast<RemoteApplyPhaseStep>(c.code));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
  }
  EXPECT_EQ(refused_keys, 4);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_missing_checkpoint_is_refused) {
  const std::string before = snapshot();
  auto r = core::advance_remote_apply_phase(store(), as_root(root), as_operation("other-op-1"), RemoteApplyPhaseStep::cache_committed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  auto other_root = core::advance_remote_apply_phase(store(), as_root("root-b"), as_operation(op), RemoteApplyPhaseStep::cache_committed);
  ASSERT_FALSE(other_root.has_value());
  EXPECT_EQ(other_root.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), before);
}

// Each fact the apply rests on, moved on its own, stops every step.
TEST_F(RemoteApplyPhaseAdvanceTest, any_moved_fence_stops_the_step_and_keeps_the_phase) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"checkpoint ended", "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision'"},
      {"attempt no longer running", "UPDATE operation_attempts SET state='cancelled'"},
      {"link generation moved", "UPDATE platform_item_links SET identity_generation=4"},
      {"link token moved", "UPDATE platform_item_links SET link_token=" + blob(32, 0x22)},
      {"link unbound", "UPDATE platform_item_links SET link_state='unbound'"},
      {"link under another scope", "INSERT INTO sync_scopes VALUES ('root-a','scope-2','/b','owner');"
                                   "UPDATE platform_item_links SET scope_id='scope-2'"},
      {"prior presence moved", "UPDATE remote_apply_checkpoints SET expected_prior_presence='resident'"},
      {"state at the claimed epoch", "UPDATE item_runtime_states SET platform_identity_generation=3"},
      {"nothing pending any more", "UPDATE item_runtime_states SET pending_remote_action='none'"},
      {"tree moved alone", "UPDATE sync_tree_items SET revision=9"},
      {"state moved alone", "UPDATE item_runtime_states SET pending_revision=9"},
      {"item gone from the tree", "DELETE FROM sync_tree_items"},
      {"item dirty without conflict",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=6,base_content_version=1,"
       "base_content_fingerprint='fp-base',local_change_sequence=4"},
      {"conflict handed back without record", "UPDATE item_runtime_states SET conflict_state='local_copy_durable'"},
      {"pending editor rename",
       "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
       "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
       "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
           blob(32, 0x70) + "," + blob(32, 0x12) + ",1,1,'file','present','clean','item-1','scope-1'," +
           placement("a.bin") +
           ",0,0,1,'ev-1',0,1);"
           "PRAGMA foreign_keys=OFF;"
           "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
           "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
           "completion_state,created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-1'," +
           blob(32, 0x71) + ",'ev-1'," + blob(32, 0x70) + ",1,'rename'," + placement("a.bin") + "," +
           placement("b.bin") + ",'accepted','pending',0,1000);"
           "PRAGMA foreign_keys=ON;"},
  };
  for (int code = 1; code <= 4; ++code) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / step " + std::to_string(code));
      fresh();
      advance_through(code - 1);
      run(c.change);
      expect_refused(code);
    }
  }
}

TEST_F(RemoteApplyPhaseAdvanceTest, only_the_acknowledgement_step_accepts_a_newer_remote_revision) {
  advance_through(1);
  run("UPDATE item_runtime_states SET pending_revision=9; UPDATE sync_tree_items SET revision=9;");
  expect_refused(2);
  run("UPDATE remote_apply_checkpoints SET phase='effect_started';");
  ASSERT_TRUE(advance(4).has_value());
  EXPECT_EQ(phase(), "platform_acknowledged");
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_metadata_only_conflict_of_this_operation_lets_earlier_steps_see_a_newer_revision) {
  run("UPDATE item_runtime_states SET pending_revision=9; UPDATE sync_tree_items SET revision=9;");
  add_metadata_conflict(9);
  ASSERT_TRUE(advance(1).has_value());
  EXPECT_EQ(phase(), "cache_committed");

  // Its linked local object must be present and clean.
  add_local_object("present", "dirty");
  expect_refused(2);
  run("UPDATE local_objects SET dirty_state='clean';");
  ASSERT_TRUE(advance(2).has_value());
  // A replaced object no longer stands for the item.
  run("UPDATE local_objects SET lifecycle='replaced', dirty_state='dirty';");
  ASSERT_TRUE(advance(3).has_value());
  EXPECT_EQ(phase(), "effect_started");
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_metadata_only_conflict_is_refused_once_it_grew_into_more) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"behind the state's revision", "UPDATE conflict_records SET pending_revision=8"},
      {"another operation", "INSERT INTO operation_tasks VALUES ('root-a','apply-op-2','plan',1,"
                            "'apply_remote_placement','remote_apply','p2_safety','[]','[\"item-1\"]',9,'[]','{}',"
                            "'idem-apply-op-2',1);"
                            "UPDATE conflict_records SET apply_operation_id='apply-op-2'"},
      {"a content conflict", "UPDATE conflict_records SET conflict_kind='content'"},
      {"a placement selected", "UPDATE conflict_records SET selected_conflict_placement_json='{}'"},
      {"a local change since", "UPDATE conflict_records SET frozen_local_sequence=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run("UPDATE item_runtime_states SET pending_revision=9; UPDATE sync_tree_items SET revision=9;");
    add_metadata_conflict(9);
    run(c.change);
    expect_refused(1);
  }
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_dirty_item_proceeds_only_with_a_verified_detached_copy) {
  make_preserved_conflict(true);
  ASSERT_TRUE(advance(1).has_value());
  // Another local change after the copy was frozen stops the apply.
  run("UPDATE item_runtime_states SET local_change_sequence=5;");
  expect_refused(2);
  run("UPDATE item_runtime_states SET local_change_sequence=4;");
  ASSERT_TRUE(advance(2).has_value());
  EXPECT_EQ(phase(), "handle_inspected");
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_dirty_item_with_an_unverified_copy_is_refused) {
  make_preserved_conflict(false);
  expect_refused(1);
  EXPECT_EQ(phase(), "running_lease");
}

TEST_F(RemoteApplyPhaseAdvanceTest, dehydration_rests_on_the_applied_revision_and_residency) {
  auto make_dehydration = [this] {
    run("UPDATE item_runtime_states SET content_presence='partially_resident',content_version=1,"
        "content_bound_revision=7,content_fingerprint='fp-v7',platform_identity_generation=3,"
        "pending_remote_action='none',pending_revision=NULL;"
        "UPDATE remote_apply_checkpoints SET effect='dehydrate_residency',expected_prior_presence='partially_resident',"
        "revision=7;");
  };
  make_dehydration();
  advance_through(4);
  EXPECT_EQ(phase(), "platform_acknowledged");

  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"revision applied since", "UPDATE item_runtime_states SET applied_revision=8"},
      {"identity generation moved", "UPDATE item_runtime_states SET platform_identity_generation=2"},
      {"nothing resident", "UPDATE item_runtime_states SET content_presence='online_only',content_version=NULL,"
                           "content_bound_revision=NULL,content_fingerprint=NULL;"
                           "UPDATE remote_apply_checkpoints SET expected_prior_presence='online_only'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    make_dehydration();
    run(c.change);
    expect_refused(1);
  }
}

// A removal that is not a planned bootstrap-absence removal has no proof
// beside the tree, so it needs its item still there.
TEST_F(RemoteApplyPhaseAdvanceTest, a_removal_needs_the_tree_row_until_its_tombstone_task_is_proven) {
  run("UPDATE item_runtime_states SET pending_remote_action='tombstone';"
      "UPDATE remote_apply_checkpoints SET effect='remove_same_link';");
  ASSERT_TRUE(advance(1).has_value());
  run("DELETE FROM sync_tree_items;");
  expect_refused(2);
  EXPECT_EQ(phase(), "cache_committed");
}

// The removal that the bootstrap of generation 5 planned for item-1 at
// revision 8, claimed as attempt 1, on a root whose active authority carries
// the Windows registration tag and whose scope is anchored at a live folder;
// the item has already left the remote tree.
class RemoteApplyTombstoneAdvanceTest : public RemoteApplyPhaseAdvanceTest {
 protected:
  void SetUp() override {
    RemoteApplyPhaseAdvanceTest::SetUp();
    run("DELETE FROM remote_apply_checkpoints; DELETE FROM operation_attempts; DELETE FROM operation_tasks;"
        "UPDATE item_runtime_states SET pending_remote_action='tombstone';"
        "INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 5) + ",1);" +
        authority_generation_row("root-a", 1) + ";"
        "INSERT INTO root_authority_state VALUES ('root-a',1,0);"
        "INSERT INTO sync_tree_items VALUES ('root-a','folder-root',NULL,'scope-1','folder','Root',1,0,0,1,NULL,NULL);"
        "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','folder-root');"
        "INSERT INTO bootstrap_baselines VALUES ('root-a','cursor-5',5);");
    insert_bootstrap_absence_task(store(), root, "item-1", 8, 5);
    run("UPDATE operation_attempts SET state='runnable' WHERE operation_id='" + removal + "' AND attempt_number=0;"
        "INSERT INTO operation_attempts VALUES ('root-a','" + removal + "',1,'running',4,NULL,1000,NULL,0,NULL,0);"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','" + removal + "','" + removal + "',1,'item-1',8," +
        blob(32, 0x11) + ",3,'remove_same_link','online_only','running_lease',NULL,NULL);"
        "DELETE FROM sync_tree_items WHERE item_id='item-1';");
  }

  auto advance_removal(int code) {
    return core::advance_remote_apply_phase(store(), as_root(root), as_operation(removal), static_cast<RemoteApplyPhaseStep>(code));
  }

  const std::string removal = bootstrap_absence_operation("item-1", 8, 5);
};

TEST_F(RemoteApplyTombstoneAdvanceTest, a_proven_removal_advances_after_its_item_left_the_tree) {
  for (int code = 1; code <= 4; ++code) {
    auto r = advance_removal(code);
    ASSERT_TRUE(r.has_value()) << "step " << code << ": " << r.error().describe();
  }
  EXPECT_EQ(phase(), "platform_acknowledged");
  // Each step is taken once.
  auto again = advance_removal(4);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
}

TEST_F(RemoteApplyTombstoneAdvanceTest, a_proven_removal_whose_tombstone_no_longer_stands_is_refused) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"the item is back in the tree",
       "INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'scope-1','file','a.bin',9,0,0,1,300,'fp-v9')"},
      {"a reader scope", "UPDATE sync_scopes SET role='reader'"},
      {"a newer bootstrap baseline and no started effect", "UPDATE bootstrap_baselines SET generation=6"},
      {"the scope root folder removed", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-root'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;" + c.change + ";");
    const std::string before = snapshot();
    auto r = advance_removal(1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO c; RELEASE c;");
  }
  EXPECT_EQ(phase(), "running_lease");
}

TEST_F(RemoteApplyTombstoneAdvanceTest, the_other_fences_still_hold_for_a_proven_removal) {
  // Proven, yet the link moved: the statement's own fences refuse it.
  run("UPDATE platform_item_links SET identity_generation=4;");
  const std::string before = snapshot();
  auto r = advance_removal(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteApplyTombstoneAdvanceTest, a_removal_whose_task_does_not_decode_is_broken_data) {
  run("DROP TRIGGER operation_tasks_immutable; UPDATE operation_tasks SET payload='{}';");
  const std::string before = snapshot();
  auto r = advance_removal(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_failing_statement_is_a_write_database_failure) {
  run("CREATE TEMP TRIGGER refuse_phase BEFORE UPDATE ON remote_apply_checkpoints BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  const std::string before = snapshot();
  auto r = advance(1);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().category, StoreErrorCategory::database) << r.error().describe();
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::write);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
  EXPECT_EQ(r.error().database.sqlite_code, 1811);  // SQLITE_CONSTRAINT_TRIGGER
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteApplyPhaseAdvanceTest, a_taken_step_survives_reopening_and_is_not_taken_twice) {
  advance_through(2);
  open();
  EXPECT_EQ(phase(), "handle_inspected");
  expect_refused(2);
  ASSERT_TRUE(advance(3).has_value());
  EXPECT_EQ(phase(), "effect_started");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
