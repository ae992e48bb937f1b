#include "shell_registration/shell_registration.h"

#include <gtest/gtest.h>

#include "shell_registration/sync_root_port.h"
#include "shell_ui/namespace_registration.h"
#include "sim/sim_test.h"
#include "support/registry_fixture.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::class_path;
using test::entry_path;
using test::key_exists;
using test::tree_at;

constexpr RegistrationTag tag{0xA1, 0xB2, 0xC3};

// Time that moves only when the code under test sleeps.
class SteppedClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  void advance(std::chrono::milliseconds step) { now_ += step; }

 private:
  std::chrono::nanoseconds now_{0};
};

class ShellRegistration : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sid = *utf8_from_utf16(sim().user_sid());
    id = format_sync_root_id(sid, tag);
  }
  std::string manager_class() {
    return *decode_registry_text(tree_at(RegistryHive::machine, test::manager_path(id)).values.at("NamespaceCLSID"));
  }
  std::shared_ptr<SyncRootPort> port = new_windows_sync_root_port();
  ProviderIdentity identity = provider_identity();
  std::string sid;
  std::string id;
};

TEST_F(ShellRegistration, a_fresh_machine_gets_every_key_and_loses_only_this_users_stale_entry) {
  const std::string earlier = "{BBBBBBBB-1111-2222-3333-444444444444}";
  const std::string foreign = "{CCCCCCCC-1111-2222-3333-444444444444}";
  const std::string theirs = "{DDDDDDDD-1111-2222-3333-444444444444}";
  test::put_namespace(earlier, format_sync_root_id(sid, {7}), "C:\\Old");
  test::put_namespace(foreign, format_sync_root_id(sid, {8}), "C:\\Foreign");
  test::put_tree(RegistryHive::user, class_path(foreign), [] {
    RegistryTree extra;
    extra.values["Added"] = test::sz("by someone else");
    return extra;
  }());
  test::put_namespace(theirs, format_sync_root_id("S-1-5-21-9-9-9-2002", {5}), "C:\\Theirs");
  const RegistryTree foreign_class = tree_at(RegistryHive::user, class_path(foreign));
  const RegistryTree foreign_entry = tree_at(RegistryHive::user, entry_path(foreign));
  const RegistryTree their_class = tree_at(RegistryHive::user, class_path(theirs));
  const RegistryTree their_entry = tree_at(RegistryHive::user, entry_path(theirs));

  ASSERT_TRUE(port->register_shell_sync_root("C:\\Sync", identity, tag));
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, tag), SyncRootRegistrationState::Ours);
  const RegistryTree manager = tree_at(RegistryHive::machine, test::manager_path(id));
  const std::string n = manager_class();
  EXPECT_EQ(validate_manager_shape(manager, id, sid, "C:\\Sync"), n);
  EXPECT_EQ(*decode_registry_text(manager.values.at("CustomStateHandler")),
            format_guid_text(custom_state_handler_clsid(id)));
  EXPECT_EQ(manager.children.at("CustomStates").children.size(), 2u);
  EXPECT_TRUE(verify_namespace_trees(tree_at(RegistryHive::user, class_path(n)),
                                     tree_at(RegistryHive::user, entry_path(n)), id, sid, "C:\\Sync", manager));
  EXPECT_FALSE(key_exists(RegistryHive::user, entry_path(earlier)));
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(foreign)), foreign_class);
  EXPECT_EQ(tree_at(RegistryHive::user, entry_path(foreign)), foreign_entry);
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(theirs)), their_class);
  EXPECT_EQ(tree_at(RegistryHive::user, entry_path(theirs)), their_entry);
  EXPECT_TRUE(verify_shell_sync_root_folder("C:\\Sync", tag));
  EXPECT_EQ(verify_shell_sync_root_folder("C:\\Sync", {1}), std::unexpected(invalid_data_hr));
  // Registering again finds the registration and changes nothing.
  ASSERT_TRUE(port->register_shell_sync_root("C:\\Sync", identity, tag));
  EXPECT_EQ(manager_class(), n);

  ASSERT_TRUE(port->unregister_shell_sync_root("C:\\Sync", identity, tag));
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", identity, tag), SyncRootRegistrationState::NotRegistered);
  EXPECT_FALSE(key_exists(RegistryHive::machine, test::manager_path(id)));
  EXPECT_EQ(find_shell_registration("C:\\Sync", identity, id, tag), false);
  EXPECT_FALSE(port->unregister_shell_sync_root("C:\\Sync", identity, tag));
  EXPECT_EQ(sim().open_registry_keys(), 0u);
}

TEST_F(ShellRegistration, a_registration_added_mid_way_by_another_program_is_invalid_data) {
  bool added = false;
  sim().before("RegCreateKeyExW", [&]() -> std::optional<winsim::FaultResult> {
    if (added) return std::nullopt;
    added = true;
    test::put_tree(RegistryHive::machine, test::manager_path("Another!root"),
                   test::manager_tree("{EEEEEEEE-1111-2222-3333-444444444444}", sid, "C:\\Else"));
    return std::nullopt;
  });
  EXPECT_EQ(register_shell_sync_root("C:\\Sync", identity, tag), std::unexpected(invalid_data_hr));
  EXPECT_TRUE(added);
}

TEST_F(ShellRegistration, a_machine_key_left_behind_stops_a_new_registration) {
  test::put_tree(RegistryHive::machine, test::manager_path(id), RegistryTree{});
  EXPECT_EQ(register_shell_sync_root("C:\\Sync", identity, tag), std::unexpected(invalid_data_hr));
  EXPECT_EQ(find_shell_registration("C:\\Sync", identity, id, tag), false);
}

TEST_F(ShellRegistration, the_folder_lookup_gives_up_after_five_seconds_of_its_clock) {
  sim().set_folder_lookup_polls(-1);
  auto clock = std::make_shared<SteppedClock>();
  int sleeps = 0;
  FolderLookupTiming timing{clock, [&](std::chrono::milliseconds step) {
                              ++sleeps;
                              clock->advance(step);
                            }};
  EXPECT_EQ(register_shell_sync_root("C:\\Sync", identity, tag, timing), std::unexpected(invalid_data_hr));
  EXPECT_EQ(sleeps, 500);
  sim().set_folder_lookup_polls(3);
  sleeps = 0;
  EXPECT_TRUE(obtain_folder("\\\\?\\C:\\Sync", timing));
  EXPECT_EQ(sleeps, 3);
}

TEST_F(ShellRegistration, custom_states_and_the_handler_value_are_kept_only_when_they_are_ours) {
  ASSERT_TRUE(register_shell_sync_root("C:\\Sync", identity, tag));
  // A handler value in lower case is accepted and left as it is.
  std::string lower = format_guid_text(custom_state_handler_clsid(id));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, utf16_from_utf8(test::manager_path(id))->c_str(), 0,
                               win::KEY_READ | win::KEY_SET_VALUE, &key),
            0);
  ASSERT_TRUE(set_registry_value(key, "CustomStateHandler", test::sz(lower)));
  EXPECT_TRUE(ensure_custom_state_handler_value("C:\\Sync", identity, id, tag));
  ASSERT_TRUE(set_registry_value(key, "CustomStateHandler", test::expand_sz(lower)));
  EXPECT_EQ(ensure_custom_state_handler_value("C:\\Sync", identity, id, tag), std::unexpected(invalid_data_hr));
  win::RegCloseKey(key);

  // Only "Download issue" defined: refused.
  win::StorageProviderSyncRootInfo info;
  ASSERT_EQ(win::StorageProviderSyncRootManager_GetSyncRootInformationForId(utf16_from_utf8(id)->c_str(), &info), 0);
  info.StorageProviderItemPropertyDefinitions = {{2, u"Download issue"}};
  ASSERT_EQ(win::StorageProviderSyncRootManager_Register(&info), 0);
  EXPECT_EQ(ensure_custom_state_definitions("C:\\Sync", identity, id, tag), std::unexpected(invalid_data_hr));
  info.StorageProviderItemPropertyDefinitions = {{1, u"Sync issue"}};
  ASSERT_EQ(win::StorageProviderSyncRootManager_Register(&info), 0);
  EXPECT_TRUE(ensure_custom_state_definitions("C:\\Sync", identity, id, tag));
  info.Context.pop_back();
  ASSERT_EQ(win::StorageProviderSyncRootManager_Register(&info), 0);
  EXPECT_EQ(shell_registration_state_for_id("C:\\Sync", identity, id, tag), std::unexpected(invalid_data_hr));
  win::StorageFolder_Release(info.Path);
  EXPECT_EQ(shell_registration_state_for_id("C:\\Sync", identity, "Velmora Desktop!nobody", tag), false);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
