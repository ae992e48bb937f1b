#include "store/hydration/callback_stop.h"

#include <gtest/gtest.h>

#include <string>

#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::HydrationStopOutcome;
using core::StoreErrorCategory;
using core::StoreOperation;

constexpr std::int64_t now = 9000;

class CallbackHydrationStopTest : public HydrationStoreTest {
 protected:
  auto stop(const core::HydrationRequest& r, bool traffic_blocked) {
    return core::stop_callback_hydration_attempt(store(), as_root(hyd_root), r, now, traffic_blocked);
  }
  std::string attempt() {
    auto row = conn().query_single_row(
        "SELECT state||'/'||ifnull(failure_category,'-')||'/'||ifnull(finished_unix_ms,'-') FROM "
        "operation_attempts ORDER BY attempt_number DESC LIMIT 1",
        {}, [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::string();
  }
  // Replaces the hydration task (definitions are immutable) with one whose
  // payload asks for the given ranges, and its running attempt.
  static std::string with_payload(const std::string& ranges) {
    return "DELETE FROM operation_tasks; INSERT INTO operation_tasks VALUES ('root-a','hyd-op-1','plan',2,"
           "'hydrate_range','transfer','p1_interactive','[]','[\"item-1\"]',7,'[]','{\"execution_binding\":"
           "\"process_local_callback\",\"payload\":{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":" +
           ranges +
           "}}}}','idem-hyd-op-1',0); INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',0,'runnable',"
           "NULL,NULL,NULL,NULL,0,NULL,0); INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',1,'running',5,"
           "NULL,1000,NULL,0,NULL,0);";
  }
};

TEST_F(CallbackHydrationStopTest, reconcile_stop_needs_no_checkpoint) {
  auto r = stop(request(), false);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, HydrationStopOutcome::Recorded);
  // "blocked" is not terminal: the finish time stays as it was.
  EXPECT_EQ(attempt(), "blocked/reconcile_mutation/-");
}

TEST_F(CallbackHydrationStopTest, traffic_blocked_stop_with_one_whole_range) {
  run("INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',0,0,150,150,7,'fp-v1',1)");
  auto r = stop(request(), true);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, HydrationStopOutcome::Recorded);
  EXPECT_EQ(attempt(), "terminal_failed/download_traffic_blocked/9000");
}

// Stored progress the traffic-blocked stop refuses to end the attempt on; the
// reconcile stop does not look at it.
TEST_F(CallbackHydrationStopTest, inconsistent_stored_progress_is_stale_when_traffic_blocked) {
  struct Case {
    const char* name;
    std::string setup;
  };
  const std::string first = "INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',0,0,150,";
  const Case cases[] = {
      {"range not whole", first + "149,7,'fp-v1',1)"},
      {"fingerprints differ", first + "150,7,'fp-v1',1),('root-a','hyd-op-1','range',1,150,300,150,7,'fp-x',1)"},
      {"not committed", first + "150,7,'fp-v1',0)"},
      {"other revision", first + "150,6,'fp-v1',1)"},
      {"blank fingerprint", first + "150,7,'  ',1)"},
      {"no fingerprint", first + "150,7,NULL,1)"},
      {"not a range row",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','upload',0,NULL,NULL,0,7,'fp-v1',1)"},
      {"bounds differ from the request",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',1,150,299,149,7,'fp-v1',1)"},
      {"ordinal beyond the requested ranges",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',2,0,150,150,7,'fp-v1',1)"},
      {"three requested ranges",
       with_payload("[{\"start\":0,\"end_exclusive\":100},{\"start\":100,\"end_exclusive\":200},"
                    "{\"start\":200,\"end_exclusive\":300}]")},
      {"no requested range", with_payload("[]")},
      {"retried attempt", "UPDATE operation_attempts SET retry_count=1"},
      {"attempt with a due time", "UPDATE operation_attempts SET not_before_unix_ms=5"},
      {"journal checkpointed attempt", "UPDATE operation_attempts SET checkpoint_revision=1"},
      {"first attempt numbered zero",
       "DELETE FROM operation_attempts WHERE attempt_number=0; UPDATE operation_attempts SET attempt_number=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(conn().execute_batch(c.setup).has_value()) << c.setup;
    const auto before = snapshot();
    auto r = stop(request(), true);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, HydrationStopOutcome::Stale);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
    auto reconcile = stop(request(), false);
    ASSERT_TRUE(reconcile.has_value());
    EXPECT_EQ(*reconcile, HydrationStopOutcome::Recorded);
  }
}

TEST_F(CallbackHydrationStopTest, attempt_that_moved_on_is_stale) {
  struct Case {
    const char* name;
    std::string setup;
    std::uint64_t lease = 5;
    std::uint64_t link_generation = 2;
  };
  const Case cases[] = {
      {"other lease", "", 6},
      {"attempt not running", "UPDATE operation_attempts SET state='waiting_retry'"},
      {"attempt already finished", "UPDATE operation_attempts SET finished_unix_ms=2000"},
      {"newer attempt",
       "INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',2,'pending',NULL,NULL,NULL,NULL,0,NULL,0)"},
      {"task planned under another link epoch", "", 5, 3},
      {"authority generation moved",
       "INSERT INTO root_authority_generations SELECT root_key,5,account_binding,environment_binding,"
       "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision FROM "
       "root_authority_generations; UPDATE root_authority_state SET active_authority_generation=5"},
      {"not served by the callback",
       "DELETE FROM operation_tasks; INSERT INTO operation_tasks VALUES ('root-a','hyd-op-1','plan',2,"
       "'hydrate_range','transfer','p1_interactive','[]','[\"item-1\"]',7,'[]','{\"execution_binding\":"
       "\"scheduled\"}','idem-hyd-op-1',0); INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',0,"
       "'runnable',NULL,NULL,NULL,NULL,0,NULL,0); INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',1,"
       "'running',5,NULL,1000,NULL,0,NULL,0);"},
      {"damaged payload",
       "DELETE FROM operation_tasks; INSERT INTO operation_tasks VALUES ('root-a','hyd-op-1','plan',2,"
       "'hydrate_range','transfer','p1_interactive','[]','[\"item-1\"]',7,'[]','{oops','idem-hyd-op-1',0);"
       "INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
       "INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',1,'running',5,NULL,1000,NULL,0,NULL,0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool traffic_blocked : {false, true}) {
      reset();
      run("INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',0,0,150,150,7,'fp-v1',1)");
      ASSERT_TRUE(conn().execute_batch(c.setup).has_value());
      auto r = request_facts();
      r.lease_generation = c.lease;
      r.link_identity_generation = c.link_generation;
      const auto before = snapshot();
      auto got = stop(sealed(r), traffic_blocked);
      ASSERT_TRUE(got.has_value()) << got.error().describe();
      EXPECT_EQ(*got, HydrationStopOutcome::Stale);
      EXPECT_EQ(snapshot(), before);
    }
  }
}

TEST_F(CallbackHydrationStopTest, refusals_open_no_transaction_and_write_nothing) {
  auto altered = request();
  altered.revision = 8;  // not resealed
  auto no_op = request_facts();
  no_op.operation_id.reset();
  auto unbound = request_facts();
  unbound.bound_to_attempt = false;
  unbound.lease_generation = 0;
  auto no_lease = request_facts();
  no_lease.lease_generation = 0;
  struct Case {
    const char* name;
    std::string root;
    core::HydrationRequest request;
    std::int64_t now;
  };
  const Case cases[] = {
      {"fence digest of other facts", std::string(hyd_root), altered, now},
      {"fence sealed by another process", std::string(hyd_root), sealed_elsewhere(request_facts()), now},
      {"no operation", std::string(hyd_root), sealed(no_op), now},
      {"not bound to an attempt", std::string(hyd_root), sealed(unbound), now},
      {"zero lease", std::string(hyd_root), sealed(no_lease), now},
      {"negative now", std::string(hyd_root), request(), -1},
      {"blank root", " ", request(), now},
  };
  const auto before = snapshot();
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank or over-long root key never reaches the store: its factory refuses it.
    const auto root_key = core::RootKey::from(c.root);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    for (bool traffic_blocked : {false, true}) {
      auto r = core::stop_callback_hydration_attempt(store(), *root_key, c.request, c.now, traffic_blocked);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
      EXPECT_EQ(snapshot(), before);
    }
  }
  EXPECT_EQ(refused_keys, 1);
}

// A COMMIT that fails leaves the attempt running; after a restart the stop is
// recorded once, and a repeat finds nothing left to stop.
TEST_F(CallbackHydrationStopTest, failed_commit_leaves_attempt_running_and_retry_records_once) {
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto r = stop(request(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_EQ(snapshot(), before);

  reopen();
  EXPECT_EQ(attempt(), "running/-/-");
  auto again = stop(request(), false);
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(*again, HydrationStopOutcome::Recorded);
  auto twice = stop(request(), false);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, HydrationStopOutcome::Stale);
  EXPECT_EQ(attempt(), "blocked/reconcile_mutation/-");
}

class CallbackHydrationStopInvalidated : public HydrationStoreTest {
 protected:
  void cancel_for_invalidation() {
    run("UPDATE operation_attempts SET state='cancelled',failure_category='remote_metadata_invalidated',"
        "finished_unix_ms=2000");
  }
};

TEST_F(CallbackHydrationStopInvalidated, confirms_a_dropped_hydration) {
  cancel_for_invalidation();
  const auto before = snapshot();
  auto r = core::confirm_hydration_invalidated(store(), as_root(hyd_root), request());
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CallbackHydrationStopInvalidated, refuses_what_is_not_a_dropped_hydration) {
  struct Case {
    const char* name;
    const char* setup;
    bool cancel = true;
  };
  const Case cases[] = {
      {"content still partially resident",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident'"},
      {"attempt still running", "", false},
      {"cancelled for another reason", "UPDATE operation_attempts SET failure_category='callback_lost'"},
      {"other lease", "UPDATE operation_attempts SET lease_generation=6"},
      {"newer attempt",
       "INSERT INTO operation_attempts VALUES ('root-a','hyd-op-1',2,'pending',NULL,NULL,NULL,NULL,0,NULL,0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.cancel) cancel_for_invalidation();
    ASSERT_TRUE(conn().execute_batch(c.setup).has_value());
    auto r = core::confirm_hydration_invalidated(store(), as_root(hyd_root), request());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  }
  reset();
  cancel_for_invalidation();
  auto no_op = request_facts();
  no_op.operation_id.reset();
  auto unbound = request_facts();
  unbound.bound_to_attempt = false;
  auto huge_lease = request_facts();
  huge_lease.lease_generation = std::uint64_t{1} << 63;
  for (const auto& req : {no_op, unbound, huge_lease}) {
    auto r = core::confirm_hydration_invalidated(store(), as_root(hyd_root), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  }
  // An empty root key never reaches the store: its factory refuses it.
  EXPECT_FALSE(core::RootKey::from(""));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
