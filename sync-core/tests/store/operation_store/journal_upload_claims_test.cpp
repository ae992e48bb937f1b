#include "store/operation_store/journal_upload_claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/operation_store/journal_transfer_checkpoints.h"
#include "store/operation_store/running_upload_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;
using Kind = UploadClaimOutcome::Kind;

class UploadClaimTest : public test::RunningUploadTest {
 protected:
  // The answer's kind, or the refusal.
  std::string claim(std::int64_t now = 2000) {
    auto r = claim_pipeline_upload(store(), test::as_root("root-a"), test::as_operation("upload-1"), now);
    if (!r) return r.error().journal_category;
    switch (r->kind) {
      case Kind::claimed:
        return "claimed:" + std::to_string(r->leased.value().attempt_number) + "/" +
               std::to_string(r->leased->lease_generation);
      case Kind::already_running:  // with the running attempt's lease, to resume under
        return r->leased ? "already_running:" + std::to_string(r->leased->attempt_number) + "/" +
                               std::to_string(r->leased->lease_generation)
                         : "already_running without its lease";
      case Kind::awaiting_reconciliation: return "awaiting_reconciliation";
      case Kind::use_ordinary_claim: return "use_ordinary_claim";
    }
    return "?";
  }

  StableSnapshotFacts snapshot() const {
    return StableSnapshotFacts{upload_.snapshot_provenance.local_object_id, 1, test::file_platform_key(), 1,
                               upload_.snapshot_size, upload_.snapshot_md5, 1};
  }

  std::string resnapshot(std::int64_t now = 5000, const std::string& id = "upload-1") {
    auto r = claim_resnapshotted_upload(store(), test::as_root("root-a"), test::as_operation(id), snapshot(), now);
    if (!r) return r.error().journal_category;
    if (r->not_before_unix_ms) return "not_due:" + std::to_string(*r->not_before_unix_ms);
    return "claimed:" + std::to_string(r->claimed.value().attempt_number) + "/" +
           std::to_string(r->claimed->lease_generation);
  }

  // Attempt 1 stopped before storage and waits for its retry at `not_before`.
  void waiting_before_storage(std::int64_t not_before) {
    exec("UPDATE operation_attempts SET state='waiting_retry',failure_category='source_invalidated_before_storage',"
         "retry_count=1,not_before_unix_ms=" + std::to_string(not_before) + " WHERE attempt_number=1");
  }
};

TEST_F(UploadClaimTest, a_linked_upload_is_claimed_then_recognised_while_it_runs) {
  plan(test::linked_update_upload());
  EXPECT_EQ(claim(), "claimed:1/1");
  const std::string before = journal();
  EXPECT_EQ(claim(), "already_running:1/1");
  EXPECT_EQ(journal(), before);
  reopen();
  EXPECT_EQ(claim(), "already_running:1/1");
  // A second valid running attempt is not one upload running (a damaged
  // journal: the store's open would refuse it, the claim refuses it too).
  exec("UPDATE operation_attempts SET state='running',lease_generation=1,started_unix_ms=900 WHERE attempt_number=0");
  EXPECT_EQ(claim(), "invalid_transition");
}

TEST_F(UploadClaimTest, a_new_file_is_recognised_but_claimed_through_the_ordinary_claim) {
  plan(test::reopenable_new_file_upload());
  const std::string pending = journal();
  EXPECT_EQ(claim(), "use_ordinary_claim");
  EXPECT_EQ(journal(), pending);
  auto claimed = claim_user_upload(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1000);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ(claim(), "already_running:1/1");
  exec("UPDATE operation_attempts SET state='blocked',failure_category='quota' WHERE attempt_number=1");
  EXPECT_EQ(claim(), "use_ordinary_claim");
}

TEST_F(UploadClaimTest, an_upload_the_service_already_has_awaits_its_echo) {
  plan_and_claim(test::linked_update_upload());
  ASSERT_TRUE(record_upload_segment(store(), test::as_root("root-a"),
                                    UploadSegmentOutcome{attempt(), 0, 0, 10, filled<32>(0xd0), std::nullopt}));
  exec("UPDATE operation_attempts SET state='blocked',failure_category='reconcile_mutation' WHERE attempt_number=1");
  const std::string before = journal();
  EXPECT_EQ(claim(), "awaiting_reconciliation");
  EXPECT_EQ(journal(), before);
  reopen();
  EXPECT_EQ(claim(), "awaiting_reconciliation");
  // Blocked for another reason it is not claimable here.
  exec("UPDATE operation_attempts SET failure_category='quota' WHERE attempt_number=1");
  EXPECT_EQ(claim(), "invalid_transition");
}

TEST_F(UploadClaimTest, refused_claims_leave_the_journal_unchanged) {
  plan(test::linked_update_upload());
  struct Case {
    const char* name;
    std::string change;
    std::string undo;
  };
  const Case cases[] = {
      {"the source changed", "UPDATE local_objects SET current_size=11", "UPDATE local_objects SET current_size=10"},
      {"not yet due", "UPDATE operation_attempts SET state='waiting_retry',not_before_unix_ms=9000",
       "UPDATE operation_attempts SET state='pending',not_before_unix_ms=NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.change);
    const std::string before = journal();
    EXPECT_EQ(claim(), "invalid_transition");
    EXPECT_EQ(journal(), before);
    exec(c.undo);
  }
  auto other = claim_pipeline_upload(store(), test::as_root("root-a"),
                                     test::as_operation("remote-apply:4:tombstone:item-1"), 2000);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().journal_category, "invalid_transition");
  auto missing = claim_pipeline_upload(store(), test::as_root("root-a"), test::as_operation("upload-9"), 2000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().journal_category, "invalid_transition");
}

TEST_F(UploadClaimTest, a_new_snapshot_restarts_an_upload_stopped_before_storage_once_due) {
  plan_and_claim(test::linked_update_upload());
  waiting_before_storage(5001);
  const std::string before = journal();
  EXPECT_EQ(resnapshot(5000), "not_due:5001");
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(resnapshot(5000, "upload-9"), "invalid_transition");
  EXPECT_EQ(resnapshot(-1), "invalid_operation");
  EXPECT_EQ(journal(), before);

  // A restart after a before-storage failure takes a fresh lease.
  EXPECT_EQ(resnapshot(5001), "claimed:2/2");
  EXPECT_EQ(text("SELECT group_concat(attempt_number||':'||state||':'||retry_count, ' ') FROM operation_attempts"),
            "0:runnable:0 1:waiting_retry:1 2:running:1");
  // Running again, it is no longer the snapshot's to restart.
  EXPECT_EQ(resnapshot(5002), "invalid_transition");
  reopen();
}

TEST_F(UploadClaimTest, an_upload_that_stored_anything_or_retried_too_often_is_not_restarted) {
  plan_and_claim(test::linked_update_upload());
  waiting_before_storage(5000);
  struct Case {
    const char* name;
    std::string change;
    std::string undo;
  };
  const Case cases[] = {
      {"a recorded segment",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','upload-1','logical',0,NULL,NULL,10,7,'" +
           std::string(64, 'a') + "',1)",
       "DELETE FROM transfer_checkpoints"},
      {"a receipt",
       "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) VALUES "
       "('root-a','upload-1','" + std::string(64, 'c') + "','fp','acknowledged')",
       "DELETE FROM mutation_receipts"},
      {"a fourth retry", "UPDATE operation_attempts SET retry_count=4 WHERE attempt_number=1",
       "UPDATE operation_attempts SET retry_count=1 WHERE attempt_number=1"},
      {"another failure", "UPDATE operation_attempts SET failure_category='offline' WHERE attempt_number=1",
       "UPDATE operation_attempts SET failure_category='source_invalidated_before_storage' WHERE attempt_number=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.change);
    const std::string before = journal();
    EXPECT_EQ(resnapshot(), "invalid_transition");
    EXPECT_EQ(journal(), before);
    exec(c.undo);
  }
  EXPECT_EQ(resnapshot(), "claimed:2/2");
}

TEST_F(UploadClaimTest, the_running_attempt_context_is_handed_out_only_under_its_lease) {
  plan_and_claim(test::linked_update_upload());
  const InFlightToken token(filled<32>(0x7e));
  auto context = read_upload_attempt_context(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1, token);
  ASSERT_TRUE(context) << context.error().describe();
  EXPECT_EQ(*context, attempt());
  auto stale = read_upload_attempt_context(store(), test::as_root("root-a"), test::as_operation("upload-1"), 2, token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().journal_category, "stale_lease");
  exec("UPDATE local_objects SET current_size=11");
  auto changed = read_upload_attempt_context(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1, token);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().journal_category, "invalid_transition");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
