#include "reconciler_service/scan_paths.h"

#include <gtest/gtest.h>

#include "provider_host/provider_id_list.h"

namespace velmora::app {
namespace {
namespace VELMORA_UNITY_ID {

TEST(ScanPaths, the_recorded_path_or_its_parent_covers_a_candidate) {
  struct Case {
    const char* recorded;
    const char* candidate;
    bool covered;
  };
  const Case cases[] = {
      {"a\\b", "a\\b", true},          {"a\\b\\c", "a\\b", true},     {"a\\b\\c\\d", "a\\b", false},
      {"A\\b", "a\\b", false},         {"a/b", "a\\b", true},         {"a\\\\b", "a\\b", true},
      {"a\\b\\", "a\\b", true},        {"a\\.\\b", "a\\b", true},     {".\\a", "a", false},
      {"a", "a", true},                {"a", "", false},              {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a", false},
      {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + " / " + c.candidate);
    EXPECT_EQ(matches_path_or_parent(c.recorded, c.candidate), c.covered);
  }
}

TEST(ProviderIdList, a_reset_puts_the_empty_state_in_place) {
  ProviderIdList list;
  list.add({"one", 11});
  list.add({"two", 12});
  EXPECT_EQ(list.clone_ids(), (std::vector<std::uint64_t>{11, 12}));
  list.reset();
  const auto state = list.copy();
  EXPECT_FALSE(state.value);
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ(state.counter, 1u);
  EXPECT_FALSE(state.flag);
  EXPECT_TRUE(list.clone_ids().empty());
  EXPECT_GE(ProviderIdListState::empty().entries.capacity(), 32u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
