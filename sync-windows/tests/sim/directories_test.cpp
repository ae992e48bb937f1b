#include <gtest/gtest.h>

#include "raw/api/files.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

using SimDirectories = SimTest;

TEST_F(SimDirectories, a_folder_is_created_once_and_only_under_an_existing_parent) {
  ASSERT_NE(win::CreateDirectoryW(u"C:\\New", nullptr), win::FALSE);
  EXPECT_TRUE(std::filesystem::is_directory(*sim().host_path(u"C:\\New")));
  EXPECT_EQ(win::CreateDirectoryW(u"C:\\new", nullptr), win::FALSE);  // the same name in another case
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(win::CreateDirectoryW(u"C:\\Missing\\Inner", nullptr), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
  sim().write_file(u"C:\\file", "x");
  EXPECT_EQ(win::CreateDirectoryW(u"C:\\file", nullptr), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  sim().fail_next("CreateDirectoryW", 1, win::FALSE, win::ERROR_HANDLE_DISK_FULL);
  EXPECT_EQ(win::CreateDirectoryW(u"C:\\Full", nullptr), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_HANDLE_DISK_FULL);
  // A failing flush is a fault too.
  sim().fail_next("FlushFileBuffers", 1, win::FALSE, win::ERROR_HANDLE_DISK_FULL);
  EXPECT_EQ(win::FlushFileBuffers(nullptr), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_HANDLE_DISK_FULL);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
