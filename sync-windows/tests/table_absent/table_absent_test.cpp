#include <gtest/gtest.h>

#include "raw/api/api.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

// This process's simulated Cloud Files library lacks its last export from
// the start, before anything binds the table.
class TableAbsent : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().set_cloud_files_module(CloudFilesModule::without({"CfConvertToPlaceholder"}));
  }
};

TEST_F(TableAbsent, library_loads_but_the_dropped_export_is_missing) {
  win::HMODULE module = win::LoadLibraryExW(win::CLOUD_FILES_LIBRARY, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(win::GetProcAddress(module, "CfExecute"), nullptr);
  EXPECT_EQ(win::GetProcAddress(module, "CfConvertToPlaceholder"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
