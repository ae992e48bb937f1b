#include "shell_ui/registration_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "shell_registration/shell_registration.h"
#include "shell_registration/provider_identity.h"
#include "sim/sim_test.h"
#include "support/registry_fixture.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::class_path;
using test::entry_path;
using test::put_tree;

const std::string class_id = "{AAAAAAAA-1111-2222-3333-444444444444}";

class RegistrationCapture : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sid = *utf8_from_utf16(sim().user_sid());
    id = format_sync_root_id(sid, tag);
  }
  // A registration as the platform and this system leave it.
  void put_registration(bool with_entry = true) {
    put_tree(RegistryHive::machine, test::manager_path(id), test::manager_tree(class_id, sid, "C:\\Sync"));
    test::put_namespace(class_id, id, "C:\\Sync");
    if (!with_entry) {
      win::RegDeleteKeyExW(win::HKEY_CURRENT_USER, utf16_from_utf8(entry_path(class_id))->c_str(), 0x100, 0);
    }
  }
  RetiredRootIntent intent_of(const CapturedRegistration& captured) {
    RetiredRootIntent intent;
    intent.tag = tag;
    intent.id = id;
    intent.clsid = captured.class_id;
    intent.graph = captured.graph;
    return intent;
  }
  RegistrationTag tag{0x10, 0x20, 0x30};
  std::string sid;
  std::string id;
};

TEST_F(RegistrationCapture, a_full_registration_is_captured_in_canonical_order_and_verifies_as_recorded) {
  const std::string folder = "C:\\Sync";
  sim().make_directory(u"C:\\Sync");
  ASSERT_TRUE(register_shell_sync_root(folder, provider_identity(), tag));
  const auto captured = capture_verified_registration(id, sid, folder);
  ASSERT_TRUE(captured) << std::hex << captured.error();
  const RegistryTree manager = test::tree_at(RegistryHive::machine, test::manager_path(id));
  EXPECT_EQ(captured->class_id, *decode_registry_text(manager.values.at("NamespaceCLSID")));
  // Manager key with its user roots and two custom states, the class key
  // with its five subkeys, the entry.
  ASSERT_EQ(captured->graph.size(), 12u);
  EXPECT_EQ(captured->graph.front().hive, RegistryHive::machine);
  EXPECT_EQ(captured->graph.front().path, test::manager_path(id));
  EXPECT_TRUE(std::is_sorted(captured->graph.begin(), captured->graph.end(), [](const auto& a, const auto& b) {
    return a.hive != b.hive ? a.hive == RegistryHive::machine : a.path < b.path;
  }));
  EXPECT_EQ(snapshot_registration(id, captured->class_id), captured->graph);
  EXPECT_TRUE(verify_retired_root_graph(intent_of(*captured), sid, folder));
  // The recorded graph fits the journal's limits.
  EXPECT_TRUE(build_checked_uninstall_journal({intent_of(*captured)}));
  EXPECT_EQ(sim().open_registry_keys(), 0u);
}

TEST_F(RegistrationCapture, the_namespace_entry_is_optional_the_class_key_is_not) {
  put_registration(false);
  const auto two = capture_verified_registration(id, sid, "C:\\Sync");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->graph.size(), 2u + 6u);
  EXPECT_TRUE(verify_retired_root_graph(intent_of(*two), sid, "c:\\sync"));

  put_registration(true);
  const auto three = capture_verified_registration(id, sid, "\\\\?\\C:\\Sync");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->graph.size(), 2u + 6u + 1u);

  ASSERT_EQ(win::RegDeleteTreeW(win::HKEY_CURRENT_USER, utf16_from_utf8(class_path(class_id))->c_str()), 0);
  EXPECT_EQ(capture_verified_registration(id, sid, "C:\\Sync"), std::unexpected(invalid_data_hr));
  const auto partial = snapshot_registration(id, class_id);
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 2u + 1u);
  EXPECT_EQ((*partial)[0].path, test::manager_path(id));
  EXPECT_EQ((*partial)[2].path, entry_path(class_id));
  // Nothing at all: an empty snapshot, still no failure.
  EXPECT_EQ(snapshot_registration("none", "{00000000-0000-0000-0000-000000000000}"),
            std::vector<RegistryKeySnapshot>{});
}

TEST_F(RegistrationCapture, a_registration_that_is_not_exactly_ours_is_not_captured) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"no manager key",
       [&] { win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, utf16_from_utf8(test::manager_path(id))->c_str()); }},
      {"another folder", [&] {
         put_tree(RegistryHive::machine, test::manager_path(id), test::manager_tree(class_id, sid, "C:\\Else"));
       }},
      {"a second registration with the class id", [&] {
         put_tree(RegistryHive::machine, test::manager_path(format_sync_root_id(sid, {9})),
                  test::manager_tree(class_id, sid, "C:\\Nine"));
       }},
      {"a stray value in the class key", [&] {
         RegistryTree extra;
         extra.values["Stray"] = test::sz("x");
         put_tree(RegistryHive::user, class_path(class_id), extra);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, utf16_from_utf8(std::string(manager_base_path))->c_str());
    win::RegDeleteTreeW(win::HKEY_CURRENT_USER, utf16_from_utf8(class_path(class_id))->c_str());
    put_registration();
    c.spoil();
    EXPECT_EQ(capture_verified_registration(id, sid, "C:\\Sync"), std::unexpected(invalid_data_hr));
  }
}

TEST_F(RegistrationCapture, a_recorded_graph_verifies_only_when_it_is_exactly_the_flattened_registration) {
  put_registration();
  const auto captured = capture_verified_registration(id, sid, "C:\\Sync");
  ASSERT_TRUE(captured);
  const RetiredRootIntent good = intent_of(*captured);
  struct Case {
    const char* name;
    std::function<void(RetiredRootIntent&)> edit;
    bool verifies;
  };
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const Case cases[] = {
      {"as captured", [](auto&) {}, true},
      {"the class id in other letter case, paths following it",
       [&](RetiredRootIntent& i) {
         const std::string upper = i.clsid;
         i.clsid = lower(upper);
         for (auto& record : i.graph) {
           const auto at = record.path.find(upper);
           if (at != std::string::npos) record.path.replace(at, upper.size(), i.clsid);
         }
         sort_snapshot_records(i.graph);
       },
       true},
      {"the class id in other letter case only", [&](RetiredRootIntent& i) { i.clsid = lower(i.clsid); }, false},
      {"an additional record",
       [](RetiredRootIntent& i) {
         RegistryKeySnapshot stray;
         stray.hive = RegistryHive::user;
         stray.path = "Software\\Stray";
         i.graph.push_back(stray);
       },
       false},
      {"records reordered", [](RetiredRootIntent& i) { std::swap(i.graph[0], i.graph[1]); }, false},
      // Without its entry the graph is still a whole registration.
      {"the entry dropped", [](RetiredRootIntent& i) { i.graph.pop_back(); }, true},
      {"the entry naming another root",
       [&](RetiredRootIntent& i) { i.graph.back().values[""] = test::sz(format_sync_root_id(sid, {9})); }, false},
      {"another tag's id", [&](RetiredRootIntent& i) { i.tag[15] = 1; }, false},
      {"a class id that is no GUID", [](RetiredRootIntent& i) { i.clsid = "{not-a-guid}"; }, false},
      {"the class key missing",
       [&](RetiredRootIntent& i) {
         std::erase_if(i.graph, [&](const auto& r) { return r.path == class_path(class_id); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetiredRootIntent intent = good;
    c.edit(intent);
    EXPECT_EQ(verify_retired_root_graph(intent, sid, "C:\\Sync").has_value(), c.verifies);
  }
  EXPECT_EQ(verify_retired_root_graph(good, sid, "C:\\Other"), std::unexpected(invalid_data_hr));
}

TEST_F(RegistrationCapture, the_listing_names_this_users_roots_only_in_registry_order) {
  EXPECT_EQ(list_user_sync_root_ids(sid), std::vector<UserSyncRootId>{});
  const RegistrationTag second{0xFF, 0x01};
  put_tree(RegistryHive::machine, test::manager_path(format_sync_root_id(sid, second)),
           test::manager_tree("{BBBBBBBB-1111-2222-3333-444444444444}", sid, "D:\\Second"));
  put_registration();
  put_tree(RegistryHive::machine, test::manager_path(format_sync_root_id("S-1-5-21-9-9-9-2002", {5})),
           test::manager_tree("{CCCCCCCC-1111-2222-3333-444444444444}", "S-1-5-21-9-9-9-2002", "C:\\Theirs"));
  put_tree(RegistryHive::machine, test::manager_path("OtherCloud!" + sid + "!Personal"),
           test::manager_tree("{DDDDDDDD-1111-2222-3333-444444444444}", sid, "C:\\Other"));

  const auto ids = list_user_sync_root_ids(sid);
  ASSERT_TRUE(ids);
  // The simulated registry enumerates subkeys by folded name.
  EXPECT_EQ(*ids, (std::vector<UserSyncRootId>{{id, tag}, {format_sync_root_id(sid, second), second}}));
  EXPECT_EQ(list_user_sync_root_tags(sid), (std::vector<RegistrationTag>{tag, second}));
  EXPECT_EQ(list_user_sync_root_paths(sid),
            (std::vector<UserSyncRootPath>{{"C:\\Sync", tag}, {"D:\\Second", second}}));

  // Upper-case digits under this user's prefix fail the whole listing.
  std::string upper = format_sync_root_id(sid, {0xAB});
  for (std::size_t i = upper.size() - 32; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  put_tree(RegistryHive::machine, test::manager_path(upper), RegistryTree{});
  EXPECT_EQ(list_user_sync_root_ids(sid), std::unexpected(invalid_data_hr));
  EXPECT_EQ(list_user_sync_root_paths(sid), std::unexpected(invalid_data_hr));
}

TEST_F(RegistrationCapture, a_listed_root_without_its_folder_value_fails_the_path_listing) {
  put_registration();
  const std::string roots = test::manager_path(id) + "\\UserSyncRoots";
  ASSERT_EQ(win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, utf16_from_utf8(roots)->c_str()), 0);
  EXPECT_EQ(list_user_sync_root_paths(sid), std::unexpected(invalid_data_hr));
  RegistryTree theirs;
  theirs.values["S-1-5-21-9-9-9-2002"] = test::sz("C:\\Sync");
  put_tree(RegistryHive::machine, roots, theirs);
  EXPECT_EQ(list_user_sync_root_paths(sid), std::unexpected(invalid_data_hr));
  EXPECT_EQ(list_user_sync_root_ids(sid), (std::vector<UserSyncRootId>{{id, tag}}));
}


// The class id check in both of its forms: the capture's, which needs the
// class registered to this root, and the account root's, which also takes a
// class id nobody registered yet.
TEST_F(RegistrationCapture, a_namespace_class_id_belongs_to_one_sync_root_only) {
  const std::string other_id = format_sync_root_id(sid, RegistrationTag{0x11, 0x21, 0x31});
  const std::string other_class = "{BBBBBBBB-1111-2222-3333-444444444444}";
  const win::HRESULT invalid = static_cast<win::HRESULT>(0x8007000D);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string class_id;
    std::optional<win::HRESULT> strict;   // allow missing off; nothing: success
    std::optional<win::HRESULT> lenient;  // the account root's form
  };
  const Case cases[] = {
      {"no manager key at all", [] {}, class_id, invalid, std::nullopt},
      {"a manager key naming other classes only", [&] {
         put_tree(RegistryHive::machine, test::manager_path(other_id), test::manager_tree(other_class, sid, "C:\\Other"));
       }, class_id, invalid, std::nullopt},
      {"registered to this root", [&] { put_registration(); }, class_id, std::nullopt, std::nullopt},
      {"registered to another root", [] {}, other_class, invalid, invalid},
      {"registered to two roots", [&] {
         put_tree(RegistryHive::machine, test::manager_path(other_id), test::manager_tree(class_id, sid, "C:\\Other"));
       }, class_id, invalid, invalid},
      {"another entry already names this root", [&] {
         win::RegDeleteKeyExW(win::HKEY_LOCAL_MACHINE, utf16_from_utf8(test::manager_path(other_id))->c_str(), 0x100, 0);
         put_tree(RegistryHive::user, entry_path(other_class), RegistryTree{{{"", test::sz(id)}}, {}});
       }, class_id, invalid, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto strict = check_namespace_clsid_exclusive(c.class_id, id, false);
    const auto lenient = check_namespace_clsid_exclusive_for({id, c.class_id});
    EXPECT_EQ(strict ? std::nullopt : std::optional<win::HRESULT>(strict.error()), c.strict);
    EXPECT_EQ(lenient ? std::nullopt : std::optional<win::HRESULT>(lenient.error()), c.lenient);
  }
  EXPECT_EQ(sim().open_registry_keys(), 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
