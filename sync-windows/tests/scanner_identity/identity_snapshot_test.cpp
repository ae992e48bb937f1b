#include "scanner_identity/identity_snapshot.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using IdentitySnapshotTest = winsim::SimTest;

FileIdentity file_with(std::optional<PlaceholderFacts> facts, std::int64_t size, std::int64_t usn) {
  FileIdentity identity;
  identity.key = core::make_platform_key(core::PlatformKeyKind::file, 7, {1});
  identity.size = size;
  identity.placeholder = std::move(facts);
  if (usn) identity.usn = UsnFacts{{0, 0, 0, 0, 0, 0, 0, 1}, usn};
  return identity;
}

TEST(IdentitySnapshot, paths_that_leave_the_root_are_refused_and_paths_compare_as_paths) {
  RootAnchor root;
  root.key = core::make_platform_key(core::PlatformKeyKind::folder, 7, {9});
  root.created = 5;
  const FileIdentity identity = file_with(std::nullopt, 1, 1);
  for (const char* refused : {"", "C:a", "C:\\a", "\\a", "\\\\srv\\share\\a", "\\\\?\\C:\\a", "a/../b", ".."}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(FileIdentitySnapshot::with_path(root, refused, identity));
  }
  for (const char* accepted : {"a/b", "./a", "a/./b"}) {
    SCOPED_TRACE(accepted);
    EXPECT_TRUE(FileIdentitySnapshot::with_path(root, accepted, identity));
  }
  const auto a = *FileIdentitySnapshot::with_path(root, "a\\b", identity);
  EXPECT_TRUE(FileIdentitySnapshot::same_file_and_path(a, *FileIdentitySnapshot::with_path(root, "a/b", identity)));
  EXPECT_TRUE(FileIdentitySnapshot::same_file_and_path(a, *FileIdentitySnapshot::with_path(root, "a//b", identity)));
  EXPECT_FALSE(FileIdentitySnapshot::same_file_and_path(a, *FileIdentitySnapshot::with_path(root, "A/b", identity)));
  FileIdentity written = identity;
  written.size = 99;
  written.modified = 42;
  EXPECT_TRUE(FileIdentitySnapshot::same_file_and_path(a, *FileIdentitySnapshot::with_path(root, "a/b", written)));
  FileIdentity recreated = identity;
  recreated.created = 1;
  EXPECT_FALSE(FileIdentitySnapshot::same_file_and_path(a, *FileIdentitySnapshot::with_path(root, "a/b", recreated)));
  FileIdentity other_parent = identity;
  other_parent.stable_parent_key = root.key;
  EXPECT_FALSE(
      FileIdentitySnapshot::same_file_and_path(a, *FileIdentitySnapshot::with_path(root, "a/b", other_parent)));
}

TEST(IdentitySnapshot, placeholders_are_upload_sources_only_with_consistent_sizes) {
  EXPECT_FALSE(identity_class(file_with(std::nullopt, 10, 0)));
  PlaceholderFacts facts;
  facts.validated_size = 90;
  facts.modified_size = 10;
  facts.on_disk_size = 100;
  EXPECT_FALSE(identity_class(file_with(facts, 100, 3)));
  facts.on_disk_size = 90;
  const auto short_on_disk = identity_class(file_with(facts, 100, 3));
  ASSERT_TRUE(short_on_disk);
  EXPECT_TRUE(short_on_disk->on_disk_size_differs);
  facts.on_disk_size = 100;
  facts.in_sync = true;
  const auto in_sync = identity_class(file_with(facts, 100, 3));
  ASSERT_TRUE(in_sync);
  EXPECT_TRUE(in_sync->in_sync);
  EXPECT_FALSE(in_sync->usn_missing);
  const auto no_usn = identity_class(file_with(facts, 100, 0));
  EXPECT_TRUE(no_usn && no_usn->usn_missing);

  PlaceholderFacts empty{0, 0, 0, 0x9000001A, 0x9, true};
  EXPECT_TRUE(preservation_kind(file_with(empty, 100, 3)));
  EXPECT_FALSE(preservation_kind(file_with(empty, 100, 0)));
  empty.in_sync = false;
  EXPECT_FALSE(preservation_kind(file_with(empty, 100, 3)));
}

TEST_F(IdentitySnapshotTest, an_entry_is_inspected_under_the_root_with_its_name_as_spelled_on_disk) {
  sim().make_directory(u"C:\\Root");
  sim().write_file(u"C:\\Root\\Name.txt", "n");
  const auto root = open_root_anchor("C:\\Root");
  ASSERT_TRUE(root);
  const auto child = inspect_child_identity(*root, "name.txt");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->second, "Name.txt");
  EXPECT_EQ(inspect_relative_identity(*root, "..\\x").error(), IdentityFailure::invalid_relative_path);
  EXPECT_EQ(inspect_relative_identity(*root, "missing").error(), IdentityFailure::disappeared);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
