#include "store/operation_store/journal_attempt_outcome.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_transfer_checkpoints.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::AttemptFailureCategory;
using core::AttemptOutcomeAnswer;
using core::AttemptOutcomeRecord;
using core::AttemptState;
using core::TransferProgressReport;

// op-a hydrates [0, 5) and runs under its first lease; op-b waits for op-a;
// op-c waits for op-a and for op-x, which has not run.
class JournalAttemptOutcomeTest : public JournalStoreTest {
 public:
  void SetUp() override {
    JournalStoreTest::SetUp();
    insert({task("op-a"), task("op-x"), task("op-b", 5, {"op-a"}), task("op-c", 5, {"op-a", "op-x"})});
    lease_ = lease("op-a");
  }

  std::uint64_t lease(const std::string& id) {
    auto r = core::claim_operation_in_transaction(store(), root(), test::as_operation(id), 1000);
    EXPECT_TRUE(r && *r) << (r ? "not leased" : r.error().describe());
    return r && *r ? static_cast<std::uint64_t>((*r)->lease_generation) : 0;
  }

  AttemptOutcomeRecord outcome(AttemptState state, std::optional<AttemptFailureCategory> category = std::nullopt) {
    AttemptOutcomeRecord r;
    r.lease_generation = lease_;
    r.finished_unix_ms = 2000;
    r.state = state;
    r.failure_category = category;
    return r;
  }

  static TransferProgressReport range_progress(std::int64_t bytes = 5) {
    return TransferProgressReport{"range", 0, 0, 5, bytes};
  }

  // Records inside a transaction, committed on success and rolled back on a
  // failure, as the store operations calling it do.
  std::expected<AttemptOutcomeAnswer, core::StoreError> record(const AttemptOutcomeRecord& r,
                                                               const std::string& id = "op-a") {
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    auto answer = core::record_attempt_outcome(store(), root(), test::as_operation(id), r);
    if (!answer) {
      tx->abandon();
      return answer;
    }
    EXPECT_TRUE(tx->commit());
    return answer;
  }

  std::string latest(const std::string& id) {
    return text("SELECT json_array(state,failure_category,finished_unix_ms,retry_count,checkpoint_revision) FROM "
                "operation_attempts WHERE root_key='root-j' AND operation_id='" + id +
                "' ORDER BY attempt_number DESC LIMIT 1");
  }

  std::string checkpoints() {
    auto rows = store().connection().query_rows(
        "SELECT json_array(root_key,operation_id,checkpoint_kind,segment_ordinal,range_start,range_end_exclusive,"
        "logical_bytes,content_revision,content_fingerprint,committed) FROM transfer_checkpoints ORDER BY operation_id,checkpoint_kind,segment_ordinal", {},
        [](const core::sql::Row& row) { return row.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(rows);
    std::string out;
    if (rows) for (const auto& r : *rows) out += "'" + r + "';";
    return out;
  }

  // Every row of every table.
  std::string full_snapshot() { return image(store().connection()); }

  std::uint64_t lease_ = 0;
};

TEST(MutationReceiptWord, the_two_stored_states_read_back_and_nothing_else) {
  using core::MutationReceiptKind;
  EXPECT_EQ(core::word(MutationReceiptKind::acknowledged), "acknowledged");
  EXPECT_EQ(core::word(MutationReceiptKind::reconciled), "reconciled");
  EXPECT_EQ(core::mutation_receipt_kind_from_word("acknowledged"), MutationReceiptKind::acknowledged);
  EXPECT_EQ(core::mutation_receipt_kind_from_word("reconciled"), MutationReceiptKind::reconciled);
  for (std::string_view bad : {"", "Acknowledged", "reconciled ", "pending"}) {
    EXPECT_EQ(core::mutation_receipt_kind_from_word(bad), std::nullopt) << bad;
  }
}

TEST_F(JournalAttemptOutcomeTest, success_finishes_the_attempt_and_releases_settled_dependents) {
  auto r = record(outcome(AttemptState::succeeded));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, AttemptOutcomeAnswer::recorded);
  EXPECT_EQ(latest("op-a"), "[\"succeeded\",null,2000,0,0]");
  EXPECT_EQ(latest("op-b"), "[\"runnable\",null,null,0,0]");
  // Still waits for op-x.
  EXPECT_EQ(latest("op-c"), "[\"pending\",null,null,0,0]");
}

TEST_F(JournalAttemptOutcomeTest, each_failure_outcome_keeps_its_category_and_finish_rule) {
  struct Case {
    AttemptState state;
    AttemptFailureCategory category;
    const char* expected;
  };
  const Case cases[] = {
      {AttemptState::blocked, AttemptFailureCategory::reconcile_mutation,
       "[\"blocked\",\"reconcile_mutation\",null,0,0]"},
      {AttemptState::terminal_failed, AttemptFailureCategory::download_traffic_blocked,
       "[\"terminal_failed\",\"download_traffic_blocked\",2000,0,0]"},
      {AttemptState::cancelled, AttemptFailureCategory::callback_lost, "[\"cancelled\",\"callback_lost\",2000,0,0]"},
      {AttemptState::waiting_retry, AttemptFailureCategory::offline, "[\"waiting_retry\",\"offline\",null,1,0]"},
      {AttemptState::waiting_retry, AttemptFailureCategory::interrupted,
       "[\"waiting_retry\",\"interrupted\",null,0,0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    exec("DELETE FROM operation_attempts WHERE operation_id='op-a' AND attempt_number>0");
    exec("UPDATE operation_attempts SET state='runnable' WHERE operation_id='op-a'");
    lease_ = lease("op-a");
    auto r = record(outcome(c.state, c.category));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, AttemptOutcomeAnswer::recorded);
    EXPECT_EQ(latest("op-a"), c.expected);
    // Only success releases dependents.
    EXPECT_EQ(latest("op-b"), "[\"pending\",null,null,0,0]");
    // What the journal records must pass the store's own checks at the next start.
    reopen();
  }
}

TEST_F(JournalAttemptOutcomeTest, a_failure_without_a_category_of_its_own_failed_in_execution) {
  auto r = record(outcome(AttemptState::terminal_failed));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(latest("op-a"), "[\"terminal_failed\",\"execution_failed\",2000,0,0]");
  // The store's own checks accept the word at the next start.
  reopen();
}

TEST_F(JournalAttemptOutcomeTest, a_timed_retry_without_its_time_or_of_a_non_mutation_is_refused) {
  auto timed = outcome(AttemptState::waiting_retry, AttemptFailureCategory::retryable);
  timed.not_before_unix_ms = 7000;
  const std::string before = latest("op-a");
  auto r = record(timed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition");
  EXPECT_EQ(latest("op-a"), before);
}

TEST_F(JournalAttemptOutcomeTest, a_timed_retry_is_refused_while_the_report_cannot_carry_its_time) {
  const std::string before = latest("op-a");
  auto r = record(outcome(AttemptState::waiting_retry, AttemptFailureCategory::retryable));
  ASSERT_FALSE(r);
  EXPECT_EQ(latest("op-a"), before);
  reopen();
}

TEST_F(JournalAttemptOutcomeTest, report_under_a_replaced_or_finished_lease_is_a_replay_and_writes_nothing) {
  ASSERT_TRUE(record(outcome(AttemptState::succeeded)));
  const std::string before = full_snapshot();
  for (AttemptState state : {AttemptState::succeeded, AttemptState::cancelled}) {
    auto again = outcome(state, state == AttemptState::cancelled
                                    ? std::optional(AttemptFailureCategory::callback_lost)
                                    : std::nullopt);
    auto r = record(again);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, AttemptOutcomeAnswer::not_recorded);
  }
  auto other = outcome(AttemptState::succeeded);
  other.lease_generation = lease_ + 1;
  auto r = record(other, "op-x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AttemptOutcomeAnswer::not_recorded);
  EXPECT_EQ(full_snapshot(), before);
}

TEST_F(JournalAttemptOutcomeTest, refusals_write_nothing) {
  auto with = [&](auto change) {
    auto r = outcome(AttemptState::succeeded);
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    AttemptOutcomeRecord record;
    const char* category;
  };
  const Case cases[] = {
      {"success with a category",
       with([](auto& r) { r.failure_category = AttemptFailureCategory::offline; }), "invalid_operation"},
      {"blocked without a category", with([](auto& r) { r.state = AttemptState::blocked; }), "invalid_operation"},
      {"blocked with a retry category",
       with([](auto& r) {
         r.state = AttemptState::blocked;
         r.failure_category = AttemptFailureCategory::offline;
       }),
       "invalid_operation"},
      {"not an outcome", with([](auto& r) { r.state = AttemptState::running; }), "unsupported_outcome"},
      {"lease beyond the signed range",
       with([](auto& r) { r.lease_generation = std::numeric_limits<std::uint64_t>::max(); }), "invalid_operation"},
      {"negative finish time", with([](auto& r) { r.finished_unix_ms = -1; }), "invalid_operation"},
      {"progress with a failure",
       with([](auto& r) {
         r.state = AttemptState::cancelled;
         r.failure_category = AttemptFailureCategory::callback_lost;
         r.transfer_progress = range_progress();
       }),
       "invalid_transition"},
      {"progress beyond the requested range", with([](auto& r) { r.transfer_progress = range_progress(6); }),
       "invalid_operation"},
      {"progress for a range not requested",
       with([](auto& r) { r.transfer_progress = TransferProgressReport{"range", 1, 5, 9, 4}; }), "invalid_operation"},
      {"progress without its range",
       with([](auto& r) { r.transfer_progress = TransferProgressReport{"range", 0, std::nullopt, std::nullopt, 5}; }),
       "invalid_operation"},
      {"negative progress", with([](auto& r) { r.transfer_progress = range_progress(-1); }), "invalid_operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = full_snapshot();
    auto r = record(c.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, core::StoreErrorCategory::journal);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    EXPECT_EQ(full_snapshot(), before);
  }
}

TEST_F(JournalAttemptOutcomeTest, business_child_is_refused) {
  exec("PRAGMA foreign_keys=OFF");
  exec("INSERT INTO local_conflict_business_children VALUES ('root-j', 'c1', 1, 1, 'business-op', 1, 'op-a', "
       "'{}', '{}', NULL, NULL, 'planned', NULL)");
  exec("PRAGMA foreign_keys=ON");
  const std::string before = full_snapshot();
  auto r = record(outcome(AttemptState::cancelled, AttemptFailureCategory::callback_lost));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_transition");
  EXPECT_EQ(full_snapshot(), before);
}

// op-m renames item-1 and runs under lease 1; op-d waits for it.
class JournalMutationOutcomeTest : public JournalAttemptOutcomeTest {
 public:
  void SetUp() override {
    JournalAttemptOutcomeTest::SetUp();
    core::OperationDefinitionParts p;
    p.operation_id = "op-m";
    p.idempotency_key = "key-op-m";
    p.intent = core::OperationIntent::rename_remote_item;
    p.priority = core::OperationLane::p3_user_mutation;
    p.source_event_ids = {"e1"};
    p.affected_identities = {"item-1"};
    p.payload = core::OperationPayload{core::MutationEchoHandoffV1{1, "op-a"}};
    auto d = core::build_operation_definition(std::move(p));
    ASSERT_TRUE(d);
    insert({*d, task("op-d", 5, {"op-m"})});
    // Started directly, as a claim leaves it: the claim of a mutation has
    // checks of its own.
    exec("UPDATE operation_attempts SET state='runnable' WHERE operation_id='op-m' AND attempt_number=0");
    exec("INSERT INTO operation_attempts (root_key,operation_id,attempt_number,state,lease_generation,"
         "started_unix_ms,retry_count,checkpoint_revision) VALUES ('root-j','op-m',1,'running',1,1000,0,0)");
  }

  // The acknowledgement as the mutation's own receipt path leaves it.
  void acknowledge() {
    exec("INSERT INTO mutation_receipts (root_key,operation_id,client_mutation_id,request_fingerprint,state) VALUES "
         "('root-j','op-m','" + std::string(64, 'c') + "','fp-request','acknowledged')");
    exec("UPDATE operation_attempts SET state='blocked',failure_category='reconcile_mutation' "
         "WHERE operation_id='op-m' AND attempt_number=1");
  }

  static core::MutationReceiptReport receipt(core::MutationReceiptKind kind, std::int64_t revision = 12) {
    return core::MutationReceiptReport{kind, std::string(64, 'c'), "fp-request", revision};
  }

  AttemptOutcomeRecord mutation(AttemptState state, std::optional<AttemptFailureCategory> category = std::nullopt,
                                std::optional<core::MutationReceiptReport> r = std::nullopt) {
    auto out = outcome(state, category);
    out.lease_generation = 1;
    out.receipt = std::move(r);
    return out;
  }

  std::string receipt_row() {
    return text("SELECT json_array(state,authoritative_echo_revision) FROM mutation_receipts "
                "WHERE operation_id='op-m'");
  }
};

TEST_F(JournalMutationOutcomeTest, reconciled_echo_completes_the_blocked_mutation_and_releases_dependents) {
  acknowledge();
  auto r = record(mutation(AttemptState::succeeded, std::nullopt, receipt(core::MutationReceiptKind::reconciled)),
                  "op-m");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, AttemptOutcomeAnswer::recorded);
  EXPECT_EQ(receipt_row(), "[\"reconciled\",12]");
  EXPECT_EQ(latest("op-m"), "[\"succeeded\",null,2000,0,0]");
  EXPECT_EQ(latest("op-d"), "[\"runnable\",null,null,0,0]");

  // The same report again confirms; another echo revision does not.
  const std::string before = full_snapshot();
  auto again = record(mutation(AttemptState::succeeded, std::nullopt, receipt(core::MutationReceiptKind::reconciled)),
                      "op-m");
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, AttemptOutcomeAnswer::not_recorded);
  auto other = record(
      mutation(AttemptState::succeeded, std::nullopt, receipt(core::MutationReceiptKind::reconciled, 13)), "op-m");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().journal_category, "receipt_mismatch");
  EXPECT_EQ(full_snapshot(), before);
}

TEST_F(JournalMutationOutcomeTest, a_remote_mutation_is_retried_five_seconds_after_the_report) {
  auto timed = [this](std::optional<std::int64_t> not_before, AttemptFailureCategory category) {
    auto out = mutation(AttemptState::waiting_retry, category);
    out.not_before_unix_ms = not_before;
    return out;
  };
  const std::string before = full_snapshot();
  struct Refused {
    std::optional<std::int64_t> not_before;
    AttemptFailureCategory category;
  };
  for (const Refused c : {Refused{6999, AttemptFailureCategory::retryable},
                          Refused{std::nullopt, AttemptFailureCategory::retryable},
                          Refused{7000, AttemptFailureCategory::offline}}) {
    auto r = record(timed(c.not_before, c.category), "op-m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_transition");
  }
  EXPECT_EQ(full_snapshot(), before);

  auto r = record(timed(7000, AttemptFailureCategory::retryable), "op-m");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, AttemptOutcomeAnswer::recorded);
  EXPECT_EQ(latest("op-m"), "[\"waiting_retry\",\"retryable\",null,1,0]");
  EXPECT_EQ(text("SELECT CAST(not_before_unix_ms AS TEXT) FROM operation_attempts WHERE operation_id='op-m' AND attempt_number=1"), "7000");
  reopen();
}

TEST_F(JournalMutationOutcomeTest, reconciled_report_of_a_running_attempt_takes_its_outcome) {
  acknowledge();
  exec("UPDATE operation_attempts SET state='running',failure_category=NULL WHERE operation_id='op-m'");
  auto r = record(mutation(AttemptState::succeeded, std::nullopt, receipt(core::MutationReceiptKind::reconciled)),
                  "op-m");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(receipt_row(), "[\"reconciled\",12]");
  EXPECT_EQ(latest("op-m"), "[\"succeeded\",null,2000,0,0]");
}

TEST_F(JournalMutationOutcomeTest, refusals_write_nothing) {
  using core::MutationReceiptKind;
  struct Case {
    const char* name;
    bool acknowledged_first;
    AttemptOutcomeRecord record;
    std::string operation;
    const char* category;
  };
  auto failed_hydration = outcome(AttemptState::succeeded);
  failed_hydration.receipt = receipt(MutationReceiptKind::reconciled);
  const Case cases[] = {
      {"success without its receipt", false, mutation(AttemptState::succeeded), "op-m", "invalid_transition"},
      {"acknowledgement of a rename", false,
       mutation(AttemptState::blocked, AttemptFailureCategory::reconcile_mutation,
                receipt(MutationReceiptKind::acknowledged)),
       "op-m", "invalid_transition"},
      {"reconciliation without an acknowledgement", false,
       mutation(AttemptState::succeeded, std::nullopt, receipt(MutationReceiptKind::reconciled)), "op-m",
       "receipt_mismatch"},
      {"reconciliation of another mutation", true,
       [&] {
         auto r = mutation(AttemptState::succeeded, std::nullopt, receipt(MutationReceiptKind::reconciled));
         r.receipt->request_fingerprint = "fp-other";
         return r;
       }(),
       "op-m", "receipt_mismatch"},
      {"blocked mutation reconciled as cancelled", true,
       mutation(AttemptState::cancelled, AttemptFailureCategory::remote_session_reset,
                receipt(MutationReceiptKind::reconciled)),
       "op-m", "invalid_transition"},
      {"negative echo revision", true,
       mutation(AttemptState::succeeded, std::nullopt, receipt(MutationReceiptKind::reconciled, -1)), "op-m",
       "invalid_operation"},
      {"receipt for a transfer", false, failed_hydration, "op-a", "invalid_transition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM mutation_receipts");
    exec("UPDATE operation_attempts SET state='running',failure_category=NULL WHERE operation_id='op-m' AND "
         "attempt_number=1");
    if (c.acknowledged_first) acknowledge();
    const std::string before = full_snapshot();
    auto r = record(c.record, c.operation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    EXPECT_EQ(full_snapshot(), before);
  }

  // Its failures are still recorded.
  exec("DELETE FROM mutation_receipts");
  auto blocked = record(mutation(AttemptState::blocked, AttemptFailureCategory::permission), "op-m");
  ASSERT_TRUE(blocked) << blocked.error().describe();
  EXPECT_EQ(*blocked, AttemptOutcomeAnswer::recorded);
}

TEST_F(JournalAttemptOutcomeTest, success_records_the_final_checkpoint_once) {
  auto success = outcome(AttemptState::succeeded);
  success.transfer_progress = range_progress();
  auto r = record(success);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, AttemptOutcomeAnswer::recorded);
  EXPECT_EQ(checkpoints(), "'[\"root-j\",\"op-a\",\"range\",0,0,5,5,null,null,1]';");
  EXPECT_EQ(latest("op-a"), "[\"succeeded\",null,2000,0,1]");

  // The same report again is a replay that matches; other bytes do not.
  const std::string before = full_snapshot();
  auto replay = record(success);
  ASSERT_TRUE(replay) << replay.error().describe();
  EXPECT_EQ(*replay, AttemptOutcomeAnswer::not_recorded);
  success.transfer_progress = range_progress(4);
  auto other = record(success);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().journal_category, "checkpoint_mismatch");
  EXPECT_EQ(full_snapshot(), before);
}

TEST_F(JournalAttemptOutcomeTest, stored_checkpoint_is_confirmed_not_rewritten) {
  struct Case {
    const char* name;
    const char* row;
    const char* category;  // nullptr: accepted
  };
  const Case cases[] = {
      {"same row", "'root-j','op-a','range',0,0,5,5,NULL,NULL,1", nullptr},
      {"other bytes", "'root-j','op-a','range',0,0,5,3,NULL,NULL,1", "checkpoint_mismatch"},
      {"written by the hydrated-range commit", "'root-j','op-a','range',0,0,5,5,7,'fp',1", "checkpoint_mismatch"},
      {"not committed", "'root-j','op-a','range',0,0,5,5,NULL,NULL,0", "checkpoint_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM transfer_checkpoints");
    exec(std::string("INSERT INTO transfer_checkpoints VALUES (") + c.row + ")");
    exec("DELETE FROM operation_attempts WHERE operation_id='op-a' AND attempt_number>0");
    exec("UPDATE operation_attempts SET state='runnable' WHERE operation_id='op-a'");
    lease_ = lease("op-a");
    const std::string before = full_snapshot();
    auto success = outcome(AttemptState::succeeded);
    success.transfer_progress = range_progress();
    auto r = record(success);
    if (c.category == nullptr) {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(latest("op-a"), "[\"succeeded\",null,2000,0,0]");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().journal_category, c.category);
      EXPECT_EQ(full_snapshot(), before);
    }
  }
}

TEST_F(JournalAttemptOutcomeTest, checkpoint_limit_is_512_committed_rows) {
  for (int i = 0; i < 511; ++i)
    exec("INSERT INTO transfer_checkpoints VALUES ('root-j','op-a','other'," + std::to_string(i) +
         ",NULL,NULL,1,NULL,NULL,1)");
  // An uncommitted row does not count.
  exec("INSERT INTO transfer_checkpoints VALUES ('root-j','op-a','other',600,NULL,NULL,1,NULL,NULL,0)");
  auto success = outcome(AttemptState::succeeded);
  success.transfer_progress = range_progress();
  ASSERT_TRUE(record(success));  // the 512th

  exec("DELETE FROM transfer_checkpoints WHERE checkpoint_kind='range'");
  exec("INSERT INTO transfer_checkpoints VALUES ('root-j','op-a','other',511,NULL,NULL,1,NULL,NULL,1)");
  exec("DELETE FROM operation_attempts WHERE operation_id='op-a' AND attempt_number>0");
  exec("UPDATE operation_attempts SET state='runnable' WHERE operation_id='op-a'");
  lease_ = lease("op-a");
  success.lease_generation = lease_;
  const std::string before = full_snapshot();
  auto r = record(success);  // would be the 513th
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_operation");
  EXPECT_EQ(full_snapshot(), before);
}

// A commit that fails after the outcome was recorded leaves the attempt
// running; recording again after reopening applies it once.
TEST_F(JournalAttemptOutcomeTest, failed_commit_loses_nothing_and_retry_applies_once) {
  auto success = outcome(AttemptState::succeeded);
  success.transfer_progress = range_progress();
  const std::string before = full_snapshot();
  {
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    auto r = core::record_attempt_outcome(store(), root(), test::as_operation("op-a"), success);
    ASSERT_TRUE(r) << r.error().describe();
    store().connection().fail_next_commit_for_testing();
    EXPECT_FALSE(tx->commit());
  }
  reopen();
  EXPECT_EQ(full_snapshot(), before);
  auto r = record(success);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, AttemptOutcomeAnswer::recorded);
  EXPECT_EQ(latest("op-a"), "[\"succeeded\",null,2000,0,1]");
  EXPECT_EQ(checkpoints(), "'[\"root-j\",\"op-a\",\"range\",0,0,5,5,null,null,1]';");
  EXPECT_EQ(latest("op-b"), "[\"runnable\",null,null,0,0]");
}

// ---- committing an executor's report by kind and sub-code ----

using core::AttemptOutcome;
using core::OutcomeCommitResult;
using core::OutcomeEffect;
using core::OutcomeKind;

TEST(OutcomeCategories, each_kind_and_sub_code_names_its_category) {
  struct Case {
    OutcomeKind kind;
    std::uint8_t sub_code;
    std::optional<std::string_view> category;
  };
  const Case cases[] = {
      {OutcomeKind::succeeded, 0, std::nullopt},
      {OutcomeKind::retry_later, 0, "interrupted"},
      {OutcomeKind::retry_later, 1, "offline"},
      {OutcomeKind::retry_later, 3, "retryable"},
      {OutcomeKind::retry_later, 4, std::nullopt},
      {OutcomeKind::blocked, 0, "reconcile_mutation"},
      {OutcomeKind::blocked, 5, "persistently_open"},
      {OutcomeKind::blocked, 6, std::nullopt},
      {OutcomeKind::failed, 0, "execution_failed"},
      {OutcomeKind::failed, 1, "download_traffic_blocked"},
      {OutcomeKind::failed, 2, std::nullopt},
      {OutcomeKind::cancelled, 2, "remote_metadata_invalidated"},
      {OutcomeKind::cancelled, 5, "directory_delete_cancelled"},
      {OutcomeKind::cancelled, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.sub_code);
    EXPECT_EQ(core::failure_category_for_outcome(c.kind, c.sub_code), c.category);
  }
  EXPECT_EQ(core::checkpoint_kind_code("logical"), core::CheckpointKindCode::logical);
  EXPECT_EQ(core::checkpoint_kind_code("range"), core::CheckpointKindCode::range);
  EXPECT_EQ(core::checkpoint_kind_code("Range"), core::CheckpointKindCode::other);
}

class JournalOutcomeCommitTest : public JournalAttemptOutcomeTest {
 public:
  AttemptOutcome report(OutcomeKind kind, std::uint8_t sub_code = 0, const std::string& id = "op-a") {
    AttemptOutcome o;
    o.operation_id = id;
    o.lease_generation = static_cast<std::int64_t>(lease_);
    o.now_unix_ms = 2000;
    o.kind = kind;
    o.sub_code = sub_code;
    return o;
  }

  AttemptOutcome progress_only(std::int64_t bytes = 3) {
    AttemptOutcome o = report(OutcomeKind::succeeded);
    o.transfer_progress = range_progress(bytes);
    o.progress_only = true;
    return o;
  }

  // Commits inside a transaction, rolled back on a failure.
  std::expected<OutcomeCommitResult, core::StoreError> commit(const AttemptOutcome& o) {
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    auto answer = core::commit_outcome_unless_business_child(store(), root(), o);
    if (!answer) {
      tx->abandon();
      return answer;
    }
    EXPECT_TRUE(tx->commit());
    return answer;
  }

  void rerun() {
    exec("DELETE FROM operation_attempts WHERE operation_id='op-a' AND attempt_number>0");
    exec("UPDATE operation_attempts SET state='runnable' WHERE operation_id='op-a'");
    lease_ = lease("op-a");
  }
};

TEST_F(JournalOutcomeCommitTest, each_outcome_kind_moves_the_running_attempt_and_answers_its_effect) {
  struct Case {
    OutcomeKind kind;
    std::uint8_t sub_code;
    OutcomeEffect effect;
    const char* row;
  };
  const Case cases[] = {
      {OutcomeKind::retry_later, 0, OutcomeEffect::retry_scheduled, "[\"waiting_retry\",\"interrupted\",null,0,0]"},
      {OutcomeKind::retry_later, 1, OutcomeEffect::retry_scheduled, "[\"waiting_retry\",\"offline\",null,1,0]"},
      {OutcomeKind::blocked, 3, OutcomeEffect::attempt_blocked, "[\"blocked\",\"quota\",null,0,0]"},
      {OutcomeKind::failed, 0, OutcomeEffect::attempt_failed, "[\"terminal_failed\",\"execution_failed\",2000,0,0]"},
      {OutcomeKind::failed, 1, OutcomeEffect::attempt_failed,
       "[\"terminal_failed\",\"download_traffic_blocked\",2000,0,0]"},
      {OutcomeKind::cancelled, 4, OutcomeEffect::attempt_cancelled,
       "[\"cancelled\",\"local_mutation_superseded\",2000,0,0]"},
      {OutcomeKind::succeeded, 0, OutcomeEffect::attempt_succeeded, "[\"succeeded\",null,2000,0,0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    rerun();
    auto r = commit(report(c.kind, c.sub_code));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, (OutcomeCommitResult{true, 1, c.effect}));
    EXPECT_EQ(latest("op-a"), c.row);
    // Only a success releases the operation waiting for it.
    EXPECT_EQ(latest("op-b"), c.kind == OutcomeKind::succeeded ? "[\"runnable\",null,null,0,0]"
                                                                : "[\"pending\",null,null,0,0]");
  }
  // Every state written opens again.
  reopen();
}

TEST_F(JournalOutcomeCommitTest, progress_only_records_one_checkpoint_and_keeps_the_attempt_running) {
  auto r = commit(progress_only());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (OutcomeCommitResult{true, 1, OutcomeEffect::checkpoint_recorded, core::CheckpointKindCode::range}));
  EXPECT_EQ(latest("op-a"), "[\"running\",null,null,0,1]");
  EXPECT_EQ(checkpoints(), "'[\"root-j\",\"op-a\",\"range\",0,0,5,3,null,null,1]';");

  // The same progress again is recognised; other bytes are not this row.
  const std::string before = full_snapshot();
  auto again = commit(progress_only());
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, OutcomeCommitResult::unchanged());
  auto other = commit(progress_only(4));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().journal_category, "checkpoint_mismatch");
  EXPECT_EQ(full_snapshot(), before);
  reopen();

  // The final success then finds its checkpoint already recorded.
  auto done = report(OutcomeKind::succeeded);
  done.transfer_progress = range_progress(3);
  auto finished = commit(done);
  ASSERT_TRUE(finished) << finished.error().describe();
  EXPECT_EQ(*finished, (OutcomeCommitResult{true, 1, OutcomeEffect::attempt_succeeded}));
  EXPECT_EQ(latest("op-a"), "[\"succeeded\",null,2000,0,1]");
}

TEST_F(JournalOutcomeCommitTest, a_counter_with_no_room_left_refuses_its_raise_and_writes_nothing) {
  // A retry count is read back as a 32-bit unsigned number; a checkpoint
  // revision may use the whole column.
  struct Case {
    const char* name;
    AttemptOutcome outcome;
    const char* column;
    const char* stored;
    const char* refusal;  // none: raised, leaving `row`
    const char* row;
  };
  const Case cases[] = {
      {"an offline retry one below the retry limit", report(OutcomeKind::retry_later, 1), "retry_count",
       "4294967294", nullptr, "[\"waiting_retry\",\"offline\",null,4294967295,0]"},
      {"an offline retry at the retry limit", report(OutcomeKind::retry_later, 1), "retry_count", "4294967295",
       "invalid_stored_data", nullptr},
      {"an offline retry at the column's largest integer", report(OutcomeKind::retry_later, 1), "retry_count",
       "9223372036854775807", "invalid_stored_data", nullptr},
      {"a retry that counts nothing at the retry limit", report(OutcomeKind::retry_later, 0), "retry_count",
       "4294967295", nullptr, "[\"waiting_retry\",\"interrupted\",null,4294967295,0]"},
      {"progress one below the largest revision", progress_only(), "checkpoint_revision", "9223372036854775806",
       nullptr, "[\"running\",null,null,0,9223372036854775807]"},
      {"progress at the largest revision", progress_only(), "checkpoint_revision", "9223372036854775807",
       "invalid_stored_data", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM transfer_checkpoints");
    rerun();
    exec(std::string("UPDATE operation_attempts SET ") + c.column + "=" + c.stored +
         " WHERE operation_id='op-a' AND attempt_number=1");
    const std::string before = full_snapshot();
    auto r = commit(c.outcome);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().journal_category, c.refusal) << r.error().describe();
      EXPECT_EQ(full_snapshot(), before);
    } else {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(latest("op-a"), c.row);
    }
  }
  reopen();
}

TEST_F(JournalOutcomeCommitTest, refused_reports_leave_the_journal_unchanged) {
  auto with = [&](AttemptOutcome o, auto change) {
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    AttemptOutcome outcome;
    const char* category;
  };
  const Case cases[] = {
      {"progress only without progress",
       with(report(OutcomeKind::succeeded), [](auto& o) { o.progress_only = true; }), "invalid_transition"},
      {"a failure carrying progress",
       with(report(OutcomeKind::cancelled), [](auto& o) { o.transfer_progress = range_progress(); }),
       "invalid_transition"},
      {"a sub-code outside the kind's table", report(OutcomeKind::blocked, 6), "invalid_operation"},
      {"a negative lease", with(report(OutcomeKind::succeeded), [](auto& o) { o.lease_generation = -1; }),
       "invalid_operation"},
      {"a negative time", with(report(OutcomeKind::succeeded), [](auto& o) { o.now_unix_ms = -1; }),
       "invalid_operation"},
      {"a retry time on a hydration",
       with(report(OutcomeKind::retry_later, 3), [](auto& o) { o.not_before_unix_ms = 7000; }),
       "invalid_transition"},
      {"a timed retry without its time", report(OutcomeKind::retry_later, 3), "invalid_transition"},
      {"a retry time on an untimed retry",
       with(report(OutcomeKind::retry_later, 2), [](auto& o) { o.not_before_unix_ms = 7000; }),
       "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = full_snapshot();
    auto r = commit(c.outcome);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    EXPECT_EQ(full_snapshot(), before);
  }

  // Progress only once the lease moved on is a replay: it confirms nothing stored.
  auto stale = progress_only();
  stale.lease_generation = static_cast<std::int64_t>(lease_) + 1;
  const std::string before = full_snapshot();
  auto r = commit(stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "checkpoint_mismatch");
  EXPECT_EQ(full_snapshot(), before);
}

TEST_F(JournalOutcomeCommitTest, a_business_child_reports_only_under_its_own_binding) {
  exec("PRAGMA foreign_keys=OFF");
  exec("INSERT INTO local_conflict_business_children VALUES ('root-j', 'c1', 1, 1, 'business-op', 1, 'op-a', "
       "'{}', '{}', NULL, NULL, 'planned', NULL)");
  exec("PRAGMA foreign_keys=ON");
  const auto lease = static_cast<std::int64_t>(lease_);
  struct Case {
    const char* name;
    core::BusinessChildOutcomeBinding binding;
  };
  const Case refused[] = {
      {"another root", {"root-k", "op-a", lease}},
      {"another operation", {"root-j", "op-b", lease}},
      {"another lease", {"root-j", "op-a", lease + 1}},
  };
  auto commit_child = [&](const core::BusinessChildOutcomeBinding& binding) {
    auto tx = store().connection().begin();
    auto r = core::commit_business_child_outcome(store(), root(), report(OutcomeKind::succeeded), binding);
    if (r) EXPECT_TRUE(tx->commit());
    return r;
  };
  const std::string before = full_snapshot();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = commit_child(c.binding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_transition");
    EXPECT_EQ(full_snapshot(), before);
  }
  // The ordinary entry point refuses the child whatever it reports.
  auto ordinary = commit(report(OutcomeKind::succeeded));
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().journal_category, "invalid_transition");

  auto r = commit_child({"root-j", "op-a", lease});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (OutcomeCommitResult{true, 1, OutcomeEffect::attempt_succeeded}));

  // The store operations' form asks that the operation is a child at all.
  auto tx = store().connection().begin();
  auto not_child = core::record_business_child_attempt_outcome(store(), root(), test::as_operation("op-x"),
                                                               outcome(AttemptState::succeeded),
                                                               {"root-j", "op-x", lease});
  ASSERT_FALSE(not_child);
  EXPECT_EQ(not_child.error().journal_category, "invalid_transition");
}

TEST_F(JournalMutationOutcomeTest, a_reconciliation_without_a_lease_completes_the_parked_mutation) {
  acknowledge();
  AttemptOutcome o;
  o.operation_id = "op-m";
  o.now_unix_ms = 3000;
  o.receipt = receipt(core::MutationReceiptKind::reconciled);
  auto tx = store().connection().begin();
  auto r = core::commit_attempt_outcome(store(), root(), o);
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(*r, (OutcomeCommitResult{true, 1, OutcomeEffect::attempt_succeeded}));
  EXPECT_EQ(latest("op-m"), "[\"succeeded\",null,3000,0,0]");
  EXPECT_EQ(latest("op-d"), "[\"runnable\",null,null,0,0]");
  reopen();
}

TEST_F(JournalMutationOutcomeTest, the_family_and_remote_mutation_questions_read_the_task) {
  struct Case {
    const char* operation;
    std::optional<core::ExecutorFamily> family;  // none: refused as stored data
    bool remote_mutation;
  };
  for (const Case& c : {Case{"op-a", core::ExecutorFamily::transfer, false},
                        Case{"op-m", core::ExecutorFamily::mutation, true}, Case{"op-none", std::nullopt, false}}) {
    SCOPED_TRACE(c.operation);
    auto family = core::operation_executor_family(store(), root(), test::as_operation(c.operation));
    if (c.family) {
      ASSERT_TRUE(family) << family.error().describe();
      EXPECT_EQ(*family, *c.family);
    } else {
      ASSERT_FALSE(family);
      EXPECT_EQ(family.error().journal_category, "invalid_stored_data");
    }
    auto remote = core::is_remote_mutation_operation(store(), root(), test::as_operation(c.operation));
    ASSERT_TRUE(remote) << remote.error().describe();
    EXPECT_EQ(*remote, c.remote_mutation);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
