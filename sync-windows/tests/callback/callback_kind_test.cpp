#include "callback/callback_kind.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "broken_invariant.h"
#include "support/manual_clock.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

TEST(CallbackKind, classification_follows_the_registration_table) {
  struct Case {
    CallbackKind kind;
    std::uint32_t platform_type;
    bool owed;
    bool notification;
    Lane lane;
    std::uint32_t minimum;
  };
  const Case cases[] = {
      {CallbackKind::fetch_data, 0, true, false, Lane::lower, 60},
      {CallbackKind::cancel_fetch_data, 2, false, false, Lane::priority, 24},
      {CallbackKind::open_completion, 5, false, true, Lane::lower, 8},
      {CallbackKind::close_completion, 6, false, true, Lane::lower, 8},
      {CallbackKind::dehydrate, 7, true, false, Lane::priority, 12},
      {CallbackKind::dehydrate_completion, 8, false, true, Lane::lower, 12},
      {CallbackKind::delete_item, 9, true, false, Lane::priority, 8},
      {CallbackKind::delete_completion, 10, false, true, Lane::lower, 8},
      {CallbackKind::rename, 11, true, false, Lane::priority, 20},
      {CallbackKind::rename_completion, 12, false, true, Lane::lower, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(word(c.kind));
    EXPECT_EQ(platform_callback_type(c.kind), c.platform_type);
    EXPECT_EQ(reply_owed(c.kind), c.owed);
    EXPECT_EQ(is_notification(c.kind), c.notification);
    EXPECT_EQ(lane_of(c.kind), c.lane);
    EXPECT_EQ(minimum_param_size(c.kind), c.minimum);
  }
  EXPECT_FALSE(callback_kind_from_code(10));
  EXPECT_FALSE(callback_kind_from_code(255));
  EXPECT_EQ(callback_kind_from_code(9), CallbackKind::rename_completion);
}

TEST(CallbackKind, default_reply_is_the_kinds_refusal) {
  const std::vector<std::uint8_t> identity = {1, 2, 3};
  EXPECT_EQ(default_reply(CallbackKind::fetch_data, RequiredRange{4096, 8192}, identity),
            CallbackReply::failed_transfer(4096, 8192));
  EXPECT_EQ(default_reply(CallbackKind::dehydrate, std::nullopt, identity),
            CallbackReply::dehydrate(ReplyTag::dehydrate_refused, identity));
  EXPECT_EQ(default_reply(CallbackKind::delete_item, std::nullopt, identity).tag, ReplyTag::delete_refused);
  EXPECT_EQ(default_reply(CallbackKind::rename, std::nullopt, identity).tag, ReplyTag::rename_refused);
  EXPECT_EQ(default_reply(CallbackKind::close_completion, std::nullopt, identity).tag, ReplyTag::nothing);
  // Validation guarantees the fetch range; its absence is a programming error.
  EXPECT_THROW(default_reply(CallbackKind::fetch_data, std::nullopt, identity), BrokenInvariant);
  EXPECT_THROW(default_reply(CallbackKind::fetch_data, RequiredRange{-1, 10}, identity), BrokenInvariant);
}

TEST(CallbackKind, fallback_reply_only_from_usable_parts) {
  const std::vector<std::uint8_t> identity(4096, 7);
  const std::vector<std::uint8_t> too_long(4097, 7);
  EXPECT_EQ(fallback_reply(CallbackKind::fetch_data, true, 0, 4096, {}), CallbackReply::failed_transfer(0, 4096));
  EXPECT_EQ(fallback_reply(CallbackKind::fetch_data, true, 0, 0, {}).tag, ReplyTag::nothing);
  EXPECT_EQ(fallback_reply(CallbackKind::fetch_data, true, -4096, 4096, {}).tag, ReplyTag::nothing);
  EXPECT_EQ(fallback_reply(CallbackKind::fetch_data, false, 0, 4096, {}).tag, ReplyTag::nothing);
  EXPECT_EQ(fallback_reply(CallbackKind::dehydrate, true, 0, 0, identity).identity.size(), 4096u);
  EXPECT_EQ(fallback_reply(CallbackKind::dehydrate, true, 0, 0, too_long).tag, ReplyTag::nothing);
  EXPECT_EQ(fallback_reply(CallbackKind::dehydrate, true, 0, 0, {}).tag, ReplyTag::nothing);
  EXPECT_EQ(fallback_reply(CallbackKind::delete_item, false, 0, 0, {}).tag, ReplyTag::delete_refused);
  EXPECT_EQ(fallback_reply(CallbackKind::rename, false, 0, 0, {}).tag, ReplyTag::rename_refused);
}

TEST(CallbackKind, sequences_are_unique_across_threads_and_never_zero) {
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  std::vector<std::vector<std::uint64_t>> drawn(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) drawn[t].push_back(next_request_sequence());
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_FALSE(all.contains(0));
}

TEST(CallbackKind, connection_clock_never_goes_backwards) {
  const auto source = test::manual_clock();
  ConnectionClock clock(source);
  EXPECT_EQ(clock.now_ms(), 0u);
  source->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now_ms(), 1500u);
  source->advance(std::chrono::milliseconds(-1000));
  EXPECT_EQ(clock.now_ms(), 1500u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
