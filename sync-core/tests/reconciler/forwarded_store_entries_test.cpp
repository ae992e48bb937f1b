#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_insert.h"
#include "reconciler/reconciler.h"
#include "store/db/sql.h"
#include "store/db/store_step_label.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;

CompletedCollisionScan bounded_scan() {
  CompletedCollisionScan s;
  s.scan_id = "scan-1";
  s.terminal_entry_count = 1;
  s.terminal_digest.fill(0x5e);
  s.entries = {{"a.txt", "id-a", false, 10, 20}};
  s.complete = true;
  return s;
}

class ForwardedStoreEntries : public test::ReconcilerTest {
 protected:
  // The file as a new run finds it: every open-time check passes and every
  // row is as it was.
  void expect_unchanged_after_reopen(const std::string& before) {
    EXPECT_EQ(test::image(conn()), before);
    open_reconciler();
    EXPECT_EQ(test::image(conn()), before);
  }
  void expect_database_failure(const StoreError& e, StoreOperation op, StoreErrorKind kind) {
    ASSERT_EQ(e.category, StoreErrorCategory::database) << e.describe();
    EXPECT_EQ(e.database.operation, op);
    EXPECT_EQ(e.database.kind, kind);
  }
};

TEST_F(ForwardedStoreEntries, a_collision_scan_is_recognised_once_promoted_and_otherwise_stops_at_its_staging) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
       "INSERT INTO task_plans(root_key,plan_id,generation,task_count,task_count_known) VALUES ('root-a','p',6,0,1);");
  const std::string before = test::image(conn());

  // Not yet promoted: the staging of its projection is not there to run, so
  // nothing is promoted and nothing written.
  auto staged = rec().commit_collision_scan(as_root("root-a"), bounded_scan(), false, 7);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().category, StoreErrorCategory::unavailable) << staged.error().describe();
  EXPECT_FALSE(conn().in_transaction());
  expect_unchanged_after_reopen(before);

  auto unknown = rec().commit_collision_scan(as_root("root-z"), bounded_scan(), false, 7);
  ASSERT_FALSE(unknown);
  expect_database_failure(unknown.error(), StoreOperation::write, StoreErrorKind::missing_root);
  EXPECT_EQ(test::image(conn()), before);

  // Promoted by an earlier run: answered with the root's known plan.
  exec("INSERT INTO local_scan_dedup VALUES ('root-a','scan-1',1,zeroblob(32),'windows',6);");
  CompletedCollisionScan promoted = bounded_scan();
  promoted.terminal_digest.fill(0);
  const std::string recorded = test::image(conn());
  auto known = rec().commit_collision_scan(as_root("root-a"), promoted, false, 7);
  ASSERT_TRUE(known) << known.error().describe();
  const auto* again = std::get_if<CollisionScanOutcome::AlreadyPromoted>(&known->value);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->plan, (std::optional<KnownPlanSize>(KnownPlanSize{6, 0})));
  expect_unchanged_after_reopen(recorded);

  // The same scan id reported for macOS is damage, not a repeat.
  auto other = rec().commit_collision_scan(as_root("root-a"), promoted, true, 7);
  ASSERT_FALSE(other);
  expect_database_failure(other.error(), StoreOperation::write, StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(test::image(conn()), recorded);
}

TEST_F(ForwardedStoreEntries, entries_whose_targets_are_not_built_refuse_and_write_nothing) {
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  const RootKey root = as_root("root-a");
  const std::string before = test::image(conn());
  ProposalReference rename;
  rename.proposal_id = "proposal-1";
  rename.rowid = 1;
  const LocalObservation observed{"event-1", 1, std::nullopt,
                                  R"({"version":1,"stable_parent":{"kind":"root_anchor","platform_key":")" +
                                      std::string(64, 'a') + R"(","creation_100ns":0},"component":"a.txt",)"
                                      R"("collision_key":"a.txt"})"};

  struct Case {
    const char* name;
    std::function<std::optional<StoreError>()> call;
  };
  auto failure = [](const auto& r) -> std::optional<StoreError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"direct successor", [&] { return failure(rec().resolve_direct_successor(root, {})); }},
      {"any successor", [&] { return failure(rec().resolve_any_successor(root, {})); }},
      {"scan delete completions",
       [&] { return failure(rec().commit_scan_delete_completions(root, {"scan-1", 1, "windows", 1})); }},
      {"proposal completion", [&] { return failure(rec().record_proposal_completion(root, rename, {})); }},
      {"rename completion", [&] { return failure(rec().record_rename_move_completion(root, rename, {})); }},
      {"download activity candidates",
       [&] { return failure(rec().select_download_activity_candidates("root-a", 4)); }},
      {"directory delete member facts",
       [&] { return failure(rec().read_directory_delete_member_facts(root, "proposal-1", "{}")); }},
      {"observation batch",
       [&] { return failure(rec().commit_local_observation_batch(root, std::vector<LocalObservation>{observed})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.call();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->category, StoreErrorCategory::unavailable) << refused->describe();
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(test::image(conn()), before);
  }
  expect_unchanged_after_reopen(before);
}

TEST_F(ForwardedStoreEntries, completions_and_batches_answered_without_their_target) {
  const RootKey root = as_root("root-a");
  const std::string before = test::image(conn());
  ProposalReference deleted;
  deleted.proposal_id = "proposal-1";
  deleted.kind = ProposalKind::remove;
  auto delete_completion = rec().record_rename_move_completion(root, deleted, {});
  ASSERT_TRUE(delete_completion) << delete_completion.error().describe();
  EXPECT_EQ(*delete_completion, ProposalCompletionOutcome::not_applicable);
  ProposalReference renamed = deleted;
  renamed.kind = ProposalKind::rename;
  auto not_applicable =
      rec().record_proposal_completion(root, renamed, {ProposalCompletionRecord::Kind::not_applicable});
  ASSERT_TRUE(not_applicable) << not_applicable.error().describe();
  EXPECT_EQ(*not_applicable, ProposalCompletionOutcome::not_applicable);

  struct Batch {
    const char* name;
    std::vector<LocalObservation> observations;
    const char* label;
  };
  const Batch refused[] = {
      {"empty", {}, "batch_bounds"},
      {"257 observations", std::vector<LocalObservation>(257, LocalObservation{"e", 0, std::nullopt, "{}"}),
       "batch_bounds"},
      {"no placement", {{"e", 0, std::nullopt, std::nullopt}}, "commit_shape"},
      {"blank event id", {{"", 0, "{}", std::nullopt}}, "commit_shape"},
      {"negative identity generation", {{"e", -1, std::nullopt, "{}"}}, "commit_shape"},
      {"placement not a placement document", {{"e", 0, std::nullopt, "{}"}}, "commit_shape"},
  };
  for (const Batch& b : refused) {
    SCOPED_TRACE(b.name);
    auto r = rec().commit_local_observation_batch(root, b.observations);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_EQ(store_step_label(), b.label);
  }
  EXPECT_EQ(test::image(conn()), before);
}

class ForwardedJournalEntries : public ForwardedStoreEntries {
 protected:
  void SetUp() override {
    ForwardedStoreEntries::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-j')");
    const std::vector<OperationDefinition> tasks = {test::JournalStoreTest::definition("hydrate-2", 5, {}, "item-2"),
                                                    test::JournalStoreTest::definition("hydrate-1")};
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto inserted = insert_operation_task(rec().store(), as_root("root-j"), "plan-1", tasks);
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
  }
};

TEST_F(ForwardedJournalEntries, the_root_tasks_are_listed_and_loaded_for_dispatch_after_the_root_check) {
  const std::string before = test::image(conn());
  auto listed = rec().list_root_operation_tasks("root-j");
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].definition.operation_id(), "hydrate-1");
  EXPECT_EQ((*listed)[1].definition.operation_id(), "hydrate-2");
  EXPECT_EQ((*listed)[1].plan_id, "plan-1");

  auto loaded = rec().load_dispatch_context("root-j", as_operation("hydrate-2"));
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_EQ(loaded->definition, (*listed)[1].definition);
  auto missing = rec().load_dispatch_context("root-j", as_operation("hydrate-9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, StoreErrorCategory::not_found);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(test::image(conn()), before);

  for (const std::string root : {"root-z", " "}) {
    SCOPED_TRACE(root);
    const std::string expected = root == " " ? "invalid_operation" : "missing_root";
    auto list = rec().list_root_operation_tasks(root);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().journal_category, expected);
    auto load = rec().load_dispatch_context(root, as_operation("hydrate-1"));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().journal_category, expected);
    auto candidates = rec().select_download_activity_candidates(root, 4);
    ASSERT_FALSE(candidates);
    EXPECT_EQ(candidates.error().journal_category, expected);
  }
  EXPECT_EQ(test::image(conn()), before);

  // A local conflict's business child is leased through its retirement only.
  seed_unchecked("PRAGMA foreign_keys=OFF;"
                 "INSERT INTO local_conflict_business_children VALUES ('root-j','c1',1,1,'business-op',1,'hydrate-1',"
                 "'{}','{}',NULL,NULL,'planned',NULL);"
                 "PRAGMA foreign_keys=ON;");
  const std::string with_child = test::image(conn());
  auto child = rec().load_dispatch_context("root-j", as_operation("hydrate-1"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().journal_category, "invalid_transition");
  EXPECT_EQ(test::image(conn()), with_child);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
