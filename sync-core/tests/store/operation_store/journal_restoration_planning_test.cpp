#include "store/operation_store/journal_restoration_planning.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_store/journal_mutation_failure.h"
#include "store/operation_store/journal_namespace_handoffs.h"
#include "store/operation_store/journal_restoration_apply.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/operation_store/journal_restoration_start.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/namespace_handoff_source_row.h"
#include "store/operation_store/held_back_rename_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::int64_t now = 5'000;
const core::RestorationCallerGenerations held{3, 4, 5, 1};

// The remote record of item-1: live "a.txt" under the scope root.
core::RemoteItemRecord record(std::int64_t revision = 7, std::string name = "a.txt") {
  return {"item-1", revision, core::RemoteLiveItem{core::ItemKind::file, std::move(name), "scope-root"}};
}

class RestorationPlanning : public HeldBackRenameTest {
 protected:
  // The record met inside a transaction of the test's own, as the remote
  // record planner runs it.
  std::expected<core::NamespaceHandoffOutcome, core::StoreError> meet(const core::RemoteItemRecord& r) {
    return core::journal_transaction(store(), [&] {
      return core::reconcile_namespace_handoff_record(store(), as_root("root-a"), r);
    });
  }

  std::string restoration_id() {
    return text("SELECT operation_id FROM operation_tasks WHERE plan_id='namespace-permission-restoration-v1'");
  }

  std::string task_count() { return text("SELECT ''||COUNT(*) FROM operation_tasks"); }
};

TEST_F(RestorationPlanning, a_record_showing_the_old_name_plans_the_restoration_once) {
  write();
  auto r = meet(record());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, core::NamespaceHandoffOutcome::restoration_planned);
  EXPECT_EQ(attempt("ns-mut-1", 1), "blocked|namespace_restoration_required|5");
  const std::string id = restoration_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(attempt(id, 0), "pending|-|-");
  EXPECT_EQ(text("SELECT intent||'|'||preconditions||'|'||source_event_ids||'|'||affected_identities FROM "
                 "operation_tasks WHERE operation_id='" + id + "'"),
            "reconcile_local_observation|[\"namespace permission restoration requires later writer "
            "materialization\"]|[\"ev-ns\"]|[\"item-1\"]");
  EXPECT_EQ(text("SELECT json_extract(payload,'$.payload.NamespaceRestorationV1.restoration_kind')||'|'||"
                 "json_extract(payload,'$.payload.NamespaceRestorationV1.source_namespace_operation_id')||'|'||"
                 "json_extract(payload,'$.payload.NamespaceRestorationV1.last_validated_usn') FROM operation_tasks "
                 "WHERE operation_id='" + id + "'"),
            "relocate_same_link|ns-mut-1|480");

  // The restoration's own facts hold as planned; planning again repeats
  // the same task.
  const std::string tasks = task_count();
  ASSERT_EQ(tasks, "3");
  auto again = core::journal_transaction(store(), [&] {
    return core::plan_namespace_restoration(store(), as_root("root-a"), as_operation("ns-mut-1"), 1, std::nullopt);
  });
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_TRUE(*again);
  EXPECT_EQ(task_count(), tasks);
  EXPECT_EQ(restoration_id(), id);
  open_checks_pass();
}

TEST_F(RestorationPlanning, any_other_record_of_the_item_conflicts_the_echo) {
  write();
  auto r = meet(record(8));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, core::NamespaceHandoffOutcome::conflicted);
  EXPECT_EQ(text("SELECT echo_state||'|'||authoritative_echo_revision FROM mutation_echo_expectations"),
            "conflicted|8");
  EXPECT_EQ(attempt("ns-mut-1", 1), "blocked|reconcile_mutation|5");
  EXPECT_EQ(text("SELECT status FROM local_observation_journal WHERE event_id='ev-ns'"), "blocked");
  EXPECT_EQ(restoration_id(), "<none>");
}

// A create has nothing to put back: the record that shows it is a conflict.
TEST_F(RestorationPlanning, a_held_back_create_seen_remotely_is_conflicted) {
  chain_.echo_kind = "'folder_create'";
  chain_.echo_item_kind = "'folder'";
  chain_.echo_item_id = "NULL";
  chain_.echo_expected_revision = "NULL";
  chain_.echo_size = "0";
  chain_.child_intent = "'create_remote_folder'";
  chain_.echo_placement = quoted(placement_json("new", "new", "root_anchor", root_dir_hex));
  write();
  auto r = meet({"item-9", 3, core::RemoteLiveItem{core::ItemKind::folder, "new", "scope-root"}});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, core::NamespaceHandoffOutcome::conflicted);
  EXPECT_EQ(text("SELECT echo_state||'|'||authoritative_echo_revision FROM mutation_echo_expectations"),
            "conflicted|3");
  EXPECT_EQ(attempt("ns-mut-1", 1), "blocked|reconcile_mutation|5");
}

TEST_F(RestorationPlanning, records_that_settle_nothing_write_nothing) {
  struct Case {
    const char* name;
    std::string change;
    core::RemoteItemRecord record;
    core::NamespaceHandoffOutcome outcome;
  };
  const Case cases[] = {
      {"an unknown item's tombstone", "", {"item-1", 7, core::RemoteUnknownTombstone{}},
       core::NamespaceHandoffOutcome::none},
      {"another item", "", {"item-2", 7, core::RemoteLiveItem{core::ItemKind::file, "a.txt", "scope-root"}},
       core::NamespaceHandoffOutcome::none},
      {"the hand-off not held back", "UPDATE operation_attempts SET failure_category='reconcile_mutation' "
       "WHERE operation_id='ns-mut-1' AND attempt_number=1", record(), core::NamespaceHandoffOutcome::none},
      // The restoration's facts no longer hold: nothing is planned.
      {"the link moved on", "UPDATE platform_item_links SET last_validated_usn=481 WHERE item_id='item-1'", record(),
       core::NamespaceHandoffOutcome::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    write();
    run(c.change);
    const std::string before = snapshot();
    auto r = meet(c.record);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.outcome);
    EXPECT_EQ(snapshot(), before);
  }
}

// A second held-back change of item-1: another local object (not linked to
// it any more) moved it.
TEST_F(RestorationPlanning, a_record_that_matches_two_held_back_changes_settles_neither) {
  write();
  const std::string other = x(hex(32, 0x0b));
  const std::string other_key = x(key_hex(core::PlatformKeyKind::file, 0x4c));
  run("INSERT INTO operation_tasks VALUES ('root-a','mv-plan','plan-ns',1,'reconcile_local_observation','metadata',"
      "'p4_background','[]','[]',7,'[]','{}','idem-mv-plan',3),('root-a','mv-mut','plan-ns',1,'move_remote_item',"
      "'mutation','p3_user_mutation','[]','[]',7,'[]','{}','idem-mv-mut',4);"
      "INSERT INTO local_objects VALUES ('root-a'," + other + "," + other_key +
      ",1,100,X'0102030405060709',480,'file','present','dirty',NULL,NULL,'" + after_placement +
      "',5,0,2,NULL,NULL,NULL,NULL,'ev-mv',0,3);"
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
      "observed_size,observed_modified_100ns,before_placement,after_placement,planned_operation_id,status,"
      "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-mv'," + other + ",2,'watcher_scan',"
      "'moved'," + other_key + ",1,100,X'0102030405060709',480,5,0,'" + before_placement + "','" + after_placement +
      "','mv-plan','planned',0,3,zeroblob(32));"
      "INSERT INTO operation_attempts VALUES ('root-a','mv-plan',0,'succeeded',NULL,NULL,10,20,0,NULL,0),"
      "('root-a','mv-mut',0,'blocked',1,NULL,10,NULL,0,'namespace_changes_required',0);"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_placement,response_state,scan_state,echo_state,created_unix_ms) VALUES "
      "('root-a',1,'mv-plan'," + x(hex(32, 0x32)) + "," + other + ",2,'move','file','item-1','scope-root',7,'" +
      after_placement + "','pending','pending','pending',0);"
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'mv-plan','mv-mut',0);");
  auto listed = core::list_blocked_namespace_handoffs(store(), as_root("root-a"));
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 2u);
  const std::string before = snapshot();
  for (const std::int64_t revision : {7, 8}) {
    auto r = meet(record(revision));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, core::NamespaceHandoffOutcome::none);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RestorationPlanning, a_conflict_that_finds_no_planned_entry_is_refused_whole) {
  write();
  run("UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-ns'");
  const std::string before = snapshot();
  auto r = meet(record(8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RestorationPlanning, a_mutation_blocked_for_restoration_plans_it_in_the_same_commit) {
  write("'running'", "NULL");
  core::NamespaceMutationRequest request;
  request.operation_id = "ns-mut-1";
  request.attempt_number = 1;
  request.lease_generation = 5;
  request.client_mutation_id.fill(0x31);
  request.sequence = 2;
  auto r = core::block_mutation_attempt(store(), as_root("root-a"), request,
                                        core::MutationBlockReason::namespace_restoration_required, now);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (core::OutcomeCommitResult{true, 1, core::OutcomeEffect::attempt_blocked}));
  EXPECT_EQ(attempt("ns-mut-1", 1), "blocked|namespace_restoration_required|5");
  EXPECT_EQ(attempt(restoration_id(), 0), "pending|-|-");
  open_checks_pass();
}

// The same hand-off for a delete of the clean file: the platform
// acknowledged the file at USN 470 (sequence 1) before the delete (sequence
// 2), which recorded the file's facts before it went.
TEST_F(RestorationPlanning, a_held_back_delete_is_restored_on_the_same_link) {
  write_held_back_delete();
  auto r = meet(record());
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(*r, core::NamespaceHandoffOutcome::restoration_planned);
  const std::string id = restoration_id();
  EXPECT_EQ(text("SELECT json_extract(payload,'$.payload.NamespaceRestorationV1.restoration_kind')||'|'||"
                 "json_extract(payload,'$.payload.NamespaceRestorationV1.last_validated_usn') FROM operation_tasks "
                 "WHERE operation_id='" + id + "'"),
            "restore_existing_exact_link|470");
  auto started = core::start_namespace_restoration_attempt(store(), as_root("root-a"), held, as_operation(id), now);
  ASSERT_TRUE(started) << started.error().describe();
  ASSERT_TRUE(*started);
  EXPECT_EQ((*started)->apply_target.step, core::RestorationApplyStep::nothing);
  EXPECT_FALSE((*started)->context.case_only_recipe);
  EXPECT_EQ(attempt(id, 1), "running|-|1");
  open_checks_pass();
}

// The hand-off source as one row, read for the rename (the event's USN, or
// the object's with the current state asked for) and for the delete (the
// acknowledgement's journal id and USN and the frozen facts' digest).
TEST_F(RestorationPlanning, the_handoff_source_row_reads_its_thirty_one_columns) {
  write();
  const auto load = [&](std::int64_t generation, bool current) {
    return core::load_namespace_handoff_source_row(conn(), as_root("root-a"), "ns-mut-1", generation, current);
  };
  auto row = load(1, false);
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_TRUE(*row);
  const core::NamespaceHandoffSourceRow& r = **row;
  EXPECT_EQ(r.source_operation_id, plan_id());
  EXPECT_EQ(r.source_event_ids, "[\"ev-ns\"]");
  EXPECT_EQ(r.authority_generation, 1);
  EXPECT_EQ(r.local_object_id, core::sql::Bytes(32, 0x0a));
  EXPECT_EQ(r.expected_item_id, "item-1");
  EXPECT_EQ(r.expected_parent_item_id, "scope-root");
  EXPECT_EQ(r.expected_revision, 7);
  EXPECT_EQ(r.expected_mutation_kind, "rename");
  EXPECT_EQ(r.journal_kind, "renamed");
  EXPECT_EQ(r.object_lifecycle + "|" + r.object_dirty_state, "present|dirty");
  EXPECT_EQ(r.observed_journal_id, (core::sql::Bytes{1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(r.observed_usn, 480);
  EXPECT_EQ(r.linked_item_id + "|" + r.linked_scope_id + "|" + r.tree_scope_id + "|" + r.tree_parent_item_id,
            "item-1|scope-1|scope-1|scope-root");
  EXPECT_EQ(r.tree_revision, 7);
  EXPECT_EQ(r.link_identity_matches, 1);
  EXPECT_EQ(r.link_last_validated_usn, 480);
  EXPECT_EQ(r.placeholder_presence + "|" + r.content_presence + "|" + r.local_mutation_state + "|" + r.conflict_state,
            "present|online_only|clean|none");
  EXPECT_FALSE(r.preterminal_facts_digest) << "a rename freezes no facts";

  // Another authority generation has no such hand-off.
  auto other = load(2, false);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // A NULL expected parent reads as absent.
  run("DROP TRIGGER mutation_echo_expectations_immutable;"
      "UPDATE mutation_echo_expectations SET expected_parent_item_id=NULL WHERE operation_id='" + plan_id() + "'");
  auto unparented = load(1, false);
  ASSERT_TRUE(unparented && *unparented);
  EXPECT_FALSE((*unparented)->expected_parent_item_id);

  fresh_store();
  write_held_back_delete();
  auto deleted = load(1, false);
  ASSERT_TRUE(deleted) << deleted.error().message;
  ASSERT_TRUE(*deleted);
  EXPECT_EQ((*deleted)->expected_mutation_kind, "delete");
  EXPECT_EQ((*deleted)->observed_usn, 470) << "the acknowledgement's, before the delete";
  EXPECT_EQ((*deleted)->observed_journal_id, (core::sql::Bytes{1, 2, 3, 4, 5, 6, 7, 9}));
  ASSERT_TRUE((*deleted)->preterminal_facts_digest);
  EXPECT_EQ(core::hex_lower(*(*deleted)->preterminal_facts_digest), held_back_facts_digest());
}

class RestorationStart : public RestorationPlanning {
 protected:
  void SetUp() override {
    RestorationPlanning::SetUp();
    write();
    auto r = meet(record());
    ASSERT_TRUE(r && *r == core::NamespaceHandoffOutcome::restoration_planned);
    id_ = restoration_id();
  }

  std::expected<std::optional<core::PreparedNamespaceRestoration>, core::StoreError> start(
      const core::RestorationCallerGenerations& generations = held) {
    return core::start_namespace_restoration_attempt(store(), as_root("root-a"), generations, as_operation(id_), now);
  }

  std::string checkpoint() {
    return text("SELECT idempotency_key||'|'||attempt_number||'|'||item_id||'|'||revision||'|'||effect||'|'||"
                "phase||'|'||prepared_context_json FROM remote_apply_checkpoints WHERE operation_id='" + id_ + "'");
  }

  std::string id_;
};

TEST_F(RestorationStart, the_first_start_runs_attempt_one_under_a_fresh_lease) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  const core::PreparedNamespaceRestoration& p = **r;
  EXPECT_EQ(p.operation_id, id_);
  EXPECT_EQ(p.attempt_number, 1u);
  EXPECT_EQ(p.lease_generation, 1u);
  EXPECT_FALSE(p.final_effect_behind);
  EXPECT_EQ(p.apply_target.step, core::RestorationApplyStep::final_effect);
  EXPECT_EQ(p.apply_target.component, "a.txt");
  EXPECT_EQ(p.apply_target.source_object, key_of(core::PlatformKeyKind::file, 0x4b));
  EXPECT_EQ(p.apply_target.parent, (core::PreparedDestinationParent{core::ScopeRootRelativeParent{"/"}}));
  EXPECT_EQ(p.apply_target.kind, core::ItemKind::file);
  EXPECT_EQ(p.apply_target.size, 5u);
  EXPECT_EQ(p.platform_proof, core::namespace_restoration_platform_proof_digest(
                                  id_, 1, 1, held, p.context.source_facts_digest));
  EXPECT_EQ(attempt(id_, 0), "pending|-|-");
  EXPECT_EQ(attempt(id_, 1), "running|-|1");
  EXPECT_EQ(checkpoint(), id_ + "|1|item-1|7|relocate_same_link|running_lease|" +
                              core::encode_namespace_restoration_context(p.context).value());
  open_checks_pass();

  // Started once: a second start finds no pending restoration.
  const std::string before = snapshot();
  auto again = start();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_FALSE(*again);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RestorationStart, another_authority_starts_nothing_and_moved_facts_block_it) {
  const std::string before = snapshot();
  auto other = start({3, 4, 5, 2});
  ASSERT_TRUE(other) << other.error().describe();
  EXPECT_FALSE(*other);
  EXPECT_EQ(snapshot(), before);

  run("UPDATE namespace_reservations SET selected_name='x.txt' WHERE reservation_owner_id='item-1'");
  auto moved = start();
  ASSERT_TRUE(moved) << moved.error().describe();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(attempt(id_, 0), "blocked|namespace_restoration_required|-");
  EXPECT_EQ(checkpoint(), "<none>");
  open_checks_pass();
}

TEST_F(RestorationStart, a_blocked_restoration_resumes_and_reaches_its_receipt_stage) {
  ASSERT_TRUE(start().value());
  const auto root = as_root("root-a");
  // Recovery found the attempt interrupted and blocked it.
  run("UPDATE operation_attempts SET state='blocked', failure_category='namespace_restoration_required' "
      "WHERE operation_id='" + id_ + "' AND attempt_number=1");
  auto resumed = core::resume_namespace_restoration(store(), root, held, std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().describe();
  ASSERT_TRUE(*resumed);
  EXPECT_EQ(attempt(id_, 1), "running|-|1");
  EXPECT_EQ((*resumed)->prepared.apply_target.step, core::RestorationApplyStep::final_effect);
  EXPECT_FALSE((*resumed)->prepared.final_effect_behind);

  ASSERT_TRUE(core::advance_case_only_rename_stage(store(), root, {as_operation(id_), 1, 1, held, true}));
  auto behind = core::resume_namespace_restoration(store(), root, held, as_operation(id_));
  ASSERT_TRUE(behind) << behind.error().describe();
  ASSERT_TRUE(*behind);
  EXPECT_TRUE((*behind)->prepared.final_effect_behind);
  EXPECT_EQ((*behind)->prepared.apply_target.step, core::RestorationApplyStep::nothing);
  EXPECT_NE(checkpoint().find("receipt_pending"), std::string::npos);
  const auto proof = (*behind)->prepared.platform_proof;
  auto accepted = core::accept_native_restoration((*behind)->prepared, proof, 9);
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->operation_id, id_);
  open_checks_pass();
}

TEST_F(RestorationStart, resuming_refuses_a_context_of_other_generations_and_writes_nothing) {
  ASSERT_TRUE(start().value());
  const auto root = as_root("root-a");
  const std::string before = snapshot();
  for (const core::RestorationCallerGenerations& other : {core::RestorationCallerGenerations{9, 4, 5, 1},
                                                          core::RestorationCallerGenerations{3, 9, 5, 1},
                                                          core::RestorationCallerGenerations{3, 4, 9, 1},
                                                          core::RestorationCallerGenerations{3, 4, 5, 9}}) {
    auto r = core::resume_namespace_restoration(store(), root, other, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "stale_lease");
    EXPECT_EQ(snapshot(), before);
  }
  run("UPDATE sync_tree_items SET revision=8 WHERE item_id='item-1'");
  const std::string moved = snapshot();
  auto facts = core::resume_namespace_restoration(store(), root, held, std::nullopt);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().journal_category, "stale_lease");
  EXPECT_EQ(snapshot(), moved);
  auto none = core::resume_namespace_restoration(store(), root, held, as_operation("no-such-restoration"));
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);
}

TEST_F(RestorationPlanning, a_parent_with_its_own_link_is_addressed_by_its_identity) {
  parent_ = "folder-1";
  write();
  auto r = meet({"item-1", 7, core::RemoteLiveItem{core::ItemKind::file, "a.txt", "folder-1"}});
  ASSERT_TRUE(r && *r == core::NamespaceHandoffOutcome::restoration_planned);
  auto started = core::start_namespace_restoration_attempt(store(), as_root("root-a"), held,
                                                           as_operation(restoration_id()), now);
  ASSERT_TRUE(started) << started.error().describe();
  ASSERT_TRUE(*started);
  core::PlatformIdentityParent folder{key_of(core::PlatformKeyKind::folder, 0x50), {}};
  ASSERT_EQ(folder_identity_hex.size(), 2 * folder.expected_identity.size());
  for (std::size_t i = 0; i < folder.expected_identity.size(); ++i) {
    folder.expected_identity[i] = static_cast<std::uint8_t>(std::stoi(folder_identity_hex.substr(2 * i, 2), nullptr, 16));
  }
  EXPECT_EQ((*started)->apply_target.parent, core::PreparedDestinationParent{folder});

  // Without its link the parent cannot be found: the start writes nothing.
  run("UPDATE operation_attempts SET state='pending' WHERE attempt_number=0 AND operation_id='" +
      restoration_id() + "'; DELETE FROM remote_apply_checkpoints; DELETE FROM operation_attempts "
      "WHERE attempt_number=1 AND operation_id='" + restoration_id() + "'; DELETE FROM platform_item_links "
      "WHERE item_id='folder-1';");
  const std::string before = snapshot();
  auto unlinked = core::start_namespace_restoration_attempt(store(), as_root("root-a"), held,
                                                            as_operation(restoration_id()), now);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().journal_category, "invalid_stored_data");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RestorationPlanning, a_name_that_cannot_be_a_component_is_never_applied) {
  write();
  core::NamespaceRestorationV1 r;
  r.source_namespace_operation_id = "ns-mut-1";
  r.root_authority_generation = 1;
  r.stable_item_id = "item-1";
  core::StoredNamespaceRestorationContext context;
  context.case_only_recipe =
      core::StoredCaseOnlyRenameRecipe{core::DirectCaseOnlyRename{core::RemoteApplyCheckpointPhase::before_first_effect}};
  for (const std::string& name : {std::string(256, 'n'), std::string("a/b"), std::string("a\\\\b")}) {
    SCOPED_TRACE(name);
    r.canonical_before_placement = placement_json("x", name, "root_anchor", root_dir_hex);
    auto target = core::prepare_restoration_apply_target(store(), as_root("root-a"), as_operation("restore-1"), r,
                                                         context, 1, 1, held);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().journal_category, "invalid_stored_data");
  }
  // Nothing to apply needs no name.
  context.case_only_recipe =
      core::StoredCaseOnlyRenameRecipe{core::DirectCaseOnlyRename{core::RemoteApplyCheckpointPhase::after_final_effect}};
  auto nothing = core::prepare_restoration_apply_target(store(), as_root("root-a"), as_operation("restore-1"), r,
                                                        context, 1, 1, held);
  ASSERT_TRUE(nothing) << nothing.error().describe();
  EXPECT_EQ(nothing->step, core::RestorationApplyStep::nothing);
}

class RestorationUndo : public HeldBackRenameTest {
 protected:
  void SetUp() override {
    HeldBackRenameTest::SetUp();
    write();
    // The user sees the new name; the undo keeps its reservation until the
    // rename back is done.
    run("UPDATE namespace_reservations SET selected_name='A.txt' WHERE reservation_owner_id='item-1'");
  }

  core::NamespaceUndoRequest request() {
    core::NamespaceUndoRequest r;
    r.selection.source_operation_id = plan_id();
    r.selection.created_order = 1;
    auto candidate = core::load_namespace_undo_candidate(store(), as_root("root-a"), r.selection);
    EXPECT_TRUE(candidate && *candidate);
    if (candidate && *candidate) r.selection_digest = (*candidate)->selection_digest;
    r.undo_snapshot.fill(0x5e);
    return r;
  }
};

TEST_F(RestorationUndo, the_users_undo_plans_and_starts_the_rename_back) {
  auto r = core::undo_namespace_change(store(), as_root("root-a"), request(), held, now);
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->operation_id, "namespace-undo:" + plan_id());
  EXPECT_EQ((*r)->apply_target.component, "a.txt");
  EXPECT_EQ(attempt("namespace-undo:" + plan_id(), 1), "running|-|1");
  EXPECT_EQ(text("SELECT ''||json_array_length(payload,'$.payload.NamespaceRestorationV1.selected_undo_snapshot') "
                 "FROM operation_tasks WHERE operation_id='namespace-undo:" + plan_id() + "'"),
            "32");
  open_checks_pass();
}

TEST_F(RestorationUndo, an_undo_of_another_selection_writes_nothing) {
  core::NamespaceUndoRequest other = request();
  other.selection_digest[0] ^= 1;
  const std::string before = snapshot();
  auto r = core::undo_namespace_change(store(), as_root("root-a"), other, held, now);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
  EXPECT_EQ(snapshot(), before);
}

class ReconcileMark : public HeldBackRenameTest {
 protected:
  std::expected<std::optional<std::int64_t>, core::StoreError> mark(std::int64_t revision = 9) {
    return core::journal_transaction(store(), [&] {
      return core::mark_reconcile_mutation(store(), as_root("root-a"), as_operation("ns-mut-1"), revision);
    });
  }
};

TEST_F(ReconcileMark, a_running_mutation_is_blocked_for_reconciliation) {
  write("'running'", "NULL");
  auto r = mark();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, std::optional<std::int64_t>(1));
  EXPECT_EQ(attempt("ns-mut-1", 1), "blocked|reconcile_mutation|5");
}

TEST_F(ReconcileMark, a_blocked_mutation_counts_only_when_its_conflict_was_handed_over) {
  write("'blocked'", "'reconcile_mutation'");
  const std::string unproven = snapshot();
  auto none = mark();
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);
  EXPECT_EQ(snapshot(), unproven);

  run("UPDATE mutation_echo_expectations SET echo_state='conflicted', authoritative_echo_revision=9;"
      "UPDATE local_observation_journal SET status='blocked' WHERE event_id='ev-ns';"
      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) VALUES "
      "('root-a','ns-mut-1','" + hex(32, 0x31) + "','fp','acknowledged');");
  auto counted = mark();
  ASSERT_TRUE(counted) << counted.error().describe();
  EXPECT_EQ(*counted, std::optional<std::int64_t>(1));
  auto other_revision = mark(10);
  ASSERT_TRUE(other_revision);
  EXPECT_FALSE(*other_revision);
}

TEST_F(ReconcileMark, a_finished_mutation_is_left_alone) {
  write("'succeeded'", "NULL");
  const std::string before = snapshot();
  auto r = mark();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
