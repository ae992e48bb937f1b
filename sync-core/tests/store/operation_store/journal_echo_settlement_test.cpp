// Closing an operation when its echo arrives: a handed-off rename parked for
// its echo closes once its receipt is reconciled, a running one under its
// lease, and anything the echo cannot close stays as it was.

#include "store/operation_store/journal_echo_settlement.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "model/digest.h"
#include "store/operation_store/held_back_rename_fixture.h"
#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_followup_upload_proof.h"
#include "store/operation_store/journal_receipts.h"
#include "store/operation_store/journal_upload_claims.h"
#include "store/operation_store/namespace_followup_fixture.h"
#include "store/operation_store/running_upload_fixture.h"
#include "store/attempts/bound_content_update.h"
#include "support/checked_keys.h"
#include "support/content_update_plan.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const core::OutcomeCommitResult closed{true, 1, core::OutcomeEffect::attempt_succeeded};

class EchoSettlement : public HeldBackRenameTest {
 protected:
  // The rename acknowledged by the service and parked for its echo.
  void parked() {
    write("'running'", "NULL");
    auto acknowledged =
        core::record_namespace_mutation_acknowledgement(store(), as_root("root-a"), acknowledged_rename_request());
    ASSERT_TRUE(acknowledged) << acknowledged.error().describe();
  }

  // The echo came back at revision 9 and reconciled the receipt.
  void echoed() {
    run("UPDATE mutation_echo_expectations SET echo_state='echoed', authoritative_echo_revision=9 "
        "WHERE operation_id='" + plan_id() + "';"
        "UPDATE mutation_receipts SET state='reconciled', authoritative_echo_revision=9");
  }

  std::expected<core::OutcomeCommitResult, core::StoreError> settle(const std::string& op = "ns-mut-1") {
    return core::settle_echoed_operation(store(), as_root("root-a"), as_operation(op), 4000);
  }

  std::string finished() {
    return text("SELECT COALESCE(CAST(finished_unix_ms AS TEXT),'-') FROM operation_attempts WHERE operation_id='ns-mut-1' "
                "AND attempt_number=1");
  }
};

TEST_F(EchoSettlement, a_parked_rename_closes_once_its_receipt_is_reconciled) {
  parked();
  echoed();
  auto r = settle();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, closed);
  EXPECT_EQ(attempt("ns-mut-1", 1), "succeeded|-|5");
  EXPECT_EQ(finished(), "4000");
  // Asked again, the echo finds nothing more to close.
  auto again = settle();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, core::OutcomeCommitResult::unchanged());
  EXPECT_EQ(finished(), "4000");
}

TEST_F(EchoSettlement, what_the_echo_cannot_close_stays) {
  struct Case {
    const char* name;
    const char* rows;  // over the parked, echoed rename
  };
  const Case cases[] = {
      {"receipt not yet reconciled", "UPDATE mutation_receipts SET state='acknowledged', "
                                     "authoritative_echo_revision=NULL"},
      {"receipt of another revision", "UPDATE mutation_receipts SET authoritative_echo_revision=8"},
      {"receipt of another mutation", "UPDATE mutation_receipts SET client_mutation_id="
                                      "'3232323232323232323232323232323232323232323232323232323232323232'"},
      {"attempt waiting for a retry", "UPDATE operation_attempts SET state='waiting_retry', "
                                      "failure_category='retryable' WHERE operation_id='ns-mut-1' AND "
                                      "attempt_number=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    parked();
    echoed();
    run(c.rows);
    const std::string before = snapshot();
    auto r = settle();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, core::OutcomeCommitResult::unchanged());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(EchoSettlement, a_running_mutation_closes_under_its_lease_only) {
  write("'running'", "NULL");
  auto r = settle();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, closed);
  EXPECT_EQ(attempt("ns-mut-1", 1), "succeeded|-|5");

  fresh_store();
  write("'running'", "NULL");
  run("UPDATE operation_attempts SET lease_generation=NULL WHERE operation_id='ns-mut-1' AND attempt_number=1");
  auto unleased = settle();
  ASSERT_TRUE(unleased) << unleased.error().describe();
  EXPECT_EQ(*unleased, core::OutcomeCommitResult::unchanged());
}

TEST_F(EchoSettlement, operations_the_echo_does_not_close_are_refused) {
  write("'running'", "NULL");
  const core::OperationDefinition other = JournalStoreTest::definition("other-1");
  {
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto inserted = core::insert_operation_task(store(), as_root("root-a"), "plan-x", std::span(&other, 1));
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
  }
  const std::string before = snapshot();
  auto r = settle("other-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition") << r.error().describe();
  auto missing = settle("no-such-op");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().journal_category, "invalid_stored_data") << missing.error().describe();
  EXPECT_EQ(snapshot(), before);
}

// Only a settled content upload that follows a rename or move can be proven;
// anything else is answered "not proven", never an error, and nothing is
// written.
TEST_F(EchoSettlement, only_a_follow_up_upload_has_a_follow_up_proof) {
  parked();
  echoed();
  const std::string before = snapshot();
  for (const std::string& op : {std::string("ns-mut-1"), plan_id(), std::string("no-such-op")}) {
    SCOPED_TRACE(op);
    auto proof = core::build_namespace_followup_upload_proof(store(), as_root("root-a"), as_operation(op), false);
    ASSERT_TRUE(proof) << proof.error().describe();
    EXPECT_FALSE(proof->has_value());
    auto origin = core::namespace_followup_origin_proven(store(), as_root("root-a"), as_operation(op));
    ASSERT_TRUE(origin) << origin.error().describe();
    EXPECT_FALSE(*origin);
  }
  EXPECT_EQ(snapshot(), before);
}

// Uploads close only on their own echo: a new file's creation or an in-place
// update still on its way is left as it stands.
class UploadEchoSettlement : public test::RunningUploadTest {};

TEST_F(UploadEchoSettlement, an_upload_whose_echo_has_not_come_back_is_not_closed) {
  struct Case {
    const char* name;
    core::UploadContentPayloadV1 upload;
    std::string change;
  };
  const Case cases[] = {
      {"a new file, nothing echoed", test::reopenable_new_file_upload(10), ""},
      {"a new file echoed while its attempt still runs", test::reopenable_new_file_upload(10),
       "UPDATE mutation_echo_expectations SET response_state='responded', echo_state='echoed',"
       " authoritative_echo_revision=8"},
      {"an update, nothing echoed", test::linked_update_upload(10), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    plan_and_claim(c.upload);
    if (!c.change.empty()) exec(c.change);
    const std::string before = journal();
    auto r = core::settle_echoed_operation(store(), test::as_root("root-a"), core::OperationId::from("upload-1").value(),
                                          2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_transition") << r.error().describe();
    EXPECT_EQ(journal(), before);
  }
}

// The new file's creation came back as item-new (revision 1) under the link
// the upload planned, and the upload's attempt succeeded under its lease.
TEST_F(UploadEchoSettlement, a_new_files_echo_closes_its_upload_and_settles_its_event_once) {
  plan_and_claim(test::reopenable_new_file_upload(10));
  exec("PRAGMA foreign_keys=OFF;"
       "UPDATE operation_attempts SET state='succeeded', finished_unix_ms=1500 WHERE operation_id='upload-1';"
       "UPDATE mutation_echo_expectations SET response_state='responded', echo_state='echoed',"
       " authoritative_echo_revision=1;"
       "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
       " modified_unix_ms, tombstone, owner_id, size, content_hash) SELECT 'root-a', 'item-new', 'folder-1',"
       " 'scope-1', 'file', 'a.txt', 1, 0, 0, 1, 10, expected_fingerprint FROM mutation_echo_expectations;"
       "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation, link_state)"
       " VALUES ('root-a', 'item-new', 'scope-1', " + test::blob(32, 0x7e) + ", 1, 'planned');"
       "UPDATE local_objects SET dirty_state='awaiting_remote_echo', linked_item_id='item-new',"
       " linked_scope_id='scope-1';"
       "PRAGMA foreign_keys=ON;");
  auto r = core::settle_echoed_operation(store(), test::as_root("root-a"), core::OperationId::from("upload-1").value(),
                                         2000);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, closed);
  EXPECT_EQ(text("SELECT status FROM local_observation_journal"), "settled");
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE attempt_number=1"), "succeeded");

  const std::string before = journal();
  auto again = core::settle_echoed_operation(store(), test::as_root("root-a"),
                                             core::OperationId::from("upload-1").value(), 2000);
  ASSERT_FALSE(again) << "the event is settled already";
  EXPECT_EQ(again.error().journal_category, "invalid_transition");
  EXPECT_EQ(journal(), before);
}

// A content upload that follows a rename, from its echo to its proof: the
// echo settles the save it was made from (with the older saves it covers)
// without a plan, and the settled upload is then proven together with the
// rename it follows.


// An earlier save of the renamed file (sequence 1, USN 470) that the
// follow-up's snapshot covers.
const std::string older_save =
    "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
    "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
    "observed_size,observed_modified_100ns,before_placement,after_placement,status,observed_unix_ms,durable_order,"
    "replay_facts_digest) VALUES ('root-a','ev-old'," + x(object_id_hex) + ",1,'watcher_scan','content_modified'," +
    x(file_key_hex) + ",2,100,X'0102030405060709',470,4,0,NULL," + quoted(after_placement) +
    ",'pending',0,1,zeroblob(32));";

class FollowupSettlement : public NamespaceFollowupUploadTest {
 protected:
  std::expected<core::OutcomeCommitResult, core::StoreError> settle() {
    return core::settle_echoed_operation(store(), as_root("root-a"), as_operation(upload_id), 4000);
  }

  // The rows written, then `setup`, inside a savepoint that `body` runs in
  // and that is rolled back after it.
  template <class Body>
  void case_of(const std::string& setup, Body&& body) {
    run("SAVEPOINT fresh");
    write();
    if (!setup.empty()) run(setup);
    body();
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
};

TEST_F(FollowupSettlement, the_echo_settles_the_save_without_a_plan_and_only_once) {
  write();
  auto r = settle();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, closed);
  EXPECT_EQ(journal_status("ev-up"), "settled|-");
  // The upload's own attempt had succeeded already and stays as it was.
  EXPECT_EQ(text("SELECT state||'|'||finished_unix_ms FROM operation_attempts WHERE operation_id='up-follow'"),
            "succeeded|1500");

  const std::string before = snapshot();
  auto again = settle();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "invalid_transition") << again.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FollowupSettlement, a_save_planned_with_the_rename_settles_under_that_plan_which_gets_its_marker) {
  write();
  run(planned_with_followup_plan());
  auto r = settle();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, closed);
  EXPECT_EQ(journal_status("ev-up"), "settled|q-plan");
  EXPECT_EQ(text("SELECT state||'|'||finished_unix_ms FROM operation_attempts WHERE operation_id='q-plan'"),
            "succeeded|0");

  // Asked again, the save is settled already.
  const std::string before = snapshot();
  auto again = settle();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "invalid_transition") << again.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FollowupSettlement, older_saves_go_with_it_unless_other_work_stands_on_them) {
  struct Case {
    const char* name;
    std::string setup;
    const char* older;  // the older save's state afterwards
  };
  const Case cases[] = {
      {"older save covered", older_save, "settled|-"},
      {"other work made from it",
       older_save + "INSERT INTO operation_tasks VALUES ('root-a','other-1','plan-x',1,'upsert_metadata','metadata',"
                    "'p4_background','[\"ev-old\"]','[]',NULL,'[]','{}','idem-other-1',9);",
       "pending|-"},
      {"saved elsewhere", replaced(older_save, "," + quoted(after_placement) + ",'pending'",
                                   "," + quoted(before_placement) + ",'pending'"),
       "pending|-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    case_of(c.setup, [&] {
      auto r = settle();
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(*r, closed);
      EXPECT_EQ(journal_status("ev-up"), "settled|-");
      EXPECT_EQ(journal_status("ev-old"), c.older);
    });
  }
}

TEST_F(FollowupSettlement, an_echo_that_does_not_match_the_upload_settles_nothing) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"save no longer pending", "UPDATE local_observation_journal SET status='coalesced' WHERE event_id='ev-up'"},
      {"rename not acknowledged on the placeholder",
       "DROP TRIGGER native_echo_ack_immutable;"
       "UPDATE native_echo_acknowledgements SET ack_state='pending', ack_usn=NULL"},
      {"file changed again since", "UPDATE local_objects SET observed_usn=495"},
      {"echo of another size", "DROP TRIGGER mutation_echo_expectations_immutable;"
                               "UPDATE mutation_echo_expectations SET expected_size=7 WHERE "
                               "operation_id='up-follow'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    case_of(c.change, [&] {
      const std::string before = snapshot();
      auto r = settle();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().journal_category, "invalid_transition") << r.error().describe();
      EXPECT_EQ(snapshot(), before);
    });
  }
}

class FollowupProof : public FollowupSettlement {
 protected:
  std::expected<std::optional<core::NamespaceFollowupUploadProof>, core::StoreError> proof() {
    return core::build_namespace_followup_upload_proof(store(), as_root("root-a"), as_operation(upload_id), false);
  }
  std::expected<bool, core::StoreError> origin() {
    return core::namespace_followup_origin_proven(store(), as_root("root-a"), as_operation(upload_id));
  }
};

TEST_F(FollowupProof, a_settled_follow_up_is_proven_with_the_rename_it_follows) {
  write();
  ASSERT_TRUE(settle());
  const std::string before = snapshot();
  auto p = proof();
  ASSERT_TRUE(p) << p.error().describe();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->upload, upload());
  EXPECT_EQ((*p)->source_event_id, "ev-up");
  EXPECT_EQ((*p)->plan_operation_id, std::nullopt);
  EXPECT_EQ((*p)->older_echo_count, 0u);
  EXPECT_EQ(core::hex_lower((*p)->older_echo_digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto o = origin();
  ASSERT_TRUE(o) << o.error().describe();
  EXPECT_TRUE(*o);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FollowupProof, what_breaks_the_chain_breaks_the_proof_or_its_origin) {
  struct Case {
    const char* name;
    std::string change;  // after the settlement
    bool proven;
    bool origin;
  };
  const Case cases[] = {
      {"not yet settled", "", false, false},
      {"rename not acknowledged on the placeholder",
       "DROP TRIGGER native_echo_ack_immutable;"
       "UPDATE native_echo_acknowledgements SET ack_state='pending', ack_usn=NULL", false, false},
      {"another proposal of the file still open",
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
       "created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-next',randomblob(32),'ev-up'," +
           x(object_id_hex) + ",3,'rename'," + quoted(after_placement) + "," + quoted(before_placement) +
           ",'accepted','pending',0,1000)",
       true, false},
      {"the rename's proposal was not completed",
       "DROP TRIGGER preoperation_proposals_immutable;"
       "UPDATE preoperation_proposals SET completion_state='cancelled' WHERE proposal_id='prop-ns'", true, false},
      {"file known only at an older USN", "UPDATE local_objects SET observed_usn=480", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    case_of("", [&] {
      if (std::string(c.name) != "not yet settled") {
        ASSERT_TRUE(settle());
        if (!c.change.empty()) run(c.change);
      }
      auto p = proof();
      ASSERT_TRUE(p) << p.error().describe();
      EXPECT_EQ(p->has_value(), c.proven);
      auto o = origin();
      ASSERT_TRUE(o) << o.error().describe();
      EXPECT_EQ(*o, c.origin);
    });
  }
}

// The echo of an in-place content update closes the update: the save's
// journal entry is settled under the plan that made the upload, once.

class UpdateEchoSettlement : public StoreFileTest {
 protected:
  // The plan's upload committed from the sealed copy and claimed by the
  // pipeline: attempt 1 under its lease.
  void upload_claimed() {
    plan_ = content_update_scenario();
    exec(plan_.sql());
    auto upload = core::commit_bound_linked_content_update(store(), as_root("root-a"), sealed_update_copy(),
                                                           std::nullopt);
    ASSERT_TRUE(upload.has_value()) << core::word(upload.error().kind);
    upload_ = *upload;
    auto claimed = core::claim_pipeline_upload(store(), as_root("root-a"), as_operation(upload_), 1000);
    ASSERT_TRUE(claimed) << claimed.error().describe();
    ASSERT_EQ(claimed->kind, core::UploadClaimOutcome::Kind::claimed);
    ASSERT_EQ(claimed->leased->attempt_number, 1);
  }

  // The upload succeeded, the service answered it and its echo came back at
  // revision 8.
  void echoed() {
    exec("UPDATE operation_attempts SET state='succeeded', finished_unix_ms=1500 WHERE operation_id='" + upload_ +
        "' AND attempt_number=1;"
        "UPDATE mutation_echo_expectations SET response_state='responded', echo_state='echoed', "
        "authoritative_echo_revision=8 WHERE operation_id='" + upload_ + "'");
  }

  std::expected<core::OutcomeCommitResult, core::StoreError> settle() {
    return core::settle_echoed_operation(store(), as_root("root-a"), as_operation(upload_), 2000);
  }

  std::string event() {
    return text("SELECT status||'|'||(planned_operation_id='" + plan_.plan_id +
                "') FROM local_observation_journal WHERE event_id='ev-1'");
  }

  std::string snapshot() { return image(conn()); }

  PlanScenario plan_;
  std::string upload_;
};

TEST_F(UpdateEchoSettlement, the_echo_settles_the_save_under_its_plan_once) {
  upload_claimed();
  echoed();
  auto r = settle();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (core::OutcomeCommitResult{true, 1, core::OutcomeEffect::attempt_succeeded}));
  EXPECT_EQ(event(), "settled|1");
  // The plan keeps the marker attempt it was given when the upload was made.
  EXPECT_EQ(text("SELECT group_concat(attempt_number||':'||state||':'||finished_unix_ms) FROM operation_attempts "
                 "WHERE operation_id='" + plan_.plan_id + "'"),
            "0:succeeded:0");

  const std::string before = snapshot();
  auto again = settle();
  ASSERT_FALSE(again) << "the save is settled already";
  EXPECT_EQ(again.error().journal_category, "invalid_transition") << again.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(UpdateEchoSettlement, an_update_the_echo_cannot_close_stays_as_it_was) {
  struct Case {
    const char* name;
    std::string change;  // after the echo
  };
  const Case cases[] = {
      {"service has not answered", "DROP TRIGGER mutation_echo_expectations_immutable;"
                                    "UPDATE mutation_echo_expectations SET response_state='pending'"},
      {"upload still running", "UPDATE operation_attempts SET state='running', finished_unix_ms=NULL WHERE "
                               "attempt_number=1"},
      {"plan's event taken back", "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    upload_claimed();
    echoed();
    exec(c.change);
    const std::string before = snapshot();
    auto r = settle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_transition") << r.error().describe();
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
