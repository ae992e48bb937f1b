#include "shell_registration/sync_root_port.h"

#include <gtest/gtest.h>

#include "raw/api/registry.h"
#include "raw/cloud_filter_table.h"
#include "raw/owned_file_handle.h"
#include "support/placeholder_root.h"
#include "sim/sim_test.h"
#include "wide_text.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr RegistrationTag counting_tag{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr RegistrationTag other_tag{9, 9, 9};

TEST(SyncRootNames, ids_paths_and_the_handler_class_id) {
  const std::string id = format_sync_root_id("S-1-5-21-3623811015-3361044348-30300820-1013", counting_tag);
  EXPECT_EQ(id, "Velmora Desktop!S-1-5-21-3623811015-3361044348-30300820-1013!000102030405060708090a0b0c0d0e0f");
  // Known answer computed apart from this code (SHA-256 of the tag text, NUL, id).
  EXPECT_EQ(format_guid_text(custom_state_handler_clsid(id)), "{975B98B1-47D9-5E37-8710-0BCD5C1D62FC}");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Sync"), "C:\\Sync");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(strip_verbatim_prefix("C:\\Sync"), "C:\\Sync");
  EXPECT_TRUE(same_sync_root_path("\\\\?\\c:\\SYNC", "C:\\Sync"));
  EXPECT_FALSE(same_sync_root_path("C:\\Sync\\", "C:\\Sync"));
}

class SyncRootPortTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().make_directory(u"C:\\Sync\\inner");
    sim().make_directory(u"C:\\Other");
  }
  // A registration made by another program, straight through the platform.
  void register_raw(const std::u16string& folder, const std::u16string& name, const std::u16string& version,
                    std::span<const std::uint8_t> root_identity) {
    win::CF_SYNC_REGISTRATION registration{};
    registration.StructSize = sizeof(registration);
    registration.ProviderName = name.c_str();
    registration.ProviderVersion = version.c_str();
    registration.SyncRootIdentity = root_identity.empty() ? nullptr : root_identity.data();
    registration.SyncRootIdentityLength = static_cast<win::DWORD>(root_identity.size());
    win::CF_SYNC_POLICIES policies{};
    policies.StructSize = sizeof(policies);
    ASSERT_EQ(cloud_filter_table()->CfRegisterSyncRoot(folder.c_str(), &registration, &policies, 0), win::S_OK);
  }
  std::shared_ptr<SyncRootPort> port = new_windows_sync_root_port();
  ProviderIdentity identity = provider_identity();
};

TEST_F(SyncRootPortTest, a_registered_folder_is_ours_and_everything_else_is_told_apart) {
  using State = SyncRootRegistrationState;
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, counting_tag), State::NotRegistered);
  ASSERT_TRUE(port->register_sync_root("C:\\Sync", identity, counting_tag, win::CF_REGISTER_FLAG_NONE));
  EXPECT_TRUE(sim().placeholder_state(u"C:\\Sync").in_sync);  // marked in sync on the root
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, counting_tag), State::Ours);
  EXPECT_EQ(port->query_sync_root_info_at_path("\\\\?\\C:\\Sync", identity, counting_tag), State::Ours);
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync\\inner", identity, counting_tag), State::InsideOtherRoot);
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, other_tag), State::Foreign);
  auto newer = identity;
  newer.provider_version = "0.2.0";
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", newer, counting_tag), State::Foreign);
  EXPECT_EQ(port->query_sync_root_info_at_path(std::string("C:\\Sync\0x", 9), identity, counting_tag), State::Undetermined);
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Missing", identity, counting_tag), State::Undetermined);

  register_raw(u"C:\\Other", u"Another Cloud", u"0.1.0", counting_tag);
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Other", identity, counting_tag), State::Foreign);

  EXPECT_FALSE(port->unregister_sync_root(std::string("C:\\Sync\0", 8)));
  sim().fail_next("CfUnregisterSyncRoot", 1, win::S_FALSE);
  EXPECT_FALSE(port->unregister_sync_root("C:\\Sync"));
  ASSERT_TRUE(port->unregister_sync_root("C:\\Sync"));
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, counting_tag), State::NotRegistered);
}

TEST_F(SyncRootPortTest, an_earlier_provider_name_is_ours_and_a_short_reply_unreadable) {
  using State = SyncRootRegistrationState;
  register_raw(u"C:\\Sync", u"Velmora Corvane", u"0.1.0", counting_tag);
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, counting_tag), State::Ours);
  register_raw(u"C:\\Other", u"Velmora Desktop", u"0.1.0", {});
  // 1056 bytes: no identity at all.
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Other", identity, counting_tag), State::Unreadable);
  EXPECT_FALSE(port->register_sync_root(std::string("C:\\A\0", 5), identity, counting_tag, 0));
}

TEST_F(SyncRootPortTest, the_volume_must_be_ntfs_in_any_letter_case) {
  sim().add_volume(u'D', u"ReFS");
  sim().add_volume(u'E', u"ntfs");
  sim().add_volume(u'F', u"FAT32");
  EXPECT_TRUE(port->volume_is_ntfs("C:\\Sync"));
  EXPECT_FALSE(port->volume_is_ntfs("D:\\"));
  EXPECT_TRUE(port->volume_is_ntfs("E:\\"));
  EXPECT_FALSE(port->volume_is_ntfs("F:\\"));
  EXPECT_FALSE(port->volume_is_ntfs(std::string("C:\\\0", 4)));
  EXPECT_TRUE(port->query_platform_info());
}

TEST_F(SyncRootPortTest, a_machine_key_left_for_the_id_is_found) {
  EXPECT_TRUE(port->check_machine_registration_absent(counting_tag));
  EXPECT_EQ(*current_user_sid_text(), *utf8_from_utf16(sim().user_sid()));
  const std::string id = format_sync_root_id(*current_user_sid_text(), counting_tag);
  const auto path = utf16_from_utf8("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\" + id);
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path->c_str(), 0, nullptr, 0, win::KEY_READ | win::KEY_WRITE,
                                 nullptr, &key, nullptr),
            0);
  win::RegCloseKey(key);
  EXPECT_EQ(check_machine_sync_root_key_absent(counting_tag), std::unexpected(invalid_data_hr));
  EXPECT_TRUE(check_machine_sync_root_key_absent(other_tag));
  sim().fail_next("RegOpenKeyExW", 1, win::ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(check_machine_sync_root_key_absent(counting_tag));
  sim().fail_next("RegOpenKeyExW", 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(check_machine_sync_root_key_absent(counting_tag), std::unexpected(static_cast<win::HRESULT>(0x80070005u)));
  EXPECT_EQ(sim().open_registry_keys(), 0u);
}

TEST_F(SyncRootPortTest, a_folder_found_by_id_is_proven_to_be_the_expected_root) {
  ASSERT_TRUE(port->register_sync_root("C:\\Sync", identity, counting_tag, 0));
  const auto facts = test::facts_of(u"C:\\Sync");
  const std::u16string volume_path = sim().volume_guid_path(u'C');
  const win::HANDLE volume = win::CreateFileW(volume_path.c_str(), 0, 7, nullptr, win::OPEN_EXISTING,
                                              win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(volume, win::INVALID_HANDLE_VALUE);
  std::array<std::uint8_t, 16> id{};
  std::copy(facts.key.view().begin() + 16, facts.key.view().end(), id.begin());
  EXPECT_EQ(verify_sync_root_folder_by_id(volume, id, {"\\\\?\\C:\\Sync", facts.key, counting_tag}), win::S_OK);
  // The path as the state store keeps it names the same root.
  EXPECT_EQ(verify_sync_root_folder_by_id(volume, id, {"c:\\sync\\", facts.key, counting_tag}), win::S_OK);
  EXPECT_EQ(verify_sync_root_folder_by_id(volume, id, {"\\\\?\\C:\\Sync", facts.key, other_tag}), invalid_data_hr);
  EXPECT_EQ(verify_sync_root_folder_by_id(volume, id, {"\\\\?\\C:\\Other", facts.key, counting_tag}), invalid_data_hr);
  win::CloseHandle(volume);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
