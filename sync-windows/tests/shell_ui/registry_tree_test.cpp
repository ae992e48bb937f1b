#include "shell_ui/registry_tree.h"

#include <gtest/gtest.h>

#include "shell_ui/manager_lookup.h"
#include "shell_ui/registration_checks.h"
#include "sim/sim_test.h"
#include "support/registry_fixture.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::expand_sz;
using test::sz;

class RegistryTrees : public winsim::SimTest {};

TEST_F(RegistryTrees, reads_are_bounded_and_never_partial) {
  RegistryTree eight;
  for (int i = 0; i < 8; ++i) eight.values["v" + std::to_string(i)] = dword_registry_value(i);
  test::put_tree(RegistryHive::user, "Software\\T\\eight", eight);
  EXPECT_EQ(test::tree_at(RegistryHive::user, "Software\\T\\eight"), eight);
  auto nine = eight;
  nine.values["v8"] = dword_registry_value(8);
  test::put_tree(RegistryHive::user, "Software\\T\\nine", nine);
  EXPECT_EQ(read_registry_tree(RegistryHive::user, "Software\\T\\nine"), std::unexpected(invalid_data_hr));
  RegistryTree deep;
  deep.children["a"].children["b"].children["c"].values["x"] = sz("y");
  test::put_tree(RegistryHive::user, "Software\\T\\deep3", deep);
  EXPECT_TRUE(read_registry_tree(RegistryHive::user, "Software\\T\\deep3"));
  deep.children["a"].children["b"].children["c"].children["d"].values["x"] = sz("y");
  test::put_tree(RegistryHive::user, "Software\\T\\deep4", deep);
  EXPECT_EQ(read_registry_tree(RegistryHive::user, "Software\\T\\deep4"), std::unexpected(invalid_data_hr));
  EXPECT_EQ(*read_registry_tree(RegistryHive::user, "Software\\T\\none"), std::optional<RegistryTree>{});
  // A value that vanished between listing and querying.
  sim().fail_next("RegQueryValueExW", 1, win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_registry_tree(RegistryHive::user, "Software\\T\\eight"), std::unexpected(invalid_data_hr));
  EXPECT_EQ(sim().open_registry_keys(), 0u);
}

TEST_F(RegistryTrees, both_hives_outlive_the_program_run) {
  RegistryTree tree;
  tree.values[""] = sz("kept");
  tree.values["Number"] = dword_registry_value(66);
  tree.children["Sub"].values["Path"] = expand_sz("C:\\Sync");
  test::put_tree(RegistryHive::user, "Software\\Kept", tree);
  test::put_tree(RegistryHive::machine, "Software\\Machine\\Kept", tree);
  sim().shutdown();
  ASSERT_TRUE(sim().attach(sim_root()));
  EXPECT_EQ(test::tree_at(RegistryHive::user, "software\\kept"), tree);
  EXPECT_EQ(test::tree_at(RegistryHive::machine, "Software\\Machine\\Kept"), tree);
}

TEST_F(RegistryTrees, trees_flatten_parent_first_and_rebuild) {
  RegistryTree tree;
  tree.values[""] = sz("root");
  tree.children["b"].values["x"] = dword_registry_value(1);
  tree.children["a"].values["y"] = dword_registry_value(2);
  std::vector<RegistryKeySnapshot> records;
  flatten_registry_tree(RegistryHive::user, "K", tree, records);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].path, "K");
  EXPECT_EQ(records[1].path, "K\\a");
  EXPECT_EQ(records[2].path, "K\\b");
  EXPECT_EQ(*rebuild_registry_tree(records, RegistryHive::user, "k"), std::optional<RegistryTree>{tree});
  records.pop_back();
  EXPECT_EQ(rebuild_registry_tree(records, RegistryHive::user, "K"), std::unexpected(invalid_data_hr));
  EXPECT_EQ(count_path_separators("C:\\a\\b"), 2u);
  EXPECT_EQ(count_path_separators(""), 0u);
}

TEST_F(RegistryTrees, a_key_is_deleted_only_while_it_holds_what_is_expected) {
  RegistryTree leaf;
  leaf.values[""] = sz("id");
  auto extra = leaf;
  extra.values["more"] = dword_registry_value(1);
  test::put_tree(RegistryHive::user, "Software\\T\\leaf", extra);
  EXPECT_EQ(delete_key_if_unchanged(RegistryHive::user, "Software\\T\\leaf", leaf), std::unexpected(invalid_data_hr));
  EXPECT_TRUE(test::key_exists(RegistryHive::user, "Software\\T\\leaf"));
  EXPECT_TRUE(delete_key_if_unchanged(RegistryHive::user, "Software\\T\\leaf", extra));
  EXPECT_FALSE(test::key_exists(RegistryHive::user, "Software\\T\\leaf"));
  EXPECT_EQ(delete_key_if_unchanged(RegistryHive::user, "Software\\T\\leaf", extra), std::unexpected(invalid_data_hr));
}

TEST(RegistryValues, comparison_and_decoding) {
  const auto [entry, cls] = build_expected_namespace_trees("id", "C:\\Sync", "icon,0");
  auto unpinned = cls;
  unpinned.values["System.IsPinnedToNamespaceTree"] = dword_registry_value(0);
  EXPECT_TRUE(tree_holds_only_expected(unpinned, cls));
  auto pinned_two = cls;
  pinned_two.values["System.IsPinnedToNamespaceTree"] = dword_registry_value(2);
  EXPECT_FALSE(tree_holds_only_expected(pinned_two, cls));
  auto wide_zero = cls;
  wide_zero.values["System.IsPinnedToNamespaceTree"] = RegistryValue{win::REG_DWORD, std::vector<std::uint8_t>(8)};
  EXPECT_FALSE(tree_holds_only_expected(wide_zero, cls));
  auto sort = cls;
  sort.values["SortOrderIndex"] = dword_registry_value(0x41);
  EXPECT_FALSE(tree_holds_only_expected(sort, cls));
  auto other_icon = cls;
  other_icon.children["DefaultIcon"].values[""] = expand_sz("other.dll,3");
  EXPECT_TRUE(tree_holds_only_expected(other_icon, cls));
  other_icon.children["DefaultIcon"].values[""] = expand_sz("");
  EXPECT_FALSE(tree_holds_only_expected(other_icon, cls));
  other_icon.children["DefaultIcon"].values[""] = sz("other.dll,3");
  EXPECT_FALSE(tree_holds_only_expected(other_icon, cls));
  auto extra_key = cls;
  extra_key.children["Extra"];
  EXPECT_FALSE(tree_holds_only_expected(extra_key, cls));
  EXPECT_TRUE(tree_holds_only_expected(RegistryTree{}, cls));

  EXPECT_EQ(decode_registry_text(RegistryValue{win::REG_SZ, {0, 0}}), "");
  EXPECT_EQ(decode_registry_text(RegistryValue{win::REG_SZ, {'a', 0, 0}}), std::unexpected(invalid_data_hr));
  EXPECT_EQ(decode_registry_text(RegistryValue{win::REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}}),
            std::unexpected(invalid_data_hr));
  EXPECT_EQ(decode_registry_text(RegistryValue{win::REG_SZ, {'a', 0, 'b', 0}}), std::unexpected(invalid_data_hr));
  EXPECT_EQ(decode_registry_text(dword_registry_value(1)), std::unexpected(invalid_data_hr));
  EXPECT_TRUE(is_braced_guid_text("{0f9360c7-a2c8-49c6-8bce-a6868a2d9c01}"));
  EXPECT_FALSE(is_braced_guid_text("0F9360C7-A2C8-49C6-8BCE-A6868A2D9C01"));
  EXPECT_FALSE(is_braced_guid_text("{0F9360C7 A2C8-49C6-8BCE-A6868A2D9C01}"));
}

TEST(RegistrationChecks, the_manager_key_has_one_shape) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::string id = "Velmora Desktop!" + sid + "!" + std::string(32, 'a');
  const auto good = test::manager_tree("{11111111-2222-3333-4444-555555555555}", sid, "\\\\?\\C:\\Sync");
  EXPECT_EQ(validate_manager_shape(good, id, sid, "c:\\sync"), "{11111111-2222-3333-4444-555555555555}");
  const auto refused = [&](const RegistryTree& tree) { return validate_manager_shape(tree, id, sid, "C:\\Sync") == std::unexpected(invalid_data_hr); };
  auto flags34 = good;
  flags34.values["Flags"] = dword_registry_value(0x22);
  EXPECT_TRUE(refused(flags34));
  flags34.children["CustomStates"];
  EXPECT_FALSE(refused(flags34));
  auto states = good;
  states.children["CustomStates"].children["1"].values["DisplayName"] = sz("Sync issue");
  EXPECT_FALSE(refused(states));
  states.children["CustomStates"].children["1"].values["DisplayName"] = expand_sz("Sync issue");
  EXPECT_TRUE(refused(states));
  states.children["CustomStates"].children.clear();
  states.children["CustomStates"].children["3"].values["DisplayName"] = sz("Sync issue");
  EXPECT_TRUE(refused(states));
  auto handler = good;
  std::string clsid = format_guid_text(custom_state_handler_clsid(id));
  for (char& c : clsid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  handler.values["CustomStateHandler"] = sz(clsid);
  EXPECT_FALSE(refused(handler));
  auto display = good;
  display.values["DisplayNameResource"] = sz("Velmora Desktop");
  EXPECT_TRUE(refused(display));
  display.values["DisplayNameResource"] = expand_sz("velmora Desktop");
  EXPECT_TRUE(refused(display));
  auto case_sid = good;
  case_sid.children["UserSyncRoots"].values.clear();
  case_sid.children["UserSyncRoots"].values["s-1-5-21-1-2-3-1001"] = sz("C:\\Sync");
  EXPECT_FALSE(refused(case_sid));
  auto six = good;
  six.values["Extra"] = sz("x");
  six.values["More"] = sz("y");
  EXPECT_TRUE(refused(six));
  EXPECT_TRUE(is_valid_sync_root_id(id, sid));
  EXPECT_FALSE(is_valid_sync_root_id("Velmora Desktop!" + sid + "!" + std::string(32, 'A'), sid));
  EXPECT_FALSE(is_valid_sync_root_id("Velmora Desktop!" + sid + "!" + std::string(31, 'a'), sid));
  EXPECT_FALSE(is_valid_sync_root_id(id, "S-1-5-21-9"));
}

TEST_F(RegistryTrees, manager_lookups_find_one_registration_per_class_id) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::string id = "Velmora Desktop!" + sid + "!" + std::string(32, 'a');
  EXPECT_EQ(list_manager_namespace_classes(RegistryHive::machine, manager_base_path), std::unexpected(invalid_data_hr));
  test::put_tree(RegistryHive::machine, test::manager_path(id),
                 test::manager_tree("{11111111-2222-3333-4444-555555555555}", sid, "C:\\Sync"));
  test::put_tree(RegistryHive::machine, test::manager_path("Other!x"), RegistryTree{});
  const auto listed = list_manager_namespace_classes(RegistryHive::machine, manager_base_path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto resolved = resolve_namespace_class(RegistryHive::machine, manager_base_path, id, sid, "\\\\?\\c:\\sync");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->folder_path, "C:\\Sync");
  EXPECT_FALSE(resolve_namespace_class(RegistryHive::machine, manager_base_path, id, sid, "C:\\Sync\\"));
  // Another registration sharing the class id in other letter case.
  test::put_tree(RegistryHive::machine, test::manager_path("Another"),
                 test::manager_tree("{11111111-2222-3333-4444-55555555555F}", sid, "C:\\B"));
  test::put_tree(RegistryHive::machine, test::manager_path("Third"),
                 test::manager_tree("{11111111-2222-3333-4444-555555555555}", sid, "C:\\C"));
  EXPECT_EQ(resolve_namespace_class(RegistryHive::machine, manager_base_path, id, sid, "C:\\Sync"),
            std::unexpected(invalid_data_hr));
  RegistryTree expanded;
  expanded.values["NamespaceCLSID"] = expand_sz("{11111111-2222-3333-4444-555555555556}");
  test::put_tree(RegistryHive::machine, test::manager_path("Expanded"), expanded);
  EXPECT_EQ(list_manager_namespace_classes(RegistryHive::machine, manager_base_path), std::unexpected(invalid_data_hr));
  EXPECT_EQ(sim().open_registry_keys(), 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
