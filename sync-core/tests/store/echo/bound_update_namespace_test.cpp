#include "store/echo/settled_update_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/local_mutation_plan.h"
#include "store/operation_tasks/replacement_bind_fixture.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The carried-out bind of the replacement bind fixture (upload "op-4" echoed
// at revision 4 on object 0xb1, key 0xb2, the bind completed at USN 5),
// followed by the system's own renames of that file: each rename k is the
// plan "ns-k" of journal event "ev-k", handed off to "mut-k", echoed at one
// revision more and acknowledged natively. The file then rests clean where
// the last rename put it.
std::string named(const std::string& name) { return placement_json(name, name, "root_anchor", root_dir_hex); }

const std::string origin_fingerprint = hex(16, 0x0f);

// A journal entry of the bound file at `sequence` (its new identity, size 0).
std::string bound_file_event(const std::string& event, int sequence, const std::string& source,
                             const std::string& status, const std::string& from, const std::string& to, int usn,
                             const std::string& planned) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','" + event + "'," + blob(32, 0xb1) + "," + std::to_string(sequence) + ",'" + source +
         "','renamed'," + blob(32, 0xb2) + ",1,0," + blob(8, 1) + "," + std::to_string(usn) + ",0,5,'" + named(from) +
         "','" + named(to) + "',NULL,NULL," + planned + ",'" + status + "',0," + std::to_string(10 + sequence) +
         ",zeroblob(32));";
}

core::EncodedPayload rename_plan(int sequence) {
  core::EncodedPayload plan;
  plan.draft_intent = core::LocalMutationKind::namespace_change;
  plan.object_kind = core::ItemKind::file;
  plan.lane = core::LinkedLane{"item-1"};
  plan.local_object_id = core::LocalObjectId(filled<32>(0xb1));
  plan.first_sequence = static_cast<std::uint64_t>(sequence);
  plan.terminal_sequence = static_cast<std::uint64_t>(sequence);
  plan.identity_generation = 1;
  plan.source_authority_generation = 1;
  // The stored fingerprint's case is not part of the proof.
  plan.base = core::LocalMutationBaseV1{4, 2, "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"};
  return plan;
}

// Rename k of the file from `from` to `to` at `sequence`, off revision
// 3 + k, its event seen at `usn` and acknowledged at `usn` + 1.
std::string rename_rows(int k, int sequence, const std::string& from, const std::string& to, int usn) {
  const std::string n = std::to_string(k);
  const std::string plan = "ns-" + n;
  const std::string mutation = "mut-" + n;
  core::MutationEchoHandoffV1 handoff;
  handoff.source_operation_id = plan;
  return "INSERT INTO operation_tasks VALUES ('root-a','" + plan + "','plan-ns',1,'reconcile_local_observation',"
         "'metadata','p4_background','[\"ev-" + n + "\"]','[\"item-1\"]'," + std::to_string(3 + k) + ",'[]','" +
         stored_document(core::OperationPayload(rename_plan(sequence))) + "','idem-" + plan + "'," +
         std::to_string(20 + 2 * k) + "),('root-a','" + mutation + "','plan-ns',1,'rename_remote_item','mutation',"
         "'p3_user_mutation','[\"ev-" + n + "\"]','[\"item-1\"]'," + std::to_string(3 + k) + ",'[]','" +
         stored_document(core::OperationPayload(handoff)) + "','idem-" + mutation + "'," +
         std::to_string(21 + 2 * k) + ");"
         "INSERT INTO operation_attempts VALUES ('root-a','" + plan + "',0,'succeeded',NULL,NULL,10,20,0,NULL,0),"
         "('root-a','" + mutation + "',1,'succeeded',5,NULL,30,40,0,NULL,0);" +
         bound_file_event("ev-" + n, sequence, "cfapi", "settled", from, to, usn, "'" + plan + "'") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_placement,response_state,scan_state,echo_state,"
         "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" + plan + "'," +
         blob(32, static_cast<std::uint8_t>(0xd0 + k)) + "," + blob(32, 0xb1) + "," + std::to_string(sequence) +
         ",'rename','file','item-1','scope-root'," + std::to_string(3 + k) + ",'" + named(to) +
         "','responded','pending','echoed'," + std::to_string(4 + k) + ",0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'" + plan + "','" + mutation + "',0);"
         "INSERT INTO native_echo_acknowledgements VALUES ('root-a','" + plan + "','acknowledged'," +
         std::to_string(usn + 1) + ",1,0);";
}

// The file at rest after its last rename (event at `sequence`, acknowledged
// at `usn`, the item at `revision`), named `name`.
std::string settled_rows(int sequence, const std::string& name, int usn, int revision) {
  const std::string u = std::to_string(usn);
  const std::string r = std::to_string(revision);
  return "UPDATE local_objects SET dirty_state='clean',local_change_sequence=" + std::to_string(sequence) +
         ",observed_usn=" + u + ",current_placement='" + named(name) + "',base_fingerprint='" + origin_fingerprint +
         "' WHERE local_object_id=" + blob(32, 0xb1) +
         ";UPDATE platform_item_links SET last_validated_usn=" + u +
         ";UPDATE item_runtime_states SET applied_revision=" + r + ",base_content_fingerprint='" +
         origin_fingerprint + "';UPDATE sync_tree_items SET revision=" + r + ",name='" + name + "',content_hash='" +
         origin_fingerprint + "' WHERE item_id='item-1';";
}

// A rename the user started and the system accepted, then called off.
std::string cancelled_rename_rows(const std::string& event, int sequence, const std::string& from,
                                  const std::string& to, int usn) {
  return bound_file_event(event, sequence, "cfapi", "suppressed", from, to, usn, "NULL") +
         "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
         "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
         "completion_state,operation_id,created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-" + event +
         "',zeroblob(32),'" + event + "'," + blob(32, 0xb1) + "," + std::to_string(sequence) + ",'rename','" +
         named(from) + "','" + named(to) + "','accepted','cancelled',NULL,0,1000);";
}

class BoundUpdateNamespaceTest : public ReplacementBindStoreTest {
 protected:
  // One rename a.txt → b.txt at sequence 2 (event USN 6, acknowledged at 7).
  std::string one_rename() { return rename_rows(1, 2, "a.txt", "b.txt", 6) + settled_rows(2, "b.txt", 7, 5); }

  void scene(const std::string& rows, const std::string& changes = "") {
    reset();
    exec(rows + recorded_facts_unlocked + "DROP TRIGGER preoperation_proposals_immutable;" + changes);
  }
  // Each case's changes over one seeded scene, undone before the next.
  template <class Case>
  void each_case(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      exec("SAVEPOINT one_case;" + c.changes);
      EXPECT_FALSE(settled());
      exec("ROLLBACK TO one_case;RELEASE one_case;");
    }
  }
  bool settled(core::BoundUpdateMode mode = core::BoundUpdateMode::present) {
    auto r = core::bound_update_namespace_settled(store(), as_root("root-a"), as_operation("op-4"), mode);
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(false);
  }
};

TEST_F(BoundUpdateNamespaceTest, a_rename_after_the_bind_settles_the_update_and_reads_only) {
  scene(one_rename());
  const std::string before = tables();
  EXPECT_TRUE(settled());
  EXPECT_FALSE(settled(core::BoundUpdateMode::replaced));
  auto chain = core::settled_update_chain_proven(store(), as_root("root-a"), as_operation("op-4"));
  ASSERT_TRUE(chain) << chain.error().describe();
  EXPECT_TRUE(*chain);
  EXPECT_EQ(tables(), before);
}

TEST_F(BoundUpdateNamespaceTest, each_rename_continues_from_the_one_before) {
  const std::string first = rename_rows(1, 2, "a.txt", "b.txt", 6);
  scene(first + rename_rows(2, 3, "b.txt", "c.txt", 8) + settled_rows(3, "c.txt", 9, 6));
  EXPECT_TRUE(settled());
  // The second rename must start where the first one left the file.
  scene(first + rename_rows(2, 3, "a.txt", "c.txt", 8) + settled_rows(3, "c.txt", 9, 6));
  EXPECT_FALSE(settled());
  // ... and off the first one's revision.
  scene(first + rename_rows(2, 3, "b.txt", "c.txt", 8) + settled_rows(3, "c.txt", 9, 6),
        "UPDATE mutation_echo_expectations SET expected_revision=4,authoritative_echo_revision=6 "
        "WHERE operation_id='ns-2';");
  EXPECT_FALSE(settled());
  // Its event seen before the first rename was acknowledged.
  scene(first + rename_rows(2, 3, "b.txt", "c.txt", 8) + settled_rows(3, "c.txt", 9, 6),
        "UPDATE local_observation_journal SET observed_usn=6 WHERE event_id='ev-2';");
  EXPECT_FALSE(settled());
}

TEST_F(BoundUpdateNamespaceTest, a_called_off_rename_is_skipped_but_an_unplanned_one_is_not) {
  const std::string rest = rename_rows(1, 3, "a.txt", "b.txt", 7) + settled_rows(3, "b.txt", 8, 5);
  scene(cancelled_rename_rows("ev-c", 2, "a.txt", "x.txt", 6) + rest);
  EXPECT_TRUE(settled());
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::vector<Case> cases = {
      {"proposal still pending", "UPDATE preoperation_proposals SET completion_state='pending';"},
      {"proposal rejected", "UPDATE preoperation_proposals SET decision_state='rejected';"},
      {"event not suppressed", "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-c';"},
      {"event seen by a scan", "UPDATE local_observation_journal SET source='watcher_scan' WHERE event_id='ev-c';"},
      {"event before the bind", "UPDATE local_observation_journal SET observed_usn=4 WHERE event_id='ev-c';"},
      {"event listed by a task", "UPDATE operation_tasks SET source_event_ids='[\"ev-1\",\"ev-c\"]' "
                                 "WHERE operation_id='mut-1';"},
      {"event of another file", "UPDATE local_observation_journal SET observed_generation=2 "
                                "WHERE event_id='ev-c';"},
      {"proposal elsewhere", "UPDATE preoperation_proposals SET destination_placement='" + named("y.txt") + "';"},
  };
  each_case(cases);
  SCOPED_TRACE("unplanned rename");
  scene(bound_file_event("ev-u", 2, "watcher_scan", "settled", "a.txt", "x.txt", 6, "NULL") + rest);
  EXPECT_FALSE(settled());
}

TEST_F(BoundUpdateNamespaceTest, replaced_mode_asks_only_that_the_file_was_replaced) {
  scene(one_rename(), "UPDATE local_objects SET lifecycle='replaced' WHERE local_object_id=" + blob(32, 0xb1) +
                          ";UPDATE platform_item_links SET link_state='unbound';"
                          "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';");
  EXPECT_TRUE(settled(core::BoundUpdateMode::replaced));
  EXPECT_FALSE(settled());
}

TEST_F(BoundUpdateNamespaceTest, any_broken_fact_answers_no) {
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::string plan = "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.LocalMutationPlanV1.";
  const std::vector<Case> cases = {
      {"bind superseded", "DELETE FROM local_replacement_bind_obligations;" +
                              insert("local_replacement_bind_obligations", bind_obligation,
                                     {{"attempt_count", "1"}, {"state", "'superseded'"}, {"completed_usn", "NULL"}}) +
                              ";"},
      {"rename not acknowledged", "UPDATE native_echo_acknowledgements SET ack_state='pending',ack_usn=NULL;"},
      {"acknowledged without an attempt", "UPDATE native_echo_acknowledgements SET attempt_count=0;"},
      {"acknowledged before the bind", "UPDATE native_echo_acknowledgements SET ack_usn=4;"},
      {"rename not echoed", "UPDATE mutation_echo_expectations SET echo_state='pending' WHERE operation_id='ns-1';"},
      {"rename off an older revision", "UPDATE mutation_echo_expectations SET expected_revision=3 "
                                       "WHERE operation_id='ns-1';"},
      {"rename of a folder", "UPDATE mutation_echo_expectations SET expected_item_kind='folder' "
                             "WHERE operation_id='ns-1';"},
      {"event not settled", "UPDATE local_observation_journal SET status='planned' WHERE event_id='ev-1';"},
      {"event of another file", "UPDATE local_observation_journal SET observed_creation_evidence=9 "
                                "WHERE event_id='ev-1';"},
      {"event after its acknowledgement", "UPDATE local_observation_journal SET observed_usn=8 "
                                          "WHERE event_id='ev-1';"},
      {"event before the bind", "UPDATE local_observation_journal SET observed_usn=4 WHERE event_id='ev-1';"},
      {"event from elsewhere", "UPDATE local_observation_journal SET before_placement='" + named("z.txt") +
                                   "' WHERE event_id='ev-1';"},
      {"plan of two events", "UPDATE operation_tasks SET source_event_ids='[\"ev-1\",\"ev-b1\"]' "
                             "WHERE operation_id='ns-1';"},
      {"plan of a content change", plan + "draft_intent','update_content') WHERE operation_id='ns-1';"},
      {"plan of another item", plan + "lane.stable_item_id','item-2') WHERE operation_id='ns-1';"},
      {"plan of another identity", plan + "identity_generation',2) WHERE operation_id='ns-1';"},
      {"plan of another sequence", plan + "first_sequence',1) WHERE operation_id='ns-1';"},
      {"plan off another revision", plan + "base.revision',3) WHERE operation_id='ns-1';"},
      {"plan's content version as text", plan + "base.content_version','2') WHERE operation_id='ns-1';"},
      {"plan of other content", plan + "base.fingerprint','ff') WHERE operation_id='ns-1';"},
      {"no hand-off", "DELETE FROM mutation_echo_handoffs;"},
      {"plan attempt failed", "UPDATE operation_attempts SET state='failed',failure_category='permanent' "
                              "WHERE operation_id='ns-1';"},
      {"rename tried again", "INSERT INTO operation_attempts VALUES ('root-a','mut-1',2,'running',6,NULL,50,NULL,0,"
                             "NULL,0);"},
      {"rename unfinished", "UPDATE operation_attempts SET finished_unix_ms=NULL WHERE operation_id='mut-1';"},
      {"file dirty", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + blob(32, 0xb1) + ";"},
      {"file seen after the acknowledgement", "UPDATE local_objects SET observed_usn=8 WHERE local_object_id=" +
                                                  blob(32, 0xb1) + ";UPDATE platform_item_links SET "
                                                  "last_validated_usn=8;"},
      {"file changed again", "UPDATE local_objects SET local_change_sequence=3 WHERE local_object_id=" +
                                 blob(32, 0xb1) + ";"},
      {"file elsewhere", "UPDATE local_objects SET current_placement='" + named("a.txt") +
                             "' WHERE local_object_id=" + blob(32, 0xb1) + ";"},
      {"file of other content", "UPDATE local_objects SET base_fingerprint='ff' WHERE local_object_id=" +
                                    blob(32, 0xb1) + ";"},
      {"link behind the file", "UPDATE platform_item_links SET last_validated_usn=6;"},
      {"state not at the rename", "UPDATE item_runtime_states SET applied_revision=4;"},
      {"state with remote work", "UPDATE item_runtime_states SET pending_remote_action='metadata';"},
      {"state of other content", "UPDATE item_runtime_states SET base_content_fingerprint='ff';"},
      {"tree item elsewhere", "UPDATE sync_tree_items SET parent_item_id='folder-9' WHERE item_id='item-1';"},
      {"tree item of other content", "UPDATE sync_tree_items SET content_hash='ff' WHERE item_id='item-1';"},
  };
  scene(one_rename());
  each_case(cases);
}

TEST_F(BoundUpdateNamespaceTest, a_failing_read_is_a_load_failure) {
  // A table only the rename chain's own statement reads: the bind check
  // before it reports its failed reads as data it cannot trust.
  scene(one_rename(), "DROP TABLE native_echo_acknowledgements;");
  auto r = core::bound_update_namespace_settled(store(), as_root("root-a"), as_operation("op-4"),
                                                core::BoundUpdateMode::present);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
