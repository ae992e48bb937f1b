#include "raw/cloud_filter_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using CloudFilterTableTest = winsim::SimTest;

TEST_F(CloudFilterTableTest, the_loader_binds_all_or_none) {
  struct Case {
    const char* name;
    winsim::CloudFilesModule module;
    bool present;
  };
  const Case cases[] = {
      {"complete", winsim::CloudFilesModule::complete(), true},
      {"library missing", winsim::CloudFilesModule::missing(), false},
      {"last name missing", winsim::CloudFilesModule::without({"CfConvertToPlaceholder"}), false},
      {"first name missing", winsim::CloudFilesModule::without({"CfGetPlatformInfo"}), false},
      {"CfExecute missing", winsim::CloudFilesModule::without({"CfExecute"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().set_cloud_files_module(c.module);
    const auto table = load_cloud_filter_table();
    EXPECT_EQ(table.has_value(), c.present);
    if (table) {
      EXPECT_NE(table->CfGetPlatformInfo, nullptr);
      EXPECT_NE(table->CfConvertToPlaceholder, nullptr);
    }
  }
}

TEST_F(CloudFilterTableTest, many_threads_see_one_table) {
  const int loads_before = sim().cloud_files_loads();
  std::vector<const CloudFilterTable*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = cloud_filter_table(); });
  for (auto& t : threads) t.join();
  EXPECT_LE(sim().cloud_files_loads() - loads_before, 1);
  ASSERT_NE(seen[0], nullptr);
  for (const auto* table : seen) EXPECT_EQ(table, seen[0]);
  const int loads_after = sim().cloud_files_loads();
  EXPECT_EQ(cloud_filter_table(), seen[0]);
  EXPECT_EQ(sim().cloud_files_loads(), loads_after);
}

TEST_F(CloudFilterTableTest, transfers_outside_the_limits_never_reach_the_platform) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<char> buffer(1048577);
  struct Case {
    std::int64_t offset;
    std::int64_t length;
    bool reaches_platform;
  };
  const Case cases[] = {
      {0, 0, false}, {0, 1048576, true}, {0, 1048577, false}, {-1, 4096, false}, {max - 10, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto calls_before = sim().execute_log().size();
    // No fetch is pending, so whatever reaches the platform fails there.
    EXPECT_TRUE(execute_transfer_data(1, 2, 3, c.offset, buffer.data(), c.length));
    EXPECT_EQ(sim().execute_log().size() - calls_before, c.reaches_platform ? 1u : 0u);
  }
  const auto log = sim().execute_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().type, win::CF_OPERATION_TYPE_TRANSFER_DATA);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
