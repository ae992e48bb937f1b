#include "reconciler/mutation_dispatch_commit_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/upload_task_fixture.h"
#include "reconciler/commit_adapters.h"
#include "reconciler/reconciler.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/removed_item_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

constexpr std::int64_t now = 1'000'000;

// A reconciler over root-a, whose new file upload "upload-1" was dispatched:
// its attempt 1 runs under lease 1 and the reconciler holds it in flight.
class DispatchCommitTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec(test::removed_item::seed_sql());
    exec(test::new_file_object_sql());
    auto d = test::upload_definition(test::new_file_upload());
    ASSERT_TRUE(d) << word(d.error());
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto inserted = insert_operation_task(rec().store(), test::as_root("root-a"), "plan-u", std::span(&*d, 1));
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
    exec("UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-1'");
    auto claimed = claim_user_upload(rec().store(), test::as_root("root-a"), test::as_operation("upload-1"), 1000);
    ASSERT_TRUE(claimed) << claimed.error().describe();
    ASSERT_TRUE(*claimed);
    rec().set_configured_root(test::as_root("root-a"));
    rec().in_flight_attempts().emplace(token(), InFlightAttempt{"root-a", "upload-1", 1, 1});
  }

  static InFlightToken token() { return InFlightToken(filled<32>(0x7e)); }

  static UploadAttemptContext context() {
    return UploadAttemptContext{test::new_file_upload(), "upload-1", 1, 1, token()};
  }

  static MutationDispatchRecord record() { return MutationDispatchRecord{"root-a", context()}; }

  std::expected<ParkedUpload, ReconcilerFailure> run(const MutationDispatchRecord& r = record()) {
    auto job = MutationDispatchCommitJob::make(rec(), "root-a", token(), 1, 1, now);
    return std::move(*job).run(r);
  }

  // state|category|not_before|retry_count of attempt 1.
  std::string attempt_row() {
    return text("SELECT state||'|'||COALESCE(failure_category,'-')||'|'||COALESCE(not_before_unix_ms,'-')||'|'||"
                "retry_count FROM operation_attempts WHERE operation_id='upload-1' AND attempt_number=1");
  }

  std::string journal() {
    return text("SELECT group_concat(r, ';') FROM (SELECT quote(json_array(*)) AS r FROM operation_attempts "
                "ORDER BY 1) || (SELECT COUNT(*) FROM mutation_receipts)");
  }

  RootStoreContext root_context() {
    auto c = registered_root_context(rec().store(), test::as_root("root-a"));
    EXPECT_TRUE(c) << c.error().describe();
    return *c;
  }
};

TEST_F(DispatchCommitTest, a_dispatch_still_in_flight_is_parked_for_reconciliation) {
  auto parked = run();
  ASSERT_TRUE(parked) << (parked.error().store_error ? parked.error().store_error->describe() : "refused");
  EXPECT_EQ(parked->context, context());
  EXPECT_EQ(attempt_row(), "blocked|reconcile_mutation|-|0");
  // The job only reads the map: the reconciler decides when the entry goes.
  EXPECT_TRUE(rec().in_flight_attempts().contains(token()));
}

TEST_F(DispatchCommitTest, a_refused_dispatch_commits_nothing) {
  struct Case {
    const char* name;
    std::function<void(Reconciler&)> arrange;
    MutationDispatchRecord record;
    ReconcilerFailureKind kind;
    const char* journal_category;  // for store failures
  };
  auto with = [](auto change) {
    MutationDispatchRecord r = record();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"operation left the in-flight map", [](Reconciler& r) { r.in_flight_attempts().clear(); },
       record(), ReconcilerFailureKind::not_in_flight, ""},
      {"record of another root", {}, with([](auto& r) { r.root_key = "root-b"; }),
       ReconcilerFailureKind::stale_dispatch, ""},
      {"record of another attempt", {}, with([](auto& r) { r.context.attempt_number = 2; }),
       ReconcilerFailureKind::stale_dispatch, ""},
      {"record of another lease", {}, with([](auto& r) { r.context.lease_generation = 2; }),
       ReconcilerFailureKind::stale_dispatch, ""},
      {"record is not the running attempt's upload", {},
       with([](auto& r) { r.context.upload.snapshot_size = 11; }), ReconcilerFailureKind::store,
       "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec().set_configured_root(test::as_root("root-a"));
    rec().in_flight_attempts().emplace(token(), InFlightAttempt{"root-a", "upload-1", 1, 1});
    if (c.arrange) c.arrange(rec());
    const std::string before = journal();
    auto r = run(c.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == ReconcilerFailureKind::store) {
      ASSERT_TRUE(r.error().store_error);
      EXPECT_EQ(r.error().store_error->journal_category, c.journal_category);
    } else {
      EXPECT_FALSE(r.error().store_error);
    }
    EXPECT_EQ(journal(), before);
    EXPECT_EQ(attempt_row(), "running|-|-|0");
  }
}

TEST_F(DispatchCommitTest, a_reconciler_without_a_registered_root_refuses_the_dispatch) {
  auto fresh = Reconciler::open(std::move(rec().store()));
  ASSERT_TRUE(fresh) << fresh.error().describe();
  fresh->in_flight_attempts().emplace(token(), InFlightAttempt{"root-a", "upload-1", 1, 1});
  auto job = MutationDispatchCommitJob::make(*fresh, "root-a", token(), 1, 1, now);
  auto r = std::move(*job).run(record());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReconcilerFailureKind::root_not_configured);
  // A current root the store does not hold fails in the store, before the journal.
  fresh->set_configured_root(test::as_root("root-b"));
  auto unknown = std::move(*MutationDispatchCommitJob::make(*fresh, "root-a", token(), 1, 1, now)).run(record());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ReconcilerFailureKind::store);
  ASSERT_TRUE(unknown.error().store_error);
  EXPECT_EQ(unknown.error().store_error->journal_category, "missing_root");
  EXPECT_EQ(test::query_text(fresh->store().connection(),
                       "SELECT state FROM operation_attempts WHERE operation_id='upload-1' AND attempt_number=1"),
            "running");
}

TEST_F(DispatchCommitTest, each_failure_adapter_commits_its_own_category) {
  using Adapter = std::expected<OutcomeCommitResult, StoreError> (*)(RootStoreContext, const UploadFailureCommit&);
  struct Case {
    const char* name;
    Adapter adapter;
    const char* row;
  };
  const Case cases[] = {
      {"retired source", commit_retired_source_failure, "waiting_retry|preparation_transport_before_storage|1000040|1"},
      {"invalidated source", commit_invalidated_source_failure, "waiting_retry|source_invalidated_before_storage|"},
      {"reconcile mutation", commit_reconcile_mutation_failure, "blocked|reconcile_mutation|-|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE operation_attempts SET state='running',failure_category=NULL,not_before_unix_ms=NULL,retry_count=0 "
         "WHERE operation_id='upload-1' AND attempt_number=1");
    UploadFailureCommit commit{context(), RetryHint::after(40), 77, now, std::nullopt, 1};
    auto r = c.adapter(root_context(), commit);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(r->committed);
    EXPECT_EQ(attempt_row().substr(0, std::string(c.row).size()), c.row);
  }
}

TEST_F(DispatchCommitTest, a_refused_failure_adapter_answers_the_journal_refusal_unchanged) {
  const std::string before = journal();
  UploadAttemptContext stale = context();
  stale.lease_generation = 2;
  auto r = commit_reconcile_mutation_failure(root_context(),
                                             UploadFailureCommit{stale, RetryHint::backoff(), 77, now, std::nullopt, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "stale_lease");
  EXPECT_EQ(journal(), before);
  auto unknown = registered_root_context(rec().store(), test::as_root("root-b"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().journal_category, "missing_root");
}

TEST_F(DispatchCommitTest, the_in_flight_outcome_commits_in_its_own_transaction) {
  AttemptOutcome outcome;
  outcome.operation_id = "upload-1";
  outcome.lease_generation = 2;  // not the running lease: refused, nothing written
  outcome.now_unix_ms = now;
  outcome.kind = OutcomeKind::retry_later;
  outcome.sub_code = 1;  // offline
  const std::string before = journal();
  auto refused = commit_in_flight_attempt_outcome(root_context(), outcome);
  if (refused) EXPECT_FALSE(refused->committed);
  EXPECT_EQ(journal(), before);
  EXPECT_FALSE(conn().in_transaction());

  outcome.lease_generation = 1;
  auto r = commit_in_flight_attempt_outcome(root_context(), outcome);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(r->committed);
  EXPECT_EQ(attempt_row(), "waiting_retry|offline|-|1");
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(DispatchCommitTest, the_file_update_echo_test_counts_only_the_active_generation) {
  auto ask = [&](std::string_view op) {
    auto r = test_active_file_update_echo(root_context(), test::as_operation(op));
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  };
  EXPECT_FALSE(ask("upload-1"));
  exec(test::removed_item::echo_sql("edit-1", 1, "file_update", "pending"));
  EXPECT_TRUE(ask("edit-1"));
  exec("INSERT INTO root_authority_generations(root_key, authority_generation, account_binding, environment_binding, "
       "root_directory_identity, root_incarnation, root_tag, provider_version, creation_revision) VALUES ('root-a', 2, "
       "zeroblob(32), zeroblob(32), zeroblob(32), zeroblob(32), x'0102030405060708090a0b0c0d0e0f10', 1, 1);"
       "UPDATE root_authority_state SET active_authority_generation=2");
  EXPECT_FALSE(ask("edit-1"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
