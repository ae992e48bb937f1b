// Commits reported in the expected order consume the expectations; one out
// of order drops them all. Either way the commit becomes the current work.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reconciler/expected_work.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

ExpectedWorkRecord work(std::uint64_t n) {
  return ExpectedWorkRecord{{"root", "op-" + std::to_string(n), "preserve"}, {n, 1, 2, 3, 4}};
}

TEST(ExpectedWork, settles_front_or_drops_everything) {
  struct Case {
    const char* name;
    ExpectedWorkRecord committed;
    std::size_t left;
  };
  ExpectedWorkRecord last_value_differs = work(1);
  last_value_differs.values[4] = 5;
  ExpectedWorkRecord text_differs = work(1);
  text_differs.texts[2] = "recover";
  const std::vector<Case> cases = {
      {"the front", work(1), 2},
      {"the second", work(2), 0},
      {"the front but its last value", last_value_differs, 0},
      {"the front but its third text", text_differs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectedWork w;
    for (std::uint64_t n = 1; n <= 3; ++n) w.expect(work(n));
    settle_expected_work_record(w, c.committed);
    auto pending = w.pending();
    ASSERT_EQ(pending.size(), c.left);
    if (c.left == 2) EXPECT_EQ(pending.front(), work(2));
    EXPECT_EQ(w.current(), c.committed);
  }
  ExpectedWork empty;
  settle_expected_work_record(empty, work(9));
  EXPECT_TRUE(empty.pending().empty());
  EXPECT_EQ(empty.current(), work(9));
}

TEST(ExpectedWork, commits_from_several_threads_settle_in_turn) {
  ExpectedWork w;
  constexpr std::uint64_t per_thread = 200;
  for (std::uint64_t n = 0; n < 2 * per_thread; ++n) w.expect(work(n));
  // Each thread settles the records it owns in order; the other thread's
  // interleaving breaks the order, so the queue ends empty whatever the turns.
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 2; ++t)
    threads.emplace_back([&w, t] {
      for (std::uint64_t n = t; n < 2 * per_thread; n += 2) settle_expected_work_record(w, work(n));
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(w.pending().empty());
  ASSERT_TRUE(w.current());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
