// Closing an operation when its echo arrives: a handed-off rename parked for
// its echo closes once its receipt is reconciled, a running one under its
// lease, and anything the echo cannot close stays as it was.

#include "operation_store/journal_echo_settlement.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "operation_store/held_back_rename_fixture.h"
#include "operation_store/journal_followup_upload_proof.h"
#include "operation_store/journal_fixture.h"
#include "operation_store/journal_receipts.h"
#include "operation_store/running_upload_fixture.h"
#include "support/checked_keys.h"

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

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
