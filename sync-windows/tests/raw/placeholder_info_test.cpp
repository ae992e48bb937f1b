#include "raw/placeholder_info.h"

#include <gtest/gtest.h>

#include "placeholders/native_diagnostics.h"
#include "raw/file_identity.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using PlaceholderInfoTest = winsim::SimTest;

TEST_F(PlaceholderInfoTest, placeholders_plain_files_and_the_root_answer_in_their_own_terms) {
  test::register_sync_root(sim(), u"C:\\Sync");
  const std::vector<std::uint8_t> identity(4096, 0x42);
  sim().make_placeholder(u"C:\\Sync\\p.bin", 8192, identity, true);
  sim().write_file(u"C:\\plain.txt", "x");

  const auto placeholder = open_path_for_identity_default("C:\\Sync\\p.bin", false);
  ASSERT_TRUE(placeholder);
  const auto info = query_placeholder_info(placeholder->get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, identity);
  EXPECT_EQ(info->on_disk_size, 0);
  EXPECT_EQ(info->in_sync_state, 1u);
  EXPECT_EQ(query_placeholder_identity(placeholder->get()).value(), identity);
  const auto root_identity = query_sync_root_identity(placeholder->get());
  ASSERT_TRUE(root_identity);
  EXPECT_EQ(*root_identity, (SyncRootIdentity{1, 2, 3, 4}));
  const auto path = final_path_text_of_handle(placeholder->get());
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("\\\\?\\"));
  EXPECT_TRUE(path->ends_with("\\Sync\\p.bin"));

  const auto plain = open_path_for_identity_default("C:\\plain.txt", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(query_placeholder_info(plain->get()).error(), PlaceholderQueryFailure::NotAPlaceholder);
  EXPECT_EQ(query_sync_root_identity(plain->get()).error(), SyncRootQueryFailure::QueryFailed);
}

TEST_F(PlaceholderInfoTest, item_and_folder_notices_reach_the_shell) {
  notify_item_updated(u"C:\\Sync\\a.txt");
  notify_folder_updated(std::u16string(u"C:\\Sync\0", 8));
  const auto notices = sim().shell_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].first, win::SHCNE_UPDATEITEM);
  EXPECT_EQ(notices[0].second, u"C:\\Sync\\a.txt");
  EXPECT_EQ(notices[1].first, win::SHCNE_UPDATEDIR);
  EXPECT_EQ(notices[1].second, u"C:\\Sync");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
