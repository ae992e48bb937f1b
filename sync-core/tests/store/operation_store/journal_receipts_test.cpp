#include "store/operation_store/journal_receipts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/operation_store/journal_verification_receipts.h"
#include "store/observations/namespace_echo_chain.h"
#include "store/operation_store/journal_upload_failure.h"
#include "store/operation_store/running_upload_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The running attempt 1 of the handed-off rename "ns-mut-1", leased as 5,
// for the echo of "ns-plan-1" at sequence 2.
core::NamespaceMutationRequest request() { return acknowledged_rename_request(); }

const core::OutcomeCommitResult parked{true, 1, core::OutcomeEffect::attempt_blocked};

class NamespaceAcknowledgement : public NamespaceEchoChainTest {
 protected:
  // The rename claimed as a claim leaves it, its object dirty at the echo's
  // sequence.
  void running_rename() {
    seed();
    run(Chain(false, true).sql());
    run("UPDATE operation_attempts SET state='runnable' WHERE operation_id='ns-mut-1' AND attempt_number=0;"
        "UPDATE local_objects SET dirty_state='dirty', local_change_sequence=2");
  }

  std::expected<core::OutcomeCommitResult, core::StoreError> acknowledge(
      const core::NamespaceMutationRequest& r = request()) {
    return core::record_namespace_mutation_acknowledgement(store(), as_root("root-a"), r);
  }

  // receipt | echo response | object | attempt 1
  std::string rows() {
    return text("SELECT COALESCE((SELECT state||'/'||request_fingerprint FROM mutation_receipts),'-')||'|'||"
                "(SELECT response_state FROM mutation_echo_expectations WHERE operation_id='ns-plan-1')||'|'||"
                "(SELECT dirty_state FROM local_objects)||'|'||(SELECT state||'/'||COALESCE(failure_category,'-')"
                " FROM operation_attempts WHERE operation_id='ns-mut-1' AND attempt_number=1)");
  }
};

const std::string fingerprint_hex(64, '4');

TEST_F(NamespaceAcknowledgement, parks_the_rename_for_its_echo_once) {
  running_rename();
  auto r = acknowledge();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, parked);
  const std::string after = "acknowledged/" + fingerprint_hex + "|responded|awaiting_remote_echo|blocked/reconcile_mutation";
  EXPECT_EQ(rows(), after);
  std::string client;
  for (int i = 0; i < 32; ++i) client += "31";
  EXPECT_EQ(text("SELECT client_mutation_id FROM mutation_receipts"), client);
  // The acknowledged rename is a receipt the journal's proof accepts.
  for (auto* proof : {&core::verify_unexplained_receipts, &core::verify_receipt_rows}) {
    auto verified = proof(conn(), as_root("root-a"));
    EXPECT_TRUE(verified) << verified.error().describe();
  }

  // Reported again: the same receipt is an answer, another one a mismatch.
  auto again = acknowledge();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, core::OutcomeCommitResult::unchanged());
  EXPECT_EQ(rows(), after);
  core::NamespaceMutationRequest another = request();
  another.request_fingerprint.fill(0x45);
  auto other = acknowledge(another);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().journal_category, "receipt_mismatch");
  EXPECT_EQ(rows(), after);
}

TEST_F(NamespaceAcknowledgement, an_object_that_changed_again_stays_dirty) {
  running_rename();
  run("UPDATE local_objects SET local_change_sequence=3");
  auto r = acknowledge();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, parked);
  EXPECT_EQ(rows(), "acknowledged/" + fingerprint_hex + "|responded|dirty|blocked/reconcile_mutation");
}

struct Refusal {
  const char* name;
  const char* setup;
  void (*change)(core::NamespaceMutationRequest&);
  std::string_view refusal;
};

class NamespaceAcknowledgementRefusal : public NamespaceAcknowledgement,
                                        public ::testing::WithParamInterface<Refusal> {};

TEST_P(NamespaceAcknowledgementRefusal, writes_nothing) {
  const Refusal& c = GetParam();
  SCOPED_TRACE(c.name);
  running_rename();
  if (*c.setup) run(c.setup);
  core::NamespaceMutationRequest r = request();
  if (c.change) c.change(r);
  const std::string before = rows();
  auto answer = acknowledge(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().journal_category, c.refusal) << answer.error().describe();
  EXPECT_EQ(rows(), before);
}

const Refusal refusals[] = {
    {"another lease", "", [](core::NamespaceMutationRequest& r) { r.lease_generation = 6; }, "stale_lease"},
    {"an attempt that moved on",
     "UPDATE operation_attempts SET state='waiting_retry',failure_category='retryable',not_before_unix_ms=9"
     " WHERE operation_id='ns-mut-1' AND attempt_number=1",
     nullptr, "stale_lease"},
    {"another client mutation id", "", [](core::NamespaceMutationRequest& r) { r.client_mutation_id.fill(0x32); },
     "receipt_mismatch"},
    {"another sequence", "", [](core::NamespaceMutationRequest& r) { r.sequence = 3; }, "receipt_mismatch"},
    {"an echo already answered",
     "UPDATE mutation_echo_expectations SET response_state='responded' WHERE operation_id='ns-plan-1'", nullptr,
     "invalid_transition"},
    {"no hand-off", "DELETE FROM mutation_echo_handoffs", nullptr, "invalid_transition"},
    {"another receipt recorded",
     "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state)"
     " VALUES ('root-a','ns-mut-1','ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff','4444444444444444444444444444444444444444444444444444444444444444','acknowledged')",
     nullptr, "receipt_mismatch"},
    {"an unknown operation", "", [](core::NamespaceMutationRequest& r) { r.operation_id = "ns-none"; },
     "invalid_operation"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NamespaceAcknowledgementRefusal, ::testing::ValuesIn(refusals));

// The update "upload-1" of item-1 parked for its echo under attempt 1.
class ParkedFileUpdate : public RunningUploadTest {
 protected:
  void parked_update() {
    plan_and_claim(linked_update_upload());
    auto blocked = core::block_upload_for_reconcile(store(), as_root("root-a"), attempt(), 1500);
    ASSERT_TRUE(blocked) << blocked.error().describe();
  }
  std::expected<void, core::StoreError> complete() {
    return core::complete_blocked_upload(store(), as_root("root-a"),
                                         core::UploadMutationOutcome{upload_, "upload-1", 1, 1, 1, {}}, std::nullopt,
                                         false, 2000);
  }
  // attempt 1 | echo | object | receipt count
  std::string rows() {
    return text("SELECT (SELECT state||'/'||COALESCE(failure_category,'-') FROM operation_attempts"
                " WHERE attempt_number=1)||'|'||(SELECT response_state||'/'||echo_state FROM"
                " mutation_echo_expectations)||'|'||(SELECT dirty_state FROM local_objects)||'|'||"
                "(SELECT COUNT(*) FROM mutation_receipts)");
  }
};

// The receipt store settles a small file update's echo that came back before
// the response; with no echo back yet there is nothing to settle and the
// update completes, waiting for its echo.
TEST_F(ParkedFileUpdate, completes_and_waits_for_an_echo_that_has_not_come_back) {
  parked_update();
  ASSERT_EQ(rows(), "blocked/reconcile_mutation|pending/pending|dirty|0");
  auto done = complete();
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(rows(), "succeeded/-|responded/pending|awaiting_remote_echo|0");
  reopen();
}

// The echo came back (revision 8) before the response, and the item has
// moved past it since (revision 9): the receipt store then reconciles the
// receipt and completes the mutation, which needs the upload's bound receipt
// and an attempt still parked. Completed without the response there is no
// receipt, so the completion is refused whole and the upload stays parked.
TEST_F(ParkedFileUpdate, an_update_whose_item_moved_past_its_echo_is_refused_and_stays_parked) {
  parked_update();
  exec("UPDATE mutation_echo_expectations SET echo_state='echoed', authoritative_echo_revision=8;"
       "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';");
  const std::string before = journal() + "|" + rows();
  auto done = complete();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().journal_category, "invalid_stored_data") << done.error().describe();
  EXPECT_EQ(journal() + "|" + rows(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
