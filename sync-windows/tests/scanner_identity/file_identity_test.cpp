#include "scanner_identity/file_identity.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using FileIdentityTest = winsim::SimTest;

std::expected<FileIdentity, IdentityFailure> identity_of(std::string_view path, bool inside_root = true) {
  auto handle = open_path_for_identity_default(path, false);
  if (!handle) return std::unexpected(handle.error());
  return query_file_identity_default(handle->get(), inside_root, false, nullptr);
}

TEST_F(FileIdentityTest, plain_files_and_folders_are_told_by_volume_and_file_id) {
  sim().make_directory(u"C:\\Data");
  sim().write_file(u"C:\\Data\\a.txt", "hello");
  const auto file = identity_of("C:\\Data\\a.txt");
  ASSERT_TRUE(file) << int(file.error());
  EXPECT_EQ(core::check_platform_key(file->key.view()), core::PlatformKeyKind::file);
  EXPECT_EQ(file->size, 5);
  EXPECT_FALSE(file->placeholder);
  EXPECT_EQ(file->stable_parent_key, file->key);
  const auto again = identity_of("C:\\Data\\a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, file->key);
  EXPECT_EQ(again->created, file->created);

  const auto folder = identity_of("C:\\Data");
  ASSERT_TRUE(folder);
  EXPECT_EQ(core::check_platform_key(folder->key.view()), core::PlatformKeyKind::folder);
  EXPECT_NE(folder->key, file->key);
}

TEST_F(FileIdentityTest, missing_items_and_bad_paths) {
  EXPECT_EQ(identity_of("C:\\Nowhere\\a.txt").error(), IdentityFailure::disappeared);
  EXPECT_EQ(identity_of("C:\\missing.txt").error(), IdentityFailure::disappeared);
  EXPECT_EQ(identity_of(std::string("C:\\a\0b", 6)).error(), IdentityFailure::invalid_relative_path);
}

TEST_F(FileIdentityTest, placeholders_carry_their_facts_and_the_root_is_told_apart) {
  test::register_sync_root(sim(), u"C:\\Sync");
  sim().make_placeholder(u"C:\\Sync\\p.bin", 8192, std::vector<std::uint8_t>(64, 7), true);
  const auto placeholder = identity_of("C:\\Sync\\p.bin");
  ASSERT_TRUE(placeholder) << int(placeholder.error());
  ASSERT_TRUE(placeholder->placeholder);
  EXPECT_TRUE(placeholder->placeholder->in_sync);
  EXPECT_TRUE(placeholder->placeholder->reparse_tag);
  EXPECT_EQ(placeholder->size, 8192);
  // A placeholder file asked for as the sync root, and the root asked for as an item inside it.
  EXPECT_EQ(identity_of("C:\\Sync\\p.bin", false).error(), IdentityFailure::reparse);
  const auto root = inspect_path_identity("C:\\Sync", true);
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->components.empty());
  EXPECT_EQ(root->components.back(), "Sync");
}

TEST(FinalPathComponents, comparisons_ignore_ascii_case_only_where_containment_is_asked) {
  const PathComponentList root{"\\\\?\\C:", "Sync"};
  const PathComponentList child{"\\\\?\\c:", "SYNC", "a"};
  EXPECT_TRUE(components_start_with(root, child));
  EXPECT_TRUE(components_direct_child(root, child));
  EXPECT_FALSE(components_equal(root, PathComponentList{"\\\\?\\C:", "sync"}));
  EXPECT_FALSE(components_direct_child(root, root));
  EXPECT_FALSE(components_start_with(PathComponentList{"\\\\?\\C:", "\xC3\x89"}, PathComponentList{"\\\\?\\C:", "\xC3\xA9"}));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
