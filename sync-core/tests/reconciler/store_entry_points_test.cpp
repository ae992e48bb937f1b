#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/plan_task.h"
#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/running_upload_fixture.h"
#include "store/operation_store/activity_store/outstanding_work_counts.h"
#include "reconciler/current_plan_admission.h"
#include "reconciler/local_only_effect_checks.h"
#include "reconciler/progress_snapshot_counts.h"
#include "reconciler/reconciler.h"
#include "store/db/sql.h"
#include "store/echo/same_content_claims.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/roots/preoperation_proposal.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"
#include "support/settled_callback_rows.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;

PlanTaskRecord upsert_task(std::string task_id) {
  PlanTaskRecord t;
  t.task_id = std::move(task_id);
  t.causes = {"remote-change:4"};
  t.affected = {"item-1"};
  t.intent = PlanTaskIntent::upsert;
  t.idempotency_key = t.task_id;
  return t;
}

class ReconcilerStoreEntryTest : public test::ReconcilerTest {
 protected:
  std::int64_t count(std::string_view sql) {
    auto n = conn().query_i64(sql, {}, sql::Caching::uncached);
    EXPECT_TRUE(n.has_value()) << sql;
    return n ? *n : -1;
  }

  void insert_plan_task(std::string_view table, const PlanTaskRecord& task, std::int64_t plan_order) {
    auto c = encode_plan_task_columns(task);
    ASSERT_TRUE(c.has_value());
    const std::string sql = "INSERT INTO " + std::string(table) +
                            "(root_key, task_id, causes, affected, preconditions, expected_revision, intent,"
                            " idempotency_key, payload, guards, plan_order) VALUES ('root-a',?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
    auto done = conn().execute(sql, {c->task_id, c->causes, c->affected, c->preconditions, c->expected_revision,
                                     c->intent, c->idempotency_key, c->payload, c->guards, plan_order},
                               sql::Caching::uncached);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
  }
};

TEST_F(ReconcilerStoreEntryTest, registering_a_root_twice_keeps_one_row_and_changes_nothing_the_second_time) {
  const RootKey root = as_root("root-a");
  ASSERT_TRUE(rec().register_root_key(root).has_value());
  const std::string after_first = test::image(conn());
  ASSERT_TRUE(rec().register_root_key(root).has_value());
  EXPECT_EQ(test::image(conn()), after_first);
  EXPECT_EQ(count("SELECT count(*) FROM sync_roots WHERE root_key='root-a'"), 1);
}

TEST_F(ReconcilerStoreEntryTest, a_plan_is_walked_in_plan_order_then_task_id_and_ends_with_none) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
       "INSERT INTO task_plans(root_key, plan_id, generation) VALUES ('root-a', 'plan-3', 3);");
  insert_plan_task("tasks", upsert_task("task-b"), 2);
  insert_plan_task("tasks", upsert_task("task-z"), 1);
  insert_plan_task("tasks", upsert_task("task-a"), 2);
  const RootKey root = as_root("root-a");

  std::vector<std::string> walked;
  std::optional<PlanTaskCursor> cursor;
  for (int guard = 0; guard < 10; ++guard) {
    auto next = rec().read_current_plan_task(root, 3, cursor);
    ASSERT_TRUE(next.has_value()) << next.error().describe();
    if (!*next) break;
    EXPECT_EQ((*next)->generation, 3u);
    walked.push_back((*next)->task.task_id);
    cursor = PlanTaskCursor{(*next)->plan_order, (*next)->task.task_id, false};
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"task-z", "task-a", "task-b"}));

  // A finished cursor starts over; another generation has no tasks.
  auto restart = rec().read_current_plan_task(root, 3, PlanTaskCursor{2, "task-b", true});
  ASSERT_TRUE(restart.has_value() && *restart);
  EXPECT_EQ((*restart)->task, upsert_task("task-z"));
  auto other = rec().read_current_plan_task(root, 4, std::nullopt);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);
}

TEST_F(ReconcilerStoreEntryTest, a_bounded_final_projection_is_read_from_its_own_table) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
       "INSERT INTO task_plans(root_key, plan_id, generation, plan_kind)"
       "  VALUES ('root-a', 'plan-3', 3, 'bounded_final_projection');");
  insert_plan_task("tasks", upsert_task("ordinary"), 0);
  insert_plan_task("final_plan_tasks", upsert_task("final"), 5);
  auto next = rec().read_current_plan_task(as_root("root-a"), 3, std::nullopt);
  ASSERT_TRUE(next.has_value() && *next);
  EXPECT_EQ((*next)->task.task_id, "final");
  EXPECT_EQ((*next)->plan_order, 5);
}

TEST_F(ReconcilerStoreEntryTest, a_stored_plan_task_that_does_not_decode_is_invalid_stored_data) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
       "INSERT INTO task_plans(root_key, plan_id, generation) VALUES ('root-a', 'plan-3', 3);"
       "INSERT INTO tasks(root_key, task_id, causes, affected, preconditions, intent, idempotency_key, plan_order)"
       "  VALUES ('root-a', 'task-x', '[]', '[]', '[]', 'no_such_intent', 'task-x', 0);");
  auto next = rec().read_current_plan_task(as_root("root-a"), 3, std::nullopt);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().category, StoreErrorCategory::invalid_stored_data);
}

TEST_F(ReconcilerStoreEntryTest, the_scan_cache_is_discarded_only_when_the_announced_scan_changes) {
  const ScanState first{{1, 2, 3, 7}};
  const ScanState other_generation{{1, 2, 3, 8}};
  struct Step {
    const char* name;
    std::optional<ScanState> state;
    bool discards;
  };
  const Step steps[] = {
      {"nothing to nothing", std::nullopt, false},
      {"a scan appears", first, true},
      {"the same scan again", first, false},
      {"one word differs", other_generation, true},
      {"the scan vanishes", std::nullopt, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = rec().scan_cache_epoch();
    rec().note_scan_state(step.state);
    EXPECT_EQ(rec().scan_cache_epoch() - before, step.discards ? 1u : 0u);
    EXPECT_EQ(rec().scan_state(), step.state);
  }
}

TEST_F(ReconcilerStoreEntryTest, the_change_total_counts_rows_changed_through_this_connection) {
  const RootKey root = as_root("root-a");
  auto before = rec().store_change_total(root);
  ASSERT_TRUE(before.has_value());
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a'), ('root-b');");
  auto after = rec().store_change_total(root);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after - *before, 2u);
}

TEST_F(ReconcilerStoreEntryTest, state_change_notification_drops_all_claims_and_counts_once) {
  auto& counter = *rec().store().change_counter();
  const std::uint64_t start = counter.value();
  rec().notify_state_changed();
  EXPECT_EQ(counter.value(), start) << "no claims, nothing to announce";

  for (int i = 0; i < 3; ++i)
    rec().native_echo_ack_claims()[{"root-a", "op-" + std::to_string(i)}] = {static_cast<std::uint64_t>(i + 1), false, {}};
  rec().notify_state_changed();
  EXPECT_TRUE(rec().native_echo_ack_claims().empty());
  EXPECT_EQ(counter.value(), start + 1);

  counter.store(std::numeric_limits<std::uint64_t>::max());
  rec().native_echo_ack_claims()[{"root-a", "op-1"}] = {1, true, {}};
  rec().notify_state_changed();
  EXPECT_EQ(counter.value(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ReconcilerStoreEntryTest, each_opening_draws_a_new_store_instance_id) {
  const StoreInstanceId first = rec().store_instance_id();
  open_reconciler();
  EXPECT_NE(rec().store_instance_id(), first);
}

TEST_F(ReconcilerStoreEntryTest, unaccepted_subtree_stages_go_with_their_rows_and_accepted_ones_stay) {
  exec(R"sql(
INSERT INTO sync_roots(root_key) VALUES ('root-a'), ('root-b');
INSERT INTO subtree_stage_headers(root_key, stage_id, owner, generations, platform, checkpoint_generation, position,
  cause_revision, root_item_id, manifest_id, mutation_id, namespace_generation, declared_scope, role,
  expected_count, accepted)
VALUES ('root-a', 'open', zeroblob(32), '[]', 'windows', 1, 0, 0, 'i', 'm', 'u', 'n', 's', 'owner', 2, 0),
       ('root-a', 'done', zeroblob(32), '[]', 'windows', 1, 1, 0, 'i', 'm', 'u', 'n', 's', 'owner', 2, 1),
       ('root-b', 'open', zeroblob(32), '[]', 'windows', 1, 0, 0, 'i', 'm', 'u', 'n', 's', 'owner', 2, 0);
INSERT INTO subtree_stage_rows(root_key, stage_id, item_id, component_key, ordinal, revision, item_json)
VALUES ('root-a', 'open', 'x', 'x', 0, 1, '{}'), ('root-a', 'done', 'y', 'y', 0, 1, '{}');
)sql");
  ASSERT_TRUE(rec().discard_unaccepted_subtree_stages(as_root("root-a")).has_value());
  EXPECT_EQ(text("SELECT group_concat(root_key || '/' || stage_id, ' ') FROM"
                 " (SELECT * FROM subtree_stage_headers ORDER BY root_key, stage_id)"),
            "root-a/done root-b/open");
  EXPECT_EQ(text("SELECT group_concat(item_id) FROM subtree_stage_rows"), "y");
}

constexpr std::string_view bootstrap_rows_sql = R"sql(
INSERT INTO sync_roots(root_key) VALUES ('root-a'), ('root-b');
INSERT INTO bootstrap_scopes(root_key, scope_id, virtual_path, role)
  VALUES ('root-a', 's', '/', 'owner'), ('root-b', 's', '/', 'owner');
INSERT INTO bootstrap_tree_items(root_key, item_id, scope_id, kind, name, revision, modified_unix_ms, tombstone,
  owner_id) VALUES ('root-a', 'i', 's', 'file', 'a', 1, 0, 0, 1), ('root-b', 'i', 's', 'file', 'a', 1, 0, 0, 1);
INSERT INTO bootstrap_tasks(root_key, task_id, causes, affected, preconditions, intent, idempotency_key)
  VALUES ('root-a', 't', '[]', '[]', '[]', 'upsert', 't'), ('root-b', 't', '[]', '[]', '[]', 'upsert', 't');
)sql";

TEST_F(ReconcilerStoreEntryTest, bootstrap_staging_is_emptied_for_one_root_only) {
  exec(bootstrap_rows_sql);
  ASSERT_TRUE(rec().clear_bootstrap_rows(as_root("root-a")).has_value());
  for (const char* table : {"bootstrap_scopes", "bootstrap_tree_items", "bootstrap_tasks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(text("SELECT group_concat(root_key) FROM " + std::string(table)), "root-b");
  }
}

TEST_F(ReconcilerStoreEntryTest, resetting_bootstrap_staging_registers_a_new_root_and_empties_a_known_one) {
  exec(bootstrap_rows_sql);
  ASSERT_TRUE(rec().reset_bootstrap_staging(as_root("root-c")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sync_roots WHERE root_key='root-c'"), 1);
  ASSERT_TRUE(rec().reset_bootstrap_staging(as_root("root-b")).has_value());
  EXPECT_EQ(text("SELECT group_concat(root_key) FROM bootstrap_tree_items"), "root-a");
  EXPECT_EQ(text("SELECT group_concat(root_key) FROM bootstrap_tasks"), "root-a");
}

TEST_F(ReconcilerStoreEntryTest, clearing_a_staged_collision_scan_keeps_the_active_one) {
  exec(R"sql(
INSERT INTO sync_roots(root_key, active_collision_scan_id, active_collision_entry_count, active_collision_digest,
  staging_collision_scan_id, staging_collision_entry_count, staging_collision_digest,
  staging_collision_terminal_digest)
VALUES ('root-a', 's1', 1, x'01', 's2', 2, x'02', x'03'), ('root-b', 's1', 1, x'01', NULL, 0, NULL, NULL);
INSERT INTO local_collision_projection(root_key, scan_id, relative_placement, collision_key, kind, local_identity,
  size, modified_unix_ms)
VALUES ('root-a', 's1', 'a', 'a', 'file', 'x', 0, 0), ('root-a', 's2', 'a', 'a', 'file', 'x', 0, 0),
       ('root-a', 's2', 'b', 'b', 'file', 'y', 0, 0), ('root-b', 's1', 'a', 'a', 'file', 'x', 0, 0);
)sql");
  ASSERT_TRUE(rec().clear_staged_collision_scan(as_root("root-a")).has_value());
  EXPECT_EQ(text("SELECT group_concat(root_key || '/' || scan_id || '/' || relative_placement, ' ') FROM"
                 " (SELECT * FROM local_collision_projection ORDER BY 1, 2, 3)"),
            "root-a/s1/a root-b/s1/a");
  EXPECT_EQ(text("SELECT quote(staging_collision_scan_id) || staging_collision_entry_count ||"
                 " quote(staging_collision_digest) || quote(staging_collision_terminal_digest) || '|' ||"
                 " active_collision_scan_id || active_collision_entry_count || quote(active_collision_digest)"
                 " FROM sync_roots WHERE root_key='root-a'"),
            "NULL0NULLNULL|s11X'01'");

  // No staged scan, or no root at all: success with nothing written.
  const std::string before = test::image(conn());
  ASSERT_TRUE(rec().clear_staged_collision_scan(as_root("root-b")).has_value());
  ASSERT_TRUE(rec().clear_staged_collision_scan(as_root("root-none")).has_value());
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ReconcilerStoreEntryTest, a_store_without_a_root_registry_has_no_unsettled_attempts) {
  auto unsettled = rec().root_has_unsettled_attempts(as_root("root-a"));
  ASSERT_TRUE(unsettled.has_value()) << unsettled.error().describe();
  EXPECT_FALSE(*unsettled);
}

TEST_F(ReconcilerStoreEntryTest, a_refused_checkpoint_listing_reaches_the_reconciler_as_a_failed_write) {
  const RootKey root = as_root("root-a");
  auto empty = rec().list_open_remote_apply_checkpoints(root, 512);
  ASSERT_TRUE(empty.has_value()) << empty.error().describe();
  EXPECT_TRUE(empty->empty());

  auto refused = rec().list_open_remote_apply_checkpoints(root, 513);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().category, StoreErrorCategory::database);
  EXPECT_EQ(refused.error().database,
            (StoreDatabaseFailure{std::nullopt, StoreOperation::write, StoreErrorKind::sqlite, std::nullopt}));
}

TEST_F(ReconcilerStoreEntryTest, an_echo_hand_off_check_that_cannot_answer_is_invalid_stored_data_met_loading) {
  const RootKey root = as_root("root-a");
  const RemoteItemRecord live{"item-1", 8, RemoteLiveItem{ItemKind::file, "a.txt", std::string("folder-1")}};
  auto none = rec().check_echo_handoff_for_record(root, live);
  ASSERT_TRUE(none.has_value()) << none.error().describe();
  EXPECT_FALSE(*none) << "nothing held back";

  exec("ALTER TABLE mutation_echo_handoffs RENAME TO gone");
  const RemoteItemRecord unknown_tombstone{"item-1", 8, RemoteUnknownTombstone{}};
  auto unread = rec().check_echo_handoff_for_record(root, unknown_tombstone);
  ASSERT_TRUE(unread.has_value()) << "an unknown item's tombstone reads nothing";
  EXPECT_FALSE(*unread);
  auto failed = rec().check_echo_handoff_for_record(root, live);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().category, StoreErrorCategory::database);
  EXPECT_EQ(failed.error().database,
            (StoreDatabaseFailure{std::nullopt, StoreOperation::load, StoreErrorKind::invalid_stored_data,
                                  std::nullopt}));
  EXPECT_FALSE(failed.error().detail.empty());
}

TEST_F(ReconcilerStoreEntryTest, a_newer_save_check_of_an_unknown_upload_is_a_failed_load_that_writes_nothing) {
  const std::string before = test::image(conn());
  const std::vector<OperationId> in_flight = {test::as_operation("up-1")};
  auto r = rec().newer_save_predecessors_pending(as_root("root-a"), test::as_operation("up-2"), in_flight);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_database()) << r.error().describe();
  EXPECT_EQ(r.error().database.operation, StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, StoreErrorKind::sqlite);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ReconcilerStoreEntryTest, finishing_without_a_pending_collision_plan_only_empties_the_witnesses) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
       "INSERT INTO temp.local_conflict_targeted_witnesses VALUES ('root-a', zeroblob(32), 'id', 'p', 'k', 'ev-1', 1,"
       " zeroblob(32), 1, 0, 0, 0, zeroblob(8), 1, 'p', 1, 1, 1, 1, 1)");
  const std::string before = test::image(conn());
  auto finished = rec().finish_collision_plan(as_root("root-a"));
  ASSERT_TRUE(finished) << finished.error().describe();
  EXPECT_FALSE(*finished);
  EXPECT_EQ(count("SELECT count(*) FROM temp.local_conflict_targeted_witnesses"), 0);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ReconcilerStoreEntryTest, a_pending_collision_plan_runs_until_its_unbuilt_conflict_phase_and_keeps_its_passes) {
  exec("INSERT INTO sync_roots(root_key,active_collision_scan_id,active_collision_entry_count,"
       "active_collision_terminal_digest,collision_plan_pending_scan_id,collision_plan_pending_generation,"
       "collision_plan_pending_platform,collision_plan_phase) VALUES ('root-a','scan-1',0," + test::blob(32, 7) +
       ",'scan-1',2,'windows','missing');"
       "INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','old',1);");
  auto finished = rec().finish_collision_plan(as_root("root-a"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().category, StoreErrorCategory::unavailable) << finished.error().describe();
  EXPECT_EQ(text("SELECT collision_plan_phase FROM sync_roots"), "conflicts") << "the passes before it stay";
}

// Platform callbacks recorded through the reconciler: the run's held objects
// are the ones a delete is checked against, and the office editor's form
// records nothing while its hand-off cannot be tied to the refresh.

using test::file_callback;
using test::folder_callback;

class ReconcilerPreoperationRecording : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec(test::settled_callback_rows());
  }

  std::expected<RecordedPreoperationProposal, ProposalFailure> record(const PreoperationProposalRequest& r) {
    return rec().record_preoperation_proposal(as_root("root-a"), 1, r);
  }

  static std::string describe(const ProposalFailure& f) {
    return "kind " + std::to_string(static_cast<int>(f.kind)) + " reason " + std::to_string(f.reason) + " " +
           f.error.describe();
  }
};

TEST_F(ReconcilerPreoperationRecording, a_rename_is_recorded_and_its_callback_stays_answered_after_a_reopen) {
  auto recorded = record(file_callback(PreoperationKind::rename, "b.txt"));
  ASSERT_TRUE(recorded) << describe(recorded.error());
  EXPECT_EQ(recorded->recorded_kind, PreoperationKind::rename);
  EXPECT_EQ(recorded->sequence, 5);
  EXPECT_EQ(text("SELECT proposal_id||'|'||decision_state||'|'||completion_state FROM preoperation_proposals"),
            recorded->proposal_id + "|accepted|pending");

  // A new run sees the proposal behind its fence, and the platform asking
  // again with the same callback is refused without a second row.
  open_reconciler();
  const std::string before = test::image(conn());
  auto again = record(file_callback(PreoperationKind::rename, "b.txt"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(again.error().reason, 3);
  EXPECT_EQ(test::image(conn()), before);
  // A different callback of the same object waits for the first one.
  auto later = record(file_callback(PreoperationKind::rename, "c.txt", 0xc2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().reason, 5);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ReconcilerPreoperationRecording, a_delete_waits_while_the_run_holds_the_object_or_one_below_it) {
  const std::string before = test::image(conn());
  {
    auto held = rec().held_objects()->try_claim({"root-a", test::filled<LocalObjectId>(0x0a)});
    ASSERT_TRUE(held);
    auto refused = record(file_callback(PreoperationKind::deletion, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProposalFailureKind::refused);
    EXPECT_EQ(refused.error().reason, 7);
    EXPECT_EQ(test::image(conn()), before);
    // A claim under another root says nothing about this one.
    auto elsewhere = rec().held_objects()->try_claim({"root-b", test::filled<LocalObjectId>(0x0f)});
    ASSERT_TRUE(elsewhere);
    auto folder = rec().record_preoperation_proposal(as_root("root-a"), 1,
                                                     folder_callback(PreoperationKind::rename, "papers"));
    ASSERT_TRUE(folder) << describe(folder.error());
  }
  // The claim ended with its handle: the delete goes through.
  auto recorded = record(file_callback(PreoperationKind::deletion, std::nullopt, 0xc3));
  ASSERT_TRUE(recorded) << describe(recorded.error());
  EXPECT_EQ(recorded->recorded_kind, PreoperationKind::deletion);
  open_reconciler();
  EXPECT_EQ(text("SELECT group_concat(proposal_kind,',') FROM (SELECT proposal_kind FROM preoperation_proposals"
                 " ORDER BY rowid)"),
            "rename,delete");
}

TEST_F(ReconcilerPreoperationRecording, the_office_editor_form_records_nothing_without_its_handoff) {
  const std::string before = test::image(conn());
  auto answer = rec().record_preoperation_proposal_with_request(as_root("root-a"), 1,
                                                                file_callback(PreoperationKind::rename, "~a.tmp"));
  // No refresh of the file runs, so there is nothing to hand off.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(answer.error().reason, 5);
  EXPECT_EQ(test::image(conn()), before);
  // The callback was not used up: the ordinary form still records it.
  auto recorded = record(file_callback(PreoperationKind::rename, "~a.tmp"));
  ASSERT_TRUE(recorded) << describe(recorded.error());
}

// The reconciler's checks before a local-only effect and the admission of a
// local plan's sources: each refuses before it writes, and writes nothing
// when what it stands on refuses.


// The fixture's root: directory key root_dir_hex (kind folder, fill 0x5a),
// tag 16 x 0x77, provider version 1 for both the generation and the
// registration.
std::array<std::uint8_t, 32> root_directory() { return test::key_of(PlatformKeyKind::folder, 0x5a).bytes(); }
std::array<std::uint8_t, 16> root_tag(std::uint8_t fill = 0x77) {
  std::array<std::uint8_t, 16> tag{};
  tag.fill(fill);
  return tag;
}

class LocalEffectChecks : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec(test::root_authority_rows());
  }
};

TEST_F(LocalEffectChecks, the_root_identity_holds_only_for_the_active_generation_as_registered) {
  struct Case {
    const char* name;
    std::string change;
    std::uint64_t generation;
    std::array<std::uint8_t, 32> directory;
    std::array<std::uint8_t, 16> tag;
    bool current;
  };
  const Case cases[] = {
      {"as registered", "", 1, root_directory(), root_tag(), true},
      {"another generation", "", 2, root_directory(), root_tag(), false},
      {"another root directory", "", 1, test::key_of(PlatformKeyKind::folder, 0x5b).bytes(), root_tag(), false},
      {"another tag", "", 1, root_directory(), root_tag(0x78), false},
      {"registered under another provider version",
       "UPDATE sync_root_platforms SET provider_registration_version=2", 1, root_directory(), root_tag(), false},
      {"generation out of range", "", std::uint64_t{1} << 63, root_directory(), root_tag(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto current = effect_root_identity_current(rec().store(), as_root("root-a"), c.generation, c.directory, c.tag);
    ASSERT_TRUE(current) << current.error().describe();
    EXPECT_EQ(*current, c.current);
    exec("ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(LocalEffectChecks, without_a_turn_no_local_only_effect_is_checked_as_current) {
  LocalOnlyEffectTurnRequest request;
  request.turn_key.fill(0x42);
  request.authority_generation = 1;
  EXPECT_FALSE(issue_local_only_effect_turn(rec(), as_root("root-a"), request));
  auto checked = check_local_only_effect_root_identity(rec(), as_root("root-a"), request, root_directory(),
                                                       root_tag());
  ASSERT_TRUE(checked) << checked.error().describe();
  EXPECT_FALSE(*checked);
}

TEST_F(LocalEffectChecks, a_plan_admission_for_another_root_or_with_a_stale_digest_is_refused_unread) {
  CurrentLocalPlanAdmission admission;
  admission.root_key = "root-a";
  admission.sources = {{"ev-1", test::filled<LocalObjectId>(0x0a), 2}, {"ev-1", test::filled<LocalObjectId>(0x0a), 2}};
  admission.digest = current_local_plan_admission_digest(admission.root_key, admission.sources);
  CurrentLocalPlanAdmission stale = admission;
  stale.sources.pop_back();
  CurrentLocalPlanAdmission other_root = admission;
  other_root.root_key = "root-A";
  other_root.digest = current_local_plan_admission_digest(other_root.root_key, other_root.sources);

  const std::string before = test::image(conn());
  for (const CurrentLocalPlanAdmission* refused : {&stale, &other_root}) {
    auto r = admit_current_local_plan(rec().store(), as_root("root-a"), *refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LocalPlanningFailureKind::invalid_input);
  }
  // A sound record reaches the admission, whose refusal is rolled back.
  auto r = admit_current_local_plan(rec().store(), as_root("root-a"), admission);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LocalPlanningFailureKind::invalid_input);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(test::image(conn()), before);
}

// The progress read of a run: it refuses a negative generation, and while
// the root's outstanding work cannot be counted it fails rather than report
// the work as done; the outstanding total is a checked sum.


class ProgressSnapshotCountsTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a')");
  }
};

TEST_F(ProgressSnapshotCountsTest, a_negative_generation_is_refused_and_uncounted_work_fails_the_read) {
  const std::string before = test::image(conn());
  auto negative = read_progress_snapshot_counts(rec(), as_root("root-a"), -1, false);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().journal_category, "invalid_operation") << negative.error().describe();

  auto read = read_progress_snapshot_counts(rec(), as_root("root-a"), 0, true);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().category, StoreErrorCategory::unavailable) << read.error().describe();
  EXPECT_EQ(test::image(conn()), before);
}

TEST(OutstandingTotal, sums_the_six_parts_and_refuses_negative_or_overflowing_ones) {
  OutstandingWorkCounts none;
  auto zero = outstanding_total(none);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);

  // The four counts that split the running work are not part of the total.
  OutstandingWorkCounts some{1, 2, 3, 4, 5, 100, 100, 6, 100, 300};
  auto total = outstanding_total(some);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 21u);

  OutstandingWorkCounts negative = some;
  negative.unsettled_records = -1;
  auto refused = outstanding_total(negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, StoreErrorCategory::invalid_stored_data);

  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  OutstandingWorkCounts huge{max, max, 1, 0, 0, 0, 0, 0, 0, 0};
  auto at_limit = outstanding_total(huge);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(*at_limit, std::numeric_limits<std::uint64_t>::max());
  huge.attention_issues = 1;
  auto past = outstanding_total(huge);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().category, StoreErrorCategory::invalid_stored_data);
}

// Dispatch leases and the lost-callback cancellation through the
// reconciler: each checks its root first, then runs the journal's own claim.

using test::as_operation;

class ReconcilerDispatchEntries : public test::RunningUploadTest {
 protected:
  // A reconciler over the same store file, as the run would hold it.
  Reconciler open_run() {
    auto s = create_state_store_file(path());
    EXPECT_TRUE(s) << s.error().describe();
    auto opened = Reconciler::open(std::move(*s));
    EXPECT_TRUE(opened) << opened.error().describe();
    return std::move(*opened);
  }
};

TEST_F(ReconcilerDispatchEntries, a_new_files_upload_is_leased_once_and_then_found_running) {
  plan(test::reopenable_new_file_upload(10));
  Reconciler run = open_run();
  const OperationId upload = as_operation("upload-1");

  const std::string untouched = journal();
  auto pipeline = run.lease_upload_operation("root-a", upload, 1000);
  ASSERT_TRUE(pipeline) << pipeline.error().describe();
  EXPECT_EQ(pipeline->kind, UploadClaimOutcome::Kind::use_ordinary_claim);
  auto handoff = run.lease_handoff_mutation_dispatch("root-a", upload, 1000);
  ASSERT_TRUE(handoff) << handoff.error().describe();
  EXPECT_FALSE(handoff->has_value()) << "an upload is no hand-off mutation";
  EXPECT_EQ(journal(), untouched);

  auto leased = run.lease_upload_dispatch("root-a", upload, 1000);
  ASSERT_TRUE(leased) << leased.error().describe();
  ASSERT_TRUE(leased->has_value());
  EXPECT_EQ((*leased)->attempt_number, 1);
  const std::string running = journal();
  // A second lease while the first runs is refused, writing nothing.
  auto again = run.lease_upload_dispatch("root-a", upload, 1100);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "invalid_transition") << again.error().describe();
  auto found = run.lease_upload_operation("root-a", upload, 1100);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(found->kind, UploadClaimOutcome::Kind::already_running);
  EXPECT_EQ(found->leased->lease_generation, (*leased)->lease_generation);
  EXPECT_EQ(journal(), running);
}

TEST_F(ReconcilerDispatchEntries, a_new_snapshot_restarts_the_upload_it_stopped_once_due) {
  plan_and_claim(test::linked_update_upload());
  // Attempt 1 stopped before anything was stored and may retry at 5001.
  exec("UPDATE operation_attempts SET state='waiting_retry',failure_category='source_invalidated_before_storage',"
       "retry_count=1,not_before_unix_ms=5001 WHERE attempt_number=1");
  Reconciler run = open_run();
  const StableSnapshotFacts snapshot{upload_.snapshot_provenance.local_object_id, 1, test::file_platform_key(), 1,
                                     upload_.snapshot_size, upload_.snapshot_md5, 1};
  StableSnapshotFacts later_change = snapshot;
  later_change.sequence = 2;
  const std::string waiting = journal();
  for (const auto& [name, facts, now] : {std::tuple{"not due yet", snapshot, 5000},
                                         std::tuple{"a snapshot of another change", later_change, 5001}}) {
    SCOPED_TRACE(name);
    auto none = run.start_snapshot_echo_attempt("root-a", facts, now);
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(journal(), waiting);
  }
  auto started = run.start_snapshot_echo_attempt("root-a", snapshot, 5001);
  ASSERT_TRUE(started) << started.error().describe();
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->attempt_number, 2);
  EXPECT_EQ((*started)->lease_generation, 2);
  // Running again, the upload is no longer the snapshot's to restart.
  const std::string running = journal();
  auto again = run.start_snapshot_echo_attempt("root-a", snapshot, 5002);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(journal(), running);
}

TEST_F(ReconcilerDispatchEntries, an_unknown_root_fails_every_entry_before_its_target_runs) {
  plan(test::reopenable_new_file_upload(10));
  Reconciler run = open_run();
  const OperationId upload = as_operation("upload-1");
  const std::string before = journal();
  for (const std::string root : {"root-z", " "}) {
    SCOPED_TRACE(root);
    const std::string expected = root == " " ? "invalid_operation" : "missing_root";
    auto dispatch = run.lease_upload_dispatch(root, upload, 1000);
    ASSERT_FALSE(dispatch);
    EXPECT_EQ(dispatch.error().journal_category, expected);
    auto handoff = run.lease_handoff_mutation_dispatch(root, upload, 1000);
    ASSERT_FALSE(handoff);
    EXPECT_EQ(handoff.error().journal_category, expected);
    auto pipeline = run.lease_upload_operation(root, upload, 1000);
    ASSERT_FALSE(pipeline);
    EXPECT_EQ(pipeline.error().journal_category, expected);
    auto cancelled = run.cancel_lost_callback_operation(root, upload, 1000);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().journal_category, expected);
    auto restarted = run.start_snapshot_echo_attempt(root, StableSnapshotFacts{}, 1000);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().journal_category, expected);
  }
  EXPECT_EQ(journal(), before);
}

TEST_F(ReconcilerStoreEntryTest, a_lost_callback_cancels_its_hydration_attempt_and_nothing_else) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-j')");
  {
    const std::vector<OperationDefinition> tasks = {test::JournalStoreTest::definition("hydrate-1")};
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto inserted = insert_operation_task(rec().store(), as_root("root-j"), "plan-1", tasks);
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
  }
  auto cancelled = rec().cancel_lost_callback_operation("root-j", as_operation("hydrate-1"), 5000);
  ASSERT_TRUE(cancelled) << cancelled.error().describe();
  EXPECT_EQ(*cancelled, 1);
  EXPECT_EQ(text("SELECT state||'|'||failure_category||'|'||finished_unix_ms FROM operation_attempts"),
            "cancelled|callback_lost|5000");
  const std::string before = test::image(conn());
  auto again = rec().cancel_lost_callback_operation("root-j", as_operation("hydrate-1"), 6000);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ReconcilerStoreEntryTest, downloads_are_held_back_while_a_hydration_is_parked_behind_the_traffic_block) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-j')");
  {
    const std::vector<OperationDefinition> tasks = {test::JournalStoreTest::definition("hydrate-1"),
                                                    test::JournalStoreTest::definition("hydrate-2", 5, {}, "item-2")};
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto inserted = insert_operation_task(rec().store(), as_root("root-j"), "plan-1", tasks);
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
  }
  const auto answers = [&]() {
    auto root = rec().root_has_download_traffic_block("root-j");
    auto first = rec().item_has_download_traffic_block("root-j", "item-1");
    auto second = rec().item_has_download_traffic_block("root-j", "item-2");
    EXPECT_TRUE(root && first && second);
    return root && first && second ? std::to_string(*root) + std::to_string(*first) + std::to_string(*second)
                                   : std::string("failed");
  };
  EXPECT_EQ(answers(), "000");
  exec("UPDATE operation_attempts SET state='waiting_retry',failure_category='download_traffic_blocked' "
       "WHERE operation_id='hydrate-1'");
  EXPECT_EQ(answers(), "110");
  auto unknown = rec().item_has_download_traffic_block("root-z", "item-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().journal_category, "missing_root");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST_F(ReconcilerStoreEntryTest, a_folder_delete_seal_holds_back_work_only_while_accepted_under_the_active_generation) {
  exec(test::root_authority_rows());
  auto held = rec().has_current_directory_delete_seal(as_root("root-a"));
  ASSERT_TRUE(held) << held.error().describe();
  EXPECT_FALSE(*held);
  struct Case {
    const char* name;
    const char* phase;
    int generation;
    bool held;
  };
  const Case cases[] = {
      {"accepted", "accepted", 1, true},
      {"echoed", "echoed", 1, false},
      {"accepted under a retired generation", "accepted", 2, false},
  };
  // The seal's proposal is beside the point here.
  exec("PRAGMA foreign_keys=OFF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c; INSERT INTO directory_delete_seals(root_key,proposal_id,format_version,"
                   "authority_generation,provider_generation,session_generation,membership_generation,"
                   "root_platform_key,parent_facts_json,member_count,members_digest,phase) VALUES ('root-a','p-1',1," +
                   std::to_string(c.generation) + ",1,1,1,zeroblob(32),'{}',0,zeroblob(32),'" + c.phase + "')");
    held = rec().has_current_directory_delete_seal(as_root("root-a"));
    ASSERT_TRUE(held) << held.error().describe();
    EXPECT_EQ(*held, c.held);
    exec("ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(ReconcilerStoreEntryTest, releases_begun_without_authorization_are_cancelled_and_their_copies_kept) {
  // Conflicts "c1" and "c2" each hold a durable copy whose original is being
  // released; only c2's release was authorized to touch the platform.
  exec(test::root_authority_rows());
  exec("PRAGMA foreign_keys=OFF");
  for (const char* conflict : {"c1", "c2"}) {
    const std::string c = conflict;
    const std::string object = c == "c1" ? "zeroblob(32)" : "x'" + test::hex(32, 0x01) + "'";
    exec("INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
         "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
         "canonical_snapshot,source_relationship,copy_component,copy_identity,copy_creation,copy_parent_creation,"
         "copy_size,copy_sha256,copy_md5,phase,sha256,md5) VALUES('root-a','" + c + "',1,1," + object + ","
         "x'" + test::hex(32, 0x07) + "',2,4,5,6,7,x'0000000000000008',9,'{\"p\":1}','{}','ordinary','copy.txt',"
         "x'" + test::hex(32, 0x09) + "',10,11,7,zeroblob(32),x'" + test::hex(16, 0x0f) + "','original_releasing',"
         "zeroblob(32),x'" + test::hex(16, 0x0f) + "');"
         "INSERT INTO local_conflict_original_retirements(root_key,conflict_id,generation,turn,facts,phase,"
         "native_uncertain,effect_authorized,guard_certificate) VALUES('root-a','" + c + "',1,1,'{}','releasing',1," +
         (c == "c1" ? "0,NULL" : "1,'{}'") + ")");
  }
  exec("PRAGMA foreign_keys=ON");
  const auto states = [&]() {
    return text("SELECT group_concat(s.conflict_id||':'||s.phase||':'||r.phase||':'||r.native_uncertain||':'||"
                "r.observation_deferred,' ') FROM local_conflict_sources AS s JOIN local_conflict_original_retirements "
                "AS r USING(root_key,conflict_id,generation) ORDER BY s.conflict_id");
  };
  auto cancelled = rec().cancel_unauthorized_retirement_releases(as_root("root-a"));
  ASSERT_TRUE(cancelled) << cancelled.error().describe();
  EXPECT_EQ(*cancelled, 1);
  EXPECT_EQ(states(), "c1:copy_durable:cancelled_before_native:0:1 c2:original_releasing:releasing:1:0");
  const std::string before = test::image(conn());
  cancelled = rec().cancel_unauthorized_retirement_releases(as_root("root-a"));
  ASSERT_TRUE(cancelled) << cancelled.error().describe();
  EXPECT_EQ(*cancelled, 0);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ReconcilerStoreEntryTest, an_items_placeholder_facts_come_from_its_tree_row_runtime_state_and_link) {
  exec(test::root_authority_rows() + test::scope_folder_rows() + test::linked_folder_rows());
  auto facts = rec().read_item_placeholder_facts(as_root("root-a"), "folder-1");
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_TRUE(facts->has_value());
  const ItemPlaceholderFacts& f = **facts;
  EXPECT_EQ(f.kind, RemoteItemKind::folder);
  EXPECT_EQ(f.placeholder_presence, PlaceholderPresence::present);
  EXPECT_EQ(f.applied_revision, 2);
  EXPECT_EQ(f.content_presence, ContentPresence::online_only);
  EXPECT_EQ(f.local_mutation_state, LocalMutationState::clean);
  EXPECT_EQ(f.conflict_state, ConflictState::none);
  EXPECT_EQ(f.local_change_sequence, std::nullopt);
  EXPECT_EQ(f.scope_id, "scope-1");
  EXPECT_EQ(f.parent_item_id, std::optional<std::string>("scope-root"));
  EXPECT_EQ(f.name, "docs");
  ASSERT_TRUE(f.link_token);
  EXPECT_EQ(hex_lower(*f.link_token), test::folder_token_hex);
  EXPECT_EQ(f.link_identity_generation, 1);
  EXPECT_EQ(f.content_hash, std::nullopt);
  EXPECT_EQ(f.size, std::nullopt);

  // Without a link the facts stand, without its token; an item the runtime
  // does not hold, or the tree does not know, has none.
  exec("DELETE FROM platform_item_links WHERE item_id='folder-1'");
  facts = rec().read_item_placeholder_facts(as_root("root-a"), "folder-1");
  ASSERT_TRUE(facts && facts->has_value());
  EXPECT_FALSE((*facts)->link_token);
  EXPECT_FALSE((*facts)->link_identity_generation);
  for (const char* item : {"scope-root", "item-9"}) {
    SCOPED_TRACE(item);
    facts = rec().read_item_placeholder_facts(as_root("root-a"), item);
    ASSERT_TRUE(facts) << facts.error().describe();
    EXPECT_FALSE(facts->has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
