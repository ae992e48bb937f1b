#include "store/remote_tree/settled_file_update_echo.h"

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/echo/echo_followup_decision.h"
#include "store/echo/receipt_followups.h"
#include "store/echo/later_update_followup.h"
#include "store/echo/observation_sequence_reservation.h"
#include "store/roots/settled_successor_update.h"
#include "store/echo/replacement_echo_lookups.h"
#include "store/echo/superseded_upload_chain.h"
#include "store/roots/echo_lineage_checks.h"
#include "model/operation/delete_refusal_detail.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/operation_tasks/replacement_bind_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The deduplicated upload "op-4" of the bind fixture; without its bind
// obligation (and lane) it must stand on the settled-upload proof alone,
// which also wants the native acknowledgement of the echo.
class SettledFileUpdateEchoTest : public ReplacementBindStoreTest {
 protected:
  void SetUp() override {
    ReplacementBindStoreTest::SetUp();
    without_obligation();
  }
  // The cases rewrite recorded facts the store itself never changes.
  void without_obligation() {
    exec("DROP TRIGGER mutation_echo_expectations_immutable; DROP TRIGGER stable_content_snapshots_immutable;"
         "DROP TRIGGER local_observation_journal_immutable; DROP TRIGGER native_echo_ack_immutable;"
         "DROP TRIGGER operation_tasks_immutable;"
         "DELETE FROM local_replacement_bind_obligations; DELETE FROM local_replacement_lanes;"
         "INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','acknowledged',3,1,0);");
  }
  std::expected<std::optional<core::EchoReceiptFacts>, core::StoreError> load(core::SettledEchoOptions options = {}) {
    return core::load_settled_file_update_echo(store(), as_root("root-a"), as_operation("op-4"), options);
  }
  static core::EchoReceiptFacts settled() {
    core::EchoReceiptFacts f;
    const auto object = filled<32>(0xb1);
    f.local_object_id.assign(object.begin(), object.end());
    f.expected_item_id = "item-1";
    f.sequence = 1;
    f.authoritative_echo_revision = 4;
    f.content_version = 2;
    return f;
  }
};

TEST_F(SettledFileUpdateEchoTest, a_deduplicated_upload_acknowledged_natively_is_settled) {
  const std::string before = tables();
  auto facts = load();
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_TRUE(*facts);
  EXPECT_EQ(**facts, settled());
  EXPECT_EQ(tables(), before);

  // The echo receipt facts of the other stores now see the same settlement.
  auto receipt = core::load_echo_receipt_facts(store(), as_root("root-a"), as_operation("op-4"), false);
  ASSERT_TRUE(receipt) << receipt.error().describe();
  ASSERT_TRUE(*receipt);
  EXPECT_EQ(**receipt, settled());
}

TEST_F(SettledFileUpdateEchoTest, each_broken_fact_leaves_the_upload_unsettled) {
  struct Case {
    const char* name;
    std::string change;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"acknowledged at the snapshot's USN", "UPDATE native_echo_acknowledgements SET ack_usn=1", true},
      {"acknowledged at the object's USN", "UPDATE native_echo_acknowledgements SET ack_usn=5", true},
      {"acknowledged after the object's USN", "UPDATE native_echo_acknowledgements SET ack_usn=6", false},
      {"acknowledged without an attempt", "UPDATE native_echo_acknowledgements SET attempt_count=0", false},
      {"acknowledgement still pending",
       "UPDATE native_echo_acknowledgements SET ack_state='pending',ack_usn=NULL,attempt_count=0", false},
      {"no acknowledgement", "DELETE FROM native_echo_acknowledgements", false},
      {"receipt not reconciled", "UPDATE mutation_receipts SET state='acknowledged'", false},
      {"receipt of another revision", "UPDATE mutation_receipts SET authoritative_echo_revision=5", false},
      {"echo not answered", "UPDATE mutation_echo_expectations SET response_state='pending'", false},
      {"echo at its expected revision", "UPDATE mutation_echo_expectations SET authoritative_echo_revision=3;"
                                        "UPDATE mutation_receipts SET authoritative_echo_revision=3", false},
      {"snapshot released", "UPDATE stable_content_snapshots SET snapshot_state='released'", false},
      {"snapshot superseded", "UPDATE stable_content_snapshots SET snapshot_state='superseded'", false},
      {"snapshot of other content", "UPDATE stable_content_snapshots SET checksum=" + blob(16, 0x0e), false},
      {"fingerprint in upper case", "UPDATE mutation_echo_expectations SET expected_fingerprint=upper("
                                    "expected_fingerprint)", true},
      {"journal entry still planned", "UPDATE local_observation_journal SET status='planned'", false},
      {"journal entry of another USN", "UPDATE local_observation_journal SET observed_usn=2", false},
      {"object of another identity", "UPDATE local_objects SET journal_id=" + blob(8, 2) +
                                         " WHERE local_object_id=" + blob(32, 0xb1), false},
      {"latest attempt still running", "UPDATE operation_attempts SET state='running',finished_unix_ms=NULL", false},
      {"latest attempt without a lease", "UPDATE operation_attempts SET lease_generation=NULL", false},
      {"a deduplicated upload with a checkpoint",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','op-4','part',0,0,10,10,NULL,NULL,1)", false},
      {"a stored upload with every checkpoint committed",
       "UPDATE operation_attempts SET checkpoint_revision=4; UPDATE mutation_receipts SET semantic_result=NULL;"
       "INSERT INTO transfer_checkpoints VALUES ('root-a','op-4','part',0,0,10,10,NULL,NULL,1)",
       true},
      {"a stored upload with an open checkpoint",
       "UPDATE operation_attempts SET checkpoint_revision=4; UPDATE mutation_receipts SET semantic_result=NULL;"
       "INSERT INTO transfer_checkpoints VALUES ('root-a','op-4','part',0,0,10,10,NULL,NULL,1),"
       "('root-a','op-4','part',1,10,20,10,NULL,NULL,0)",
       false},
      {"an earlier retry that gave up before storage",
       "DELETE FROM operation_attempts; INSERT INTO operation_attempts VALUES "
       "('root-a','op-4',1,'waiting_retry',2,NULL,5,NULL,1,'source_invalidated_before_storage',0),"
       "('root-a','op-4',2,'succeeded',3,NULL,10,20,0,NULL,0)",
       true},
      {"an earlier retry after four tries",
       "DELETE FROM operation_attempts; INSERT INTO operation_attempts VALUES "
       "('root-a','op-4',1,'waiting_retry',2,NULL,5,NULL,4,'source_invalidated_before_storage',0),"
       "('root-a','op-4',2,'succeeded',3,NULL,10,20,0,NULL,0)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    without_obligation();
    exec(c.change);
    auto facts = load();
    ASSERT_TRUE(facts) << facts.error().describe();
    EXPECT_EQ(facts->has_value(), c.settled);
  }
}

TEST_F(SettledFileUpdateEchoTest, a_missing_or_waiting_acknowledgement_needs_the_plan_behind_the_upload) {
  // The fixture's upload was not planned from an update plan, so neither
  // option can stand in for the acknowledgement.
  exec("DELETE FROM native_echo_acknowledgements");
  for (const core::SettledEchoOptions options : {core::SettledEchoOptions{false, true, false},
                                                 core::SettledEchoOptions{false, false, true}}) {
    auto facts = load(options);
    ASSERT_TRUE(facts) << facts.error().describe();
    EXPECT_FALSE(*facts);
  }
  exec("INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','pending',NULL,0,0);");
  auto facts = load(core::SettledEchoOptions{false, false, true});
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_FALSE(*facts);
}

TEST_F(SettledFileUpdateEchoTest, a_bind_obligation_decides_for_its_upload) {
  reset();
  // The carried-out bind of the fixture holds: its echo's facts, without
  // any acknowledgement.
  auto facts = load();
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_TRUE(*facts);
  EXPECT_EQ(**facts, settled());
  // A broken obligation is not rescued by the settled-upload proof.
  exec("INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','acknowledged',3,1,0);");
  rewrite_obligation({{"attempt_count", "0"}});
  facts = load();
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_FALSE(*facts);
}

TEST_F(SettledFileUpdateEchoTest, a_failing_proof_statement_is_a_load_failure) {
  exec("DROP TABLE native_echo_acknowledgements");
  auto facts = load();
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(facts.error().database.kind, core::StoreErrorKind::sqlite);
}


// The follow-up decision over the same settled upload, once the object and
// its item's runtime base hold the uploaded content under the promised
// checksum: the last step finds the snapshot still standing for it.
class EchoFollowupDecisionTest : public SettledFileUpdateEchoTest {
 protected:
  void SetUp() override {
    SettledFileUpdateEchoTest::SetUp();
    holding_the_upload();
  }
  void holding_the_upload() {
    exec("UPDATE local_objects SET base_fingerprint='" + hex(16, 0x0f) + "' WHERE local_object_id=" +
         blob(32, 0xb1) + "; UPDATE item_runtime_states SET base_content_fingerprint='" + hex(16, 0x0f) + "';");
  }
  void fresh() {
    reset();
    without_obligation();
    holding_the_upload();
  }
  std::expected<bool, core::StoreError> pending(const char* operation = "op-4") {
    return core::echo_followup_pending(store(), as_root("root-a"), as_operation(operation));
  }
  static std::string journal_row(const std::string& event, int sequence, const std::string& kind,
                                 const std::string& before, const std::string& planned) {
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
           "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,"
           "replay_facts_digest) VALUES ('root-a','" + event + "'," + blob(32, 0xb1) + "," +
           std::to_string(sequence) + ",'watcher_scan','" + kind + "'," + blob(32, 0xb2) + ",1,0," + blob(8, 1) +
           ",1,0,5," + before + ",'" + bind_placement + "',NULL,NULL," + planned + ",'settled',0," +
           std::to_string(10 + sequence) + ",zeroblob(32));";
  }
  static std::string echo_row(const std::string& operation, std::uint8_t client, int sequence,
                              const std::string& kind_item_revision, const std::string& states) {
    return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,"
           "created_unix_ms) VALUES ('root-a',1," + operation + "," + blob(32, client) + "," + blob(32, 0xb1) +
           "," + std::to_string(sequence) + "," + kind_item_revision + ",'" + hex(16, 0x0f) + "',0,'" +
           bind_placement + "'," + states + ",0);";
  }
  static std::string upload_task(const std::string& operation, const std::string& events, const std::string& key) {
    return "INSERT INTO operation_tasks VALUES ('root-a'," + operation + ",'plan-up',1,'upload_content','transfer',"
           "'p3_user_mutation','" + events + "','[]',NULL,'[]','{}','" + key + "',12);";
  }
  // The held upload "op-4" moved to sequence 3, after the creation of the
  // file at sequence 1 ("op-c", backed by its snapshot) and an update at
  // sequence 2 that never settled ("op-u", or the same id stored so that it
  // does not read as text). Both updates were sent with the creation's
  // content version.
  void created_then_two_updates(bool first_id_readable) {
    auto upload = bind_upload();
    upload.snapshot_provenance.sequence = 3;
    exec("PRAGMA defer_foreign_keys=ON; BEGIN;"
         "UPDATE local_observation_journal SET sequence=3 WHERE event_id='ev-b1';"
         "UPDATE stable_content_snapshots SET sequence=3;"
         "UPDATE mutation_echo_expectations SET sequence=3,request_content_version=2 WHERE operation_id='op-4';"
         "UPDATE local_objects SET local_change_sequence=3 WHERE local_object_id=" + blob(32, 0xb1) + ";"
         "UPDATE operation_tasks SET payload='" + stored_document(core::OperationPayload(upload)) +
         "' WHERE operation_id='op-4'; COMMIT;");
    auto digest = core::upload_dedup_request_digest(store(), as_root("root-a"), as_operation("op-4"), upload);
    ASSERT_TRUE(digest) << digest.error().describe();
    const std::string update_id = first_id_readable ? "'op-u'" : "CAST('op-u' AS BLOB)";
    exec("UPDATE mutation_receipts SET request_fingerprint='" + core::hex_lower(*digest) + "';" +
         journal_row("ev-c", 1, "created", "NULL", "NULL") + journal_row("ev-u", 2, "content_modified", "NULL", "NULL") +
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xb1) + ",1," + blob(32, 0xb2) +
         ",1,0,'md5'," + blob(16, 0x0f) + ",0,5," + blob(8, 1) + ",1,'stable',NULL,NULL,0);" +
         upload_task("'op-c'", "[\"ev-c\"]", "idem-op-c") + upload_task(update_id, "[\"ev-u\"]", "idem-op-u") +
         echo_row("'op-c'", 0xc6, 1, "'file_create','file',NULL,'scope-root',NULL", "'responded','pending','echoed',3,NULL") +
         echo_row(update_id, 0xc7, 2, "'file_update','file','item-1','scope-root',3", "'pending','pending','pending',NULL,2") +
         "INSERT INTO mutation_receipts VALUES ('root-a','op-c','" + hex(32, 0xc6) +
         "','fp','reconciled',NULL,NULL,2,NULL,3);");
  }
  // A later creation echo of the object on the same base that nothing backs,
  // then a rename of the object, planned or not.
  void renamed_after_an_unbacked_creation(bool planned) {
    exec("INSERT INTO operation_tasks VALUES ('root-a','op-5','plan-up',1,'upload_content','transfer',"
         "'p3_user_mutation','[\"ev-c\"]','[]',NULL,'[]','{}','idem-op-5',12);" +
         journal_row("ev-c", 2, "content_modified", "NULL", "NULL") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'op-5'," + blob(32, 0xc5) + "," + blob(32, 0xb1) + ",2,'file_create','file',NULL,"
         "'scope-root',NULL,'" + hex(16, 0x0f) + "',0,'" + bind_placement +
         "','responded','pending','echoed',4,NULL,0);"
         "INSERT INTO mutation_receipts VALUES ('root-a','op-5','" + hex(32, 0xc5) +
         "','fp','reconciled',NULL,NULL,2,NULL,4);" +
         journal_row("ev-r", 3, "renamed", "'" + bind_placement + "'", planned ? "'op-5'" : "NULL") +
         "UPDATE local_objects SET last_event_id='ev-r',local_change_sequence=3 WHERE local_object_id=" +
         blob(32, 0xb1) + ";");
  }
};

TEST_F(EchoFollowupDecisionTest, the_settled_content_still_held_is_a_recorded_followup) {
  const std::string before = tables();
  auto yes = pending();
  ASSERT_TRUE(yes) << yes.error().describe();
  EXPECT_TRUE(*yes);
  EXPECT_EQ(tables(), before);
  // The journal's start-up proof asks it on its bare connection alike.
  yes = core::echo_followup_pending(conn(), as_root("root-a"), as_operation("op-4"));
  ASSERT_TRUE(yes) << yes.error().describe();
  EXPECT_TRUE(*yes);

  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"object base of another content version", "UPDATE local_objects SET base_content_version=3 WHERE "
                                                 "local_object_id=" + blob(32, 0xb1)},
      {"runtime base of another fingerprint", "UPDATE item_runtime_states SET base_content_fingerprint='fp-4'"},
      {"object base below the settled revision", "UPDATE local_objects SET base_remote_revision=3 WHERE "
                                                 "local_object_id=" + blob(32, 0xb1) +
                                                 "; UPDATE item_runtime_states SET base_revision=3"},
      // Without a settled echo the decision ends before the snapshot step.
      {"echo not settled", "DELETE FROM native_echo_acknowledgements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    without_obligation();
    holding_the_upload();
    exec(c.change);
    auto answer = pending();
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
  }
}

TEST_F(EchoFollowupDecisionTest, an_operation_without_an_echo_has_no_followup) {
  for (auto decide : {&core::echo_followup_pending, &core::file_create_followup_pending}) {
    auto answer = decide(store(), as_root("root-a"), as_operation("op-none"));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
  }
}

TEST_F(EchoFollowupDecisionTest, an_unexplained_unplanned_rename_ends_the_decision) {
  // A planned rename is no obstacle: the settled content still decides.
  renamed_after_an_unbacked_creation(true);
  auto answer = pending();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(*answer);
  // Unplanned, it must follow proven content; the newest content echo on
  // the object's base is the creation nothing backs, so the answer is no
  // although the later steps would have found the settled content.
  reset();
  without_obligation();
  holding_the_upload();
  renamed_after_an_unbacked_creation(false);
  answer = pending();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
}

TEST_F(EchoFollowupDecisionTest, a_created_file_asks_its_later_updates_in_sequence_order) {
  created_then_two_updates(true);
  const auto created = [&] {
    return core::file_create_followup_pending(store(), as_root("root-a"), as_operation("op-c"));
  };
  // The update at sequence 2 explains nothing; the one at 3 does.
  auto first = pending("op-u");
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_FALSE(*first);
  auto answer = created();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(*answer);
  // Without the snapshot that backs it, the creation stops at its gate.
  exec("UPDATE stable_content_snapshots SET snapshot_state='released' WHERE sequence=1");
  answer = created();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
  exec("UPDATE stable_content_snapshots SET snapshot_state='stable' WHERE sequence=1");
  // An update sent with another content version is not asked.
  exec("UPDATE mutation_echo_expectations SET request_content_version=3 WHERE operation_id='op-4'");
  answer = created();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
  // A failure on the first update is the answer, though the second would
  // have explained the creation.
  reset();
  without_obligation();
  holding_the_upload();
  created_then_two_updates(false);
  answer = created();
  EXPECT_FALSE(answer);
}

TEST_F(EchoFollowupDecisionTest, a_failing_check_ends_the_decision_with_its_failure) {
  exec("DROP TABLE native_echo_acknowledgements");
  auto answer = pending();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
}

// A later save of the held file: "op-l" at `sequence`, planned from the
// answer op-4 got (revision 4, content version 2) into its own update plan,
// and itself deduplicated, answered at revision 5 and acknowledged.
class LaterUpdateFollowupTest : public EchoFollowupDecisionTest {
 protected:
  std::string later_save(int sequence, std::uint8_t client = 0xc8, const std::string& operation = "op-l",
                         int usn = 2) {
    core::EncodedPayload plan;
    plan.draft_intent = core::LocalMutationKind::update_content;
    plan.object_kind = core::ItemKind::file;
    plan.lane = core::LinkedLane{"item-1"};
    plan.local_object_id = core::LocalObjectId(filled<32>(0xb1));
    plan.first_sequence = static_cast<std::uint64_t>(sequence);
    plan.terminal_sequence = static_cast<std::uint64_t>(sequence);
    plan.identity_generation = 1;
    plan.source_authority_generation = 1;
    plan.base = core::LocalMutationBaseV1{4, 2, hex(16, 0x0f)};
    const std::string event = "ev-" + operation;
    const std::vector<std::string> events = {event};
    const std::vector<std::string> none;
    plan.source_facts_digest = core::local_mutation_plan_sources_digest(events, plan.source_authority_generation);
    plan.dependency_digest = core::local_mutation_plan_dependencies_digest(none);
    const std::string plan_id = core::local_mutation_plan_idempotency_key("root-a", plan, events, none);
    auto upload = bind_upload();
    upload.snapshot_provenance.sequence = static_cast<std::uint64_t>(sequence);
    upload.expected_revision = 4;
    upload.client_mutation_id = filled<32>(client);
    const std::string seq = std::to_string(sequence);
    exec("INSERT INTO operation_tasks VALUES ('root-a','" + plan_id + "','plan-up',1,'reconcile_local_observation',"
         "'metadata','p4_background','[\"" + event + "\"]','[]',NULL,'[]','" +
         core::json::write(core::StoredOperationPayloadDocument{core::OperationPayload(plan), {},
                                                               core::OperationDurability::durable}) +
         "','" + plan_id + "',20),('root-a','" + operation + "','plan-up',1,'upload_content','transfer',"
         "'p3_user_mutation','[\"" + event + "\"]','[\"item-1\"]',4,'[]','" +
         stored_document(core::OperationPayload(upload)) + "','idem-" + operation + "',21);"
         "INSERT INTO operation_dependencies VALUES ('root-a','" + operation + "','" + plan_id + "');"
         "INSERT INTO operation_attempts VALUES ('root-a','" + plan_id + "',0,'succeeded',NULL,NULL,10,20,0,NULL,0),"
         "('root-a','" + operation + "',1,'succeeded',3,NULL,10,20,0,NULL,0);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','" + event + "'," + blob(32, 0xb1) + "," + seq + ",'watcher_scan','content_modified'," +
         blob(32, 0xb2) + ",1,0," + blob(8, 1) + "," + std::to_string(usn) + ",0,5,NULL,'" + bind_placement +
         "',NULL,NULL,'" + plan_id +
         "','settled',0," + std::to_string(30 + sequence) + ",zeroblob(32));"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xb1) + "," + seq + "," +
         blob(32, 0xb2) + ",1,0,'md5'," + blob(16, 0x0f) + ",0,5," + blob(8, 1) + "," + std::to_string(usn) +
         ",'stable',NULL,NULL,0);" +
         echo_row("'" + operation + "'", client, sequence, "'file_update','file','item-1','scope-root',4",
                  "'responded','pending','echoed',5,2") +
         "INSERT INTO native_echo_acknowledgements VALUES ('root-a','" + operation + "','acknowledged'," +
         std::to_string(usn + 1) + ",1,0);"
         "UPDATE local_objects SET local_change_sequence=" + seq + " WHERE local_object_id=" + blob(32, 0xb1) +
         ";");
    auto digest = core::upload_dedup_request_digest(store(), as_root("root-a"), as_operation(operation), upload);
    EXPECT_TRUE(digest) << digest.error().describe();
    if (digest) {
      exec("INSERT INTO mutation_receipts VALUES ('root-a','" + operation + "','" + hex(32, client) + "','" +
           core::hex_lower(*digest) + "','reconciled',NULL,NULL,3,'deduplicated',5);");
    }
    return plan_id;
  }
  std::expected<bool, core::StoreError> continued(bool allow_missing_object = false) {
    return core::later_update_echo_followup(store(), as_root("root-a"), as_operation("op-4"), allow_missing_object);
  }
};

TEST_F(LaterUpdateFollowupTest, a_settled_later_save_on_the_answer_continues_the_echo) {
  later_save(2);
  auto later = core::load_settled_file_update_echo(store(), as_root("root-a"), as_operation("op-l"), {});
  ASSERT_TRUE(later) << later.error().describe();
  ASSERT_TRUE(*later);
  const std::string before = tables();
  auto answer = continued();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(*answer);
  EXPECT_EQ(tables(), before);
}

TEST_F(LaterUpdateFollowupTest, the_later_save_must_be_within_sixteen_sequences_and_continue_alone) {
  struct Case {
    const char* name;
    std::function<void()> rows;
    bool continued;
  };
  const std::vector<Case> cases = {
      {"sixteen sequences on", [&] { later_save(17); }, true},
      {"seventeen sequences on", [&] { later_save(18); }, false},
      {"two saves continue it", [&] { later_save(2); later_save(3, 0xc9, "op-m"); }, false},
      {"a save on another revision",
       [&] {
         later_save(2);
         exec("UPDATE mutation_echo_expectations SET expected_revision=3 WHERE operation_id='op-l'");
       },
       false},
      {"a save sent with another content version",
       [&] {
         later_save(2);
         exec("UPDATE mutation_echo_expectations SET request_content_version=3 WHERE operation_id='op-l'");
       },
       false},
      // Without a proven deletion a missing file carries no walk.
      {"the file went missing",
       [&] {
         later_save(2);
         exec("UPDATE local_objects SET lifecycle='missing' WHERE local_object_id=" + blob(32, 0xb1));
       },
       false},
      {"its plan did not run", [&] {
         const std::string plan = later_save(2);
         exec("UPDATE operation_attempts SET state='failed' WHERE operation_id='" + plan + "'");
       },
       false},
      // Still waiting for its acknowledgement, the save carries the walk on
      // to nothing further.
      {"a save not acknowledged",
       [&] {
         later_save(2);
         exec("DELETE FROM native_echo_acknowledgements WHERE operation_id='op-l'");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.rows();
    auto answer = continued();
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.continued);
  }
}

TEST_F(LaterUpdateFollowupTest, a_failing_walk_statement_is_a_migration_failure) {
  // The plan document the walk reads is no longer JSON.
  const std::string plan = later_save(2);
  exec("UPDATE operation_tasks SET payload='{' WHERE operation_id='" + plan + "'");
  auto answer = continued();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.operation, core::StoreOperation::migration);
  EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
}

// The journal of the bind fixture's file 0xb1 holds its settled content
// edit at sequence 1; a delete recorded above an earlier floor finds that
// entry in its way.
class ObservationSequenceReservationTest : public EchoFollowupDecisionTest {
 protected:
  std::expected<std::int64_t, core::StoreError> reserve(std::uint8_t object, std::int64_t floor) {
    core::clear_delete_refusal_detail();
    return core::reserve_observation_sequence(store(), as_root("root-a"), core::LocalObjectId(filled<32>(object)),
                                              floor);
  }
  void edits_up_to(int last) {
    for (int sequence = 2; sequence <= last; ++sequence) {
      exec(journal_row("ev-" + std::to_string(sequence), sequence, "content_modified", "NULL", "NULL"));
    }
  }
};

TEST_F(ObservationSequenceReservationTest, a_floor_past_the_journal_gets_the_next_sequence) {
  auto next = reserve(0xb1, 1);
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_EQ(*next, 2);
  // An object without entries takes the floor's successor.
  next = reserve(0xa1, 7);
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_EQ(*next, 8);
  EXPECT_FALSE(core::last_delete_refusal_detail());
}

TEST_F(ObservationSequenceReservationTest, a_gap_is_refused_with_its_description) {
  struct Case {
    const char* name;
    int last_edit;
    std::int64_t floor;
    const char* bucket;
  };
  const std::vector<Case> cases = {
      {"one entry without a proposal", 1, 0, "one"},
      {"three entries", 6, 3, "two_to_four"},
      {"six entries", 6, 0, "five_or_more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    edits_up_to(c.last_edit);
    const std::string before = tables();
    auto refused = reserve(0xb1, c.floor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().database.operation, core::StoreOperation::write);
    EXPECT_EQ(refused.error().database.kind, core::StoreErrorKind::invalid_stored_data);
    EXPECT_EQ(tables(), before);
    auto detail = core::take_delete_refusal_detail();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->rejection_reason, "delete_reservation_gap");
    EXPECT_EQ(detail->delete_owner_kind, "not_applicable");
    EXPECT_EQ(detail->delete_gap_bucket, c.bucket);
    EXPECT_EQ(detail->delete_reservation_state, "nondelete");
    EXPECT_EQ(detail->reserved_flags, (std::array<bool, 4>{false, false, false, true}));
    EXPECT_EQ(detail->delete_sequence_relation, "reserved_ahead");
    EXPECT_EQ(detail->callback_item_kind, "file");
    EXPECT_EQ(detail->owner_relation, core::unknown_owner_relation);
    EXPECT_FALSE(core::last_delete_refusal_detail());
  }
}

// The save "op-l" superseded by the next one, "op-m", which settled on the
// same plan base from a later snapshot of the same file.
TEST_F(LaterUpdateFollowupTest, a_later_save_settled_on_the_same_base_is_the_settled_successor) {
  const auto successor = [&] {
    return core::find_later_update_echo(store(), as_root("root-a"), as_operation("op-l"));
  };
  struct Case {
    const char* name;
    std::string change;
    std::optional<std::string> successor;
  };
  const std::vector<Case> cases = {
      {"settled and acknowledged", "", "op-m"},
      {"acknowledged before its snapshot", "UPDATE native_echo_acknowledgements SET ack_usn=2 "
                                           "WHERE operation_id='op-m'", std::nullopt},
      {"not answered", "UPDATE mutation_echo_expectations SET response_state='pending' WHERE operation_id='op-m'",
       std::nullopt},
      {"receipt not reconciled", "UPDATE mutation_receipts SET state='acknowledged' WHERE operation_id='op-m'",
       std::nullopt},
      {"snapshot not later", "UPDATE stable_content_snapshots SET observed_usn=2 WHERE sequence=3;"
                             "UPDATE local_observation_journal SET observed_usn=2 WHERE sequence=3", std::nullopt},
      {"still running", "UPDATE operation_attempts SET state='running',finished_unix_ms=NULL "
                        "WHERE operation_id='op-m'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    later_save(2);
    later_save(3, 0xc9, "op-m", 3);
    if (!c.change.empty()) exec(c.change);
    auto found = successor();
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(*found, c.successor);
  }
}

// "op-l" was cancelled by the next save before it stored anything (its
// snapshot superseded, its echo untouched); a later save "op-m" settled on
// the same plan base.
class SupersededSaveTest : public LaterUpdateFollowupTest {
 protected:
  void cancelled_by_next_save(int successor_sequence = 3,
                              const std::string& category = "local_mutation_superseded") {
    fresh();
    later_save(2);
    // The saves between were seen but never planned.
    for (int sequence = 3; sequence < successor_sequence; ++sequence) {
      exec(journal_row_of_save(sequence));
    }
    later_save(successor_sequence, 0xc9, "op-m", successor_sequence);
    exec("UPDATE operation_attempts SET state='cancelled',failure_category='" + category +
         "' WHERE operation_id='op-l';"
         "UPDATE mutation_echo_expectations SET response_state='pending',scan_state='pending',echo_state='pending',"
         "authoritative_echo_revision=NULL WHERE operation_id='op-l';"
         "DELETE FROM mutation_receipts WHERE operation_id='op-l';"
         "DELETE FROM native_echo_acknowledgements WHERE operation_id='op-l';"
         "UPDATE stable_content_snapshots SET snapshot_state='superseded' WHERE sequence=2;"
         "UPDATE local_observation_journal SET status='planned' WHERE event_id='ev-op-l';");
    // The cancelled upload's document describes its snapshot exactly.
    auto upload = bind_upload();
    upload.snapshot_provenance.sequence = 2;
    upload.expected_revision = 4;
    upload.client_mutation_id = filled<32>(0xc8);
    upload.modified_100ns = 5;
    upload.observed_usn = 2;
    exec("UPDATE operation_tasks SET payload='" + stored_document(core::OperationPayload(upload)) +
         "' WHERE operation_id='op-l'");
  }
  static std::string journal_row_of_save(int sequence) {
    const std::string seq = std::to_string(sequence);
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
           "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
           " VALUES ('root-a','ev-save-" + seq + "'," + blob(32, 0xb1) + "," + seq + ",'watcher_scan',"
           "'content_modified'," + blob(32, 0xb2) + ",1,0," + blob(8, 1) + "," + seq + ",0,5,NULL,'" +
           bind_placement + "',NULL,NULL,NULL,'coalesced',0," + std::to_string(30 + sequence) + ",zeroblob(32));";
  }
  std::expected<bool, core::StoreError> resolve() {
    const std::string before = tables();
    auto r = core::resolve_superseded_upload_chain(store(), as_root("root-a"), "op-l");
    EXPECT_EQ(tables(), before);
    return r;
  }
};

TEST_F(SupersededSaveTest, a_save_cancelled_by_a_settled_successor_is_resolved_through_it) {
  cancelled_by_next_save();
  auto source = core::upload_source_supersession_state(store(), as_root("root-a"), "op-l");
  ASSERT_TRUE(source) << source.error().describe();
  ASSERT_TRUE(*source);
  auto successor = core::find_later_update_echo(store(), as_root("root-a"), as_operation("op-l"));
  ASSERT_TRUE(successor) << successor.error().describe();
  ASSERT_EQ(*successor, std::optional<std::string>("op-m"));
  auto resolved = resolve();
  ASSERT_TRUE(resolved) << resolved.error().describe();
  EXPECT_TRUE(*resolved);

  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"successor not acknowledged", "DELETE FROM native_echo_acknowledgements WHERE operation_id='op-m'"},
      {"successor still running",
       "UPDATE operation_attempts SET state='running',finished_unix_ms=NULL WHERE operation_id='op-m'"},
      {"cancelled for another reason",
       "UPDATE operation_attempts SET failure_category='user_cancelled' WHERE operation_id='op-l'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancelled_by_next_save();
    exec(c.change);
    auto r = resolve();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

// Cancelled before storage, the save is resolved by a later echoed save of
// the same file reached through plain content saves: 16 sequences on, not
// 17.
TEST_F(SupersededSaveTest, a_later_echoed_save_resolves_it_within_sixteen_sequences) {
  for (const int gap : {1, 16, 17}) {
    SCOPED_TRACE(gap);
    cancelled_by_next_save(2 + gap, "source_superseded_before_storage");
    auto r = resolve();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, gap <= 16);
  }
}

// Behind "op-m" (a save of the new file 0xb1 planned on revision 4) lies the
// settled echo "op-p" of the file 0xa1 it replaced, answered at revision 4.
class ReplacementEchoChainTest : public LaterUpdateFollowupTest {
 protected:
  void replaced_by_later_save() {
    later_save(3, 0xc9, "op-m", 3);
    exec("INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, 0xa1) + "," + blob(32, 0xb1) + ",NULL);" +
         prior_echo("op-p", 0xd1));
  }
  // A settled file update echo of 0xa1 at its change sequence 1.
  std::string prior_echo(const std::string& operation, std::uint8_t client) {
    const std::string event = "ev-" + operation;
    return "INSERT INTO operation_tasks VALUES ('root-a','" + operation + "','plan-up',1,'upload_content','transfer',"
           "'p3_user_mutation','[\"" + event + "\"]','[\"item-1\"]',3,'[]','{}','idem-" + operation + "',30);"
           "INSERT OR IGNORE INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
           "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
           " VALUES ('root-a','" + event + "'," + blob(32, 0xa1) + ",1,'watcher_scan','content_modified'," +
           blob(32, 0xa2) + ",1,0," + blob(8, 1) + ",1,0,5,NULL,'" + bind_placement +
           "',NULL,NULL,NULL,'settled',0,60,zeroblob(32));"
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,"
           "created_unix_ms) VALUES ('root-a',1,'" + operation + "'," + blob(32, client) + "," + blob(32, 0xa1) +
           ",1,'file_update','file','item-1','scope-root',3,'" + hex(16, 0x0f) + "',0,'" + bind_placement +
           "','responded','pending','echoed',4,NULL,0);"
           "INSERT INTO mutation_receipts VALUES ('root-a','" + operation + "','" + hex(32, client) + "','" +
           hex(32, 0x99) + "','reconciled',NULL,NULL,2,'deduplicated',4);";
  }
  std::expected<bool, core::StoreError> reaches(const std::string& target, const std::string& start = "op-m") {
    return core::replacement_echo_chain_reaches(store(), as_root("root-a"), target, start);
  }
};

TEST_F(ReplacementEchoChainTest, the_chain_behind_a_save_leads_back_through_the_replaced_file) {
  replaced_by_later_save();
  const std::string before = tables();
  auto found = reaches("op-p");
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_TRUE(*found);
  EXPECT_EQ(tables(), before);
  // Beyond the prior echo nothing leads on: it has no source plan.
  EXPECT_FALSE(*reaches("op-x"));
  // A start that is the target answers without reading anything.
  exec("PRAGMA foreign_keys=OFF; ALTER TABLE operation_tasks RENAME TO gone;");
  EXPECT_TRUE(*reaches("op-m"));
}

TEST_F(ReplacementEchoChainTest, two_candidate_prior_echoes_lead_nowhere) {
  replaced_by_later_save();
  exec(prior_echo("op-q", 0xd2));
  EXPECT_FALSE(*reaches("op-p"));
}

TEST_F(ReplacementEchoChainTest, a_prior_echo_must_carry_what_the_save_was_planned_on) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"answered at another revision",
       "UPDATE mutation_echo_expectations SET authoritative_echo_revision=5 WHERE operation_id='op-p'"},
      {"receipt of another content version", "UPDATE mutation_receipts SET content_version=3 WHERE operation_id='op-p'"},
      {"receipt not reconciled", "UPDATE mutation_receipts SET state='acknowledged' WHERE operation_id='op-p'"},
      {"not the replaced file's latest change",
       "UPDATE local_objects SET local_change_sequence=2 WHERE local_object_id=" + blob(32, 0xa1)},
      {"no lane", "DELETE FROM local_replacement_lanes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    replaced_by_later_save();
    ASSERT_TRUE(*reaches("op-p"));
    exec(c.change);
    auto r = reaches("op-p");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(ObservationSequenceReservationTest, a_folder_in_the_way_is_described_as_a_directory) {
  const std::string placement = placement_json("d", "d", "root_anchor", root_dir_hex);
  exec("INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xd1) + "," + blob(32, 0xd2) + ",1,0," +
       blob(8, 1) + ",5,'folder','present','clean',NULL,NULL,'" + placement +
       "',0,5,1,NULL,NULL,NULL,NULL,'ev-d',0,40);"
       "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
       "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
       "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
       "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
       " VALUES ('root-a','ev-d'," + blob(32, 0xd1) + ",1,'watcher_scan','created'," + blob(32, 0xd2) + ",1,0," +
       blob(8, 1) + ",5,0,5,NULL,'" + placement + "',NULL,NULL,NULL,'settled',0,40,zeroblob(32));");
  auto refused = reserve(0xd1, 0);
  ASSERT_FALSE(refused);
  auto detail = core::take_delete_refusal_detail();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->callback_item_kind, "directory");
  EXPECT_EQ(detail->delete_gap_bucket, "one");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
