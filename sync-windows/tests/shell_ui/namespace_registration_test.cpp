#include "shell_ui/namespace_registration.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"
#include "support/registry_fixture.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::class_path;
using test::entry_path;
using test::key_exists;
using test::tree_at;

constexpr const char* own_class = "{AAAAAAAA-1111-2222-3333-444444444444}";
constexpr const char* earlier_class = "{BBBBBBBB-1111-2222-3333-444444444444}";
constexpr const char* foreign_class = "{CCCCCCCC-1111-2222-3333-444444444444}";
constexpr const char* other_user_class = "{DDDDDDDD-1111-2222-3333-444444444444}";

class NamespaceRegistration : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sid = *utf8_from_utf16(sim().user_sid());
    id = format_sync_root_id(sid, {1, 2, 3});
    earlier_id = format_sync_root_id(sid, {7, 7, 7});
    test::put_tree(RegistryHive::machine, test::manager_path(id), test::manager_tree(own_class, sid, "\\\\?\\C:\\Sync"));
  }
  std::string sid;
  std::string id;
  std::string earlier_id;
};

TEST_F(NamespaceRegistration, completion_writes_both_keys_and_sweeps_only_this_users_stale_entry) {
  // An earlier root of this user, no longer registered; a key another
  // program wrote; another user's entry.
  test::put_namespace(earlier_class, earlier_id, "C:\\Old");
  test::put_namespace(foreign_class, earlier_id, "C:\\Foreign");
  test::put_tree(RegistryHive::user, class_path(foreign_class) + "\\Extra", RegistryTree{});
  test::put_namespace(other_user_class, format_sync_root_id("S-1-5-21-9-9-9-2002", {5}), "C:\\Theirs");
  const RegistryTree foreign_before = tree_at(RegistryHive::user, class_path(foreign_class));
  const RegistryTree theirs_before = tree_at(RegistryHive::user, class_path(other_user_class));

  ASSERT_TRUE(complete_namespace_registration(id, sid, "C:\\Sync", test::icon));
  const auto [entry, cls] = build_expected_namespace_trees(id, "C:\\Sync", test::icon);
  EXPECT_EQ(tree_at(RegistryHive::user, entry_path(own_class)), entry);
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(own_class)), cls);
  // The earlier entry is gone; its class key stays, unpinned.
  EXPECT_FALSE(key_exists(RegistryHive::user, entry_path(earlier_class)));
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(earlier_class)).values.at("System.IsPinnedToNamespaceTree"),
            dword_registry_value(0));
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(foreign_class)), foreign_before);
  EXPECT_TRUE(key_exists(RegistryHive::user, entry_path(foreign_class)));
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(other_user_class)), theirs_before);
  EXPECT_TRUE(key_exists(RegistryHive::user, entry_path(other_user_class)));
  // Changed, so notified after the unpin pass and again at the end.
  EXPECT_EQ(sim().shell_notices().size(), 4u);
  EXPECT_EQ(sim().open_registry_keys(), 0u);

  // Again on a completed registration: same data, one notice.
  const auto before = sim().shell_notices().size();
  ASSERT_TRUE(complete_namespace_registration(id, sid, "C:\\Sync", test::icon));
  EXPECT_EQ(sim().shell_notices().size(), before + 2);
}

TEST_F(NamespaceRegistration, nothing_is_written_over_a_foreign_value_or_under_the_fixed_class_id) {
  auto [entry, cls] = build_expected_namespace_trees(id, "C:\\Sync", test::icon);
  cls.values["SortOrderIndex"] = dword_registry_value(0x40);
  test::put_tree(RegistryHive::user, class_path(own_class), cls);
  EXPECT_EQ(complete_namespace_registration(id, sid, "C:\\Sync", test::icon), std::unexpected(invalid_data_hr));
  EXPECT_EQ(tree_at(RegistryHive::user, class_path(own_class)), cls);
  EXPECT_FALSE(key_exists(RegistryHive::user, entry_path(own_class)));

  test::put_tree(RegistryHive::machine, test::manager_path(id),
                 test::manager_tree("{0f9360c7-a2c8-49c6-8bce-a6868a2d9c01}", sid, "C:\\Sync"));
  EXPECT_EQ(complete_namespace_registration(id, sid, "C:\\Sync", test::icon), std::unexpected(invalid_data_hr));
  EXPECT_FALSE(key_exists(RegistryHive::user, entry_path("{0F9360C7-A2C8-49C6-8BCE-A6868A2D9C01}")));
}

TEST_F(NamespaceRegistration, a_registration_added_mid_way_by_another_program_fails_the_completion) {
  bool added = false;
  sim().before("RegCreateKeyExW", [&]() -> std::optional<winsim::FaultResult> {
    if (added) return std::nullopt;
    added = true;
    test::put_tree(RegistryHive::machine, test::manager_path("Another!root"),
                   test::manager_tree("{EEEEEEEE-1111-2222-3333-444444444444}", sid, "C:\\Else"));
    return std::nullopt;
  });
  const auto before = sim().shell_notices().size();
  EXPECT_EQ(complete_namespace_registration(id, sid, "C:\\Sync", test::icon), std::unexpected(invalid_data_hr));
  EXPECT_TRUE(added);
  // The keys were written before the change was seen, and the shell told.
  EXPECT_TRUE(key_exists(RegistryHive::user, entry_path(own_class)));
  EXPECT_GT(sim().shell_notices().size(), before);
}

TEST_F(NamespaceRegistration, an_entry_under_the_fixed_class_id_is_removed_only_when_exactly_ours) {
  const std::string fixed = "{0F9360C7-A2C8-49C6-8BCE-A6868A2D9C01}";
  EXPECT_TRUE(remove_fixed_clsid_namespace_entry(id, sid, "C:\\Sync"));
  EXPECT_TRUE(sim().shell_notices().empty());

  test::put_namespace(fixed, id, "C:\\Sync");
  test::put_tree(RegistryHive::user, class_path(fixed), [] {
    RegistryTree extra;
    extra.values["Extra"] = dword_registry_value(1);
    return extra;
  }());
  EXPECT_EQ(remove_fixed_clsid_namespace_entry(id, sid, "C:\\Sync"), std::unexpected(invalid_data_hr));
  EXPECT_TRUE(key_exists(RegistryHive::user, entry_path(fixed)));

  ASSERT_EQ(win::RegDeleteTreeW(win::HKEY_CURRENT_USER, utf16_from_utf8(class_path(fixed))->c_str()), 0);
  test::put_namespace(fixed, id, "C:\\Sync");
  EXPECT_TRUE(remove_fixed_clsid_namespace_entry(id, sid, "\\\\?\\C:\\Sync"));
  EXPECT_FALSE(key_exists(RegistryHive::user, entry_path(fixed)));
  EXPECT_FALSE(key_exists(RegistryHive::user, class_path(fixed)));
  EXPECT_EQ(sim().shell_notices().size(), 2u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
