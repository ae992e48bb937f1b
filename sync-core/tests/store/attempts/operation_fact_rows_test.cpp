#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "store/office_continuation/replacement_lane_successor.h"
#include "store/operation_store/receipt_segment_rows.h"
#include "store/attempts/object_tree_rows.h"
#include "store/attempts/task_rows.h"
#include "store/echo/native_ack_scene.h"
#include "store/roots/remote_item_reads.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::sql::DatabaseErrorKind;

// Over the reconciled content update up-1 (attempt 1 succeeded under lease
// 7, its receipt reconciled as content version 3 at revision 8) and its plan
// task plan-6, which has no attempt and expects no revision.
class OperationFactRowsTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(in_sync_rows());
  }
};

std::string hex_of(const core::sql::Bytes& bytes) { return core::hex_lower(bytes); }

template <class T>
void expect_column_failure(const core::sql::Result<T>& r, int column, DatabaseErrorKind kind) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << r.error().describe();
  EXPECT_EQ(r.error().column, column) << r.error().describe();
}

TEST_F(OperationFactRowsTest, receipt_rows_read_their_optional_columns_as_absent) {
  auto outcome = core::read_receipt_outcome_row(conn(), "root-a", "up-1");
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ(outcome->client_mutation_id, hex(32, 0x31));
  EXPECT_EQ(outcome->request_fingerprint, "request-fp");
  EXPECT_EQ(outcome->state, "reconciled");
  EXPECT_EQ(outcome->semantic_result, std::nullopt);
  EXPECT_EQ(outcome->content_version, 3);

  auto echoed = core::read_receipt_echo_revision_row(conn(), "root-a", "up-1");
  ASSERT_TRUE(echoed) << echoed.error().describe();
  EXPECT_EQ(echoed->authoritative_echo_revision, 8);
  exec("UPDATE mutation_receipts SET state='acknowledged',authoritative_echo_revision=NULL,content_version=NULL,"
       "semantic_result='deduplicated';");
  echoed = core::read_receipt_echo_revision_row(conn(), "root-a", "up-1");
  ASSERT_TRUE(echoed) << echoed.error().describe();
  EXPECT_EQ(echoed->state, "acknowledged");
  EXPECT_EQ(echoed->authoritative_echo_revision, std::nullopt);
  outcome = core::read_receipt_outcome_row(conn(), "root-a", "up-1");
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ(outcome->semantic_result, "deduplicated");
  EXPECT_EQ(outcome->content_version, std::nullopt);

  EXPECT_TRUE(core::read_receipt_outcome_row(conn(), "root-a", "plan-6").error().is_no_rows());
}

TEST_F(OperationFactRowsTest, task_rows_read_as_stored_and_refuse_a_missing_required_column) {
  auto executor = core::read_task_executor_payload_row(conn(), "root-a", "up-1");
  ASSERT_TRUE(executor) << executor.error().describe();
  EXPECT_EQ(executor->intent, "upload_content");
  EXPECT_EQ(executor->executor_family, "transfer");
  EXPECT_EQ(executor->payload, "{}");

  auto apply = core::read_task_remote_apply_row(conn(), "root-a", "up-1");
  ASSERT_TRUE(apply) << apply.error().describe();
  EXPECT_EQ(apply->expected_revision, 7);
  EXPECT_EQ(apply->idempotency_key, "idem-up-1");
  EXPECT_EQ(apply->effect, "") << "a document without a remote-apply effect";
  // plan-6 expects no revision.
  expect_column_failure(core::read_task_remote_apply_row(conn(), "root-a", "plan-6"), 3,
                        DatabaseErrorKind::invalid_column_type);
}

TEST_F(OperationFactRowsTest, the_latest_attempt_row_matches_only_the_state_of_the_latest_attempt) {
  exec("INSERT INTO operation_attempts VALUES ('root-a','up-1',2,'running',9,NULL,3000,NULL,0,NULL,0);");
  EXPECT_TRUE(core::read_task_latest_attempt_row(conn(), "root-a", "up-1", "succeeded").error().is_no_rows());
  auto running = core::read_task_latest_attempt_row(conn(), "root-a", "up-1", "running");
  ASSERT_TRUE(running) << running.error().describe();
  EXPECT_EQ(running->intent, "upload_content");
  EXPECT_EQ(running->priority, "p3_user_mutation");
  EXPECT_EQ(running->expected_revision, 7);
  EXPECT_EQ(running->lease_generation, 9);
  EXPECT_EQ(running->affected_identities, "[\"item-1\"]");

  // A latest attempt never leased fails at its lease column.
  exec("INSERT INTO operation_attempts VALUES ('root-a','up-1',3,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
  expect_column_failure(core::read_task_latest_attempt_row(conn(), "root-a", "up-1", "pending"), 4,
                        DatabaseErrorKind::invalid_column_type);
}

TEST_F(OperationFactRowsTest, the_conflict_family_row_always_has_a_row_and_fails_where_an_attempt_is_missing) {
  auto family = core::read_conflict_family_state_row(conn(), "root-a", {"up-1", "up-1", "up-1"});
  ASSERT_TRUE(family) << family.error().describe();
  EXPECT_EQ(family->preservation_state, "succeeded");
  EXPECT_EQ(family->apply_state, "succeeded");
  EXPECT_EQ(family->upload_state, "succeeded");
  EXPECT_EQ(family->apply_phase, std::nullopt) << "no remote-apply checkpoint";
  EXPECT_EQ(family->apply_terminal_disposition, std::nullopt);

  expect_column_failure(core::read_conflict_family_state_row(conn(), "root-a", {"up-1", "up-1", "plan-6"}), 2,
                        DatabaseErrorKind::invalid_column_type);
  expect_column_failure(core::read_conflict_family_state_row(conn(), "root-a", {"plan-6", "up-1", "up-1"}), 0,
                        DatabaseErrorKind::invalid_column_type);
}

TEST_F(OperationFactRowsTest, transfer_segments_read_a_whole_file_segment_without_range_or_fingerprint) {
  exec("INSERT INTO transfer_checkpoints VALUES ('root-a','up-1','logical',0,NULL,NULL,10,NULL,NULL,1),"
       "('root-a','up-1','logical',1,0,5,5,8,'fp-1',0);");
  auto whole = core::read_transfer_segment_fingerprint_row(conn(), {"root-a", "up-1", "logical", 0});
  ASSERT_TRUE(whole) << whole.error().describe();
  EXPECT_EQ(whole->segment.logical_bytes, 10);
  EXPECT_EQ(whole->segment.committed, 1);
  EXPECT_EQ(whole->segment.range_start, std::nullopt);
  EXPECT_EQ(whole->segment.range_end_exclusive, std::nullopt);
  EXPECT_EQ(whole->content_fingerprint, std::nullopt);

  auto ranged = core::read_transfer_segment_row(conn(), {"root-a", "up-1", "logical", 1});
  ASSERT_TRUE(ranged) << ranged.error().describe();
  EXPECT_EQ(ranged->committed, 0);
  EXPECT_EQ(ranged->range_start, 0);
  EXPECT_EQ(ranged->range_end_exclusive, 5);
  EXPECT_EQ(core::read_transfer_segment_fingerprint_row(conn(), {"root-a", "up-1", "logical", 1})->content_fingerprint,
            "fp-1");
  EXPECT_TRUE(core::read_transfer_segment_row(conn(), {"root-a", "up-1", "logical", 2}).error().is_no_rows());
}

TEST_F(OperationFactRowsTest, object_and_tree_rows_read_bases_parents_and_generation_summaries) {
  auto summary = core::read_authority_generation_summary(conn(), "root-a");
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->generation_count, 1);
  EXPECT_EQ(summary->max_generation, 1);
  auto none = core::read_authority_generation_summary(conn(), "root-b");
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(none->generation_count, 0);
  EXPECT_EQ(none->max_generation, 0);

  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  auto base = core::read_local_object_base_row(conn(), "root-a", id);
  ASSERT_TRUE(base) << base.error().describe();
  EXPECT_EQ(base->kind, "file");
  EXPECT_EQ(base->platform_identity_generation, 2);
  EXPECT_EQ(base->linked_item_id, "item-1");
  EXPECT_EQ(base->linked_scope_id, "scope-1");
  EXPECT_EQ(base->base_remote_revision, 8);
  EXPECT_EQ(base->base_content_version, 3);
  EXPECT_EQ(base->base_fingerprint, content_md5);

  auto item = core::read_tree_parent_triple(conn(), "root-a", "item-1", "scope-1");
  ASSERT_TRUE(item) << item.error().describe();
  EXPECT_EQ(item->revision, 8);
  EXPECT_EQ(item->tombstone, 0);
  EXPECT_EQ(item->parent_item_id, "parent-0");
  auto top = core::read_tree_parent_triple(conn(), "root-a", "parent-0", "scope-1");
  ASSERT_TRUE(top) << top.error().describe();
  EXPECT_EQ(top->parent_item_id, std::nullopt);
  EXPECT_TRUE(core::read_tree_parent_triple(conn(), "root-a", "item-1", "scope-2").error().is_no_rows());
}

TEST_F(OperationFactRowsTest, a_file_reads_its_identity_from_its_stable_snapshot_and_a_folder_from_itself) {
  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  exec("UPDATE local_objects SET observed_usn=510 WHERE root_key='root-a';");
  auto file = core::read_object_snapshot_identity_row(conn(), "root-a", id, 6, "file");
  ASSERT_TRUE(file) << file.error().describe();
  EXPECT_EQ(hex_of(file->platform_key), file_key_hex);
  EXPECT_EQ(file->observed_usn, 500) << "the snapshot's, not the object's";
  EXPECT_EQ(file->size, 10);
  EXPECT_TRUE(core::read_object_snapshot_identity_row(conn(), "root-a", id, 7, "file").error().is_no_rows());
  auto folder = core::read_object_snapshot_identity_row(conn(), "root-a", id, 7, "folder");
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(folder->observed_usn, 510);
  EXPECT_EQ(folder->size, 10);
}

TEST_F(OperationFactRowsTest, a_pending_item_reads_without_its_tree_row_only_when_asked_to) {
  exec("UPDATE item_runtime_states SET pending_revision=9,pending_remote_action='content',"
       "pending_content_version=4,pending_content_fingerprint='fp-9';");
  auto pending = core::load_pending_item_apply_state(conn(), as_root("root-a"), "item-1", 9, false);
  ASSERT_TRUE(pending) << pending.error().describe();
  EXPECT_EQ(pending->content_presence, "resident");
  EXPECT_EQ(pending->local_mutation_state, "clean");
  EXPECT_EQ(pending->conflict_state, "none");
  EXPECT_EQ(hex_of(pending->link_token), token_hex);
  EXPECT_EQ(pending->link_identity_generation, 2);
  EXPECT_EQ(pending->platform_identity_generation, 2);
  EXPECT_EQ(pending->pending_content_version, 4);
  EXPECT_EQ(pending->pending_content_fingerprint, "fp-9");
  EXPECT_EQ(pending->tree_size, 10);
  EXPECT_EQ(pending->tree_content_hash, content_md5);
  EXPECT_TRUE(core::load_pending_item_apply_state(conn(), as_root("root-a"), "item-1", 8, false).error().is_no_rows());

  exec("PRAGMA foreign_keys=OFF; DELETE FROM sync_tree_items WHERE item_id='item-1'; PRAGMA foreign_keys=ON;");
  EXPECT_TRUE(core::load_pending_item_apply_state(conn(), as_root("root-a"), "item-1", 9, false).error().is_no_rows());
  auto gone = core::load_pending_item_apply_state(conn(), as_root("root-a"), "item-1", 9, true);
  ASSERT_TRUE(gone) << gone.error().describe();
  EXPECT_EQ(gone->tree_size, std::nullopt);
  EXPECT_EQ(gone->tree_content_hash, std::nullopt);
}

TEST_F(OperationFactRowsTest, a_present_placeholder_is_found_by_its_link_under_the_roots_tag) {
  const std::vector<std::uint8_t> tag(16, 0x77), token(32, 0x11);
  auto found = core::find_present_placeholder_by_link(conn(), as_root("root-a"), tag, token, 2);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(found->item_id, "item-1");
  EXPECT_EQ(found->applied_revision, 8);
  EXPECT_EQ(found->content_presence + "|" + found->local_mutation_state + "|" + found->conflict_state,
            "resident|clean|none");
  EXPECT_EQ(found->link_identity_generation, 2);
  EXPECT_EQ(found->platform_identity_generation, 2);

  const std::vector<std::uint8_t> other_tag(16, 0x78), other_token(32, 0x12);
  EXPECT_TRUE(core::find_present_placeholder_by_link(conn(), as_root("root-a"), other_tag, token, 2)
                  .error().is_no_rows());
  EXPECT_TRUE(core::find_present_placeholder_by_link(conn(), as_root("root-a"), tag, other_token, 2)
                  .error().is_no_rows());
  EXPECT_TRUE(core::find_present_placeholder_by_link(conn(), as_root("root-a"), tag, token, 3).error().is_no_rows());
  exec(loose("UPDATE item_runtime_states SET placeholder_presence='missing' WHERE item_id='item-1';"));
  EXPECT_TRUE(core::find_present_placeholder_by_link(conn(), as_root("root-a"), tag, token, 2).error().is_no_rows());
}

TEST_F(OperationFactRowsTest, live_tree_items_read_with_their_parent_and_placement_facts) {
  exec("INSERT INTO sync_tree_items VALUES ('root-a','item-2','parent-0','scope-1','folder','F',3,0,0,1,NULL,NULL),"
       "('root-a','item-3','parent-0','scope-1','file','gone.txt',4,0,1,1,NULL,NULL);");
  auto item = core::read_scoped_live_tree_item_row(conn(), "root-a", "item-1");
  ASSERT_TRUE(item) << item.error().describe();
  EXPECT_EQ(item->scope_id, "scope-1");
  EXPECT_EQ(item->parent_item_id, "parent-0");
  EXPECT_EQ(item->name, "a.txt");
  EXPECT_EQ(item->revision, 8);
  EXPECT_EQ(item->size, 10);
  auto folder = core::read_scoped_live_tree_item_row(conn(), "root-a", "item-2");
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(folder->size, std::nullopt);
  EXPECT_EQ(folder->content_hash, std::nullopt);
  EXPECT_TRUE(core::read_scoped_live_tree_item_row(conn(), "root-a", "item-3").error().is_no_rows()) << "a tombstone";
  expect_column_failure(core::read_scoped_live_tree_item_row(conn(), "root-a", "parent-0"), 1,
                        DatabaseErrorKind::invalid_column_type);

  auto facts = core::read_tree_item_placement_facts_row(conn(), {"root-a", "item-1", "scope-1", "parent-0", 1});
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(facts->name, "a.txt");
  EXPECT_EQ(facts->kind, "file");
  EXPECT_EQ(facts->size, 10);
  EXPECT_EQ(facts->virtual_path, "/");
  EXPECT_EQ(facts->parent_is_scope_root, 0);
  EXPECT_EQ(facts->root_tag.size(), 16u);
  EXPECT_EQ(facts->parent_platform_local_identity, std::nullopt) << "the parent has no link";
  EXPECT_EQ(facts->parent_link_state, std::nullopt);
  EXPECT_EQ(facts->parent_link_token, std::nullopt);
  EXPECT_EQ(facts->parent_identity_generation, std::nullopt);
  EXPECT_EQ(hex_of(facts->link_token), token_hex);
  EXPECT_EQ(facts->link_identity_generation, 2);
  EXPECT_EQ(facts->link_state, "present");
  EXPECT_EQ(facts->revision, 8);
  EXPECT_TRUE(core::read_tree_item_placement_facts_row(conn(), {"root-a", "item-1", "scope-1", "parent-0", 2})
                  .error()
                  .is_no_rows())
      << "no such authority generation";
}

TEST_F(OperationFactRowsTest, a_replaced_object_names_its_successor_through_its_lane) {
  exec("PRAGMA foreign_keys=OFF; INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(object_id_hex) + "," +
       x(hex(32, 0x0b)) + ",NULL); PRAGMA foreign_keys=ON;");
  core::LocalObjectId::Bytes old_id{};
  old_id.fill(0x0a);
  auto lane = core::read_replacement_lane_successor_row(conn(), "root-a", old_id);
  ASSERT_TRUE(lane) << lane.error().describe();
  EXPECT_EQ(hex_of(lane->new_local_object_id), hex(32, 0x0b));
  EXPECT_EQ(lane->terminal_scan_id, std::nullopt);
  core::LocalObjectId::Bytes other{};
  other.fill(0x0b);
  EXPECT_TRUE(core::read_replacement_lane_successor_row(conn(), "root-a", other).error().is_no_rows());
}

// The scene's object 0x0a: a clean file at sequence 6 under the root anchor,
// made dirty here; its journal entry ev-6 observed the same facts.
TEST_F(OperationFactRowsTest, an_observation_matches_only_the_dirty_file_at_its_latest_entry) {
  exec("UPDATE local_objects SET dirty_state='dirty';");
  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  const auto parent_key = key_of(core::PlatformKeyKind::folder, 0x5a);
  const std::array<std::uint8_t, 8> journal_id{1, 2, 3, 4, 5, 6, 7, 9};
  core::ObservedFileFacts facts{file_key.bytes(), 100, 3, 10, journal_id, 500, parent_key.bytes(), 0, "root_anchor"};
  auto pair = core::read_observation_match_pair(conn(), "root-a", facts);
  ASSERT_TRUE(pair) << pair.error().describe();
  EXPECT_EQ(pair->platform_identity_generation, 2);
  EXPECT_EQ(pair->local_change_sequence, 6);

  struct Case {
    const char* name;
    core::ObservedFileFacts facts;
  };
  auto other_size = facts;
  other_size.size = 11;
  auto no_journal = facts;
  no_journal.journal_id.reset();
  no_journal.observed_usn.reset();
  auto other_parent = facts;
  other_parent.stable_parent_kind = "platform_directory";
  for (const Case& c : {Case{"another size", other_size}, Case{"without journal facts", no_journal},
                        Case{"another stable parent", other_parent}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(core::read_observation_match_pair(conn(), "root-a", c.facts).error().is_no_rows());
  }
  // A later entry of the object: the observation is no longer its latest.
  exec("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
       "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
       "after_placement,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-7'," +
       x(object_id_hex) + ",7,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,12,4,'" +
       object_placement(false) + "','pending',0,7,zeroblob(32));");
  EXPECT_TRUE(core::read_observation_match_pair(conn(), "root-a", facts).error().is_no_rows());
}

// The file renamed to b.txt by the platform: its pending callback event at
// sequence 7 carries the object's identity, and the accepted proposal p-1
// waits for an operation.
TEST_F(OperationFactRowsTest, a_relocation_proposal_is_read_only_while_its_callback_event_carries_it) {
  const std::string destination = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);
  const auto event = [&](const std::string& status) {
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,status,observed_unix_ms,"
           "durable_order,replay_facts_digest) VALUES ('root-a','ev-7'," + x(object_id_hex) + ",7,'cfapi','renamed'," +
           x(file_key_hex) + ",2,100,X'0102030405060709',500,10,3,'" + object_placement(false) + "','" + destination +
           "'," + status + ",0,7,zeroblob(32));"
           "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
           "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
           "created_unix_ms,deadline_unix_ms) VALUES ('root-a','p-1',zeroblob(32),'ev-7'," + x(object_id_hex) +
           ",7,'rename','" + object_placement(false) + "','" + destination + "','accepted','pending',0,1000);";
  };
  exec(event("'pending'"));
  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  core::RelocationProposalQuery q{id, 7, file_key.bytes(), destination, std::nullopt, 2};
  auto row = core::read_relocation_proposal_row(conn(), "root-a", q);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->proposal_id, "p-1");
  EXPECT_EQ(row->destination_placement, destination);
  EXPECT_EQ(row->proposal_kind, "rename");
  const std::string source = object_placement(false);
  auto at_source = q;
  at_source.placement = source;
  EXPECT_TRUE(core::read_relocation_proposal_row(conn(), "root-a", at_source));
  auto active = q;
  active.authority_generation = 1;
  EXPECT_TRUE(core::read_relocation_proposal_row(conn(), "root-a", active)) << "the active generation";

  struct Case {
    const char* name;
    core::RelocationProposalQuery query;
  };
  auto stale_generation = q;
  stale_generation.authority_generation = 2;
  const std::string other_place = placement_json("c.txt", "c.txt", "root_anchor", root_dir_hex);
  auto elsewhere = q;
  elsewhere.placement = other_place;
  auto other_identity = q;
  other_identity.platform_identity_generation = 3;
  auto other_sequence = q;
  other_sequence.sequence = 6;
  for (const Case& c : {Case{"another authority generation", stale_generation}, Case{"another placement", elsewhere},
                        Case{"another identity generation", other_identity}, Case{"another sequence", other_sequence}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(core::read_relocation_proposal_row(conn(), "root-a", c.query).error().is_no_rows());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
