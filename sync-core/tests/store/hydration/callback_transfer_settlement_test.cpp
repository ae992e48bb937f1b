#include "store/hydration/callback_transfer_settlement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::FinishedCallbackFacts;
using core::StoreErrorCategory;
using core::StoreOperation;
using core::TransferSettlementOutcome;

constexpr std::int64_t now = 5000;

class CallbackTransferSettlementTest : public HydrationStoreTest {
 protected:
  void SetUp() override {
    HydrationStoreTest::SetUp();
    make_partial();
  }
  void make_partial() {
    run("UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
        "content_presence='partially_resident'");
  }
  // Both requested ranges durably and wholly committed.
  void both_ranges() {
    run("INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',0,0,150,150,7,'fp-v1',1),"
        "('root-a','hyd-op-1','range',1,150,300,150,7,'fp-v1',1)");
  }
  static std::optional<FinishedCallbackFacts> finished(bool cancelled = false, bool same_fence = true) {
    FinishedCallbackFacts f{request().fence_digest, cancelled};
    if (!same_fence) f.fence_digest[0] ^= 1;
    return f;
  }
  auto settle(const core::HydrationRequest& r, const std::optional<FinishedCallbackFacts>& f,
              const std::optional<core::HydratedFileObservation>& o = std::nullopt) {
    return core::settle_callback_transfer_attempt(store(), as_root(hyd_root), r, o, f, now);
  }
  std::string attempt() {
    auto row = conn().query_single_row(
        "SELECT state||'/'||ifnull(failure_category,'-')||'/'||ifnull(finished_unix_ms,'-') FROM "
        "operation_attempts WHERE attempt_number=1",
        {}, [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::string();
  }
};

// The decision table: the checkpoints stored, the finished-callback facts, and
// what the attempt becomes.
TEST_F(CallbackTransferSettlementTest, settlement_cases) {
  struct Case {
    const char* name;
    const char* checkpoints;  // VALUES rows, or empty
    std::optional<FinishedCallbackFacts> finished;
    TransferSettlementOutcome outcome;
    const char* attempt;
  };
  const char* both =
      "('root-a','hyd-op-1','range',0,0,150,150,7,'fp-v1',1),('root-a','hyd-op-1','range',1,150,300,150,7,'fp-v1',1)";
  const char* half_of_first = "('root-a','hyd-op-1','range',0,0,150,75,7,'fp-v1',1)";
  const Case cases[] = {
      {"all ranges, no callback facts", both, std::nullopt, TransferSettlementOutcome::Succeeded,
       "succeeded/-/5000"},
      {"all ranges, callback finished", both, finished(), TransferSettlementOutcome::Succeeded, "succeeded/-/5000"},
      {"all ranges, callback cancelled", both, finished(true), TransferSettlementOutcome::Cancelled,
       "cancelled/callback_lost/5000"},
      {"all ranges, another callback's fence", both, finished(false, false), TransferSettlementOutcome::Stale,
       "running/-/-"},
      {"extra unrelated checkpoint row",
       "('root-a','hyd-op-1','range',0,0,150,150,7,'fp-v1',1),('root-a','hyd-op-1','range',1,150,300,150,7,'fp-v1',1),"
       "('root-a','hyd-op-1','upload',0,NULL,NULL,9,7,'fp-v1',1)",
       std::nullopt, TransferSettlementOutcome::Stale, "running/-/-"},
      {"half a range, callback lost", half_of_first, finished(), TransferSettlementOutcome::Cancelled,
       "cancelled/callback_lost/5000"},
      {"half a range, no callback facts", half_of_first, std::nullopt, TransferSettlementOutcome::Stale,
       "running/-/-"},
      {"half a range, another fence", half_of_first, finished(true, false), TransferSettlementOutcome::Stale,
       "running/-/-"},
      {"no checkpoint at all, callback lost", "", finished(), TransferSettlementOutcome::Cancelled,
       "cancelled/callback_lost/5000"},
      {"partial row of another fingerprint", "('root-a','hyd-op-1','range',0,0,150,75,7,'fp-x',1)", finished(),
       TransferSettlementOutcome::Stale, "running/-/-"},
      {"partial row of another revision", "('root-a','hyd-op-1','range',0,0,150,75,6,'fp-v1',1)", finished(),
       TransferSettlementOutcome::Stale, "running/-/-"},
      {"partial row not committed", "('root-a','hyd-op-1','range',0,0,150,75,7,'fp-v1',0)", finished(),
       TransferSettlementOutcome::Stale, "running/-/-"},
      {"row beyond the requested ranges", "('root-a','hyd-op-1','range',2,0,150,75,7,'fp-v1',1)", finished(),
       TransferSettlementOutcome::Stale, "running/-/-"},
      {"row with other bounds", "('root-a','hyd-op-1','range',0,0,149,75,7,'fp-v1',1)", finished(),
       TransferSettlementOutcome::Stale, "running/-/-"},
      {"row claiming more than its range", "('root-a','hyd-op-1','range',0,0,150,151,7,'fp-v1',1)", finished(),
       TransferSettlementOutcome::Stale, "running/-/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_partial();
    if (*c.checkpoints) run(std::string("INSERT INTO transfer_checkpoints VALUES ") + c.checkpoints);
    const auto before = snapshot();
    auto r = settle(request(), c.finished);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.outcome);
    EXPECT_EQ(attempt(), c.attempt);
    if (c.outcome == TransferSettlementOutcome::Stale) EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(CallbackTransferSettlementTest, request_without_ranges_and_checkpoints_succeeds) {
  auto r = request_facts();
  r.requested_ranges.clear();
  auto got = settle(sealed(r), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(*got, TransferSettlementOutcome::Succeeded);
}

TEST_F(CallbackTransferSettlementTest, repeated_calls_answer_from_the_settled_attempt) {
  both_ranges();
  auto first = settle(request(), std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(*first, TransferSettlementOutcome::Succeeded);
  const auto before = snapshot();
  auto second = settle(request(), std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  EXPECT_EQ(*second, TransferSettlementOutcome::AlreadySucceeded);
  EXPECT_EQ(snapshot(), before);

  reset();
  make_partial();
  auto lost = settle(request(), finished());
  ASSERT_TRUE(lost.has_value());
  ASSERT_EQ(*lost, TransferSettlementOutcome::Cancelled);
  const auto after_lost = snapshot();
  auto again = settle(request(), finished());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, TransferSettlementOutcome::Cancelled);
  // Only the callback that was lost may learn it was cancelled.
  auto stranger = settle(request(), std::nullopt);
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(*stranger, TransferSettlementOutcome::Stale);
  EXPECT_EQ(snapshot(), after_lost);
}

TEST_F(CallbackTransferSettlementTest, moved_fences_are_stale_and_write_nothing) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::uint64_t> usn;
  };
  const Case cases[] = {
      {"authority generation moved",
       "INSERT INTO root_authority_generations SELECT root_key,5,account_binding,environment_binding,"
       "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision FROM "
       "root_authority_generations; UPDATE root_authority_state SET active_authority_generation=5",
       {}},
      {"lease moved", "UPDATE operation_attempts SET lease_generation=6", {}},
      {"link epoch moved", "UPDATE platform_item_links SET identity_generation=3", {}},
      {"content back online only",
       "UPDATE item_runtime_states SET content_version=NULL,content_bound_revision=NULL,content_fingerprint=NULL,"
       "content_presence='online_only'",
       {}},
      {"content of another version", "UPDATE item_runtime_states SET content_version=4", {}},
      {"observed usn below the validated one", "", 40},
      {"link never validated", "UPDATE platform_item_links SET last_validated_usn=0", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_partial();
    both_ranges();
    ASSERT_TRUE(conn().execute_batch(c.setup).has_value());
    const auto before = snapshot();
    std::optional<core::HydratedFileObservation> o;
    if (c.usn) o = core::HydratedFileObservation{file_key(), *c.usn};
    auto r = settle(request(), std::nullopt, o);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, TransferSettlementOutcome::Stale);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CallbackTransferSettlementTest, observation_moves_link_and_object_forward) {
  both_ranges();
  add_local_object();
  auto r = settle(request(), std::nullopt, core::HydratedFileObservation{file_key(), 70});
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, TransferSettlementOutcome::Succeeded);
  EXPECT_EQ(num("SELECT last_validated_usn FROM platform_item_links"), 70);
  EXPECT_EQ(num("SELECT observed_usn FROM local_objects"), 70);
}

TEST_F(CallbackTransferSettlementTest, refusals_write_nothing) {
  both_ranges();
  auto unbound = request_facts();
  unbound.bound_to_attempt = false;
  unbound.lease_generation = 0;
  auto no_op = request_facts();
  no_op.operation_id.reset();
  struct Case {
    const char* name;
    std::string root;
    core::HydrationRequest request;
    std::int64_t now;
  };
  const Case cases[] = {
      {"negative now", std::string(hyd_root), request(), -1},
      {"blank root", "", request(), now},
      {"long root", std::string(1025, 'r'), request(), now},
      {"no operation", std::string(hyd_root), sealed(no_op), now},
      {"not bound to an attempt", std::string(hyd_root), sealed(unbound), now},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank or over-long root key never reaches the store: its factory refuses it.
    const auto root_key = core::RootKey::from(c.root);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    const auto before = snapshot();
    auto r = core::settle_callback_transfer_attempt(store(), *root_key, c.request, std::nullopt, std::nullopt, c.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(refused_keys, 2);
}

// COMMIT fails and nothing became durable: the post-commit probe finds no
// settlement at `now`, so the failure is reported; after a restart the attempt
// is still running and settles exactly once.
TEST_F(CallbackTransferSettlementTest, failed_commit_is_reported_and_retry_after_reopen_settles_once) {
  both_ranges();
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto r = settle(request(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_EQ(snapshot(), before);

  reopen();
  EXPECT_EQ(attempt(), "running/-/-");
  auto again = settle(request(), std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(*again, TransferSettlementOutcome::Succeeded);
  auto twice = settle(request(), std::nullopt);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, TransferSettlementOutcome::AlreadySucceeded);
  EXPECT_EQ(attempt(), "succeeded/-/5000");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
