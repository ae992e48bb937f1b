#include "stable_snapshot/snapshot_hook.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

class CountingHook final : public SnapshotHook {
 public:
  void observe(const SnapshotEvent& event) override {
    std::lock_guard lock(mutex);
    seen.push_back(event);
  }
  std::mutex mutex;
  std::vector<SnapshotEvent> seen;
};

TEST(SnapshotHook, the_first_failure_is_kept_and_every_event_goes_on) {
  auto inner = std::make_shared<CountingHook>();
  auto hook = RecordingHook::create(inner);
  const SnapshotStepEvent begin{SnapshotStage::read, std::nullopt, std::nullopt};
  const SnapshotStepEvent short_read{SnapshotStage::read, SnapshotFailureCategory::superseded,
                                     SnapshotFailureReason::short_read};
  OplockCompletionEvent broken;
  broken.category = SnapshotFailureCategory::read_cache_lost;
  hook->observe(begin);
  EXPECT_FALSE(hook->first_failure());  // a step beginning is never a failure
  hook->observe(short_read);
  hook->observe(broken);
  ASSERT_TRUE(hook->first_failure());
  EXPECT_EQ(*hook->first_failure(), SnapshotEvent(short_read));
  EXPECT_EQ(inner->seen, (std::vector<SnapshotEvent>{begin, short_read, broken}));

  // From many threads at once: exactly one failure is kept.
  auto shared = RecordingHook::create(nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 100; ++n) shared->observe(SnapshotStepEvent{SnapshotStage::oplock,
                                                                      SnapshotFailureCategory::access_unavailable,
                                                                      SnapshotFailureReason::oplock_inspection});
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(shared->first_failure());
  new_noop_hook()->observe(broken);  // accepts everything, does nothing
}

TEST(SnapshotHook, words_of_stages_categories_and_reasons) {
  EXPECT_EQ(word(SnapshotStage::revalidate), "revalidate");
  EXPECT_EQ(word(SnapshotFailureCategory::restart_required), "restart_required");
  EXPECT_EQ(word(SnapshotFailureReason::oplock_break), "oplock_break");
  EXPECT_EQ(word(SnapshotFailureReason::root_inspection), "root_inspection");
  EXPECT_EQ(word(SnapshotFailureReason::expected_leaf), "expected_leaf");
  EXPECT_EQ(word(SnapshotFailureReason::stream_checksum), "stream_checksum");
  EXPECT_EQ(static_cast<int>(SnapshotFailureReason::parent_placement), 20);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
