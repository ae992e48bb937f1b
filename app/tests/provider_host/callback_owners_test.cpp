#include "provider_host/callback_owners.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::app {
namespace {
namespace VELMORA_UNITY_ID {

std::shared_ptr<ProviderCallbackOwner> owner_with(bool preparation) {
  return std::make_shared<ProviderCallbackOwner>(preparation);
}

TEST(CallbackOwnerRegistry, closing_an_empty_registry_releases_its_waker_and_listener) {
  CallbackOwnerRegistry registry;
  registry.notes = {"a", "b"};
  registry.waker = std::make_shared<std::function<void()>>([] {});
  registry.listener = std::make_shared<int>(1);
  registry.wake_requested = true;
  const std::weak_ptr<std::function<void()>> waker = registry.waker;
  close_and_cancel_waiters(registry);
  EXPECT_TRUE(registry.closed);
  EXPECT_TRUE(registry.notes.empty());
  EXPECT_FALSE(registry.wake_requested);
  EXPECT_FALSE(registry.listener);
  EXPECT_TRUE(waker.expired());
}

TEST(CallbackOwnerRegistry, closing_revokes_every_owner_and_keeps_only_uncertain_and_late_ones) {
  CallbackOwnerRegistry registry;
  auto plain = owner_with(true);
  plain->callback_owned.store(true);
  auto uncertain = owner_with(true);
  uncertain->uncertain.store(true);
  auto late = owner_with(true);
  registry.entries = {{1, plain}, {2, nullptr}, {3, uncertain}};
  // An owner registered while the first owners are being revoked, between
  // the two critical sections of the closing.
  plain->on_retired = [&] {
    const std::lock_guard lock(registry.mutex);
    registry.entries.push_back({4, late});
  };
  close_and_cancel_waiters(registry);

  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0].key, 3u);
  EXPECT_EQ(registry.entries[1].key, 4u);
  EXPECT_TRUE(plain->revoked && uncertain->revoked && late->revoked);
  EXPECT_EQ(plain->end_status.load(),
            end_status(PreparationEndCause::explicit_release, PreparationEndPhase::callback_owned));
  EXPECT_EQ(plain->retirements(), 1u);
  EXPECT_EQ(uncertain->end_status.load(),
            end_status(PreparationEndCause::explicit_release, PreparationEndPhase::uncertain));
  EXPECT_EQ(uncertain->retirements(), 0u);
  EXPECT_EQ(late->end_status.load(), 0u);  // kept, not revoked with a cause
  EXPECT_EQ(late->retirements(), 0u);

  // Closing again revokes the uncertain owner again without changing its status.
  const auto status = uncertain->end_status.load();
  close_and_cancel_waiters(registry);
  EXPECT_EQ(uncertain->end_status.load(), status);
}

TEST(PendingCallbackRelease, the_end_status_names_the_phase_and_is_written_once) {
  struct Case {
    const char* name;
    bool preparation;
    OwnerState state;
    bool accepted;
    bool owned;
    std::uint16_t status;
    std::uint64_t retirements;
  };
  const auto drop = PreparationEndCause::final_callback_owner_drop;
  const Case cases[] = {
      {"claimed", true, OwnerState::claimed, false, true, end_status(drop, PreparationEndPhase::claimed), 1},
      {"open and owning", true, OwnerState::open, false, true, end_status(drop, PreparationEndPhase::callback_owned),
       1},
      {"accepted", true, OwnerState::open, true, true, end_status(drop, PreparationEndPhase::accepted), 1},
      {"no preparation", false, OwnerState::open, false, true, 0, 1},
      {"no longer owning", true, OwnerState::open, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = owner_with(c.preparation);
    owner->state = c.state;
    owner->accepted = c.accepted;
    owner->callback_owned.store(c.owned);
    { PendingCallbackHold hold(owner); }
    EXPECT_EQ(owner->end_status.load(), c.status);
    EXPECT_EQ(owner->retirements(), c.retirements);
    EXPECT_EQ(owner->revoked.load(), c.owned);
  }
}

TEST(PendingCallbackRelease, two_racing_releases_record_and_retire_once) {
  for (int round = 0; round < 200; ++round) {
    auto owner = owner_with(true);
    owner->callback_owned.store(true);
    std::atomic<bool> go{false};
    auto release = [&] {
      while (!go.load()) {
      }
      release_pending_callback(*owner);
    };
    std::thread a(release);
    std::thread b(release);
    go.store(true);
    a.join();
    b.join();
    ASSERT_EQ(owner->retirements(), 1u);
    ASSERT_EQ(owner->end_status.load(),
              end_status(PreparationEndCause::final_callback_owner_drop, PreparationEndPhase::callback_owned));
  }
}

TEST(PendingCallbackRelease, a_release_racing_a_closing_retires_the_owner_once) {
  for (int round = 0; round < 200; ++round) {
    CallbackOwnerRegistry registry;
    auto owner = owner_with(true);
    owner->callback_owned.store(true);
    registry.entries = {{1, owner}};
    std::thread closer([&] { close_and_cancel_waiters(registry); });
    std::thread releaser([&] { release_pending_callback(*owner); });
    closer.join();
    releaser.join();
    ASSERT_EQ(owner->retirements(), 1u);
    ASSERT_NE(owner->end_status.load(), 0u);
    ASSERT_TRUE(registry.entries.empty());
  }
}

TEST(CallbackDispatchResults, equal_only_in_kind_state_and_data) {
  const CallbackDispatchResult refusal7 = DispatchRefusal{7};
  EXPECT_TRUE(callback_state_equal(refusal7, DispatchRefusal{7}));
  EXPECT_FALSE(callback_state_equal(refusal7, DispatchRefusal{8}));
  EXPECT_FALSE(callback_state_equal(refusal7, DispatchState{0}));
  EXPECT_TRUE(callback_state_equal(DispatchState{3, true, {1, 2, 3}}, DispatchState{3, false, {}}));
  EXPECT_FALSE(callback_state_equal(DispatchState{5, true, {1, 2, 3}}, DispatchState{5, false, {1, 2, 3}}));
  EXPECT_TRUE(callback_state_equal(DispatchState{5, true, {1, 2, 3}}, DispatchState{5, true, {1, 2, 3}}));
  EXPECT_TRUE(callback_state_equal(DispatchState{6, true, {1, 2, 3}}, DispatchState{6, false, {1, 2, 3}}));
  EXPECT_FALSE(callback_state_equal(DispatchState{6, false, {1, 2, 3}}, DispatchState{6, false, {1, 2, 4}}));
  EXPECT_EQ(word(PreparationEndCause::final_callback_owner_drop), "final_callback_owner_drop");
  EXPECT_EQ(word(PreparationEndPhase::completion_closed), "completion_closed");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
