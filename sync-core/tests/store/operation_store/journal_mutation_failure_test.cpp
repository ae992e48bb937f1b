#include "store/operation_store/journal_mutation_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/operation_store/journal_attempts.h"
#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::int64_t now = 1'000'000;
constexpr std::uint64_t seed_value = 77;

// The running attempt 1 of the handed-off rename "ns-mut-1", leased as 5.
core::NamespaceMutationRequest request(std::uint64_t attempt = 1, std::uint64_t lease = 5) {
  core::NamespaceMutationRequest r;
  r.operation_id = "ns-mut-1";
  r.attempt_number = attempt;
  r.lease_generation = lease;
  r.client_mutation_id.fill(0x31);
  r.sequence = 2;
  r.request_fingerprint.fill(0x44);
  return r;
}

class JournalMutationFailure : public NamespaceEchoChainTest {
 protected:
  void running_rename() {
    seed();
    run(Chain(false, true).sql());
  }

  // state|category|not_before|retry_count of the rename's attempt 1.
  std::string attempt_row() {
    return text("SELECT state||'|'||COALESCE(failure_category,'-')||'|'||COALESCE(not_before_unix_ms,'-')||'|'||"
                "retry_count FROM operation_attempts WHERE operation_id='ns-mut-1' AND attempt_number=1");
  }

  std::expected<core::OutcomeCommitResult, core::StoreError> retry(core::RetryHint hint,
                                                                   const core::NamespaceMutationRequest& r = request()) {
    return core::schedule_mutation_retry(store(), as_root("root-a"), r, hint, seed_value, now);
  }
};

const core::OutcomeCommitResult retried{true, 1, core::OutcomeEffect::retry_scheduled};
const core::OutcomeCommitResult blocked{true, 1, core::OutcomeEffect::attempt_blocked};

struct Rung {
  std::uint32_t retry_count;
  std::int64_t wait_ms;  // drawn from seed 77 under the cap of that count
};

TEST_F(JournalMutationFailure, back_off_waits_a_seeded_draw_under_a_cap_that_doubles_up_to_five_minutes) {
  running_rename();
  for (const Rung rung : {Rung{0, 361}, Rung{1, 647}, Rung{2, 557}, Rung{3, 5113}, Rung{8, 35324},
                          Rung{9, 215477}, Rung{40, 258892}}) {
    SCOPED_TRACE(rung.retry_count);
    run("UPDATE operation_attempts SET state='running',failure_category=NULL,not_before_unix_ms=NULL,retry_count=" +
        std::to_string(rung.retry_count) + " WHERE operation_id='ns-mut-1' AND attempt_number=1");
    auto r = retry(core::RetryHint::backoff());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, retried);
    EXPECT_EQ(attempt_row(), "waiting_retry|retryable|" + std::to_string(now + rung.wait_ms) + "|" +
                                 std::to_string(rung.retry_count + 1));
  }
}

TEST_F(JournalMutationFailure, a_retry_count_with_no_room_left_refuses_the_retry_and_writes_nothing) {
  running_rename();
  struct Case {
    const char* stored;
    const char* answer;  // the attempt row after the report, or the refusal
  };
  const Case cases[] = {
      {"4294967294", "waiting_retry|offline|-|4294967295"},
      {"4294967295", "invalid_stored_data"},
      {"9223372036854775807", "invalid_stored_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    run(std::string("UPDATE operation_attempts SET state='running',failure_category=NULL,not_before_unix_ms=NULL,"
                    "retry_count=") + c.stored + " WHERE operation_id='ns-mut-1' AND attempt_number=1");
    const std::string before = snapshot();
    auto r = retry(core::RetryHint::when_online());
    if (r) {
      EXPECT_EQ(attempt_row(), c.answer);
    } else {
      EXPECT_EQ(r.error().journal_category, c.answer) << r.error().describe();
      EXPECT_EQ(snapshot(), before);
    }
  }
  // A block raises nothing, so a count at the limit still blocks.
  run("UPDATE operation_attempts SET state='running',failure_category=NULL,not_before_unix_ms=NULL,"
      "retry_count=4294967295 WHERE operation_id='ns-mut-1' AND attempt_number=1");
  auto b = core::block_mutation_attempt(store(), as_root("root-a"), request(),
                                        core::MutationBlockReason::reconcile_rename, now);
  ASSERT_TRUE(b) << b.error().describe();
  EXPECT_EQ(attempt_row(), "blocked|reconcile_mutation|-|4294967295");
}

TEST_F(JournalMutationFailure, a_delay_hint_waits_that_long) {
  running_rename();
  auto r = retry(core::RetryHint::after(2500));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, retried);
  EXPECT_EQ(attempt_row(), "waiting_retry|retryable|1002500|1");
}

TEST_F(JournalMutationFailure, an_offline_retry_waits_for_no_time_and_the_next_claim_runs_it_at_once) {
  running_rename();
  auto r = retry(core::RetryHint::when_online());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, retried);
  EXPECT_EQ(attempt_row(), "waiting_retry|offline|-|1");
  auto claimed = core::claim_namespace_rename_or_move(store(), as_root("root-a"), as_operation("ns-mut-1"), 0);
  ASSERT_TRUE(claimed) << claimed.error().describe();
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->lease_generation, 5);
}

TEST_F(JournalMutationFailure, a_retry_time_beyond_the_clock_range_is_refused) {
  running_rename();
  const std::string before = snapshot();
  auto r = retry(core::RetryHint::after(UINT64_MAX));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_operation");
  EXPECT_EQ(snapshot(), before);
}

struct Refusal {
  const char* name;
  const char* change;
  core::NamespaceMutationRequest request;
  const char* retry_refusal;
  const char* block_refusal;
};

class JournalMutationFailureRefusal : public JournalMutationFailure, public ::testing::WithParamInterface<Refusal> {};

TEST_P(JournalMutationFailureRefusal, a_report_that_does_not_fit_the_running_attempt_writes_nothing) {
  const Refusal& c = GetParam();
  running_rename();
  run(c.change);
  const std::string before = snapshot();
  auto r = retry(core::RetryHint::backoff(), c.request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, c.retry_refusal);
  EXPECT_EQ(snapshot(), before);
  if (c.block_refusal == nullptr) return;
  auto b = core::block_mutation_attempt(store(), as_root("root-a"), c.request,
                                        core::MutationBlockReason::reconcile_rename, now);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().journal_category, c.block_refusal);
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalMutationFailureRefusal,
    ::testing::Values(
        Refusal{"other_lease", "", request(1, 6), "stale_lease", "stale_lease"},
        Refusal{"other_attempt", "", request(2, 5), "stale_lease", "stale_lease"},
        Refusal{"lease_out_of_range", "", request(1, UINT64_MAX), "invalid_operation", "invalid_operation"},
        Refusal{"already_waiting", "UPDATE operation_attempts SET state='waiting_retry' WHERE operation_id='ns-mut-1'",
                request(), "stale_lease", "stale_lease"},
        Refusal{"other_authority", "UPDATE root_authority_state SET active_authority_generation=NULL", request(),
                "stale_lease", "stale_lease"},
        Refusal{"no_handoff", "DELETE FROM mutation_echo_handoffs", request(), "stale_lease", "stale_lease"},
        // A receipt means the service took the mutation: it is no longer
        // retried, though it may still be blocked.
        Refusal{"receipt", "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,"
                           "request_fingerprint,state) VALUES ('root-a','ns-mut-1','aa','bb','acknowledged')",
                request(), "invalid_transition", nullptr}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

TEST_F(JournalMutationFailure, bad_arguments_are_refused_before_anything_is_read) {
  running_rename();
  const std::string before = snapshot();
  for (const auto hint : {core::RetryHint{core::RetryHint::Kind::NotRetryable, 0},
                          core::RetryHint{core::RetryHint::Kind::Blocked, 0},
                          core::RetryHint{core::RetryHint::Kind::Terminal, 0}}) {
    auto r = retry(hint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_operation");
  }
  auto late = core::schedule_mutation_retry(store(), as_root("root-a"), request(), core::RetryHint::backoff(), 1, -1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().journal_category, "invalid_operation");
  auto block = core::block_mutation_attempt(store(), as_root("root-a"), request(),
                                            core::MutationBlockReason::namespace_changes_required, -1);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().journal_category, "invalid_operation");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(JournalMutationFailure, a_second_report_for_the_same_attempt_finds_it_no_longer_running) {
  running_rename();
  auto first = retry(core::RetryHint::after(10));
  ASSERT_TRUE(first) << first.error().describe();
  const std::string before = snapshot();
  auto second = retry(core::RetryHint::after(10));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().journal_category, "stale_lease");
  EXPECT_EQ(snapshot(), before);
}

struct Block {
  core::MutationBlockReason reason;
  const char* category;
};

TEST_F(JournalMutationFailure, a_block_stores_its_reason_and_keeps_the_retry_time_and_count) {
  running_rename();
  for (const Block b : {Block{core::MutationBlockReason::namespace_changes_required, "namespace_changes_required"},
                        Block{core::MutationBlockReason::reconcile_rename, "reconcile_mutation"},
                        Block{core::MutationBlockReason::reconcile_move, "reconcile_mutation"},
                        Block{core::MutationBlockReason::reconcile_delete, "reconcile_mutation"}}) {
    SCOPED_TRACE(b.category);
    run("UPDATE operation_attempts SET state='running',failure_category=NULL,retry_count=2,not_before_unix_ms=1234 "
        "WHERE operation_id='ns-mut-1' AND attempt_number=1");
    auto r = core::block_mutation_attempt(store(), as_root("root-a"), request(), b.reason, now);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, blocked);
    EXPECT_EQ(attempt_row(), std::string("blocked|") + b.category + "|1234|2");
    auto reconcile =
        core::attempt_blocked_for_reconcile(store(), as_root("root-a"), as_operation("ns-mut-1"), 1, 5);
    ASSERT_TRUE(reconcile);
    EXPECT_EQ(*reconcile, std::string(b.category) == "reconcile_mutation");
    auto other_lease =
        core::attempt_blocked_for_reconcile(store(), as_root("root-a"), as_operation("ns-mut-1"), 1, 6);
    ASSERT_TRUE(other_lease);
    EXPECT_FALSE(*other_lease);
  }
}

// The renamed object here is no longer the clean item a restoration could
// put back, so nothing is planned and the block alone is committed.
TEST_F(JournalMutationFailure, a_block_for_a_restoration_whose_facts_moved_on_plans_nothing) {
  running_rename();
  auto r = core::block_mutation_attempt(store(), as_root("root-a"), request(),
                                        core::MutationBlockReason::namespace_restoration_required, now);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, blocked);
  EXPECT_EQ(attempt_row(), "blocked|namespace_restoration_required|-|0");
  EXPECT_EQ(text("SELECT ''||COUNT(*) FROM operation_tasks WHERE plan_id='namespace-permission-restoration-v1'"),
            "0");
}

// The rename's echo arrived and settled it; a failure report that comes
// after is overtaken.
Chain settled_rename() {
  Chain chain(true, false);
  chain.target_lease = "5";
  return chain;
}

TEST_F(JournalMutationFailure, a_failure_reported_after_the_echo_settled_the_mutation_changes_nothing) {
  seed();
  run(settled_rename().sql());
  const std::string matching_receipt =
      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state,"
      "authoritative_echo_revision) VALUES ('root-a','ns-mut-1','" + hex(32, 0x31) + "','" + hex(32, 0x44) +
      "','reconciled',9)";
  // Without a receipt, then with the reconciled receipt of this request.
  for (const std::string& setup : {std::string(), matching_receipt}) {
    if (!setup.empty()) run(setup);
    auto settled = core::mutation_handoff_settled(store(), as_root("root-a"), request());
    ASSERT_TRUE(settled) << settled.error().describe();
    EXPECT_TRUE(*settled);
    const std::string before = snapshot();
    auto r = retry(core::RetryHint::backoff());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, core::OutcomeCommitResult::unchanged());
    auto b = core::block_mutation_attempt(store(), as_root("root-a"), request(),
                                          core::MutationBlockReason::reconcile_rename, now);
    ASSERT_TRUE(b) << b.error().describe();
    EXPECT_EQ(*b, core::OutcomeCommitResult::unchanged());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(JournalMutationFailure, the_echo_settles_the_mutation_only_when_every_record_agrees) {
  Chain conflicted = settled_rename();
  conflicted.echo_state = "'conflicted'";
  Chain unsettled_entry = settled_rename();
  unsettled_entry.journal_status = "'planned'";
  Chain other_kind = settled_rename();
  other_kind.child_intent = "'move_remote_item'";
  Chain no_revision = settled_rename();
  no_revision.echo_revision = "0";
  for (const Chain& chain : {conflicted, unsettled_entry, other_kind, no_revision}) {
    with_chain(chain, [&] {
      auto settled = core::mutation_handoff_settled(store(), as_root("root-a"), request());
      ASSERT_TRUE(settled) << settled.error().describe();
      EXPECT_FALSE(*settled);
    });
  }
  for (const char* change : {"UPDATE root_authority_state SET active_authority_generation=NULL",
                             "UPDATE operation_attempts SET failure_category='offline' WHERE operation_id='ns-mut-1'",
                             "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',2,'runnable',NULL,NULL,"
                             "NULL,NULL,0,NULL,0)",
                             "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,"
                             "request_fingerprint,state,authoritative_echo_revision) VALUES ('root-a','ns-mut-1',"
                             "'aa','bb','reconciled',9)"}) {
    SCOPED_TRACE(change);
    with_chain(settled_rename(), change, [&] {
      auto settled = core::mutation_handoff_settled(store(), as_root("root-a"), request());
      ASSERT_TRUE(settled) << settled.error().describe();
      EXPECT_FALSE(*settled);
    });
  }
  with_chain(settled_rename(), [&] {
    auto other_lease = core::mutation_handoff_settled(store(), as_root("root-a"), request(1, 6));
    ASSERT_TRUE(other_lease);
    EXPECT_FALSE(*other_lease);
  });
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
