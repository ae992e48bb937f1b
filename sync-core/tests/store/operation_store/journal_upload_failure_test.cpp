#include "store/operation_store/journal_upload_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"
#include "store/operation_store/upload_task_fixture.h"
#include "store/local_objects/namespace_followup_scene.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

constexpr std::int64_t now = 1'000'000;
constexpr std::uint64_t seed_value = 77;

// The new file of local object 0xa1, planned as upload "upload-1" and claimed:
// its attempt 1 runs under lease 1.
class UploadFailureTest : public test::removed_item::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec(test::new_file_object_sql());

    auto d = test::upload_definition(upload());
    ASSERT_TRUE(d) << word(d.error());
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    auto inserted = insert_operation_task(store(), test::as_root("root-a"), "plan-u", std::span(&*d, 1));
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
    exec("UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-1'");
    auto claimed = claim_user_upload(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1000);
    ASSERT_TRUE(claimed) << claimed.error().describe();
    ASSERT_TRUE(*claimed);
    ASSERT_EQ((*claimed)->attempt_number, 1);
    ASSERT_EQ((*claimed)->lease_generation, 1);
  }

  static UploadContentPayloadV1 upload() { return test::new_file_upload(); }

  static UploadAttemptContext context(std::uint64_t attempt = 1, std::uint64_t lease = 1) {
    return UploadAttemptContext{upload(), "upload-1", attempt, lease, InFlightToken(filled<32>(0x7e))};
  }

  std::string text(const std::string& q) {
    auto v = store().connection().query_single_row(q, {}, [](const sql::Row& r) { return r.text(0); },
                                                   sql::Caching::uncached);
    return v ? *v : std::string("<none>");
  }

  // state|category|not_before|retry_count of attempt 1.
  std::string attempt_row() {
    return text("SELECT state||'|'||COALESCE(failure_category,'-')||'|'||COALESCE(not_before_unix_ms,'-')||'|'||"
                "retry_count FROM operation_attempts WHERE operation_id='upload-1' AND attempt_number=1");
  }

  std::string journal() {
    return text("SELECT group_concat(r, ';') FROM (SELECT quote(json_array(*)) AS r FROM operation_attempts "
                "ORDER BY 1) || (SELECT COUNT(*) FROM transfer_checkpoints) || (SELECT COUNT(*) FROM mutation_receipts)");
  }

  std::expected<OutcomeCommitResult, StoreError> fail(UploadFailure failure,
                                                      const UploadAttemptContext& c = context()) {
    return record_attempt_failure(store(), test::as_root("root-a"), c, failure, seed_value, now, std::nullopt, 1);
  }

  void rerun(std::int64_t retry_count) {
    exec("UPDATE operation_attempts SET state='running',failure_category=NULL,not_before_unix_ms=NULL,retry_count=" +
         std::to_string(retry_count) + " WHERE operation_id='upload-1' AND attempt_number=1");
  }
};

const OutcomeCommitResult retried{true, 1, OutcomeEffect::retry_scheduled};
const OutcomeCommitResult blocked{true, 1, OutcomeEffect::attempt_blocked};

TEST_F(UploadFailureTest, a_before_storage_failure_backs_off_three_times_then_blocks_as_persistently_open) {
  struct Rung {
    std::int64_t retry_count;
    const char* row;
    OutcomeCommitResult result;
  };
  // Back-off draws from seed 77: 361 ms under a 1 s cap, 647 under 2 s, 557 under 4 s.
  for (const Rung& rung : {Rung{0, "waiting_retry|source_invalidated_before_storage|1000361|1", retried},
                           Rung{1, "waiting_retry|source_invalidated_before_storage|1000647|2", retried},
                           Rung{2, "waiting_retry|source_invalidated_before_storage|1000557|3", retried},
                           Rung{3, "blocked|persistently_open|-|3", blocked}}) {
    SCOPED_TRACE(rung.retry_count);
    rerun(rung.retry_count);
    auto r = fail({UploadFailure::Code::source_invalidated_before_storage, {}});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, rung.result);
    EXPECT_EQ(attempt_row(), rung.row);
  }
  // A transport failure before storage keeps its own hint until it blocks the same way.
  rerun(2);
  auto transport = fail({UploadFailure::Code::preparation_transport_before_storage, RetryHint::after(40)});
  ASSERT_TRUE(transport) << transport.error().describe();
  EXPECT_EQ(attempt_row(), "waiting_retry|preparation_transport_before_storage|1000040|3");
  rerun(3);
  ASSERT_TRUE(fail({UploadFailure::Code::preparation_transport_before_storage, RetryHint::after(40)}));
  EXPECT_EQ(attempt_row(), "blocked|persistently_open|-|3");
}

TEST_F(UploadFailureTest, each_failure_code_moves_the_attempt_as_its_kind_asks) {
  struct Case {
    UploadFailure failure;
    const char* row;
    OutcomeCommitResult result;
  };
  for (const Case& c : {Case{{UploadFailure::Code::offline, {}}, "waiting_retry|offline|-|2", retried},
                        Case{{UploadFailure::Code::retryable, RetryHint::after(500)},
                             "waiting_retry|retryable|1000500|2", retried},
                        Case{{UploadFailure::Code::quota, {}}, "blocked|quota|-|1", blocked},
                        Case{{UploadFailure::Code::permission, {}}, "blocked|permission|-|1", blocked},
                        Case{{UploadFailure::Code::persistently_open, {}}, "blocked|persistently_open|-|1", blocked},
                        Case{{UploadFailure::Code::reconcile_mutation, {}}, "blocked|reconcile_mutation|-|1",
                             blocked}}) {
    SCOPED_TRACE(c.row);
    rerun(1);
    auto r = fail(c.failure);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(attempt_row(), c.row);
  }
}

TEST_F(UploadFailureTest, a_retry_count_with_no_room_left_refuses_the_retry_and_writes_nothing) {
  struct Case {
    std::int64_t stored;
    UploadFailure failure;
    const char* answer;  // the attempt row after the report, or the refusal
  };
  const Case cases[] = {
      {4294967294, {UploadFailure::Code::offline, {}}, "waiting_retry|offline|-|4294967295"},
      {4294967295, {UploadFailure::Code::offline, {}}, "invalid_stored_data"},
      {9223372036854775807, {UploadFailure::Code::retryable, RetryHint::after(500)}, "invalid_stored_data"},
      // A block raises nothing.
      {4294967295, {UploadFailure::Code::quota, {}}, "blocked|quota|-|4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    rerun(c.stored);
    const std::string before = journal();
    auto r = fail(c.failure);
    if (r) {
      EXPECT_EQ(attempt_row(), c.answer);
    } else {
      EXPECT_EQ(r.error().journal_category, c.answer) << r.error().describe();
      EXPECT_EQ(journal(), before);
    }
  }
}

TEST_F(UploadFailureTest, a_refused_failure_leaves_the_journal_unchanged) {
  struct Case {
    const char* name;
    std::string setup;
    UploadFailure failure;
    UploadAttemptContext context;
    const char* refusal;
  };
  const UploadFailure before_storage{UploadFailure::Code::source_invalidated_before_storage, {}};
  const UploadFailure quota{UploadFailure::Code::quota, {}};
  UploadAttemptContext other_description = context();
  other_description.upload.snapshot_size = 11;
  const std::vector<Case> cases = {
      {"other lease", "", quota, context(1, 2), "stale_lease"},
      {"other attempt", "", quota, context(2, 1), "stale_lease"},
      {"other description", "", quota, other_description, "stale_lease"},
      {"source changed", "UPDATE local_objects SET current_size=11", quota, context(), "stale_lease"},
      {"no longer running", "UPDATE operation_attempts SET state='waiting_retry' WHERE attempt_number=1", quota,
       context(), "stale_lease"},
      {"receipt", "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) "
                  "VALUES ('root-a','upload-1','aa','bb','acknowledged')",
       quota, context(), "invalid_transition"},
      {"checkpoint revision", "UPDATE operation_attempts SET checkpoint_revision=1 WHERE attempt_number=1",
       before_storage, context(), "invalid_transition"},
      {"no retry time", "", UploadFailure{UploadFailure::Code::retryable, RetryHint::when_online()}, context(),
       "invalid_operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(c.setup);
    const std::string before = journal();
    auto r = fail(c.failure, c.context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.refusal) << r.error().describe();
    EXPECT_EQ(journal(), before);
    // Undo the case's change for the next one.
    exec("DELETE FROM mutation_receipts; UPDATE local_objects SET current_size=10;"
         "UPDATE operation_attempts SET state='running',checkpoint_revision=0 WHERE attempt_number=1");
  }
}

TEST_F(UploadFailureTest, a_second_report_for_the_same_attempt_is_stale_and_writes_nothing) {
  ASSERT_TRUE(fail({UploadFailure::Code::offline, {}}));
  const std::string before = journal();
  auto second = fail({UploadFailure::Code::offline, {}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().journal_category, "stale_lease");
  EXPECT_EQ(journal(), before);
}

TEST_F(UploadFailureTest, a_bound_failure_only_answers_for_the_first_attempt_of_an_update_upload) {
  const std::string before = journal();
  UploadAttemptBinding binding{"upload-1", 2, 1, InFlightToken(filled<32>(0x7e))};
  auto r = record_attempt_failure(store(), test::as_root("root-a"), context(), {UploadFailure::Code::offline, {}},
                                  seed_value, now, binding, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition");
  // A new file has no binding of its own.
  binding.attempt_number = 1;
  r = record_attempt_failure(store(), test::as_root("root-a"), context(), {UploadFailure::Code::offline, {}},
                             seed_value, now, binding, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition");
  EXPECT_EQ(journal(), before);
}

TEST_F(UploadFailureTest, an_upload_parked_for_reconciliation_is_blocked_and_read_back) {
  auto parked = block_upload_for_reconcile(store(), test::as_root("root-a"), context(), now);
  ASSERT_TRUE(parked) << parked.error().describe();
  EXPECT_EQ(parked->context, context());
  EXPECT_EQ(parked->binding_digest, upload_attempt_binding_of(context()));
  EXPECT_EQ(attempt_row(), "blocked|reconcile_mutation|-|0");
  auto held = attempt_blocked_for_reconcile(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1, 1);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);

  // Parked once, the attempt no longer runs: a second park is refused and writes nothing.
  const std::string before = journal();
  auto again = block_upload_for_reconcile(store(), test::as_root("root-a"), context(), now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "stale_lease");
  EXPECT_EQ(journal(), before);
}

TEST_F(UploadFailureTest, parking_a_report_that_is_not_the_running_attempts_writes_nothing) {
  const std::string before = journal();
  UploadAttemptContext other = context();
  other.upload.snapshot_size = 11;
  auto r = block_upload_for_reconcile(store(), test::as_root("root-a"), other, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition");
  auto late = block_upload_for_reconcile(store(), test::as_root("root-a"), context(), -1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().journal_category, "invalid_transition");
  auto other_lease = block_upload_for_reconcile(store(), test::as_root("root-a"), context(1, 2), now);
  ASSERT_FALSE(other_lease);
  EXPECT_EQ(other_lease.error().journal_category, "stale_lease");
  EXPECT_EQ(journal(), before);
}

class FollowupUploadBindingTest : public test::NamespaceEchoChainTest {
 protected:
  // fu-1's attempt 1 runs under lease 4; its binding is checked against the
  // digest its own binding derives.
  std::expected<bool, StoreError> verify(const test::FollowupScene& scene) {
    std::expected<bool, StoreError> r = false;
    const std::string rest = scene.sql().substr(scene.chain.sql().size()) +
                             "INSERT INTO operation_attempts VALUES ('root-a','fu-1',1,'running',4,NULL,1000,NULL,0,"
                             "NULL,0);";
    with_chain(scene.chain, rest, [&] {
      const UploadAttemptBinding binding{"fu-1", 1, 4, InFlightToken(filled<32>(0x7e))};
      const UploadAttemptContext context{scene.upload, "fu-1", 1, 4, binding.in_flight_token};
      const Digest32 digest =
          upload_attempt_binding_digest("fu-1", 1, 4, binding.in_flight_token, scene.upload.client_mutation_id);
      const std::string before = snapshot();
      r = verify_upload_attempt_binding(store(), test::as_root("root-a"), binding, context, digest);
      EXPECT_EQ(snapshot(), before);
    });
    return r;
  }
};

// An upload that follows the system's own rename is bound only while the
// follow-up still matches that rename: a follow-up out of step is a stale
// binding, one that cannot be read back is damaged stored data.
TEST_F(FollowupUploadBindingTest, a_followup_upload_is_bound_only_while_its_rename_still_stands_behind_it) {
  struct Case {
    const char* name;
    std::function<void(test::FollowupScene&)> tweak;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {"the follow-up matches its rename", {}, std::nullopt},
      {"the rename not acknowledged", [](test::FollowupScene& s) { s.chain.acknowledged = false; },
       journal_invalid_transition},
      {"another echoed revision",
       [](test::FollowupScene& s) { s.upload.namespace_content_followup->echoed_revision = 8; },
       journal_invalid_transition},
      {"the stored upload names a revision no stored integer holds",
       [](test::FollowupScene& s) { s.upload.expected_revision = std::uint64_t{1} << 63; },
       journal_invalid_stored_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FollowupScene scene;
    if (c.tweak) c.tweak(scene);
    auto r = verify(scene);
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().journal_category, *c.refusal) << r.error().describe();
    }
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
