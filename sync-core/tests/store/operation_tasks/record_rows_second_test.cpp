#include "store/operation_tasks/record_rows_second.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::sql::DatabaseErrorKind;

class RecordRowsSecondTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows());
  }
  core::RootKey root() const { return as_root("root-a"); }
  core::LocalObjectId object() const { return core::LocalObjectId(filled<32>(0x0a)); }
};

TEST_F(RecordRowsSecondTest, on_an_empty_root_the_counts_are_zero_and_the_rows_are_missing) {
  auto journal = core::load_observation_journal_counts(
      conn(), root(), object(), {key_of(core::PlatformKeyKind::file, 1), 1, 0, std::span<const std::uint8_t>(), "{}"});
  ASSERT_TRUE(journal) << journal.error().describe();
  EXPECT_EQ(journal->open + journal->created + journal->non_matching, 0);
  auto attempts = core::load_attempt_shape_counts(conn(), root(), "op");
  ASSERT_TRUE(attempts) << attempts.error().describe();
  EXPECT_EQ(attempts->attempts, 0);
  auto summary = core::load_object_journal_summary_row(conn(), root(), object());
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->entries + summary->smallest_sequence + summary->largest_sequence + summary->unclean_entries, 0);
  EXPECT_FALSE(summary->has_side_records);
  auto attention = core::load_conflict_attention_counts(conn(), root());
  ASSERT_TRUE(attention) << attention.error().describe();
  EXPECT_EQ(attention->open_conflicts + attention->visible_recoveries, 0);
  auto residue = core::load_conflict_family_residue_counts(conn(), root(), "c", "a", "b");
  ASSERT_TRUE(residue) << residue.error().describe();
  EXPECT_EQ(residue->tasks + residue->recovery_records, 0);
  auto local_only = core::load_local_only_family_counts(conn(), root(), "p", "f1", "f2", "fam");
  ASSERT_TRUE(local_only) << local_only.error().describe();
  EXPECT_EQ(local_only->tasks + local_only->preservation_checkpoints, 0);

  struct Missing {
    const char* name;
    std::function<core::sql::DatabaseError()> read;
  };
  const auto error_of = [](const auto& r) { return r ? core::sql::DatabaseError{} : r.error(); };
  const std::vector<Missing> missing = {
      {"terminal facts", [&] { return error_of(core::load_terminal_deletion_facts_row(conn(), root(), object())); }},
      {"runtime base", [&] { return error_of(core::load_item_runtime_base_row(conn(), root(), "i", "s")); }},
      {"bound echo base",
       [&] { return error_of(core::load_bound_file_update_echo_base(conn(), root(), "op", 1, "c")); }},
      {"echo base", [&] { return error_of(core::load_file_update_echo_base(conn(), root(), "op", false)); }},
      {"create proof",
       [&] { return error_of(core::load_file_create_echo_proof_row(conn(), root(), object(), {"i", 0, "h", 1})); }},
      {"registration anchor", [&] { return error_of(core::load_recovery_registration_anchor_row(conn(), root())); }},
      {"record anchor", [&] { return error_of(core::load_recovery_record_anchor_row(conn(), root())); }},
      {"plan header", [&] { return error_of(core::load_task_plan_header_row(conn(), root())); }},
      {"known plan size", [&] { return error_of(core::load_known_plan_size_row(conn(), root())); }},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(m.read().is_no_rows()) << m.read().describe();
  }
}

TEST_F(RecordRowsSecondTest, columns_are_read_as_stored_and_fail_where_their_kind_does_not_fit) {
  exec("PRAGMA ignore_check_constraints=ON;"
       "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent) "
       "VALUES ('root-a','item-1','scope-1',8,'active','present','online_only','clean','none','none','unspecified');"
       "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
       ",2,100,NULL,NULL,'file','present','clean',NULL,NULL,'" + object_placement(false) +
       "',5,0,1,NULL,NULL,NULL,NULL,'ev-1',0,1);"
       "INSERT INTO local_terminal_deletion_facts VALUES ('root-a'," + x(object_id_hex) +
       ",-3,2,'present','clean',1,NULL,NULL,NULL,NULL,NULL,'{}',NULL," + blob(32, 7) + ");"
       "INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','p',-1);"
       "PRAGMA ignore_check_constraints=OFF;");
  auto facts = core::load_terminal_deletion_facts_row(conn(), root(), object());
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(facts->deletion_sequence, -3);
  EXPECT_EQ(facts->preterminal_clean, 2);
  EXPECT_EQ(facts->current_placement, object_placement(false));
  EXPECT_FALSE(facts->preterminal_reservation_digest);

  auto base = core::load_item_runtime_base_row(conn(), root(), "item-1", "scope-1");
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().kind, DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(base.error().column, 0);

  for (auto error : {core::load_task_plan_header_row(conn(), root()).error(),
                     core::load_known_plan_size_row(conn(), root()).error()}) {
    EXPECT_EQ(error.kind, DatabaseErrorKind::integral_value_out_of_range);
    EXPECT_EQ(error.column, 0);
  }
  exec("UPDATE task_plans SET generation=4,task_count=9");
  auto header = core::load_task_plan_header_row(conn(), root());
  ASSERT_TRUE(header) << header.error().describe();
  EXPECT_EQ(header->generation, 4u);
  EXPECT_EQ(header->task_count, 9u);
  EXPECT_EQ(header->task_count_known, 1);
  EXPECT_EQ(header->tree_items, 0u);
}

TEST_F(RecordRowsSecondTest, the_residue_count_can_leave_one_operations_attempts_out) {
  exec("INSERT INTO operation_tasks VALUES ('root-a','pres-1','plan',1,'preserve_conflict','platform','p2_safety',"
       "'[]','[\"item-a\"]',NULL,'[]','{}','k-1',1),('root-a','up-1','plan',1,'upload_content','transfer',"
       "'p3_user_mutation','[]','[\"item-b\"]',NULL,'[]','{}','k-2',2),('root-a','other','plan',1,'upload_content',"
       "'transfer','p3_user_mutation','[]','[\"item-c\"]',NULL,'[]','{}','k-3',3);"
       "INSERT INTO operation_dependencies VALUES ('root-a','up-1','pres-1');"
       "INSERT INTO operation_attempts VALUES ('root-a','pres-1',0,'succeeded',NULL,NULL,NULL,1,0,NULL,0),"
       "('root-a','up-1',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0),"
       "('root-a','up-1',1,'running',1,NULL,1,NULL,0,NULL,0),"
       "('root-a','other',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
  auto all = core::load_conflict_family_residue_counts(conn(), root(), "c-1", "item-a", "item-b");
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(all->tasks, 2);
  EXPECT_EQ(all->dependencies, 1);
  EXPECT_EQ(all->attempts, 3);
  auto except = core::load_conflict_family_residue_counts_except(conn(), root(), "c-1", "item-a", "item-b", "up-1");
  ASSERT_TRUE(except) << except.error().describe();
  EXPECT_EQ(except->attempts, 1);
  core::ConflictFamilyResidueCounts same = *except;
  same.attempts = all->attempts;
  EXPECT_EQ(same.tasks, all->tasks);
  EXPECT_EQ(same.dependencies, all->dependencies);
  EXPECT_EQ(same.reservations, all->reservations);
  EXPECT_EQ(same.receipts, all->receipts);

  auto shape = core::load_attempt_shape_counts(conn(), root(), "up-1");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->attempts, 2);
  EXPECT_EQ(shape->fresh_runnable, 0);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
