#include "raw/file_identity.h"

#include <gtest/gtest.h>

#include "raw/api/api.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"
#include "wide_text.h"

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


TEST(ProviderBindingIdentity, a_binding_matches_only_its_own_text_and_root_folder) {
  const std::array<std::uint8_t, 16> root_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  const core::PlatformKey folder = core::make_platform_key(core::PlatformKeyKind::folder, 0x5EED, root_id);
  const core::PlatformKey file = core::make_platform_key(core::PlatformKeyKind::file, 0x5EED, root_id);
  core::PlatformKey bad_magic = folder;
  {
    auto bytes = bad_magic.bytes();
    bytes[0] = 'X';
    bad_magic = core::PlatformKey(bytes);
  }
  // The first eight id bytes read little-endian, computed by hand.
  constexpr std::uint64_t low = 0x0807060504030201ull;
  struct Case {
    const char* name;
    core::PlatformKey key;
    std::string recorded;
    std::uint64_t file_id;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"the same root", folder, "C:\\Sync", low, "C:\\Sync", true},
      {"text in other letter case", folder, "C:\\Sync", low, "c:\\sync", false},
      {"text with a trailing separator", folder, "C:\\Sync", low, "C:\\Sync\\", false},
      {"text with a verbatim prefix", folder, "C:\\Sync", low, "\\\\?\\C:\\Sync", false},
      {"another folder id", folder, "C:\\Sync", low + 1, "C:\\Sync", false},
      {"the id bytes read big-endian", folder, "C:\\Sync", 0x0102030405060708ull, "C:\\Sync", false},
      {"the high half of the id", folder, "C:\\Sync", 0x1817161514131211ull, "C:\\Sync", false},
      {"a file key", file, "C:\\Sync", low, "C:\\Sync", false},
      {"not a key at all", bad_magic, "C:\\Sync", low, "C:\\Sync", false},
      {"both texts empty", folder, "", low, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderBinding binding{c.recorded, c.key};
    EXPECT_EQ(binding.matches_identity(c.file_id, c.text), c.matches);
  }
}


// A file whose name a Win32 path turns into a DOS device ("nul.txt", "CON")
// can exist (made through a verbatim path or by the platform); asked for by
// a drive path, it reaches the device, which has no identity: the answer is
// a failure, never the identity of something else.
TEST_F(FileIdentityTest, a_name_that_win32_paths_turn_into_a_device_is_never_identified_as_another_item) {
  sim().make_directory(u"C:\\Data");
  for (const char16_t* name : {u"nul.txt", u"CON", u"com1.log"}) {
    const std::u16string verbatim = std::u16string(u"\\\\?\\C:\\Data\\") + name;
    const win::HANDLE made = win::CreateFileW(verbatim.c_str(), win::GENERIC_WRITE, 7, nullptr, win::CREATE_NEW, 0, nullptr);
    ASSERT_NE(made, win::INVALID_HANDLE_VALUE);
    win::CloseHandle(made);
    const std::string drive_path = "C:\\Data\\" + *utf8_from_utf16(name);
    SCOPED_TRACE(drive_path);
    EXPECT_FALSE(identity_of(drive_path));
    const auto by_verbatim = identity_of("\\\\?\\" + drive_path);
    ASSERT_TRUE(by_verbatim) << int(by_verbatim.error());
    EXPECT_EQ(core::check_platform_key(by_verbatim->key.view()), core::PlatformKeyKind::file);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
