#include "store/remote_tree/process_fence_key.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "model/random_source.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// A random source that hands out successive byte values and can be told to
// fail.
class ScriptedRandom : public core::RandomSource {
 public:
  std::expected<void, core::RandomSourceError> fill(std::span<std::uint8_t> out) override {
    ++draws;
    if (failing) return std::unexpected(core::RandomSourceError{"no entropy"});
    for (auto& b : out) b = next++;
    return {};
  }
  bool failing = false;
  int draws = 0;
  std::uint8_t next = 1;
};

TEST(FenceKeySlot, draws_once_and_retries_only_after_a_failed_draw) {
  ScriptedRandom random;
  core::FenceKeySlot slot;
  random.failing = true;
  EXPECT_FALSE(slot.get(random).has_value());
  EXPECT_EQ(random.draws, 1);

  random.failing = false;
  auto first = slot.get(random);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes[0], 1);
  EXPECT_EQ(first->bytes[31], 32);
  EXPECT_EQ(random.draws, 2);

  random.failing = true;
  EXPECT_EQ(slot.get(random), first);
  EXPECT_EQ(random.draws, 2);
}

// Threads racing for the first key all get the one key, drawn once.
TEST(FenceKeySlot, racing_first_uses_share_one_draw) {
  ScriptedRandom random;
  core::FenceKeySlot slot;
  std::vector<std::optional<core::FenceKey>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = slot.get(random); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(random.draws, 1);
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  EXPECT_TRUE(got.front().has_value());
}

TEST(ProcessFenceKey, the_second_call_returns_the_first_key) {
  auto first = core::process_fence_key();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(core::process_fence_key(), first);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
