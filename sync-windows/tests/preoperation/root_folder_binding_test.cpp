#include "preoperation/root_folder_binding.h"

#include <gtest/gtest.h>

#include "raw/api/files.h"
#include "sim/sim_test.h"
#include "support/placeholder_root.h"
#include "wide_text.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

class RootFolderBinding : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Data");
    sim().make_directory(u"C:\\Data\\Sync");
  }
  std::shared_ptr<SyncRootPort> port = new_windows_sync_root_port();
};

TEST(RootFolderPaths, parents_walk_up_to_the_volume_root) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"C:\\Data\\Sync", "C:\\Data"},
      {"C:\\Data\\Sync\\", "C:\\Data"},
      {"C:\\Data", "C:\\"},
      {"C:\\", std::nullopt},
      {"\\\\?\\C:\\Data", "\\\\?\\C:\\"},
      {"\\\\srv\\share\\Sync", "\\\\srv\\share\\"},
      {"\\\\?\\UNC\\srv\\share\\a\\b", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\\\srv\\share", std::nullopt},
      {"Data\\Sync", std::nullopt},
      {"C:Sync", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_folder_path(c.path), c.parent) << c.path;
}

TEST_F(RootFolderBinding, an_empty_folder_is_prepared_and_certified_with_its_ancestors) {
  auto prepared = prepare_root_binding("c:\\data\\sync", "root-1", port);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->path, "C:\\Data\\Sync");  // the platform's own final path, case kept
  ASSERT_EQ(prepared->ancestors.size(), 2u);
  EXPECT_EQ(prepared->ancestors[0].path, "c:\\data");
  EXPECT_EQ(prepared->ancestors[1].path, "c:\\");
  const auto certificate = certify_prepared_root(*prepared);
  ASSERT_TRUE(certificate.has_value());
  EXPECT_EQ(certificate->root_key, "root-1");
  EXPECT_EQ(certificate->canonical_path, "C:\\Data\\Sync");
  EXPECT_EQ(certificate->directory_identity, test::facts_of(u"C:\\Data\\Sync").key);
  const std::vector<core::PlatformKey> above{test::facts_of(u"C:\\Data").key, test::facts_of(u"C:\\").key};
  EXPECT_EQ(certificate->ancestor_identities, above);
  EXPECT_TRUE(root_binding_holds(&prepared->root, prepared->ancestors, prepared->path));
  EXPECT_TRUE(root_binding_holds(nullptr, {}, "C:\\Elsewhere"));

  // The held folders share no delete access: nobody renames them meanwhile.
  EXPECT_EQ(win::MoveFileExW(u"C:\\Data", u"C:\\Moved", 0), win::FALSE);
  EXPECT_EQ(win::MoveFileExW(u"C:\\Data\\Sync", u"C:\\Data\\Moved", 0), win::FALSE);

  // One hidden file makes the root unfit.
  sim().write_file(u"C:\\Data\\Sync\\.hidden", "x");
  EXPECT_EQ(certify_prepared_root(*prepared).error(), RootBindingFailure::not_empty);
  EXPECT_EQ(prepare_root_binding("C:\\Data\\Sync", "root-1", port).error(), RootBindingFailure::not_empty);
}

TEST_F(RootFolderBinding, targets_keys_links_and_file_systems_that_cannot_be_bound) {
  sim().make_directory(u"C:\\Real");
  sim().make_directory(u"C:\\Real\\Sync");
  sim().make_link(u"C:\\Junction", u"C:\\Real", true);
  sim().make_link(u"C:\\Linked", u"C:\\Data\\Sync", false);
  sim().write_file(u"C:\\file.txt", "x");
  sim().add_volume(u'F', u"FAT32");
  sim().make_directory(u"F:\\Sync");
  struct Case {
    std::string_view path;
    std::string key;
    RootBindingFailure failure;
  };
  const Case cases[] = {
      {"Data\\Sync", "k", RootBindingFailure::invalid_target},
      {"C:\\Data\\Sync", "", RootBindingFailure::invalid_target},
      {"C:\\Data\\Sync", std::string(2049, 'k'), RootBindingFailure::invalid_target},
      {"C:\\Linked", "k", RootBindingFailure::identity_mismatch},           // the root is a link
      {"C:\\Junction\\Sync", "k", RootBindingFailure::identity_mismatch},   // a junction above it
      {"C:\\Missing", "k", RootBindingFailure::identity_mismatch},
      {"C:\\file.txt", "k", RootBindingFailure::identity_mismatch},
      {"F:\\Sync", "k", RootBindingFailure::identity_mismatch},             // not NTFS
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_root_binding(c.path, c.key, port);
    ASSERT_FALSE(prepared.has_value()) << c.path;
    EXPECT_EQ(prepared.error(), c.failure) << c.path;
  }
  EXPECT_TRUE(prepare_root_binding("C:\\Data\\Sync", std::string(2048, 'k'), port).has_value());

  sim().fail_next("CfGetPlatformInfo", 1, static_cast<win::HRESULT>(0x80070032u));
  EXPECT_FALSE(bind_new_root_folder("C:\\Data\\Sync", *port).has_value());
}

TEST_F(RootFolderBinding, at_most_256_folders_above_the_root) {
  std::u16string path = u"C:";
  for (int depth = 0; depth < 256; ++depth) {
    path += u"\\d";
    sim().make_directory(path);
  }
  // 255 folders and the volume root above the deepest one.
  const auto deepest = *utf8_from_utf16(path);
  const auto prepared = prepare_root_binding(deepest, "k", port);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->ancestors.size(), 256u);
  path += u"\\d";
  sim().make_directory(path);
  EXPECT_EQ(prepare_root_binding(*utf8_from_utf16(path), "k", port).error(), RootBindingFailure::too_many_ancestors);
}

TEST_F(RootFolderBinding, a_folder_replaced_by_another_of_the_same_name_is_no_longer_bound) {
  auto folder = open_folder_plain("C:\\Data\\Sync");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->still_bound("C:\\Data\\Sync"));
  EXPECT_FALSE(folder->still_bound("C:\\Data"));
  folder->handle.reset();  // let the user move it
  ASSERT_NE(win::MoveFileExW(u"C:\\Data\\Sync", u"C:\\Data\\Old", 0), win::FALSE);
  sim().make_directory(u"C:\\Data\\Sync");
  EXPECT_FALSE(folder->still_bound("C:\\Data\\Sync"));
  EXPECT_TRUE(folder->still_bound("C:\\Data\\Old"));
}

TEST_F(RootFolderBinding, a_registered_root_is_bound_by_its_key_and_sync_root_identity) {
  test::register_sync_root(sim(), u"C:\\Data\\Sync");
  const auto key = test::facts_of(u"C:\\Data\\Sync").key;
  auto registered = open_folder_registered("C:\\Data\\Sync", key, test::root_tag);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->mode, FolderBindingMode::registered);
  EXPECT_EQ(registered->sync_root_identity, test::root_tag);
  EXPECT_TRUE(registered->still_bound("C:\\Data\\Sync"));
  EXPECT_FALSE(open_folder_registered("C:\\Data\\Sync", key, SyncRootIdentity{9}).has_value());
  EXPECT_FALSE(open_folder_registered("C:\\Data\\Sync", test::facts_of(u"C:\\Data").key, test::root_tag));
  EXPECT_FALSE(open_folder_registered("C:\\Data", test::facts_of(u"C:\\Data").key, test::root_tag));

  // The connection's facts come from its own open root handle.
  const auto facts = capture_root_connection_facts(*registered, registered->handle.get(), test::root_tag);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->root_key, key);
  EXPECT_GT(facts->created, 0);
  EXPECT_FALSE(capture_root_connection_facts(*registered, registered->handle.get(), SyncRootIdentity{9}));
  auto other = open_folder_plain("C:\\Data");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(capture_root_connection_facts(*registered, other->handle.get(), test::root_tag));
}

TEST_F(RootFolderBinding, registration_is_confirmed_for_our_root_or_an_empty_unregistered_folder) {
  auto bound = open_folder_plain("C:\\Data\\Sync");
  ASSERT_TRUE(bound.has_value());
  const SyncRootIdentity tag{7, 7};
  auto confirmed = confirm_root_registration(*port, "C:\\Data\\Sync", tag, std::move(*bound));
  ASSERT_TRUE(confirmed.has_value());  // not a sync root yet, and empty
  sim().write_file(u"C:\\Data\\Sync\\a.txt", "x");
  EXPECT_FALSE(confirm_root_registration(*port, "C:\\Data\\Sync", tag, std::move(*confirmed)));

  sim().make_directory(u"C:\\Other");
  auto other = open_folder_plain("C:\\Other");
  ASSERT_TRUE(other.has_value());
  const auto other_key = other->key;
  ASSERT_TRUE(port->register_sync_root("C:\\Other", provider_identity(), tag, win::CF_REGISTER_FLAG_NONE));
  // Registered now: bound again in the registered mode, it is ours with that identity.
  other->handle.reset();
  auto registered = open_folder_registered("C:\\Other", other_key, tag);
  ASSERT_TRUE(registered.has_value());
  sim().write_file(u"C:\\Other\\b.txt", "x");  // a registered root may hold items
  auto again = confirm_root_registration(*port, "C:\\Other", tag, std::move(*registered));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(confirm_root_registration(*port, "C:\\Other", SyncRootIdentity{1}, std::move(*again)));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
