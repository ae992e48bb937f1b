#include "reconciler_service/completion_publishing.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::app {
namespace {
namespace VELMORA_UNITY_ID {

// The reconciler's completion tables as a script: what each read answers
// and how often it was asked.
struct ScriptedNotifications : CompletionNotifications {
  bool fail_pending = false;
  bool fail_claim = false;
  std::uint64_t pending = 40;
  CompletionClaim claim{45, 3, 1, false, false};
  int pending_reads = 0;
  int file_clears = 0;
  int claims = 0;
  std::function<void()> during_claim;

  std::expected<std::uint64_t, ReconcilerReadFailure> pending_completion_notifications(std::uint8_t, bool) override {
    ++pending_reads;
    if (fail_pending) return std::unexpected(ReconcilerReadFailure{});
    return pending;
  }
  std::expected<void, ReconcilerReadFailure> completion_notification_files() override {
    ++file_clears;
    return {};
  }
  std::expected<CompletionClaim, ReconcilerReadFailure> claim_completion_notifications(std::uint64_t, std::uint8_t,
                                                                                       bool) override {
    ++claims;
    if (during_claim) during_claim();
    if (fail_claim) return std::unexpected(ReconcilerReadFailure{});
    return claim;
  }
};

struct Fixture {
  std::shared_ptr<RuntimeStatus> source = std::make_shared<RuntimeStatus>();
  RuntimeStatusHandle handle{source, 3};
  ScriptedNotifications reconciler;

  explicit Fixture(bool enabled = true) {
    source->set_active_run(3, 1);
    CompletionNotificationSlot slot;
    slot.run_generation = 3;
    slot.slot_key = 8;
    slot.enabled = enabled;
    source->put_slot(slot);
  }
};

TEST(CompletionPublishing, a_slot_is_started_once_then_claims_are_stored) {
  Fixture f;
  EXPECT_EQ(ensure_completion_slot(f.reconciler, f.handle, std::nullopt), 1);
  EXPECT_EQ(f.source->slot_copy()->basis, 40u);
  EXPECT_EQ(ensure_completion_slot(f.reconciler, f.handle, std::nullopt), 1);
  EXPECT_EQ(f.reconciler.pending_reads, 1);  // a started slot is not read again

  EXPECT_EQ(publish_runtime_projection(f.reconciler, f.handle, std::nullopt, std::nullopt, 500), 1);
  const auto slot = *f.source->slot_copy();
  EXPECT_EQ(slot.files, 3u);
  EXPECT_EQ(slot.folders, 1u);
  EXPECT_EQ(slot.basis, 45u);
  EXPECT_EQ(slot.counts_changed_ms, 500u);
}

TEST(CompletionPublishing, no_slot_or_another_run_reads_nothing) {
  Fixture f;
  f.source->put_slot(std::nullopt);
  EXPECT_EQ(ensure_completion_slot(f.reconciler, f.handle, std::nullopt), 0);
  EXPECT_EQ(publish_runtime_projection(f.reconciler, f.handle, std::nullopt, std::nullopt, 0), 0);
  Fixture other;
  RuntimeStatusHandle stale(other.source, 2);
  EXPECT_EQ(publish_runtime_projection(other.reconciler, stale, std::nullopt, std::nullopt, 0), 0);
  EXPECT_EQ(f.reconciler.pending_reads + other.reconciler.pending_reads, 0);
}

TEST(CompletionPublishing, disabled_notifications_start_at_basis_zero_and_claim_nothing) {
  Fixture f(false);
  EXPECT_EQ(publish_runtime_projection(f.reconciler, f.handle, std::nullopt, std::nullopt, 0), 0);
  EXPECT_EQ(f.reconciler.file_clears, 1);
  EXPECT_EQ(f.reconciler.claims, 0);
  EXPECT_EQ(f.source->slot_copy()->state, SlotState::started);
  EXPECT_EQ(f.source->slot_copy()->basis, 0u);
}

TEST(CompletionPublishing, a_failed_read_closes_the_slot_for_good) {
  Fixture f;
  f.reconciler.fail_pending = true;
  EXPECT_EQ(ensure_completion_slot(f.reconciler, f.handle, std::nullopt), 2);
  EXPECT_TRUE(f.source->slot_copy()->closed);
  EXPECT_EQ(ensure_completion_slot(f.reconciler, f.handle, std::nullopt), 2);
  f.reconciler.fail_pending = false;
  EXPECT_EQ(publish_runtime_projection(f.reconciler, f.handle, std::nullopt, std::nullopt, 0), 0);
  EXPECT_EQ(f.reconciler.pending_reads, 3);

  Fixture claim;
  claim.reconciler.fail_claim = true;
  EXPECT_EQ(publish_runtime_projection(claim.reconciler, claim.handle, std::nullopt, std::nullopt, 0), 2);
  EXPECT_TRUE(claim.source->slot_copy()->closed);
}

TEST(CompletionPublishing, an_unserved_request_or_a_slot_closed_during_the_claim_stores_nothing) {
  Fixture f;
  ASSERT_EQ(ensure_completion_slot(f.reconciler, f.handle, std::nullopt), 1);
  auto slot = *f.source->slot_copy();
  slot.requested = 2;
  slot.served = 1;
  f.source->put_slot(slot);
  EXPECT_EQ(publish_runtime_projection(f.reconciler, f.handle, std::nullopt, CompletionExpectation{3, 8, 2}, 0), 0);
  EXPECT_EQ(f.reconciler.claims, 0);

  slot.served = 2;
  f.source->put_slot(slot);
  f.reconciler.during_claim = [&] { f.handle.close_completion_slot(3, 8); };
  EXPECT_EQ(publish_runtime_projection(f.reconciler, f.handle, std::nullopt, CompletionExpectation{3, 8, 2}, 0), 1);
  EXPECT_EQ(f.reconciler.claims, 1);
  EXPECT_EQ(f.source->slot_copy()->files, 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
